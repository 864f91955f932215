// The Debian package, built by cpack from the install rules as a user builds it: its file name,
// its control fields, the files it holds with their owners and modes, the manual page
// compressed, and the packaged binary, which runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

TEST(DebianPackage, HoldsTheBinaryAndTheCompressedPageWithItsControlFields) {
  Sandbox box;
  // cpack comes with cmake and lies beside it.
  const std::string cpack =
      (std::filesystem::path(ZAT_CMAKE_COMMAND).parent_path() / "cpack").string();
  const std::string config = std::string(ZAT_BUILD_DIR) + "/CPackConfig.cmake";
  const auto built = runTool(box, cpack, {"-G", "DEB", "--config", config, "-B", "pkg"});
  ASSERT_EQ(built.status, 0) << built.out << built.err;

  const std::string arch = trimmed(runTool(box, "dpkg", {"--print-architecture"}).out);
  const std::string deb = "pkg/zat_2.0_" + arch + ".deb";
  ASSERT_TRUE(box.exists(deb)) << built.out;

  // Control fields.
  auto field = [&](const std::string& name) {
    return trimmed(runTool(box, "dpkg-deb", {"--field", deb, name}).out);
  };
  EXPECT_EQ(field("Package"), "zat");
  EXPECT_EQ(field("Version"), "2.0");
  EXPECT_EQ(field("Architecture"), arch);
  EXPECT_EQ(field("Section"), "utils");
  EXPECT_TRUE(std::regex_match(field("Maintainer"), std::regex(R"(.+ <[^ @>]+@[^ @>]+>)")))
      << field("Maintainer");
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

  // Contents: everything under /usr and owned by root, the binary executable by all, no
  // manual page left uncompressed.
  const auto listing = runTool(box, "dpkg-deb", {"--contents", deb});
  ASSERT_EQ(listing.status, 0) << listing.err;
  EXPECT_TRUE(std::regex_search(
      listing.out, std::regex(R"((^|\n)-rwxr-xr-x root/root +\d+ .* \./usr/bin/zat\n)")))
      << listing.out;
  EXPECT_TRUE(std::regex_search(
      listing.out,
      std::regex(R"((^|\n)-rw-r--r-- root/root +\d+ .* \./usr/share/man/man1/zat\.1\.gz\n)")))
      << listing.out;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.find(" root/root "), std::string::npos) << line;
    EXPECT_NE(line.find(" ./usr/"), std::string::npos) << line;
    if (line.find("/share/man/man") != std::string::npos && line[0] == '-') {
      EXPECT_TRUE(line.ends_with(".gz")) << line;
    }
  }

  // The page unpacks to the manual page of the sources, and the packaged binary runs.
  ASSERT_EQ(runTool(box, "dpkg-deb", {"--extract", deb, "root"}).status, 0);
  const auto page = runTool(box, "gzip", {"-dc", "root/usr/share/man/man1/zat.1.gz"});
  std::ifstream source(std::string(ZAT_SOURCE_DIR) + "/man/zat.1", std::ios::binary);
  std::ostringstream expected;
  expected << source.rdbuf();
  EXPECT_EQ(page.out, expected.str());
  const auto usage = runTool(box, box.path("root/usr/bin/zat").string(), {});
  EXPECT_EQ(usage.status, 0);
  EXPECT_NE(usage.out.find(" ZAT /Rn | /Dname"), std::string::npos) << usage.out;
}

}  // namespace
