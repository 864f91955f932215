// Faults from outside: a full disk, files that cannot be created, opened or renamed, inputs
// that are not regular files, refused memory and signals. Each test checks the exit code, the
// result line and the error text, the files left on disk and that the input is unchanged.
// Faults the system cannot be made to produce on demand come from the fault seam of the
// zat_faults build (ZAT_FAULT, see src/io/fault_seam.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/zat_runner.h"

namespace zattest {
namespace {

using Files = std::vector<std::string>;

// 100-byte records whose keys all differ, so every sorted order is fully determined.
std::string distinctRecords(uint32_t count, uint32_t seed) {
  return randomRecords(count, 100, seed, "abcdefghijklmnopqrstuvwxyz");
}

// The part of standard output after the settings summary and its empty line.
std::string afterSummary(const RunResult& result) {
  const std::string out = result.outNormalized();
  const size_t at = out.find("* Sort order:");
  if (at == std::string::npos) return out;
  const size_t end = out.find("\n\n", at);
  return end == std::string::npos ? out : out.substr(end + 2);
}

const char* const kSplit = "> Step 1 of 2: Split file...\n";
const char* const kJoin = "> Step 2 of 2: Join files...\n";

std::string systemText(int error) {
  return std::strerror(error);
}

// ---- A full disk: a file-size limit makes the write come back short. ----

RunOptions fileSizeLimit(rlim_t bytes) {
  RunOptions options;
  options.limits = {{RLIMIT_FSIZE, bytes}};
  options.ignoreFileSizeSignal = true;
  return options;
}

TEST(DiskFull, WhileWritingARun) {
  Sandbox box;
  const std::string input = distinctRecords(25, 1);
  box.write("in.dat", input);
  const auto result = runZat(box, {"/R100", "/B10", "/P", "in.dat"}, fileSizeLimit(550));
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(result.err, "~ZAT1.1: No space left on device\n");
  EXPECT_EQ(afterSummary(result), kSplit + failureTail(ErrorCode::WriteFailed));
  EXPECT_EQ(box.files(), (Files{"in.dat", "~ZAT1.1"}));
  // The run keeps what the short write stored: the start of the sorted first chunk.
  EXPECT_EQ(box.read("~ZAT1.1"), sortedRecords(input.substr(0, 1000), 100).substr(0, 550));
  EXPECT_EQ(box.read("in.dat"), input);
}

TEST(DiskFull, WhileMerging) {
  Sandbox box;
  const std::string input = distinctRecords(20, 2);
  box.write("in.dat", input);
  // Both runs of 1000 bytes fit, their merge of 2000 does not.
  const auto result = runZat(box, {"/R100", "/B10", "/P", "in.dat"}, fileSizeLimit(1550));
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(result.err, "~ZAT2.1: No space left on device\n");
  EXPECT_EQ(afterSummary(result), std::string(kSplit) +
                                      "> Split on     1 files.  Records left: 10\n"
                                      "> Split on     2 files.  Records left: 0\n\n" +
                                      kJoin + "> Files left 2...\n" +
                                      failureTail(ErrorCode::WriteFailed));
  EXPECT_EQ(box.files(), (Files{"in.dat", "~ZAT1.1", "~ZAT1.2", "~ZAT2.1"}));
  EXPECT_EQ(box.read("~ZAT1.1"), sortedRecords(input.substr(0, 1000), 100));
  EXPECT_EQ(box.read("~ZAT1.2"), sortedRecords(input.substr(1000), 100));
  EXPECT_EQ(box.read("~ZAT2.1"), sortedRecords(input, 100).substr(0, 1550));
  EXPECT_EQ(box.read("in.dat"), input);
}

std::vector<std::string> nameRecords(const std::vector<std::string>& names) {
  std::vector<std::string> records;
  for (const auto& name : names) records.push_back(" " + name + std::string(8 - name.size(), ' '));
  return records;
}

const std::vector<DbfField> kNameTable = {{"NAME", 8}};
const std::vector<std::string> kNames = {"pear",  "apple", "fig",  "plum", "kiwi",
                                         "grape", "lime",  "date", "yuzu"};

std::string recordsOf(const std::vector<std::string>& records) {
  std::string bytes;
  for (const auto& r : records) bytes += r;
  return bytes;
}

TEST(DiskFull, WhileWritingTheTable) {
  Sandbox box;
  const std::string table = dbfTable(kNameTable, nameRecords(kNames));
  box.write("in.dbf", table);
  const std::string sorted = sortedRecords(recordsOf(nameRecords(kNames)), 9);
  // The 81 sorted bytes and the 65-byte header fit on their own; the table of 146 does not.
  const auto result = runZat(box, {"/DNAME", "/P", "in.dbf"}, fileSizeLimit(120));
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(result.err, "~ZAT.0: No space left on device\n");
  EXPECT_TRUE(afterSummary(result).ends_with("> Split on     1 files.  Records left: 0\n\n" +
                                             std::string(kJoin) + "\n" +
                                             failureTail(ErrorCode::WriteFailed)))
      << result.out;
  EXPECT_EQ(box.files(), (Files{"in.dbf", "~ZAT.0", "~ZAT1.1"}));
  EXPECT_EQ(box.read("~ZAT1.1"), sorted);  // the merge's result, not yet a table
  EXPECT_EQ(box.read("~ZAT.0"), table.substr(0, 65) + sorted.substr(0, 120 - 65));
  EXPECT_EQ(box.read("in.dbf"), table);
}

// ---- Files that cannot be created or opened. ----

TEST(CreateFails, UnwritableWorkingDirectory) {
  Sandbox box;
  RunOptions options;
  if (!asNobody(options)) GTEST_SKIP() << "needs root to run as nobody";
  const std::string input = distinctRecords(5, 3);
  box.write("in.dat", input);
  std::filesystem::permissions(box.path("in.dat"), std::filesystem::perms(0666));
  std::filesystem::permissions(box.dir(), std::filesystem::perms(0555));
  const auto result = runZat(box, {"/R100", "/P", "in.dat"}, options);
  std::filesystem::permissions(box.dir(), std::filesystem::perms::all);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "~ZAT1.1: Permission denied\n");
  EXPECT_EQ(afterSummary(result), kSplit + failureTail(ErrorCode::CreateFailed));
  EXPECT_EQ(box.files(), (Files{"in.dat"}));
  EXPECT_EQ(box.read("in.dat"), input);
}

TEST(CreateFails, ReadOnlyLeftoverIsNotCut) {
  Sandbox box;
  RunOptions options;
  if (!asNobody(options)) GTEST_SKIP() << "needs root to run as nobody";
  const std::string input = distinctRecords(5, 4);
  box.write("in.dat", input);
  box.write("~ZAT1.1", "left by an earlier job");
  std::filesystem::permissions(box.path("in.dat"), std::filesystem::perms(0666));
  std::filesystem::permissions(box.path("~ZAT1.1"), std::filesystem::perms(0444));
  const auto result = runZat(box, {"/R100", "/P", "in.dat"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "~ZAT1.1: Permission denied\n");
  EXPECT_EQ(box.files(), (Files{"in.dat", "~ZAT1.1"}));
  EXPECT_EQ(box.read("~ZAT1.1"), "left by an earlier job");
  EXPECT_EQ(box.read("in.dat"), input);
}

// Faults of the seam during the merge passes; each ends the run where it strikes. /B15 gives
// two runs and one merge, /B10 three runs and a carried-over odd one.
TEST(SeamFaults, CreateOpenAndRenameDuringTheMerge) {
  struct Case {
    const char* fault;
    const char* buffer;
    int status;
    const char* err;
    Files files;
  } cases[] = {
      // The merge output cannot be created (creates 1 and 2 were the runs).
      {"create:3", "/B15", 1, "~ZAT2.1: Permission denied\n", {"in.dat", "~ZAT1.1", "~ZAT1.2"}},
      // A run vanished before its merge opens it (open 1 is the input).
      {"open:2",
       "/B15",
       2,
       "~ZAT1.1: No such file or directory\n",
       {"in.dat", "~ZAT1.1", "~ZAT1.2"}},
      {"open:3",
       "/B15",
       2,
       "~ZAT1.2: No such file or directory\n",
       {"in.dat", "~ZAT1.1", "~ZAT1.2"}},
      // The carried-over odd run cannot be renamed: reported with its own name.
      {"rename:1",
       "/B10",
       6,
       "~ZAT1.3: Invalid cross-device link\n",
       {"in.dat", "~ZAT1.3", "~ZAT2.1"}},
  };
  const std::string input = distinctRecords(25, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Sandbox box;
    box.write("in.dat", input);
    RunOptions options;
    options.program = faultsBinary();
    options.environment = {std::string("ZAT_FAULT=") + c.fault};
    const auto result = runZat(box, {"/R100", c.buffer, "/P", "in.dat"}, options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    const std::string runs = std::string(c.buffer) == "/B10" ? "3" : "2";
    EXPECT_TRUE(result.outNormalized().ends_with(std::string(kJoin) + "> Files left " + runs +
                                                 "...\n" +
                                                 failureTail(static_cast<ErrorCode>(c.status))))
        << result.out;
    EXPECT_EQ(box.files(), c.files);
    EXPECT_EQ(box.read("in.dat"), input);
  }
}

// A read of the DBF header that comes back short without an error: the text says so.
TEST(SeamFaults, ShortReadOfTheDbfHeader) {
  const std::string table = dbfTable(kNameTable, nameRecords(kNames));
  for (const char* fault : {"read:1:short", "read:2:short"}) {  // the leading header, the area
    SCOPED_TRACE(fault);
    Sandbox box;
    box.write("in.dbf", table);
    RunOptions options;
    options.program = faultsBinary();
    options.environment = {std::string("ZAT_FAULT=") + fault};
    const auto result = runZat(box, {"/DNAME", "/P", "in.dbf"}, options);
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.err, "in.dbf: unexpected end of file\n");
    EXPECT_EQ(result.outNormalized(), std::string(kBanner) + "> Read dbf-header for in.dbf...\n" +
                                          failureTail(ErrorCode::ReadFailed));
    EXPECT_EQ(box.files(), (Files{"in.dbf"}));
    EXPECT_EQ(box.read("in.dbf"), table);
  }
}

// ---- The final rename to another file system. ----

// A scratch directory on another file system than the sandbox, removed afterwards.
class OtherFileSystem {
 public:
  explicit OtherFileSystem(const Sandbox& box) {
    struct stat here {};
    struct stat there {};
    std::string pattern = "/dev/shm/zat-test-XXXXXX";
    if (::stat("/dev/shm", &there) != 0 || ::stat(box.dir().c_str(), &here) != 0 ||
        here.st_dev == there.st_dev || ::mkdtemp(pattern.data()) == nullptr) {
      return;
    }
    dir_ = pattern;
  }
  ~OtherFileSystem() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  bool available() const { return !dir_.empty(); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(FinalRename, ToAnotherFileSystemKeepsTheOlderOutput) {
  Sandbox box;
  OtherFileSystem other(box);
  if (!other.available()) GTEST_SKIP() << "no second file system under /dev/shm";
  const std::string input = distinctRecords(20, 6);
  box.write("in.dat", input);
  const std::string output = other.path("sorted.dat");
  writeFile(output, "older output");
  const auto result = runZat(box, {"/R100", "/B10", "/P", "/O" + output, "in.dat"});
  EXPECT_EQ(result.status, 6);
  EXPECT_EQ(result.err, output + ": Invalid cross-device link\n");
  EXPECT_TRUE(result.outNormalized().ends_with("> Files left 2...\n\n" +
                                               failureTail(ErrorCode::RenameFailed)))
      << result.out;
  EXPECT_EQ(box.files(), (Files{"in.dat", "~ZAT2.1"}));
  EXPECT_EQ(box.read("~ZAT2.1"), sortedRecords(input, 100));
  EXPECT_EQ(readFile(output), "older output");
  EXPECT_EQ(box.read("in.dat"), input);
}

TEST(FinalRename, DbfToAnotherFileSystemLeavesTheTableInItsWorkFile) {
  Sandbox box;
  OtherFileSystem other(box);
  if (!other.available()) GTEST_SKIP() << "no second file system under /dev/shm";
  const std::string table = dbfTable(kNameTable, nameRecords(kNames));
  box.write("in.dbf", table);
  const std::string output = other.path("sorted.dbf");
  writeFile(output, "older table");
  const auto result = runZat(box, {"/DNAME", "/P", "/O" + output, "in.dbf"});
  EXPECT_EQ(result.status, 6);
  EXPECT_EQ(result.err, output + ": Invalid cross-device link\n");
  const std::string sorted = sortedRecords(recordsOf(nameRecords(kNames)), 9);
  EXPECT_EQ(box.files(), (Files{"in.dbf", "~ZAT.0", "~ZAT1.1"}));
  EXPECT_EQ(box.read("~ZAT.0"), table.substr(0, 65) + sorted);
  EXPECT_EQ(box.read("~ZAT1.1"), sorted);
  EXPECT_EQ(readFile(output), "older table");
  EXPECT_EQ(box.read("in.dbf"), table);
}

// The table's rename is the only change to the output name; the seam makes it fail.
TEST(FinalRename, TableRenameFailureKeepsTheOlderOutput) {
  Sandbox box;
  const std::string table = dbfTable(kNameTable, nameRecords(kNames));
  box.write("in.dbf", table);
  box.write("ZAT.OUT", "older table");
  RunOptions options;
  options.program = faultsBinary();
  options.environment = {"ZAT_FAULT=rename:1"};  // one run: no rename before the table's
  const auto result = runZat(box, {"/DNAME", "/P", "in.dbf"}, options);
  EXPECT_EQ(result.status, 6);
  EXPECT_EQ(result.err, "ZAT.OUT: Invalid cross-device link\n");
  EXPECT_TRUE(result.outNormalized().ends_with(std::string(kJoin) + "\n" +
                                               failureTail(ErrorCode::RenameFailed)))
      << result.out;
  const std::string sorted = sortedRecords(recordsOf(nameRecords(kNames)), 9);
  EXPECT_EQ(box.files(), (Files{"ZAT.OUT", "in.dbf", "~ZAT.0", "~ZAT1.1"}));
  EXPECT_EQ(box.read("~ZAT.0"), table.substr(0, 65) + sorted);
  EXPECT_EQ(box.read("~ZAT1.1"), sorted);
  EXPECT_EQ(box.read("ZAT.OUT"), "older table");
  EXPECT_EQ(box.read("in.dbf"), table);
}

// ---- Permission bits, as an unprivileged user. ----

TEST(Permissions, AsAnUnprivilegedUser) {
  RunOptions options;
  if (!asNobody(options)) GTEST_SKIP() << "needs root to run as nobody";
  const std::string input = distinctRecords(3, 7);
  const std::string table = dbfTable(kNameTable, nameRecords(kNames));
  const std::string sortedNames = sortedRecords(recordsOf(nameRecords(kNames)), 9);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::pair<std::string, int>> before;  // name -> bytes, mode
    int status;
    std::string err;
    std::map<std::string, std::string> after;  // every file left -> bytes
  } cases[] = {
      {"read-only input",
       {"/R100", "/P", "in.dat"},
       {{"in.dat", {input, 0444}}},
       2,
       "in.dat: Permission denied\n",
       {{"in.dat", input}}},
      {"read-only older output is replaced, as the directory allows",
       {"/R100", "/P", "in.dat"},
       {{"in.dat", {input, 0666}}, {"ZAT.OUT", {"older", 0444}}},
       0,
       "",
       {{"in.dat", input}, {"ZAT.OUT", sortedRecords(input, 100)}}},
      {"read-only leftover table work file",
       {"/DNAME", "/P", "in.dbf"},
       {{"in.dbf", {table, 0666}}, {"~ZAT.0", {"older", 0444}}},
       1,
       "~ZAT.0: Permission denied\n",
       {{"in.dbf", table}, {"~ZAT1.1", sortedNames}, {"~ZAT.0", "older"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    for (const auto& [name, file] : c.before) {
      box.write(name, file.first);
      std::filesystem::permissions(box.path(name), std::filesystem::perms(file.second));
    }
    const auto result = runZat(box, c.args, options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    EXPECT_TRUE(result.outNormalized().ends_with((c.status == 0 ? "" : "\n") +
                                                 resultLines(static_cast<ErrorCode>(c.status))))
        << result.out;
    Files names;
    for (const auto& [name, bytes] : c.after) {
      names.push_back(name);
      EXPECT_EQ(box.read(name), bytes) << name;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(box.files(), names);
  }
}

// ---- Inputs that are not a plain file of records. ----

TEST(SpecialInputs, RefusedOrSortedAsSpecified) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"dir", {"/R10", "/P", "dir"}, 2, "dir: Is a directory\n"},
      {"fifo", {"/R10", "/P", "fifo"}, 2, "fifo: not a regular file\n"},
      {"null", {"/R10", "/P", "null"}, 2, "null: not a regular file\n"},
      {"empty.dbf", {"/D", "/P", "empty.dbf"}, 4, "empty.dbf: unexpected end of file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const std::string path = box.path(c.name).string();
    if (std::string(c.name) == "dir") {
      std::filesystem::create_directory(path);
    } else if (std::string(c.name) == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (std::string(c.name) == "null") {
      // A device node of our own, with the numbers of the system's null device.
      if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
        std::cout << "[  NOTE    ] cannot make a device node here; that case is skipped\n";
        continue;
      }
    } else {
      box.write(c.name, "");
    }
    const auto result = runZat(box, c.args);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    EXPECT_TRUE(result.outNormalized().ends_with(failureTail(static_cast<ErrorCode>(c.status))))
        << result.out;
    EXPECT_EQ(box.files(), (Files{c.name}));
  }
}

TEST(SpecialInputs, EmptyFileGivesAnEmptyOutput) {
  Sandbox box;
  box.write("empty.dat", "");
  const auto result = runZat(box, {"/R10", "/P", "empty.dat"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(afterSummary(result), std::string(kSplit) +
                                      "> Split on     1 files.  Records left: 0\n\n" + kJoin +
                                      "\n" + resultLines(ErrorCode::Success));
  EXPECT_EQ(box.files(), (Files{"ZAT.OUT", "empty.dat"}));
  EXPECT_EQ(box.read("ZAT.OUT"), "");
}

// The input loses records after they were counted (cut while the program waits at the pause):
// what is left is sorted, and the missing records show as records left.
TEST(SpecialInputs, FileThatShrinksAfterTheCount) {
  Sandbox box;
  const std::string input = distinctRecords(20, 8);
  box.write("in.dat", input);
  RunOptions options;
  options.input = "k";
  options.atPrompt = [&](pid_t) {
    std::filesystem::resize_file(box.path("in.dat"), 1050);  // 10 records and half of one
  };
  const auto result = runZat(box, {"/R100", "in.dat"}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_NE(result.out.find("* Total records:     20\n"), std::string::npos) << result.out;
  EXPECT_TRUE(result.outNormalized().ends_with(std::string(kSplit) +
                                               "> Split on     1 files.  Records left: 10\n"
                                               "> Split on     2 files.  Records left: 10\n\n" +
                                               kJoin + "> Files left 2...\n\n" +
                                               resultLines(ErrorCode::Success)))
      << result.out;
  EXPECT_EQ(box.files(), (Files{"ZAT.OUT", "in.dat"}));
  EXPECT_EQ(box.read("ZAT.OUT"), sortedRecords(input.substr(0, 1000), 100));
}

// ---- Memory. ----

TEST(Memory, RefusedForTheSecondBuffer) {
#ifdef ZAT_SANITIZED
  GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
#endif
  Sandbox box;
  const std::string input = distinctRecords(3, 9);
  box.write("in.dat", input);
  // Each work buffer is 128 MiB: the first fits under the limit, the second does not.
  RunOptions options;
  options.limits = {{RLIMIT_AS, rlim_t{200} << 20}};
  const auto result = runZat(box, {"/R1024", "/B131072", "/P", "in.dat"}, options);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, systemText(ENOMEM) + "\n");  // no name: memory is no file
  EXPECT_EQ(afterSummary(result), failureTail(ErrorCode::NoMemory));
  EXPECT_EQ(box.files(), (Files{"in.dat"}));
  EXPECT_EQ(box.read("in.dat"), input);
}

// ---- Signals. ----

// The seam raises the signal at a chosen call, so it arrives at a known point of the split or
// of a merge; the run stops at the next chunk boundary. 30 records, /B10: three runs.
TEST(Signals, DuringTheSplitAndTheMerge) {
  struct Case {
    const char* fault;
    Files files;
    const char* lastLine;  // the progress line before the result
  } cases[] = {
      {"write:2:SIGINT", {"in.dat", "~ZAT1.1", "~ZAT1.2"}, "Records left: 10\n"},
      {"write:2:SIGTERM", {"in.dat", "~ZAT1.1", "~ZAT1.2"}, "Records left: 10\n"},
      {"write:2:SIGHUP", {"in.dat", "~ZAT1.1", "~ZAT1.2"}, "Records left: 10\n"},
      // Read 5 is the first chunk of ~ZAT1.2, in the first merge.
      {"read:5:SIGINT", {"in.dat", "~ZAT1.1", "~ZAT1.2", "~ZAT1.3", "~ZAT2.1"}, "left 3...\n"},
      {"read:5:SIGTERM", {"in.dat", "~ZAT1.1", "~ZAT1.2", "~ZAT1.3", "~ZAT2.1"}, "left 3...\n"},
      {"read:5:SIGHUP", {"in.dat", "~ZAT1.1", "~ZAT1.2", "~ZAT1.3", "~ZAT2.1"}, "left 3...\n"},
  };
  const std::string input = distinctRecords(30, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Sandbox box;
    box.write("in.dat", input);
    RunOptions options;
    options.program = faultsBinary();
    options.environment = {std::string("ZAT_FAULT=") + c.fault};
    const auto result = runZat(box, {"/R100", "/B10", "/P", "in.dat"}, options);
    EXPECT_EQ(result.status, 12);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.outNormalized().ends_with(c.lastLine + resultLines(ErrorCode::Aborted)))
        << result.out;
    EXPECT_EQ(box.files(), c.files);
    EXPECT_EQ(box.read("~ZAT1.1"), sortedRecords(input.substr(0, 1000), 100));
    if (box.exists("~ZAT2.1")) {
      // Whatever the merge wrote before it stopped is the start of its output.
      const std::string merged = box.read("~ZAT2.1");
      EXPECT_EQ(merged, sortedRecords(input.substr(0, 2000), 100).substr(0, merged.size()));
    }
    EXPECT_EQ(box.read("in.dat"), input);
  }
}

// A real signal from outside, sent while the program waits at the pause.
TEST(Signals, FromOutsideAtThePause) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    Sandbox box;
    const std::string input = distinctRecords(5, 11);
    box.write("in.dat", input);
    RunOptions options;
    options.atPrompt = [signal](pid_t pid) { ::kill(pid, signal); };
    const auto result = runZat(box, {"/R100", "in.dat"}, options);
    EXPECT_EQ(result.status, 12);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(
        result.outNormalized().ends_with("press any key....\n" + resultLines(ErrorCode::Aborted)))
        << result.out;
    EXPECT_EQ(box.files(), (Files{"in.dat"}));
    EXPECT_EQ(box.read("in.dat"), input);
  }
}

// ---- A file that is gone must not be taken for a new one. ----

// With /O naming the input table, the merge's rename replaces the input, and the file system
// may give the input's old inode to "~ZAT.0" (ext4 and tmpfs do at once). That file must not
// be refused as the input: the table is sorted onto itself, by any path.
TEST(InodeReuse, DbfTableSortedOntoItself) {
  const std::string table = dbfTable(kNameTable, nameRecords(kNames));
  const std::string sorted = table.substr(0, 65) + sortedRecords(recordsOf(nameRecords(kNames)), 9);
  for (const char* output : {"/Oin.dbf", "/O./in.dbf"}) {
    SCOPED_TRACE(output);
    Sandbox box;
    box.write("in.dbf", table);
    const auto result = runZat(box, {"/DNAME", "/B4", "/P", output, "in.dbf"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(box.files(), (Files{"in.dbf"}));
    EXPECT_EQ(box.read("in.dbf"), sorted);
  }
}

// ---- Every injectable call of a whole DBF run, one at a time. ----

struct WalkedOp {
  const char* name;
  const char* how;  // appended to "OP:N"
  ErrorCode code;
  int error;  // the text expected after the name
};

// The counts reported by ZAT_FAULT=count: "zat-fault: create=C open=O read=R write=W rename=N".
std::map<std::string, unsigned> callCounts(const std::string& err) {
  std::map<std::string, unsigned> counts;
  static const std::regex entry(R"((\w+)=(\d+))");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), entry); it != std::sregex_iterator();
       ++it) {
    counts[(*it)[1]] = static_cast<unsigned>(std::stoul((*it)[2]));
  }
  return counts;
}

// Fails each create, open, read, write and rename of a whole run in turn (and makes each write
// short), from the first call until the fault is no longer reached. Every outcome must be the
// right result or a clean error of the failed operation: its code, one line "NAME: text" on
// standard error, the output so far followed by the result lines, the input unchanged, and an
// output file that is either absent or complete (the sorted records, or the finished table).
TEST(FaultWalk, EveryCallOfADbfRunWithThreePasses) {
  std::vector<std::string> records;
  for (size_t i = 0; i < kNames.size(); ++i) {
    const std::string name = kNames[i].substr(0, 6);
    records.push_back(" " + std::to_string(10 + i) + name + std::string(6 - name.size(), ' '));
  }
  const std::string table = dbfTable({{"CODE", 2}, {"NAME", 6}}, records);
  const size_t headerLength = 32 + 2 * 32 + 1;
  // Sorted by NAME (byte 3 on): the names differ, so the order is fully determined.
  std::vector<std::string> byName = records;
  std::sort(byName.begin(), byName.end(),
            [](const std::string& a, const std::string& b) { return a.substr(3) < b.substr(3); });
  const std::string sorted = recordsOf(byName);
  const std::string finished = table.substr(0, headerLength) + sorted;
  // /B2 on 9 records: five runs, merged in three passes (5 -> 3 -> 2 -> 1).
  const std::vector<std::string> args = {"/DNAME", "/B2", "/P", "in.dbf"};

  std::string clean;
  std::map<std::string, unsigned> counts;
  {
    Sandbox box;
    box.write("in.dbf", table);
    const auto reference = runZat(box, args);
    ASSERT_EQ(reference.status, 0) << reference.out << reference.err;
    ASSERT_EQ(box.read("ZAT.OUT"), finished);
    clean = reference.outNormalized();
    ASSERT_NE(clean.find("> Files left 5...\n> Files left 3...\n> Files left 2...\n"),
              std::string::npos)
        << clean;
    Sandbox counted;
    counted.write("in.dbf", table);
    RunOptions options;
    options.program = faultsBinary();
    options.environment = {"ZAT_FAULT=count"};
    const auto result = runZat(counted, args, options);
    ASSERT_EQ(result.outNormalized(), clean);
    counts = callCounts(result.err);
    ASSERT_EQ(counts.size(), 5u) << result.err;
  }
  const std::string cleanBody =
      clean.substr(0, clean.size() - resultLines(ErrorCode::Success).size());

  const WalkedOp ops[] = {
      {"create", "", ErrorCode::CreateFailed, EACCES},
      {"open", "", ErrorCode::OpenFailed, ENOENT},
      {"read", "", ErrorCode::ReadFailed, EIO},
      {"write", "", ErrorCode::WriteFailed, ENOSPC},
      {"write", ":short", ErrorCode::WriteFailed, ENOSPC},
      {"rename", "", ErrorCode::RenameFailed, EXDEV},
  };
  static const std::regex tempName(R"(~ZAT\d+\.\d+)");
  for (const WalkedOp& op : ops) {
    const unsigned calls = counts[op.name];
    EXPECT_GT(calls, 0u) << op.name;
    for (unsigned n = 1; n <= calls + 1; ++n) {
      const std::string fault = std::string(op.name) + ":" + std::to_string(n) + op.how;
      SCOPED_TRACE(fault);
      Sandbox box;
      box.write("in.dbf", table);
      RunOptions options;
      options.program = faultsBinary();
      options.environment = {"ZAT_FAULT=" + fault};
      const auto result = runZat(box, args, options);
      const std::string out = result.outNormalized();
      EXPECT_EQ(box.read("in.dbf"), table);
      for (const auto& name : box.files()) {
        EXPECT_TRUE(name == "in.dbf" || name == "ZAT.OUT" || name == "~ZAT.0" ||
                    std::regex_match(name, tempName))
            << name;
      }
      if (result.status == 0) {
        // Not reached, or harmless (a short write of nothing): the right result.
        EXPECT_TRUE(result.err.empty() || result.err == "zat-fault: not reached\n") << result.err;
        EXPECT_EQ(out, clean);
        EXPECT_EQ(box.files(), (Files{"ZAT.OUT", "in.dbf"}));
        EXPECT_EQ(box.read("ZAT.OUT"), finished);
        if (n == calls + 1) EXPECT_EQ(result.err, "zat-fault: not reached\n");
        continue;
      }
      EXPECT_LE(n, calls);
      EXPECT_EQ(result.status, static_cast<int>(op.code));
      std::smatch line;
      const std::regex expected(R"(^(in\.dbf|ZAT\.OUT|~ZAT\.0|~ZAT\d+\.\d+): )" +
                                systemText(op.error) + "\n$");
      EXPECT_TRUE(std::regex_match(result.err, line, expected)) << result.err;
      const std::string tail = failureTail(op.code);
      ASSERT_TRUE(out.ends_with(tail)) << out;
      const std::string before = out.substr(0, out.size() - tail.size());
      EXPECT_TRUE(cleanBody.starts_with(before)) << out;
      if (box.exists("ZAT.OUT")) {
        const std::string output = box.read("ZAT.OUT");
        EXPECT_TRUE(output == sorted || output == finished) << "a partial output";
      }
    }
  }
}

}  // namespace
}  // namespace zattest
