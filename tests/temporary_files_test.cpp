// Temporary files in a directory that others can reach: a run file or "~ZAT.0" that already
// exists is used only when it is a regular file of the job's own user, reached without a link;
// and one job at a time keeps its temporary files in a directory.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "support/fixtures.h"
#include "support/zat_runner.h"

using zattest::asNobody;
using zattest::Console;
using zattest::expectEndToEnd;
using zattest::failureTail;
using zattest::Files;
using zattest::kJoinStep;
using zattest::kSplitStep;
using zattest::passLine;
using zattest::randomRecords;
using zattest::RunOptions;
using zattest::RunResult;
using zattest::runZat;
using zattest::Sandbox;
using zattest::sortedRecords;
using zattest::splitLine;
using zattest::splitSteps;
using zattest::stepsOf;
using zattest::waitForFile;

namespace {

constexpr const char* kVictimBytes = "a file that belongs to somebody else\n";
constexpr const char* kBusy =
    "~ZAT1.1: another job is using this directory for its temporary files\n";

// The console lines of a job of two runs up to its merge, and of its split up to the second run.
const std::string kUpToTheMerge = splitSteps({10, 0}) + kJoinStep + passLine(2);
const std::string kUpToTheSecondRun = kSplitStep + splitLine(1, 10);

// Names planted in the job's directory before it starts. 20 records of 10 bytes at /B10: two
// runs, so the split writes ~ZAT1.1 and ~ZAT1.2 and the merge writes ~ZAT2.1.
TEST(PlantedNames, AreRefusedWithoutCuttingOrWritingAnything) {
  Sandbox elsewhere;
  const std::string victim = elsewhere.path("victim").string();
  struct Case {
    const char* name;
    std::function<bool(const std::string& path)> plant;  // false: cannot be made here
    const char* err;
    Files files;
    std::string end;  // the console lines from the split's first line on
  } cases[] = {
      {"~ZAT1.1",
       [&](const std::string& path) { return ::symlink(victim.c_str(), path.c_str()) == 0; },
       "~ZAT1.1: is a symbolic link\n",
       {"data.bin", "~ZAT1.1"},
       kSplitStep},
      {"~ZAT2.1",
       [&](const std::string& path) { return ::symlink(victim.c_str(), path.c_str()) == 0; },
       "~ZAT2.1: is a symbolic link\n",
       {"data.bin", "~ZAT1.1", "~ZAT1.2", "~ZAT2.1"},
       kUpToTheMerge},
      {"~ZAT1.2",
       [](const std::string& path) { return ::symlink("/dev/null", path.c_str()) == 0; },
       "~ZAT1.2: is a symbolic link\n",
       {"data.bin", "~ZAT1.1", "~ZAT1.2"},
       kUpToTheSecondRun},
      {"~ZAT1.2",
       [](const std::string& path) { return ::mkfifo(path.c_str(), 0666) == 0; },
       "~ZAT1.2: not a regular file\n",
       {"data.bin", "~ZAT1.1", "~ZAT1.2"},
       kUpToTheSecondRun},
      // A hard link of a file of the job's own user, as a backup tree of the directory keeps
      // one (cp -al, rsync --link-dest): cut, it would lose the other name's contents.
      {"~ZAT1.2",
       [&](const std::string& path) { return ::link(victim.c_str(), path.c_str()) == 0; },
       "~ZAT1.2: has other links\n",
       {"data.bin", "~ZAT1.1", "~ZAT1.2"},
       kUpToTheSecondRun},
      {"~ZAT2.1",
       [&](const std::string& path) { return ::link(victim.c_str(), path.c_str()) == 0; },
       "~ZAT2.1: has other links\n",
       {"data.bin", "~ZAT1.1", "~ZAT1.2", "~ZAT2.1"},
       kUpToTheMerge},
      {"~ZAT1.2",  // the null device's numbers; only root may make a device node
       [](const std::string& path) {
         return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
       },
       "~ZAT1.2: not a regular file\n",
       {"data.bin", "~ZAT1.1", "~ZAT1.2"},
       kUpToTheSecondRun},
  };
  const std::string input = randomRecords(20, 10, 3);
  for (const Case& c : cases) {
    elsewhere.write("victim", kVictimBytes);
    ino_t planted = 0;
    expectEndToEnd({.what = std::string(c.name) + " " + c.err,
                    .args = {"/R10", "/B10", "/P", "data.bin"},
                    .before = {{"data.bin", input}},
                    .status = 1,
                    .console = c.end + failureTail(ErrorCode::CreateFailed),
                    .match = Console::FromSplit,
                    .err = c.err,
                    .files = c.files,
                    .after = {{"data.bin", input}, {victim, kVictimBytes}},
                    .options = {.timeoutSeconds = 20},
                    .prepare =
                        [&](const Sandbox& box) {
                          if (!c.plant(box.path(c.name).string())) {
                            if (errno != EPERM) {
                              ADD_FAILURE()
                                  << "cannot plant " << c.name << ": " << std::strerror(errno);
                            }
                            return false;  // a device node needs root
                          }
                          struct stat info {};
                          EXPECT_EQ(::lstat(box.path(c.name).c_str(), &info), 0);
                          planted = info.st_ino;
                          return true;
                        },
                    .needs = "needs root to make a device node",
                    .check =
                        [&](const Sandbox& box, const RunResult&) {
                          struct stat after {};
                          ASSERT_EQ(::lstat(box.path(c.name).c_str(), &after), 0);
                          EXPECT_EQ(after.st_ino, planted) << "the planted name was replaced";
                        }});
  }
}

// The name the odd last run of a pass is renamed to (~ZAT2.2 for three runs) is checked like
// every other temporary name: a link, a FIFO, another user's file or a second name of a file
// ends the job with code 1 and the name, and is neither replaced nor followed.
TEST(PlantedNames, AtTheNameOfTheCarriedOverRunAreRefusedToo) {
  RunOptions nobody;
  const bool haveNobody = asNobody(nobody);
  Sandbox elsewhere;
  const std::string victim = elsewhere.path("victim").string();
  const auto symlinked = [&](const std::string& path) {
    return ::symlink(victim.c_str(), path.c_str()) == 0;
  };
  const auto fifo = [](const std::string& path) { return ::mkfifo(path.c_str(), 0666) == 0; };
  const auto othersFile = [&](const std::string& path) {
    if (!haveNobody) return false;
    std::ofstream(path) << "nobody's file";
    return ::chown(path.c_str(), *nobody.uid, *nobody.gid) == 0 && ::chmod(path.c_str(), 0666) == 0;
  };
  const auto linked = [&](const std::string& path) {
    return ::link(victim.c_str(), path.c_str()) == 0;
  };
  const struct {
    std::function<bool(const std::string&)> plant;
    const char* err;
  } cases[] = {
      {symlinked, "~ZAT2.2: is a symbolic link\n"},
      {fifo, "~ZAT2.2: not a regular file\n"},
      {othersFile, "~ZAT2.2: owned by another user\n"},
      {linked, "~ZAT2.2: has other links\n"},
  };
  const std::string input = randomRecords(30, 10, 12);
  for (const auto& c : cases) {
    elsewhere.write("victim", kVictimBytes);
    ino_t planted = 0;
    expectEndToEnd({.what = c.err,
                    .args = {"/R10", "/B10", "/P", "data.bin"},
                    .before = {{"data.bin", input}},
                    .status = 1,
                    .console = kJoinStep + passLine(3) + failureTail(ErrorCode::CreateFailed),
                    .match = Console::Tail,
                    .err = c.err,
                    .files = Files{"data.bin", "~ZAT1.3", "~ZAT2.1", "~ZAT2.2"},
                    .after = {{"data.bin", input},
                              {"~ZAT1.3", sortedRecords(input.substr(200), 10)},
                              {victim, kVictimBytes}},
                    .options = {.timeoutSeconds = 20},
                    .prepare =
                        [&](const Sandbox& box) {
                          // another user needs root
                          if (!c.plant(box.path("~ZAT2.2").string())) return false;
                          struct stat info {};
                          EXPECT_EQ(::lstat(box.path("~ZAT2.2").c_str(), &info), 0);
                          planted = info.st_ino;
                          return true;
                        },
                    .needs = "needs root to give a file to the user nobody",
                    .check =
                        [&](const Sandbox& box, const RunResult&) {
                          struct stat after {};
                          ASSERT_EQ(::lstat(box.path("~ZAT2.2").c_str(), &after), 0);
                          EXPECT_EQ(after.st_ino, planted) << "the planted name was replaced";
                        }});
  }
}

// The permission bits of a file in the sandbox.
mode_t modeOf(const Sandbox& box, const std::string& name) {
  struct stat info {};
  EXPECT_EQ(::stat(box.path(name).c_str(), &info), 0) << name;
  return info.st_mode & 07777;
}

// A leftover of an earlier job at a run's name is reused there and keeps its own mode, as a job
// always did; a merge never writes its output over such a run, so no mode of a leftover travels
// into the output but along the renames of carried-over runs. 29 records at /B2 give 15 runs and
// the generations 1 to 5 (15, 8, 4, 2 and 1 runs); leftovers of mode 0644 or 0666 at each name
// the job uses, one at a time and all at once, at 1 and 8 processors.
TEST(PlantedNames, LeftoversAtRunNamesLendNoModeToTheOutput) {
  const std::string input = randomRecords(29, 10, 5);
  const std::vector<std::string> args = {"/R10", "/B2", "/P", "in.dat"};
  const std::vector<uint32_t> runsOf = {0, 15, 8, 4, 2, 1};  // runs of generation g
  using Name = std::pair<uint32_t, uint32_t>;                // generation, index
  std::vector<Name> names;
  for (uint32_t g = 1; g < runsOf.size(); ++g) {
    for (uint32_t i = 1; i <= runsOf[g]; ++i) names.emplace_back(g, i);
  }
  const auto runName = [](const Name& n) {
    return "~ZAT" + std::to_string(n.first) + "." + std::to_string(n.second);
  };
  // The output's mode in a job that merges into new files: a run made at a leftover's name
  // has the leftover's mode, a carried-over run the mode of its source, any other run `fresh`.
  const auto outputMode = [&](const std::map<Name, mode_t>& planted, mode_t fresh) {
    std::map<Name, mode_t> mode;
    for (uint32_t g = 1; g < runsOf.size(); ++g) {
      for (uint32_t i = 1; i <= runsOf[g]; ++i) {
        const bool carried = g > 1 && 2 * i - 1 == runsOf[g - 1];
        const auto leftover = planted.find({g, i});
        mode[{g, i}] = carried                     ? mode[{g - 1, 2 * i - 1}]
                       : leftover != planted.end() ? leftover->second
                                                   : fresh;
      }
    }
    return mode[{runsOf.size() - 1, 1}];
  };
  std::vector<std::map<Name, mode_t>> cases;
  std::map<Name, mode_t> everywhere;
  for (size_t k = 0; k < names.size(); ++k) {
    const mode_t mode = k % 2 == 0 ? 0644 : 0666;
    cases.push_back({{names[k], mode}});
    everywhere[names[k]] = mode;
  }
  cases.push_back(everywhere);
  for (const char* processors : {"1", "8"}) {
    RunOptions options{.environment = {std::string("ZAT_PROCESSORS=") + processors},
                       .program = zattest::faultsBinary()};
    Sandbox clean;
    clean.write("in.dat", input);
    const RunResult reference = runZat(clean, args, options);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const mode_t fresh = modeOf(clean, "ZAT.OUT");
    for (const auto& planted : cases) {
      SCOPED_TRACE(std::string(processors) + " processors, " + std::to_string(planted.size()) +
                   " leftovers from " + runName(planted.begin()->first));
      Sandbox box;
      box.write("in.dat", input);
      for (const auto& [name, mode] : planted) {
        box.write(runName(name), std::string(20, '0'));
        ASSERT_EQ(::chmod(box.path(runName(name)).c_str(), mode), 0);
      }
      const RunResult result = runZat(box, args, options);
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.outNormalized(), reference.outNormalized());
      EXPECT_EQ(box.files(), (Files{"ZAT.OUT", "in.dat"}));
      EXPECT_EQ(box.read("ZAT.OUT"), clean.read("ZAT.OUT"));
      EXPECT_EQ(modeOf(box, "ZAT.OUT"), outputMode(planted, fresh));
      EXPECT_EQ(modeOf(box, "in.dat"), modeOf(clean, "in.dat"));
    }
  }
}

// In a sticky, world-writable directory, a leftover that another user made (and lets anyone
// write) is not reused by a job of root's: the output would become theirs to change.
TEST(PlantedNames, LeftoverOfAnotherUserIsNotReused) {
  RunOptions nobody;
  if (!asNobody(nobody)) GTEST_SKIP() << "needs root and the user nobody";
  Sandbox box;
  ASSERT_EQ(::chmod(box.dir().c_str(), 01777), 0);
  const std::string input = randomRecords(20, 10, 4);
  box.write("data.bin", input);
  box.write("~ZAT1.1", "nobody's file");
  ASSERT_EQ(::chown(box.path("~ZAT1.1").c_str(), *nobody.uid, *nobody.gid), 0);
  ASSERT_EQ(::chmod(box.path("~ZAT1.1").c_str(), 0666), 0);
  const auto result = runZat(box, {"/R10", "/P", "data.bin"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "~ZAT1.1: owned by another user\n");
  EXPECT_EQ(stepsOf(result), kSplitStep + failureTail(ErrorCode::CreateFailed));
  EXPECT_EQ(box.files(), (Files{"data.bin", "~ZAT1.1"}));
  EXPECT_EQ(box.read("~ZAT1.1"), "nobody's file");
  struct stat info {};
  ASSERT_EQ(::stat(box.path("~ZAT1.1").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, *nobody.uid);
}

// A run swapped for a link between the split and the merge is never read: the link leads to
// the process's own memory here, whose read would fail, and the merge refuses it before that.
TEST(PlantedNames, RunSwappedForALinkIsNeverRead) {
  Sandbox box;
  box.write("data.bin", randomRecords(600, 10, 11));
  RunOptions options;
  options.onStart = [&](pid_t pid) {
    if (!waitForFile(box, "~ZAT1.2")) return;  // ~ZAT1.1 is complete, the merge is ahead
    ::kill(pid, SIGSTOP);
    std::filesystem::remove(box.path("~ZAT1.1"));
    std::filesystem::create_symlink("/proc/self/mem", box.path("~ZAT1.1"));
    ::kill(pid, SIGCONT);
  };
  const RunResult result = runZat(box, {"/R10", "/B1", "/P", "data.bin"}, options);
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(result.outNormalized().ends_with(passLine(600) + failureTail(ErrorCode::OpenFailed)))
      << result.out;
  EXPECT_EQ(result.err, "~ZAT1.1: is a symbolic link\n");
  EXPECT_TRUE(box.exists("~ZAT1.600"));
  EXPECT_FALSE(box.exists("~ZAT2.1"));  // refused before the merge's output was made
}

// Holds an exclusive lock on a directory, as another job of zat does while it runs.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::filesystem::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  bool lock() { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

 private:
  int fd_;
};

TEST(OneJobPerDirectory, ABusyDirectoryGivesCode1WithNothingCreated) {
  Sandbox box;
  const std::string input = randomRecords(20, 10, 5);
  box.write("data.bin", input);
  box.write("~ZAT1.1", "the other job's run");
  DirectoryLock other(box.dir());
  ASSERT_TRUE(other.lock());
  const auto result = runZat(box, {"/R10", "/B10", "/P", "data.bin"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, kBusy);
  EXPECT_EQ(stepsOf(result), kSplitStep + failureTail(ErrorCode::CreateFailed));
  EXPECT_EQ(box.files(), (Files{"data.bin", "~ZAT1.1"}));
  EXPECT_EQ(box.read("~ZAT1.1"), "the other job's run");
  EXPECT_EQ(box.read("data.bin"), input);
}

// A directory that the job may write but not read (mode 0311): "." cannot be opened, so it
// cannot be locked. The job ends with code 1 and the reason before it creates anything; going
// on unlocked would let a second job in to rename its output from under this one.
TEST(OneJobPerDirectory, ADirectoryThatCannotBeLockedGivesCode1WithNothingCreated) {
  RunOptions nobody;
  if (!asNobody(nobody)) GTEST_SKIP() << "needs root and the user nobody";
  Sandbox box;
  const std::string input = randomRecords(20, 10, 8);
  box.write("data.bin", input);
  ASSERT_EQ(::chmod(box.path("data.bin").c_str(), 0666), 0);
  ASSERT_EQ(::chown(box.dir().c_str(), *nobody.uid, *nobody.gid), 0);
  ASSERT_EQ(::chmod(box.dir().c_str(), 0311), 0);
  const auto result = runZat(box, {"/R10", "/B10", "/P", "data.bin"}, nobody);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "~ZAT1.1: cannot lock this directory for its temporary files: Permission denied\n");
  EXPECT_EQ(stepsOf(result), kSplitStep + failureTail(ErrorCode::CreateFailed));
  EXPECT_EQ(box.files(), Files{"data.bin"});
  EXPECT_EQ(box.read("data.bin"), input);
}

// Two jobs started together in one directory, over different inputs: each one either sorts its
// own input or ends cleanly with code 1 before it made a file; never an output that holds the
// other's records, and nothing left behind.
TEST(OneJobPerDirectory, TwoJobsStartedTogetherNeverMixTheirRuns) {
  const std::string inputs[2] = {randomRecords(4000, 10, 6, "abcdefghijklmnop"),
                                 randomRecords(4000, 10, 7, "ABCDEFGHIJKLMNOP")};
  int refused = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(attempt);
    Sandbox box;
    box.write("in0.dat", inputs[0]);
    box.write("in1.dat", inputs[1]);
    RunResult results[2];
    std::barrier start(2);
    auto job = [&](int i) {
      const std::string n = std::to_string(i);
      start.arrive_and_wait();
      results[i] = runZat(box, {"/R10", "/B20", "/P", "/Oout" + n + ".dat", "in" + n + ".dat"});
    };
    std::thread first(job, 0);
    std::thread second(job, 1);
    first.join();
    second.join();
    Files expected = {"in0.dat", "in1.dat"};
    for (int i = 0; i < 2; ++i) {
      const std::string output = "out" + std::to_string(i) + ".dat";
      if (results[i].status == 0) {
        EXPECT_TRUE(box.read(output) == sortedRecords(inputs[i], 10)) << "job " << i;
        expected.push_back(output);
      } else {
        EXPECT_EQ(results[i].status, 1) << results[i].out << results[i].err;
        EXPECT_EQ(results[i].err, kBusy);
        ++refused;
      }
    }
    EXPECT_LT(results[0].status + results[1].status, 2) << "both jobs were refused";
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(box.files(), expected);
    EXPECT_EQ(box.read("in0.dat"), inputs[0]);
    EXPECT_EQ(box.read("in1.dat"), inputs[1]);
  }
  // Each job takes a while (200 runs, 8 passes), so jobs started together do meet.
  EXPECT_GT(refused, 0);
}

}  // namespace
