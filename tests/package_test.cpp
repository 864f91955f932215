// The Debian package, built by cpack from the install rules as a user builds it: its file name,
// its control fields, the files it holds with their owners and modes, the manual page and the
// changelog compressed, the copyright file, what lintian finds in it, the hardening of the
// packaged binary, and the binary itself, which runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/regex.h"
#include "support/zat_runner.h"

using zattest::RunOptions;
using zattest::RunResult;
using zattest::runZat;
using zattest::Sandbox;

namespace {

RunResult runTool(const Sandbox& box, const std::string& program,
                  const std::vector<std::string>& args) {
  RunOptions options;
  options.program = program;
  options.timeoutSeconds = 120;
  return runZat(box, args, options);
}

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The package, built once for all the tests here, in a sandbox of its own: `deb` is its path
// relative to the sandbox, and its files are unpacked under root/.
struct BuiltPackage {
  Sandbox box;
  std::string arch;
  std::string deb;
  std::string cpackOutput;
  bool built = false;
};

const BuiltPackage& builtPackage() {
  static const std::unique_ptr<BuiltPackage> package = [] {
    auto made = std::make_unique<BuiltPackage>();
    // cpack comes with cmake and lies beside it.
    const std::string cpack =
        (std::filesystem::path(ZAT_CMAKE_COMMAND).parent_path() / "cpack").string();
    const std::string config = std::string(ZAT_BUILD_DIR) + "/CPackConfig.cmake";
    const auto result = runTool(made->box, cpack, {"-G", "DEB", "--config", config, "-B", "pkg"});
    made->cpackOutput = result.out + result.err;
    made->arch = trimmed(runTool(made->box, "dpkg", {"--print-architecture"}).out);
    made->deb = "pkg/zat_2.0_" + made->arch + ".deb";
    made->built = result.status == 0 && made->box.exists(made->deb) &&
                  runTool(made->box, "dpkg-deb", {"--extract", made->deb, "root"}).status == 0;
    return made;
  }();
  return *package;
}

TEST(DebianPackage, HoldsTheProgramsThePagesAndTheDocumentsWithItsControlFields) {
  const BuiltPackage& package = builtPackage();
  ASSERT_TRUE(package.built) << package.cpackOutput;
  const Sandbox& box = package.box;
  const std::string& deb = package.deb;
  const std::string& arch = package.arch;

  // Control fields.
  auto field = [&](const std::string& name) {
    return trimmed(runTool(box, "dpkg-deb", {"--field", deb, name}).out);
  };
  EXPECT_EQ(field("Package"), "zat");
  EXPECT_EQ(field("Version"), "2.0");
  EXPECT_EQ(field("Architecture"), arch);
  EXPECT_EQ(field("Section"), "utils");
  // The team's own address and page, none of the placeholders of an example.
  const std::string maintainer = field("Maintainer");
  EXPECT_TRUE(std::regex_match(maintainer, std::regex(R"(.+ <[^ @>]+@[^ @>]+>)"))) << maintainer;
  EXPECT_EQ(maintainer.find("example.org"), std::string::npos) << maintainer;
  EXPECT_TRUE(std::regex_match(field("Homepage"), std::regex(R"(https://[^ /]+/\S*)")))
      << field("Homepage");
  // The summary on the first line, then a long description of indented lines.
  const std::string description = field("Description");
  EXPECT_EQ(description.substr(0, description.find('\n')),
            "sort fixed-length records or DBF tables by a byte-range key");
  EXPECT_NE(description.find("\n zat sorts a file of fixed-length records"), std::string::npos)
      << description;
  // Computed from the binary: the C and C++ runtime libraries, with versions.
  const std::string depends = field("Depends");
  EXPECT_TRUE(std::regex_search(depends, std::regex(R"(\blibc6 \(>= [0-9.]+\))"))) << depends;
  EXPECT_TRUE(std::regex_search(depends, std::regex(R"(\blibstdc\+\+6 \(>= [0-9.]+\))")))
      << depends;

  // Contents: everything under /usr and owned by root, the programs executable by all, the
  // copyright file plain, no manual page or changelog left uncompressed.
  const auto listing = runTool(box, "dpkg-deb", {"--contents", deb});
  ASSERT_EQ(listing.status, 0) << listing.err;
  EXPECT_TRUE(std::regex_search(
      listing.out, std::regex(R"((^|\n)-rwxr-xr-x root/root +\d+ .* \./usr/bin/zat\n)")))
      << listing.out;
  for (const char* program : {"zat", "zat-dask", "zat-plan"}) {
    EXPECT_TRUE(std::regex_search(
        listing.out, std::regex(std::string(R"((^|\n)-rwxr-xr-x root/root +\d+ .* \./usr/bin/)") +
                                program + "\n")))
        << program << " in\n"
        << listing.out;
  }
  // zat-dask's package where Debian's Python finds a packaged module.
  for (const char* file :
       {"share/man/man1/zat.1.gz", "share/man/man1/zat-dask.1.gz", "share/man/man1/zat-plan.1.gz",
        "share/doc/zat/copyright", "share/doc/zat/changelog.gz", "share/doc/zat/bench.md.gz",
        "share/bash-completion/completions/zat", "share/bash-completion/completions/zat-dask",
        "share/bash-completion/completions/zat-plan", "libexec/zat/zat-settings",
        "lib/python3/dist-packages/zat_dask/__init__.py"}) {
    EXPECT_NE(listing.out.find(std::string(" ./usr/") + file + "\n"), std::string::npos)
        << file << " in\n"
        << listing.out;
  }
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.find(" root/root "), std::string::npos) << line;
    EXPECT_NE(line.find(" ./usr/"), std::string::npos) << line;
    const bool plainFile = line[0] == '-';
    if (plainFile && (line.find("/share/man/man") != std::string::npos ||
                      line.find("/share/doc/zat/changelog") != std::string::npos)) {
      EXPECT_TRUE(line.ends_with(".gz")) << line;
    }
  }

  // The page unpacks to the manual page of the sources, the changelog's latest entry is this
  // version's, and the packaged binary runs.
  const auto page = runTool(box, "gzip", {"-dc", "root/usr/share/man/man1/zat.1.gz"});
  std::ifstream source(std::string(ZAT_SOURCE_DIR) + "/man/zat.1", std::ios::binary);
  std::ostringstream expected;
  expected << source.rdbuf();
  EXPECT_EQ(page.out, expected.str());
  const auto changelog = runTool(box, "gzip", {"-dc", "root/usr/share/doc/zat/changelog.gz"});
  EXPECT_EQ(changelog.out.substr(0, changelog.out.find('\n')),
            "zat (" + field("Version") + ") unstable; urgency=medium")
      << changelog.out;
  const auto usage = runTool(box, box.path("root/usr/bin/zat").string(), {});
  EXPECT_EQ(usage.status, 0);
  EXPECT_NE(usage.out.find(" ZAT /Rn | /Dname"), std::string::npos) << usage.out;
}

// lintian, Debian's package checker, finds no error and no warning.
TEST(DebianPackage, PassesLintian) {
  const BuiltPackage& package = builtPackage();
  ASSERT_TRUE(package.built) << package.cpackOutput;
  const auto result = runTool(package.box, "lintian", {"--pedantic", package.deb});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "") << result.err;
}

// The packaged binary has the hardening of a Debian package: a position-independent
// executable, its relocations bound at the start and read-only afterwards, the stack
// protector, and the checked variants of the C library's functions (_FORTIFY_SOURCE).
TEST(DebianPackage, BinaryIsHardened) {
#ifndef ZAT_HARDENED
  GTEST_SKIP() << "only the release build is hardened";
#endif
  const BuiltPackage& package = builtPackage();
  ASSERT_TRUE(package.built) << package.cpackOutput;
  const std::string binary = "root/usr/bin/zat";
  const auto header = runTool(package.box, "readelf", {"--file-header", binary});
  EXPECT_NE(header.out.find("DYN (Position-Independent Executable file)"), std::string::npos)
      << header.out;
  const auto dynamic = runTool(package.box, "readelf", {"--dynamic", binary});
  EXPECT_NE(dynamic.out.find("BIND_NOW"), std::string::npos) << dynamic.out;
  const auto segments = runTool(package.box, "readelf", {"--segments", "--wide", binary});
  EXPECT_NE(segments.out.find("GNU_RELRO"), std::string::npos) << segments.out;
  const auto symbols = runTool(package.box, "readelf", {"--dyn-syms", "--wide", binary});
  EXPECT_NE(symbols.out.find(" __stack_chk_fail@"), std::string::npos) << symbols.out;
  EXPECT_TRUE(std::regex_search(symbols.out, std::regex(R"( __[a-z]+_chk@)"))) << symbols.out;
}

}  // namespace
