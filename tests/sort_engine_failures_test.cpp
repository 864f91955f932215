// The sort engine's failures: each ends the run with its code and exact lines and leaves
// every file as it was at that moment. Among them the guards that keep the input, an older
// output and device nodes from being destroyed, and inputs beyond 4 GiB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/sort_checks.h"
#include "support/zat_runner.h"

using zattest::randomRecords;
using zattest::RunOptions;
using zattest::RunResult;
using zattest::runZat;
using zattest::Sandbox;
using zattest::sortedRecords;
using zattest::sortSteps;
using zattest::splitLine;
using zattest::stepsOf;
using zattest::waitForFile;

namespace {

using Files = std::vector<std::string>;

std::string failureEnd(const char* message) {
  return std::string("! ERROR: ") + message + "\n* Elapsed time: T\n";
}

// Three runs of 10 records of 10 bytes.
const std::string kThreeRuns = randomRecords(30, 10, 7);
const std::string kThreeRunSplit =
    "> Step 1 of 2: Split file...\n" + splitLine(1, 20) + splitLine(2, 10) + splitLine(3, 0) + "\n";

TEST(SortEngineFailures, InputNamedLikeARunFileIsNeverOverwritten) {
  struct Case {
    const char* input;
    const char* link;  // a second name of the input, or nullptr
    uint32_t records;
    int status;
    std::string steps;
    const char* errName;
    Files files;
  } cases[] = {
      {"~ZAT1.1", nullptr, 5, 1,
       "> Step 1 of 2: Split file...\n\n" + failureEnd("Error create file"), "~ZAT1.1",
       Files{"~ZAT1.1"}},
      {"data.bin", "~ZAT1.1", 5, 1,
       "> Step 1 of 2: Split file...\n\n" + failureEnd("Error create file"), "~ZAT1.1",
       Files{"data.bin", "~ZAT1.1"}},
      {"~ZAT2.1", nullptr, 20, 1,
       "> Step 1 of 2: Split file...\n" + splitLine(1, 10) + splitLine(2, 0) +
           "\n> Step 2 of 2: Join files...\n> Files left 2...\n\n" +
           failureEnd("Error create file"),
       "~ZAT2.1", Files{"~ZAT1.1", "~ZAT1.2", "~ZAT2.1"}},
      // The odd third run would be renamed onto the input.
      {"~ZAT2.2", nullptr, 30, 6,
       kThreeRunSplit + "> Step 2 of 2: Join files...\n> Files left 3...\n\n" +
           failureEnd("Can't rename file"),
       "~ZAT2.2", Files{"~ZAT1.3", "~ZAT2.1", "~ZAT2.2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + (c.link != nullptr ? std::string(" as ") + c.link : ""));
    Sandbox box;
    const std::string data = kThreeRuns.substr(0, c.records * 10);
    box.write(c.input, data);
    if (c.link != nullptr) {
      ASSERT_EQ(::link(box.path(c.input).c_str(), box.path(c.link).c_str()), 0);
    }
    const RunResult result = runZat(box, {"/R10", "/B10", "/P", c.input});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(stepsOf(result), c.steps);
    EXPECT_EQ(result.err, std::string(c.errName) + ": would overwrite a file this run reads\n");
    EXPECT_EQ(box.files(), c.files);
    EXPECT_TRUE(box.read(c.input) == data);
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
  bool deviceMade = true;
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(kKinds[k]);
    Sandbox box;
    box.write("data.bin", kThreeRuns);
    if (!makeNode(box, "out", kKinds[k])) {
      deviceMade = false;
      continue;
    }
    const RunResult result = runZat(box, {"/R10", "/B10", "/Oout", "/P", "data.bin"});
    EXPECT_EQ(result.status, 6);
    EXPECT_TRUE(result.outNormalized().ends_with("* Sort order:        ascending\n\n\n" +
                                                 failureEnd("Can't rename file")))
        << result.out;
    EXPECT_EQ(result.err, "out: not a regular file\n");
    EXPECT_EQ(box.files(), (Files{"data.bin", "out"}));
    EXPECT_EQ(typeOf(box, "out"), kTypes[k]);
  }
  if (!deviceMade) GTEST_SKIP() << "this system does not let the test make a device node";
}

// The final step checks the output again: one that became a directory or a device while the
// run went on is neither removed nor replaced, and the sorted records stay in the last run.
TEST(SortEngineFailures, OutputThatBecameANonRegularFileDuringTheRunIsLeftAlone) {
  bool deviceMade = true;
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(kKinds[k]);
    Sandbox box;
    const std::string data = randomRecords(256, 10, 8);
    box.write("data.bin", data);
    bool reached = false;
    bool made = false;
    RunOptions options;
    options.onStart = [&](pid_t pid) {
      reached = waitForFile(box, "~ZAT1.1");  // the early check is behind the run now
      if (!reached) return;
      ::kill(pid, SIGSTOP);
      made = makeNode(box, "out", kKinds[k]);
      ::kill(pid, SIGCONT);
    };
    const RunResult result = runZat(box, {"/R10", "/B1", "/Oout", "/P", "data.bin"}, options);
    ASSERT_TRUE(reached) << result.out << result.err;
    if (!made && kTypes[k] == S_IFCHR) {
      deviceMade = false;
      continue;
    }
    ASSERT_TRUE(made);
    EXPECT_EQ(result.status, 6);
    EXPECT_TRUE(
        stepsOf(result).ends_with("> Files left 2...\n\n\n" + failureEnd("Can't rename file")))
        << result.out;
    EXPECT_EQ(result.err, "out: not a regular file\n");
    EXPECT_EQ(box.files(), (Files{"data.bin", "out", "~ZAT9.1"}));  // 256 runs, 8 passes
    EXPECT_EQ(typeOf(box, "out"), kTypes[k]);
    EXPECT_TRUE(box.read("~ZAT9.1") == sortedRecords(data, 10));
  }
  if (!deviceMade) GTEST_SKIP() << "this system does not let the test make a device node";
}

// A directory on another file system, removed with everything in it afterwards.
struct ForeignDirectory {
  std::filesystem::path path;
  explicit ForeignDirectory(const Sandbox& box) {
    char pattern[] = "/dev/shm/zat-test-XXXXXX";
    struct stat here {};
    struct stat there {};
    if (::mkdtemp(pattern) == nullptr) return;
    path = pattern;
    if (::stat(box.dir().c_str(), &here) != 0 || ::stat(pattern, &there) != 0 ||
        here.st_dev == there.st_dev) {
      std::filesystem::remove_all(path);
      path.clear();
    }
  }
  ~ForeignDirectory() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// When the final rename fails, an older output stays as it was and the sorted records are
// in the last run file.
TEST(SortEngineFailures, FailedFinalRenameKeepsTheOlderOutput) {
  Sandbox box;
  ForeignDirectory foreign(box);
  struct Case {
    std::string output;
    std::string err;
  };
  std::vector<Case> cases = {
      {"missing/out.bin", "missing/out.bin: No such file or directory\n"},
      {"", "No such file or directory\n"},  // an empty name fails only here
  };
  if (!foreign.path.empty()) {
    const std::string output = (foreign.path / "out.bin").string();
    cases.push_back({output, output + ": Invalid cross-device link\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    for (const auto& name : box.files()) std::filesystem::remove(box.path(name));
    box.write("data.bin", kThreeRuns);
    const bool older = !foreign.path.empty() && c.output.starts_with(foreign.path.string());
    if (older) {
      std::FILE* file = std::fopen(c.output.c_str(), "wb");
      ASSERT_NE(file, nullptr);
      std::fputs("older output", file);
      std::fclose(file);
    }
    const RunResult result = runZat(box, {"/R10", "/B10", "/O" + c.output, "/P", "data.bin"});
    EXPECT_EQ(result.status, 6);
    EXPECT_EQ(stepsOf(result), sortSteps({20, 10, 0}) + "\n" + failureEnd("Can't rename file"));
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(box.files(), (Files{"data.bin", "~ZAT3.1"}));
    EXPECT_TRUE(box.read("~ZAT3.1") == sortedRecords(kThreeRuns, 10));
    if (older) {
      std::FILE* file = std::fopen(c.output.c_str(), "rb");
      ASSERT_NE(file, nullptr);
      char text[32] = {};
      EXPECT_EQ(std::fread(text, 1, sizeof text, file), 12u);
      std::fclose(file);
      EXPECT_STREQ(text, "older output");
    }
  }
  if (foreign.path.empty()) GTEST_SKIP() << "no second file system for the cross-device case";
}

// Ctrl-C, SIGTERM or SIGHUP (the terminal closed) ends the run at the next chunk at the latest,
// through the normal result line; the run files stay.
TEST(SortEngineFailures, InterruptEndsTheRunWithCode12) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    // The split's first run, or the first merge's output, and the last line before the end.
    const std::pair<const char*, const char*> phases[] = {
        {"~ZAT1.1", R"(> Split on +\d+ files\.  Records left: \d+\n)"},
        {"~ZAT2.1", R"(> Files left \d+\.\.\.\n)"}};
    for (const auto& [reached, lastLine] : phases) {
      SCOPED_TRACE(std::string(strsignal(signal)) + " after " + reached);
      Sandbox box;
      box.write("data.bin", randomRecords(600, 10, 9));
      RunOptions options;
      options.onStart = [&](pid_t pid) {
        waitForFile(box, reached);
        ::kill(pid, signal);
      };
      const RunResult result = runZat(box, {"/R10", "/B1", "/P", "data.bin"}, options);
      EXPECT_EQ(result.status, 12);
      const std::regex end(std::string(lastLine) +
                           R"(! ERROR: Aborted by user\n\* Elapsed time: T\n$)");
      EXPECT_TRUE(std::regex_search(result.outNormalized(), end)) << result.out;
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(box.exists(reached));
      EXPECT_FALSE(box.exists("ZAT.OUT"));
    }
  }
}

// A read that fails ends the run with code 4 and the file's name. The failing file is the
// process's own memory, read from address 0, which is not mapped, given as the input. (A run
// swapped for such a link is refused before it is read: see the tests of temporary files.)
TEST(SortEngineFailures, ReadErrorOfAChunkEndsWithCode4) {
  if (::access("/proc/self/mem", R_OK) != 0) GTEST_SKIP() << "no /proc/self/mem";
  {
    Sandbox box;
    std::filesystem::create_symlink("/proc/self/mem", box.path("memory"));
    const RunResult result = runZat(box, {"/R10", "/T5", "/P", "memory"});
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(stepsOf(result),
              "> Step 1 of 2: Split file...\n\n" + failureEnd("Error reading file"));
    EXPECT_EQ(result.err, "memory: Input/output error\n");
    EXPECT_EQ(box.files(), Files{"memory"});
  }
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
    EXPECT_EQ(stepsOf(result), zattest::successSteps(recordsLeft));
    EXPECT_TRUE(box.read("ZAT.OUT") == sortedRecords(records, 100));
  }
}

// Failures of the split and of the merges: the code, the name of the file and every run file
// that existed at that moment.
TEST(SortEngineFailures, FailuresDuringTheSortLeaveTheRunFiles) {
  struct Case {
    const char* name;
    rlim_t fileSizeLimit;   // 0: none
    const char* directory;  // a run file's name taken by a directory, or nullptr
    int status;
    std::string steps;
    const char* err;
    Files files;
  } cases[] = {
      {"a merge output cannot be written in full", 150, nullptr, 5,
       kThreeRunSplit + "> Step 2 of 2: Join files...\n> Files left 3...\n\n" +
           failureEnd("Error writing file (Disk full?)"),
       "~ZAT2.1: No space left on device\n",
       Files{"data.bin", "~ZAT1.1", "~ZAT1.2", "~ZAT1.3", "~ZAT2.1"}},
      {"a run cannot be written in full", 50, nullptr, 5,
       "> Step 1 of 2: Split file...\n\n" + failureEnd("Error writing file (Disk full?)"),
       "~ZAT1.1: No space left on device\n", Files{"data.bin", "~ZAT1.1"}},
      {"a merge output cannot be created", 0, "~ZAT2.1", 1,
       kThreeRunSplit + "> Step 2 of 2: Join files...\n> Files left 3...\n\n" +
           failureEnd("Error create file"),
       "~ZAT2.1: Is a directory\n", Files{"data.bin", "~ZAT1.1", "~ZAT1.2", "~ZAT1.3", "~ZAT2.1"}},
      {"the odd run cannot be carried over", 0, "~ZAT2.2", 6,
       kThreeRunSplit + "> Step 2 of 2: Join files...\n> Files left 3...\n\n" +
           failureEnd("Can't rename file"),
       "~ZAT1.3: Is a directory\n", Files{"data.bin", "~ZAT1.3", "~ZAT2.1", "~ZAT2.2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.write("data.bin", kThreeRuns);
    if (c.directory != nullptr) ASSERT_TRUE(makeNode(box, c.directory, "directory"));
    RunOptions options;
    if (c.fileSizeLimit != 0) {
      options.limits = {{RLIMIT_FSIZE, c.fileSizeLimit}};
      options.ignoreFileSizeSignal = true;
    }
    const RunResult result = runZat(box, {"/R10", "/B10", "/P", "data.bin"}, options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(stepsOf(result), c.steps);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(box.files(), c.files);
    if (c.fileSizeLimit != 0) {
      EXPECT_EQ(std::filesystem::file_size(box.path(c.files.back())), c.fileSizeLimit);
    }
  }
}

}  // namespace
