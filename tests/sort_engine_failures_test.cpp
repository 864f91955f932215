// The sort engine's failures: each ends the run with its code and exact lines and leaves
// every file as it was at that moment. Among them the guards that keep the input, an older
// output and device nodes from being destroyed, and inputs beyond 4 GiB. The failures of the
// final rename, a full disk and signals are in the tests of faults from outside.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/zat_runner.h"

using zattest::Console;
using zattest::EndToEnd;
using zattest::errorLines;
using zattest::expectEndToEnd;
using zattest::Files;
using zattest::kJoinStep;
using zattest::kSplitStep;
using zattest::kThreeRunSplit;
using zattest::passLine;
using zattest::randomRecords;
using zattest::RunResult;
using zattest::runZat;
using zattest::Sandbox;
using zattest::sortedRecords;
using zattest::splitSteps;
using zattest::stepsOf;
using zattest::successSteps;
using zattest::waitForFile;

namespace {

// Three runs of 10 records of 10 bytes.
const std::string kThreeRuns = randomRecords(30, 10, 7);

TEST(SortEngineFailures, InputNamedLikeARunFileIsNeverOverwritten) {
  struct Case {
    const char* input;
    const char* link;  // a second name of the input, or nullptr
    uint32_t records;
    int status;
    std::string steps;
    Files files;
  } cases[] = {
      {"~ZAT1.1", nullptr, 5, 1, kSplitStep + "\n" + errorLines("Error create file"),
       Files{"~ZAT1.1"}},
      {"data.bin", "~ZAT1.1", 5, 1, kSplitStep + "\n" + errorLines("Error create file"),
       Files{"data.bin", "~ZAT1.1"}},
      {"~ZAT2.1", nullptr, 20, 1,
       splitSteps({10, 0}) + kJoinStep + passLine(2) + "\n" + errorLines("Error create file"),
       Files{"~ZAT1.1", "~ZAT1.2", "~ZAT2.1"}},
      // The odd third run would be renamed onto the input.
      {"~ZAT2.2", nullptr, 30, 6,
       kThreeRunSplit + kJoinStep + passLine(3) + "\n" + errorLines("Can't rename file"),
       Files{"~ZAT1.3", "~ZAT2.1", "~ZAT2.2"}},
  };
  for (const Case& c : cases) {
    const std::string data = kThreeRuns.substr(0, c.records * 10);
    const std::string name = c.link != nullptr ? c.link : c.input;
    expectEndToEnd(
        {.what = std::string(c.input) + (c.link != nullptr ? std::string(" as ") + c.link : ""),
         .args = {"/R10", "/B10", "/P", c.input},
         .before = {{c.input, data}},
         .status = c.status,
         .console = c.steps,
         .match = Console::FromSplit,
         .err = name + ": would overwrite a file this run reads\n",
         .files = c.files,
         .after = {{c.input, data}},
         // The second name, if any, is made after the input.
         .prepare = [&c](const Sandbox& box) {
           return c.link == nullptr ||
                  ::link(box.path(c.input).c_str(), box.path(c.link).c_str()) == 0;
         }});
  }
}

// Makes `name` in the sandbox a node of the given kind; false where the system refuses.
bool makeNode(const Sandbox& box, const std::string& name, const std::string& kind) {
  const std::string path = box.path(name).string();
  if (kind == "directory") return ::mkdir(path.c_str(), 0700) == 0;
  if (kind == "FIFO") return ::mkfifo(path.c_str(), 0600) == 0;
  struct stat null {};
  // Only the numbers of the system's null device are read; the node is made in the sandbox.
  return ::stat("/dev/null", &null) == 0 &&
         ::mknod(path.c_str(), S_IFCHR | 0600, null.st_rdev) == 0;
}

mode_t typeOf(const Sandbox& box, const std::string& name) {
  struct stat info {};
  return ::lstat(box.path(name).c_str(), &info) == 0 ? info.st_mode & S_IFMT : 0;
}

const mode_t kTypes[] = {S_IFDIR, S_IFIFO, S_IFCHR};
const char* const kKinds[] = {"directory", "FIFO", "device node"};

TEST(SortEngineFailures, OutputThatIsNotARegularFileIsRefusedBeforeAnyRun) {
  for (size_t k = 0; k < 3; ++k) {
    expectEndToEnd(
        {.what = kKinds[k],
         .args = {"/R10", "/B10", "/Oout", "/P", "data.bin"},
         .before = {{"data.bin", kThreeRuns}},
         .status = 6,
         .console = "* Sort order:        ascending\n\n\n" + errorLines("Can't rename file"),
         .match = Console::Tail,
         .err = "out: not a regular file\n",
         .files = Files{"data.bin", "out"},
         .after = {{"data.bin", kThreeRuns}},
         .prepare = [k](const Sandbox& box) { return makeNode(box, "out", kKinds[k]); },
         .needs = "needs root to make a device node",
         .check = [k](const Sandbox& box,
                      const RunResult&) { EXPECT_EQ(typeOf(box, "out"), kTypes[k]); }});
  }
}

// The final step checks the output again: one that became a directory or a device while the
// run went on is neither removed nor replaced, and the sorted records stay in the last run.
TEST(SortEngineFailures, OutputThatBecameANonRegularFileDuringTheRunIsLeftAlone) {
  const std::string data = randomRecords(256, 10, 8);
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(kKinds[k]);
    bool reached = false;
    bool made = false;
    const EndToEnd r{.what = kKinds[k],
                     .args = {"/R10", "/B1", "/Oout", "/P", "data.bin"},
                     .before = {{"data.bin", data}},
                     .status = 6,
                     .console = passLine(2) + "\n\n" + errorLines("Can't rename file"),
                     .match = Console::Tail,
                     .err = "out: not a regular file\n",
                     .files = Files{"data.bin", "out", "~ZAT9.1"},  // 256 runs, 8 passes
                     .after = {{"~ZAT9.1", sortedRecords(data, 10)}, {"data.bin", data}},
                     .onStart =
                         [&](const Sandbox& box, pid_t pid) {
                           reached = waitForFile(
                               box, "~ZAT1.1");  // the early check is behind the run now
                           if (!reached) return;
                           ::kill(pid, SIGSTOP);
                           made = makeNode(box, "out", kKinds[k]);
                           ::kill(pid, SIGCONT);
                         },
                     .check =
                         [&](const Sandbox& box, const RunResult&) {
                           ASSERT_TRUE(reached);
                           ASSERT_TRUE(made);
                           EXPECT_EQ(typeOf(box, "out"), kTypes[k]);
                         }};
    if (kTypes[k] == S_IFCHR) {
      // Only where this system lets the test make a device node.
      const Sandbox probe;
      if (!makeNode(probe, "node", kKinds[k])) continue;
    }
    expectEndToEnd(r);
  }
}

// A read that fails ends the run with code 4 and the file's name. The failing file is the
// process's own memory, read from address 0, which is not mapped, given as the input. (A run
// swapped for such a link is refused before it is read: see the tests of temporary files.)
TEST(SortEngineFailures, ReadErrorOfAChunkEndsWithCode4) {
  if (::access("/proc/self/mem", R_OK) != 0) GTEST_SKIP() << "no /proc/self/mem";
  expectEndToEnd({.what = "the input is /proc/self/mem",
                  .args = {"/R10", "/T5", "/P", "memory"},
                  .status = 4,
                  .console = kSplitStep + "\n" + errorLines("Error reading file"),
                  .match = Console::FromSplit,
                  .err = "memory: Input/output error\n",
                  .files = Files{"memory"},
                  .prepare = [](const Sandbox& box) {
                    std::filesystem::create_symlink("/proc/self/mem", box.path("memory"));
                    return true;
                  }});
}

// The start position is formed in 64 bits: /S reaches records beyond 4 GiB. The input is a
// sparse file, so the test writes only the three records it sorts.
TEST(SortEngineFailures, StartRecordBeyondFourGibibytes) {
  Sandbox box;
  const uint64_t start = 43'000'000;  // x 100 bytes: past 2^32
  const std::string records = randomRecords(3, 100, 10);
  const int fd = ::open(box.path("big.bin").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const off_t at = static_cast<off_t>(start * 100);
  const bool written =
      ::pwrite(fd, records.data(), records.size(), at) == static_cast<ssize_t>(records.size());
  struct stat info {};
  ::fstat(fd, &info);
  ::close(fd);
  if (!written || info.st_blocks * 512 > 1 << 20) GTEST_SKIP() << "no sparse files here";
  // With a count, and without one: then the count is the records of the whole file.
  const std::pair<std::vector<std::string>, std::vector<uint64_t>> cases[] = {{{"/T3"}, {0}},
                                                                              {{}, {start, start}}};
  for (const auto& [count, recordsLeft] : cases) {
    std::vector<std::string> args = {"/R100", "/S" + std::to_string(start), "/P", "big.bin"};
    args.insert(args.begin(), count.begin(), count.end());
    const RunResult result = runZat(box, args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(stepsOf(result), successSteps(recordsLeft));
    EXPECT_TRUE(box.read("ZAT.OUT") == sortedRecords(records, 100));
  }
}

}  // namespace
