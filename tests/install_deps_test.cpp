// scripts/install-deps as a user without root runs it: it looks before it asks for anything,
// so with every package installed it needs neither root nor sudo; only a missing package makes
// it call sudo, for that package alone; and where sudo is not there or fails, it says which
// packages are missing and the command that installs them. The machine's own dpkg answers;
// a stand-in dpkg-query can hide one installed package, and a stand-in sudo records its
// arguments instead of installing anything. The runs have a PATH of their own, so a real sudo
// of the machine is never reached.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/zat_runner.h"

using zattest::asNobody;
using zattest::reachableByAnyone;
using zattest::RunOptions;
using zattest::runZat;
using zattest::Sandbox;

namespace {

const std::string kScript = std::string(ZAT_SOURCE_DIR) + "/scripts/install-deps";

// Writes an executable script into the sandbox's bin/.
void writeTool(const Sandbox& box, const std::string& name, const std::string& text) {
  box.write("bin/" + name, text);
  std::filesystem::permissions(box.path("bin/" + name), std::filesystem::perms(0755));
}

TEST(InstallDeps, LooksFirstAndAsksSudoOnlyForWhatIsMissing) {
  RunOptions nobody;
  if (!asNobody(nobody)) GTEST_SKIP() << "needs root to run as nobody";

  const struct Case {
    std::string name;
    std::string set;     // "" or "--full"
    std::string hidden;  // a package the stand-in dpkg-query reports as not installed
    std::string sudo;    // "" (no sudo), "works" or "fails"
    int status;
    std::string sudoLog;  // the stand-in sudo's calls, one a line
    std::string errHas;   // a text standard error must contain ("" for no output at all)
  } cases[] = {
      {"all installed, no sudo", "", "", "", 0, "", ""},
      {"all installed, full set, no sudo", "--full", "", "", 0, "", ""},
      {"all installed, sudo there but not asked", "--full", "", "works", 0, "", ""},
      {"a test package missing, the light set does not need it", "", "pgdbf", "works", 0, "", ""},
      {"a test package missing, sudo installs it", "--full", "pgdbf", "works", 0,
       "-- env DEBIAN_FRONTEND=noninteractive apt-get -q update\n"
       "-- env DEBIAN_FRONTEND=noninteractive apt-get -q install -y --no-install-recommends "
       "pgdbf\n",
       "install-deps: missing Debian packages: pgdbf\n"},
      {"a build package missing, no sudo", "", "cmake", "", 1, "",
       "install-deps: installing them needs root, and there is no sudo here; as root, run\n"
       "  apt-get update && apt-get install --no-install-recommends cmake\n"},
      {"a package missing, sudo refuses", "--full", "cmake", "fails", 1,
       "-- env DEBIAN_FRONTEND=noninteractive apt-get -q update\n",
       "install-deps: could not install them; someone with root on this machine can run\n"
       "  apt-get update && apt-get install --no-install-recommends cmake\n"},
      {"an unknown argument", "--all", "", "", 2, "", "usage: scripts/install-deps [--full]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    // The tools the script uses, and nothing else: no sudo unless the case has one.
    std::filesystem::create_directories(box.path("bin"));
    for (const char* tool : {"bash", "env", "grep", "id"}) {
      std::filesystem::create_symlink(std::string("/usr/bin/") + tool,
                                      box.path(std::string("bin/") + tool));
    }
    writeTool(box, "dpkg-query",
              "#!/bin/sh\n/usr/bin/dpkg-query \"$@\" | /usr/bin/sed 's/^" + c.hidden +
                  " install ok installed$/" + c.hidden + " unknown ok not-installed/'\n");
    if (!c.sudo.empty()) {
      writeTool(box, "sudo",
                "#!/bin/sh\necho \"$*\" >> \"" + box.path("sudo.log").string() + "\"\nexit " +
                    (c.sudo == "works" ? "0" : "1") + "\n");
    }
    RunOptions options = nobody;
    options.program = box.path("bin/bash").string();
    options.environment = {"PATH=" + box.path("bin").string()};
    // The script as nobody can read it, wherever the tree lies.
    std::vector<std::string> args = {reachableByAnyone(kScript)};
    if (!c.set.empty()) args.push_back(c.set);
    const auto result = runZat(box, args, options);

    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    EXPECT_EQ(result.out, "");
    if (c.errHas.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_NE(result.err.find(c.errHas), std::string::npos) << result.err;
    }
    EXPECT_EQ(box.exists("sudo.log") ? box.read("sudo.log") : "", c.sudoLog);
  }
}

}  // namespace
