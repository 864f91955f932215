// Faults from outside: a full disk, files that cannot be created, opened or renamed, inputs
// that are not regular files, refused memory and signals. Each test checks the exit code, the
// result line and the error text, the files left on disk and that the input is unchanged.
// Faults the system cannot be made to produce on demand come from the fault seam of the
// zat_faults build (ZAT_FAULT, see src/io/fault_seam.h).
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/regex.h"
#include "support/zat_runner.h"

using zattest::asNobody;
using zattest::Console;
using zattest::DbfTable;
using zattest::EndToEnd;
using zattest::errorLines;
using zattest::expectEndToEnd;
using zattest::failureTail;
using zattest::Files;
using zattest::joinRecords;
using zattest::kBanner;
using zattest::kJoinStep;
using zattest::kSplitStep;
using zattest::kThreeRunSplit;
using zattest::OtherFileSystem;
using zattest::passLine;
using zattest::randomRecords;
using zattest::resultLines;
using zattest::RunOptions;
using zattest::RunResult;
using zattest::runZat;
using zattest::Sandbox;
using zattest::sortedRecords;
using zattest::sortSteps;
using zattest::splitLine;
using zattest::splitSteps;
using zattest::waitForFile;
using zattest::withFault;
using zattest::withFileSizeLimit;

namespace {

// 100-byte records whose keys all differ, so every sorted order is fully determined.
std::string distinctRecords(uint32_t count, uint32_t seed) {
  return randomRecords(count, 100, seed, "abcdefghijklmnopqrstuvwxyz");
}

std::string systemText(int error) {
  return std::strerror(error);
}

std::vector<std::string> nameRecords(const std::vector<std::string>& names) {
  std::vector<std::string> records;
  for (const auto& name : names) records.push_back(" " + name + std::string(8 - name.size(), ' '));
  return records;
}

const std::vector<std::string> kNames = {"pear",  "apple", "fig",  "plum", "kiwi",
                                         "grape", "lime",  "date", "yuzu"};

// A table of the nine names (65 header bytes, records of 9), and its order by name.
DbfTable nameTable() {
  DbfTable table;
  table.fields = {{"NAME", 8}};
  table.records = nameRecords(kNames);
  return table;
}
const std::vector<size_t> kByName = {1, 7, 2, 5, 4, 6, 0, 3, 8};

// The lines of the split into three runs of ten records, and of the first merge pass over them.
const std::string kFirstOfThreeMerges = kThreeRunSplit + kJoinStep + passLine(3) + "\n";

// ---- A file-size limit: the write that reaches past it stores what fits, the next one fails
// with EFBIG, and SIGXFSZ (at its default, which ends the process) does not end the job. ----

// The write that fails at the limit ends the run with code 5 and the system's reason; the
// file keeps what it stored, and the input is unchanged. A write that ends exactly at the
// limit succeeds, and the next one, which raises SIGXFSZ, is the one that fails.
TEST(FileSizeLimit, EndsTheRunWithCode5AndKeepsWhatWasStored) {
  const std::string input = distinctRecords(25, 1);
  const std::string twoRuns = distinctRecords(20, 2);
  const std::string threeRuns = randomRecords(30, 10, 7);
  const std::string table = nameTable().bytes();
  const std::string sortedNames = nameTable().recordsIn(kByName);
  // The merge of the two runs of `twoRuns` fails: its lines, and the files with the first
  // `stored` bytes of the merge.
  const std::string twoRunMerge =
      splitSteps({10, 0}) + kJoinStep + passLine(2) + failureTail(ErrorCode::WriteFailed);
  const auto twoRunsAnd = [&](size_t stored) {
    return std::map<std::string, std::string>{
        {"in.dat", twoRuns},
        {"~ZAT1.1", sortedRecords(twoRuns.substr(0, 1000), 100)},
        {"~ZAT1.2", sortedRecords(twoRuns.substr(1000), 100)},
        {"~ZAT2.1", sortedRecords(twoRuns, 100).substr(0, stored)}};
  };
  expectEndToEnd(std::vector<EndToEnd>{
      {.what = "while writing a run: the start of the sorted first chunk stays",
       .args = {"/R100", "/B10", "/P", "in.dat"},
       .before = {{"in.dat", input}},
       .status = 5,
       .console = kSplitStep + failureTail(ErrorCode::WriteFailed),
       .match = Console::FromSplit,
       .err = "~ZAT1.1: File too large\n",
       .files = Files{"in.dat", "~ZAT1.1"},
       .after = {{"in.dat", input},
                 {"~ZAT1.1", sortedRecords(input.substr(0, 1000), 100).substr(0, 550)}},
       .options = withFileSizeLimit(550)},
      {.what = "while merging: both runs of 1000 bytes fit, their merge of 2000 does not",
       .args = {"/R100", "/B10", "/P", "in.dat"},
       .before = {{"in.dat", twoRuns}},
       .status = 5,
       .console = twoRunMerge,
       .match = Console::FromSplit,
       .err = "~ZAT2.1: File too large\n",
       .files = Files{"in.dat", "~ZAT1.1", "~ZAT1.2", "~ZAT2.1"},
       .after = twoRunsAnd(1550),
       .options = withFileSizeLimit(1550)},
      {.what = "a merge whose first write of 1000 bytes ends at the limit",
       .args = {"/R100", "/B10", "/P", "in.dat"},
       .before = {{"in.dat", twoRuns}},
       .status = 5,
       .console = twoRunMerge,
       .match = Console::FromSplit,
       .err = "~ZAT2.1: File too large\n",
       .files = Files{"in.dat", "~ZAT1.1", "~ZAT1.2", "~ZAT2.1"},
       .after = twoRunsAnd(1000),
       .options = withFileSizeLimit(1000)},
      {.what = "a run of 100 bytes at a limit of 50",
       .args = {"/R10", "/B10", "/P", "data.bin"},
       .before = {{"data.bin", threeRuns}},
       .status = 5,
       .console = kSplitStep + failureTail(ErrorCode::WriteFailed),
       .match = Console::FromSplit,
       .err = "~ZAT1.1: File too large\n",
       .files = Files{"data.bin", "~ZAT1.1"},
       .after = {{"data.bin", threeRuns},
                 {"~ZAT1.1", sortedRecords(threeRuns.substr(0, 100), 10).substr(0, 50)}},
       .options = withFileSizeLimit(50)},
      {.what = "a merge of three runs at a limit of 150",
       .args = {"/R10", "/B10", "/P", "data.bin"},
       .before = {{"data.bin", threeRuns}},
       .status = 5,
       .console = kFirstOfThreeMerges + errorLines("Error writing file (Disk full?)"),
       .match = Console::FromSplit,
       .err = "~ZAT2.1: File too large\n",
       .files = Files{"data.bin", "~ZAT1.1", "~ZAT1.2", "~ZAT1.3", "~ZAT2.1"},
       .after = {{"data.bin", threeRuns},
                 {"~ZAT2.1", sortedRecords(threeRuns.substr(0, 200), 10).substr(0, 150)},
                 {"~ZAT1.3", sortedRecords(threeRuns.substr(200), 10)}},
       .options = withFileSizeLimit(150)},
      {.what = "while writing the table: the sorted bytes and the header fit alone, not together",
       .args = {"/DNAME", "/P", "in.dbf"},
       .before = {{"in.dbf", table}},
       .status = 5,
       .console = splitLine(1, 0) + "\n" + kJoinStep + "\n" + failureTail(ErrorCode::WriteFailed),
       .match = Console::Tail,
       .err = "~ZAT.0: File too large\n",
       .files = Files{"in.dbf", "~ZAT.0", "~ZAT1.1"},
       .after = {{"in.dbf", table},
                 {"~ZAT1.1", sortedNames},  // the merge's result, not yet a table
                 {"~ZAT.0", table.substr(0, 65) + sortedNames.substr(0, 120 - 65)}},
       .options = withFileSizeLimit(120)},
  });
}

// ---- Files of the merge that cannot be created, opened or renamed. ----

// Each ends the run where it strikes. With the fault seam, /B15 gives two runs and one merge,
// /B10 three runs and a carried-over odd one; a directory can also take a run file's name.
TEST(MergeFailures, EndTheRunWhereTheyStrike) {
  const std::string input = distinctRecords(25, 5);
  const std::string threeRuns = randomRecords(30, 10, 7);
  expectEndToEnd(std::vector<EndToEnd>{
      {.what = "the merge output cannot be created (creates 1 and 2 were the runs)",
       .args = {"/R100", "/B15", "/P", "in.dat"},
       .before = {{"in.dat", input}},
       .status = 1,
       .console = kJoinStep + passLine(2) + failureTail(ErrorCode::CreateFailed),
       .match = Console::Tail,
       .err = "~ZAT2.1: Permission denied\n",
       .files = Files{"in.dat", "~ZAT1.1", "~ZAT1.2"},
       .after = {{"in.dat", input}},
       .fault = "create:3"},
      {.what = "the first run vanished before its merge opens it (open 1 is the input)",
       .args = {"/R100", "/B15", "/P", "in.dat"},
       .before = {{"in.dat", input}},
       .status = 2,
       .console = kJoinStep + passLine(2) + failureTail(ErrorCode::OpenFailed),
       .match = Console::Tail,
       .err = "~ZAT1.1: No such file or directory\n",
       .files = Files{"in.dat", "~ZAT1.1", "~ZAT1.2"},
       .after = {{"in.dat", input}},
       .fault = "open:2"},
      {.what = "the second run vanished",
       .args = {"/R100", "/B15", "/P", "in.dat"},
       .before = {{"in.dat", input}},
       .status = 2,
       .console = kJoinStep + passLine(2) + failureTail(ErrorCode::OpenFailed),
       .match = Console::Tail,
       .err = "~ZAT1.2: No such file or directory\n",
       .files = Files{"in.dat", "~ZAT1.1", "~ZAT1.2"},
       .after = {{"in.dat", input}},
       .fault = "open:3"},
      {.what = "the carried-over odd run cannot be renamed: reported with its own name",
       .args = {"/R100", "/B10", "/P", "in.dat"},
       .before = {{"in.dat", input}},
       .status = 6,
       .console = kJoinStep + passLine(3) + failureTail(ErrorCode::RenameFailed),
       .match = Console::Tail,
       .err = "~ZAT1.3: Invalid cross-device link\n",
       .files = Files{"in.dat", "~ZAT1.3", "~ZAT2.1"},
       .after = {{"in.dat", input}},
       .fault = "rename:1"},
      {.what = "a directory named like the merge output",
       .args = {"/R10", "/B10", "/P", "data.bin"},
       .before = {{"data.bin", threeRuns}},
       .status = 1,
       .console = kFirstOfThreeMerges + errorLines("Error create file"),
       .match = Console::FromSplit,
       .err = "~ZAT2.1: Is a directory\n",
       .files = Files{"data.bin", "~ZAT1.1", "~ZAT1.2", "~ZAT1.3", "~ZAT2.1"},
       .after = {{"data.bin", threeRuns}},
       .prepare =
           [](const Sandbox& box) {
             return std::filesystem::create_directory(box.path("~ZAT2.1"));
           }},
      {.what = "a directory named like the odd run's new name",
       .args = {"/R10", "/B10", "/P", "data.bin"},
       .before = {{"data.bin", threeRuns}},
       .status = 6,
       .console = kFirstOfThreeMerges + errorLines("Can't rename file"),
       .match = Console::FromSplit,
       .err = "~ZAT1.3: Is a directory\n",
       .files = Files{"data.bin", "~ZAT1.3", "~ZAT2.1", "~ZAT2.2"},
       .after = {{"data.bin", threeRuns}},
       .prepare =
           [](const Sandbox& box) {
             return std::filesystem::create_directory(box.path("~ZAT2.2"));
           }},
  });
}

// ---- Outputs written over runs already merged. ----

// A merge writes its output over the file of a run that an earlier merge used up. Wherever the
// job ends, the files are those of merges into new files: a run kept for that and not yet
// written over is gone, and an output holds only what was written into it. /B10 on 40 records
// gives four runs; ~ZAT2.2 is written over ~ZAT1.1 and ~ZAT3.1 over ~ZAT1.3, one pair at a
// time.
TEST(RecycledRuns, EveryEndingLeavesTheFilesOfNewOutputs) {
  const std::string input = randomRecords(40, 10, 3, "abcdefghijklmnopqrstuvwxyz");
  auto sortedPart = [&](size_t first, size_t count) {
    return sortedRecords(input.substr(10 * first, 10 * count), 10);
  };
  const std::vector<std::string> args = {"/R10", "/B10", "/P", "in.dat"};
  // One pair at a time, so that the calls come in one order.
  RunOptions oneProcessor;
  oneProcessor.environment = {"ZAT_PROCESSORS=1"};
  // After a failure in the second merge of pass 1.
  const Files firstPass = {"in.dat", "~ZAT1.3", "~ZAT1.4", "~ZAT2.1", "~ZAT2.2"};
  const std::map<std::string, std::string> firstPassBytes = {{"in.dat", input},
                                                             {"~ZAT1.3", sortedPart(20, 10)},
                                                             {"~ZAT1.4", sortedPart(30, 10)},
                                                             {"~ZAT2.1", sortedPart(0, 20)},
                                                             {"~ZAT2.2", ""}};
  expectEndToEnd(std::vector<EndToEnd>{
      {.what = "the first write into a recycled output fails",
       .args = args,
       .before = {{"in.dat", input}},
       .status = 5,
       .console = failureTail(ErrorCode::WriteFailed),
       .match = Console::Tail,
       .err = "~ZAT2.2: No space left on device\n",
       .files = firstPass,
       .after = firstPassBytes,
       .fault = "write@~ZAT2.2:1",
       .options = oneProcessor},
      {.what = "a run of that merge cannot be read",
       .args = args,
       .before = {{"in.dat", input}},
       .status = 4,
       .console = failureTail(ErrorCode::ReadFailed),
       .match = Console::Tail,
       .err = "~ZAT1.4: Input/output error\n",
       .files = firstPass,
       .after = firstPassBytes,
       .fault = "read@~ZAT1.4:1",
       .options = oneProcessor},
      {.what = "Ctrl-C before that merge writes",
       .args = args,
       .before = {{"in.dat", input}},
       .status = 12,
       .console = resultLines(ErrorCode::Aborted),
       .match = Console::Tail,
       .files = firstPass,
       .after = firstPassBytes,
       .fault = "read@~ZAT1.3:1:SIGINT",
       .options = oneProcessor},
      {.what = "the last merge's first write fails",
       .args = args,
       .before = {{"in.dat", input}},
       .status = 5,
       .console = failureTail(ErrorCode::WriteFailed),
       .match = Console::Tail,
       .err = "~ZAT3.1: No space left on device\n",
       .files = Files{"in.dat", "~ZAT2.1", "~ZAT2.2", "~ZAT3.1"},
       .after = {{"~ZAT2.1", sortedPart(0, 20)}, {"~ZAT2.2", sortedPart(20, 20)}, {"~ZAT3.1", ""}},
       .fault = "write@~ZAT3.1:1",
       .options = oneProcessor},
      {.what = "a run of the second merge cannot be opened, so the kept run is not yet taken",
       .args = args,
       .before = {{"in.dat", input}},
       .status = 2,
       .console = failureTail(ErrorCode::OpenFailed),
       .match = Console::Tail,
       .err = "~ZAT1.3: No such file or directory\n",
       .files = Files{"in.dat", "~ZAT1.3", "~ZAT1.4", "~ZAT2.1"},
       .after = {{"in.dat", input}, {"~ZAT2.1", sortedPart(0, 20)}},
       .fault = "open:4",
       .options = oneProcessor},
      {.what = "a symbolic link planted under the name of a recycled output is refused",
       .args = args,
       .before = {{"in.dat", input}, {"victim", "theirs"}},
       .status = 1,
       .console = failureTail(ErrorCode::CreateFailed),
       .match = Console::Tail,
       .err = "~ZAT2.2: is a symbolic link\n",
       .files = Files{"in.dat", "victim", "~ZAT1.3", "~ZAT1.4", "~ZAT2.1", "~ZAT2.2"},
       .after = {{"victim", "theirs"}, {"~ZAT2.1", sortedPart(0, 20)}},
       .options = oneProcessor,
       .prepare =
           [](const Sandbox& box) {
             std::filesystem::create_symlink("victim", box.path("~ZAT2.2"));
             return true;
           }},
      {.what = "a leftover under the name of a recycled output is written over as always",
       .args = args,
       .before = {{"in.dat", input}, {"~ZAT2.2", "left by an earlier job"}},
       .console = resultLines(ErrorCode::Success),
       .match = Console::Tail,
       .files = Files{"ZAT.OUT", "in.dat"},
       .after = {{"ZAT.OUT", sortedRecords(input, 10)}},
       .options = oneProcessor},
  });
}

// ---- Permission bits, as an unprivileged user. ----

TEST(Permissions, AsAnUnprivilegedUser) {
  RunOptions nobody;
  if (!asNobody(nobody)) GTEST_SKIP() << "needs root to run as nobody";
  const std::string input = distinctRecords(5, 3);
  const DbfTable table = nameTable();
  expectEndToEnd(std::vector<EndToEnd>{
      {.what = "an unwritable working directory",
       .args = {"/R100", "/P", "in.dat"},
       .before = {{"in.dat", input}},
       .modes = {{"in.dat", 0666}},
       .status = 1,
       .console = kSplitStep + failureTail(ErrorCode::CreateFailed),
       .match = Console::FromSplit,
       .err = "~ZAT1.1: Permission denied\n",
       .files = Files{"in.dat"},
       .after = {{"in.dat", input}},
       .options = nobody,
       .prepare =
           [](const Sandbox& box) {
             std::filesystem::permissions(box.dir(), std::filesystem::perms(0555));
             return true;
           }},
      {.what = "a read-only leftover run is not cut",
       .args = {"/R100", "/P", "in.dat"},
       .before = {{"in.dat", input}, {"~ZAT1.1", "left by an earlier job"}},
       .modes = {{"in.dat", 0666}, {"~ZAT1.1", 0444}},
       .status = 1,
       .console = kSplitStep + failureTail(ErrorCode::CreateFailed),
       .match = Console::FromSplit,
       .err = "~ZAT1.1: Permission denied\n",
       .files = Files{"in.dat", "~ZAT1.1"},
       .after = {{"in.dat", input}, {"~ZAT1.1", "left by an earlier job"}},
       .options = nobody},
      {.what = "a read-only input is refused, although it is only read",
       .args = {"/R100", "/P", "in.dat"},
       .before = {{"in.dat", input}},
       .modes = {{"in.dat", 0444}},
       .status = 2,
       .console = kBanner + failureTail(ErrorCode::OpenFailed),
       .err = "in.dat: Permission denied\n",
       .files = Files{"in.dat"},
       .after = {{"in.dat", input}},
       .options = nobody},
      {.what = "a read-only older output is replaced, as the directory allows",
       .args = {"/R100", "/P", "in.dat"},
       .before = {{"in.dat", input}, {"ZAT.OUT", "older"}},
       .modes = {{"in.dat", 0666}, {"ZAT.OUT", 0444}},
       .console = "\n" + resultLines(ErrorCode::Success),
       .match = Console::Tail,
       .files = Files{"ZAT.OUT", "in.dat"},
       .after = {{"in.dat", input}, {"ZAT.OUT", sortedRecords(input, 100)}},
       .options = nobody},
      {.what = "a read-only leftover table work file",
       .args = {"/DNAME", "/P", "in.dbf"},
       .before = {{"in.dbf", table.bytes()}, {"~ZAT.0", "older"}},
       .modes = {{"in.dbf", 0666}, {"~ZAT.0", 0444}},
       .status = 1,
       .console = failureTail(ErrorCode::CreateFailed),
       .match = Console::Tail,
       .err = "~ZAT.0: Permission denied\n",
       .files = Files{"in.dbf", "~ZAT.0", "~ZAT1.1"},
       .after = {{"in.dbf", table.bytes()},
                 {"~ZAT1.1", table.recordsIn(kByName)},
                 {"~ZAT.0", "older"}},
       .options = nobody},
  });
}

// ---- The final rename. ----

// The sorted records reach the output name by one rename at the end. When it fails (another
// file system, a missing directory, an empty name, a sticky directory, the seam), an older
// output stays as it was, the records stay in the last run, and a table in "~ZAT.0".
TEST(FinalRename, FailureKeepsTheOlderOutputAndTheSortedRecords) {
  const Sandbox probe;
  const OtherFileSystem other(probe);
  const std::string records = distinctRecords(20, 6);
  const std::string threeRuns = randomRecords(30, 10, 7);
  const DbfTable names = nameTable();
  DbfTable people;
  people.fields = {{"NAME", 10}, {"CITY", 8}};
  people.records = {" Ivanov    Moscow  ", "*Adams     Boston  ", " Brown     Austin  "};
  people.extra = "XY";  // header bytes after the terminator travel with the table
  const std::vector<size_t> peopleByName = {1, 2, 0};

  // Records of three runs whose rename to `output` fails with `err`; an older file of that
  // name, if any, keeps its bytes.
  auto recordsRow = [&](const std::string& what, const std::string& output, const std::string& err,
                        std::map<std::string, std::string> older = {}) {
    EndToEnd r{.what = what,
               .args = {"/R10", "/B10", "/O" + output, "/P", "data.bin"},
               .before = {{"data.bin", threeRuns}},
               .status = 6,
               .console = sortSteps({20, 10, 0}) + "\n" + errorLines("Can't rename file"),
               .match = Console::FromSplit,
               .err = err,
               .files = Files{"data.bin", "~ZAT3.1"},
               .after = {{"~ZAT3.1", sortedRecords(threeRuns, 10)}, {"data.bin", threeRuns}}};
    r.before.insert(older.begin(), older.end());
    r.after.insert(older.begin(), older.end());
    return r;
  };
  // A table sorted by name whose rename to `output` fails with `err`: the table stays in
  // "~ZAT.0", the merge's records in "~ZAT1.1", and the older file of that name as it was.
  auto tableRow = [](const std::string& what, const DbfTable& table,
                     const std::vector<size_t>& order, const std::string& output,
                     const std::string& err) {
    return EndToEnd{.what = what,
                    .args = {"/DNAME", "/P", "/O" + output, "in.dbf"},
                    .before = {{"in.dbf", table.bytes()}, {output, "older table"}},
                    .status = 6,
                    .console = kJoinStep + "\n" + failureTail(ErrorCode::RenameFailed),
                    .match = Console::Tail,
                    .err = err,
                    .files = Files{"in.dbf", "~ZAT.0", "~ZAT1.1"},
                    .after = {{"~ZAT.0", table.sorted(order)},
                              {"~ZAT1.1", table.recordsIn(order)},
                              {output, "older table"},
                              {"in.dbf", table.bytes()}}};
  };

  std::vector<EndToEnd> rows = {
      recordsRow("into a missing directory", "missing/out.bin",
                 "missing/out.bin: No such file or directory\n"),
      recordsRow("an empty name fails only here", "", "No such file or directory\n"),
  };
  if (other.available()) {
    const std::string sortedDat = other.path("sorted.dat");
    rows.push_back(recordsRow("records of three runs to another file system", other.path("out.bin"),
                              other.path("out.bin") + ": Invalid cross-device link\n",
                              {{other.path("out.bin"), "older output"}}));
    rows.push_back({.what = "records of two runs to another file system",
                    .args = {"/R100", "/B10", "/P", "/O" + sortedDat, "in.dat"},
                    .before = {{"in.dat", records}, {sortedDat, "older output"}},
                    .status = 6,
                    .console = passLine(2) + "\n" + failureTail(ErrorCode::RenameFailed),
                    .match = Console::Tail,
                    .err = sortedDat + ": Invalid cross-device link\n",
                    .files = Files{"in.dat", "~ZAT2.1"},
                    .after = {{"~ZAT2.1", sortedRecords(records, 100)},
                              {sortedDat, "older output"},
                              {"in.dat", records}}});
    rows.push_back(tableRow("a table to another file system", names, kByName,
                            other.path("sorted.dbf"),
                            other.path("sorted.dbf") + ": Invalid cross-device link\n"));
    rows.push_back(tableRow("a table to another file system, header bytes after the terminator",
                            people, peopleByName, other.path("out.dbf"),
                            other.path("out.dbf") + ": Invalid cross-device link\n"));
  }
  rows.push_back({.what = "the table's rename fails (one run: no rename before it)",
                  .args = {"/DNAME", "/P", "in.dbf"},
                  .before = {{"in.dbf", names.bytes()}, {"ZAT.OUT", "older table"}},
                  .status = 6,
                  .console = kJoinStep + "\n" + failureTail(ErrorCode::RenameFailed),
                  .match = Console::Tail,
                  .err = "ZAT.OUT: Invalid cross-device link\n",
                  .files = Files{"ZAT.OUT", "in.dbf", "~ZAT.0", "~ZAT1.1"},
                  .after = {{"~ZAT.0", names.sorted(kByName)},
                            {"~ZAT1.1", names.recordsIn(kByName)},
                            {"ZAT.OUT", "older table"},
                            {"in.dbf", names.bytes()}},
                  .fault = "rename:1"});
  RunOptions nobody;
  if (asNobody(nobody)) {
    // In a sticky directory a user may not replace a file someone else owns, though it lets
    // anyone write it.
    rows.push_back(
        {.what = "a table over another user's file in a sticky directory",
         .args = {"/DNAME", "/P", "in.dbf"},
         .before = {{"in.dbf", people.bytes()}, {"ZAT.OUT", "old"}},
         .modes = {{"in.dbf", 0666}, {"ZAT.OUT", 0666}},
         .status = 6,
         .console = "\n\n" + errorLines("Can't rename file"),
         .match = Console::Tail,
         .err = "ZAT.OUT: Operation not permitted\n",
         .files = Files{"ZAT.OUT", "in.dbf", "~ZAT.0", "~ZAT1.1"},
         .after = {{"~ZAT.0", people.sorted(peopleByName)},
                   {"~ZAT1.1", people.recordsIn(peopleByName)},
                   {"ZAT.OUT", "old"},
                   {"in.dbf", people.bytes()}},
         .options = nobody,
         .prepare = [](const Sandbox& box) { return ::chmod(box.dir().c_str(), 01777) == 0; }});
  }
  expectEndToEnd(rows);
  if (!other.available()) GTEST_SKIP() << "no second file system for the cross-device rows";
}

// ---- Inputs that are not a plain file of records. ----

TEST(SpecialInputs, EmptyFileGivesAnEmptyOutput) {
  expectEndToEnd({.what = "an empty file",
                  .args = {"/R10", "/P", "empty.dat"},
                  .before = {{"empty.dat", ""}},
                  .console = sortSteps({0}) + resultLines(ErrorCode::Success),
                  .match = Console::FromSplit,
                  .files = Files{"ZAT.OUT", "empty.dat"},
                  .after = {{"ZAT.OUT", ""}}});
}

// The input loses records after they were counted: another process cuts it while the program
// waits at the pause, or a read of it comes back short. Before the records it held are all
// read, that is a failed read (code 4 with the input's name), at the chunk that found the end:
// the runs written before it stay, nothing else is made and the input is left as it is. A cut
// that leaves the selection whole, and a selection that reaches past the end, are no failure.
// At one processor and at three, where a writer thread writes each run.
TEST(SpecialInputs, FileThatShrinksAfterTheCount) {
  const std::string input = distinctRecords(20, 8);
  const DbfTable names = nameTable();
  const std::string table = names.bytes();
  const std::string firstNames = sortedRecords(joinRecords(names.records).substr(0, 36), 9);
  const std::string cutShort = "in.dat: file cut short\n";
  // One chunk of 40 MB, read by several threads at once with more than one processor, each into
  // a range of its own: cut inside the second of three ranges, the third finds nothing.
  const std::string large = randomRecords(400000, 100, 21, "ACGT");
  auto cutAtPrompt = [](const char* name, uintmax_t size) {
    return [=](const Sandbox& box, pid_t) { std::filesystem::resize_file(box.path(name), size); };
  };
  std::vector<EndToEnd> rows;
  for (const char* workers : {"1", "3"}) {
    const std::string suffix = std::string(", workers: ") + workers;
    // Every row answers the pause with a key, in the fault-test build at this many processors.
    const RunOptions processors{.environment = {std::string("ZAT_PROCESSORS=") + workers},
                                .program = zattest::faultsBinary()};
    rows.push_back({.what = "cut to 10 records and half of one" + suffix,
                    .args = {"/R100", "/B4", "in.dat"},
                    .before = {{"in.dat", input}},
                    .input = "k",
                    .status = 4,
                    .console = kSplitStep + splitLine(1, 16) + splitLine(2, 12) +
                               failureTail(ErrorCode::ReadFailed),
                    .match = Console::FromSplit,
                    .err = cutShort,
                    .files = Files{"in.dat", "~ZAT1.1", "~ZAT1.2"},
                    .after = {{"in.dat", input.substr(0, 1050)},
                              {"~ZAT1.1", sortedRecords(input.substr(0, 400), 100)},
                              {"~ZAT1.2", sortedRecords(input.substr(400, 400), 100)}},
                    .options = processors,
                    .atPrompt = cutAtPrompt("in.dat", 1050)});
    rows.push_back({.what = "cut at the end of a chunk" + suffix,
                    .args = {"/R100", "/B4", "in.dat"},
                    .before = {{"in.dat", input}},
                    .input = "k",
                    .status = 4,
                    .console = kSplitStep + splitLine(1, 16) + splitLine(2, 12) +
                               failureTail(ErrorCode::ReadFailed),
                    .match = Console::FromSplit,
                    .err = cutShort,
                    .files = Files{"in.dat", "~ZAT1.1", "~ZAT1.2"},
                    .after = {{"in.dat", input.substr(0, 800)},
                              {"~ZAT1.1", sortedRecords(input.substr(0, 400), 100)},
                              {"~ZAT1.2", sortedRecords(input.substr(400, 400), 100)}},
                    .options = processors,
                    .atPrompt = cutAtPrompt("in.dat", 800)});
    rows.push_back({.what = "a table cut inside its second chunk" + suffix,
                    .args = {"/DNAME", "/B4", "in.dbf"},
                    .before = {{"in.dbf", table}},
                    .input = "k",
                    .status = 4,
                    .console = kSplitStep + splitLine(1, 5) + failureTail(ErrorCode::ReadFailed),
                    .match = Console::FromSplit,
                    .err = "in.dbf: file cut short\n",
                    .files = Files{"in.dbf", "~ZAT1.1"},
                    .after = {{"in.dbf", table.substr(0, 65 + 5 * 9 + 4)}, {"~ZAT1.1", firstNames}},
                    .options = processors,
                    .atPrompt = cutAtPrompt("in.dbf", 65 + 5 * 9 + 4)});
    // Half of 500 bytes: two records and half of one.
    rows.push_back(
        {.what = "the second read comes back short" + suffix,
         .args = {"/R100", "/B5", "/P", "in.dat"},
         .before = {{"in.dat", input}},
         .input = "k",
         .status = 4,
         .console = kSplitStep + splitLine(1, 15) + failureTail(ErrorCode::ReadFailed),
         .match = Console::FromSplit,
         .err = cutShort,
         .files = Files{"in.dat", "~ZAT1.1"},
         .after = {{"in.dat", input}, {"~ZAT1.1", sortedRecords(input.substr(0, 500), 100)}},
         .fault = "read@in.dat:2:short",
         .options = processors});
    rows.push_back({.what = "a chunk of 40 MB cut inside" + suffix,
                    .args = {"/R100", "/B400000", "in.dat"},
                    .before = {{"in.dat", large}},
                    .input = "k",
                    .status = 4,
                    .console = kSplitStep + failureTail(ErrorCode::ReadFailed),
                    .match = Console::FromSplit,
                    .err = cutShort,
                    .files = Files{"in.dat"},
                    .after = {{"in.dat", large.substr(0, 20000050)}},
                    .options = processors,
                    .atPrompt = cutAtPrompt("in.dat", 20000050)});
    rows.push_back({.what = "cut behind the selection" + suffix,
                    .args = {"/R100", "/S2", "/T8", "/B4", "in.dat"},
                    .before = {{"in.dat", input}},
                    .input = "k",
                    .console = sortSteps({4, 0}) + resultLines(ErrorCode::Success),
                    .match = Console::FromSplit,
                    .files = Files{"ZAT.OUT", "in.dat"},
                    .after = {{"ZAT.OUT", sortedRecords(input.substr(200, 800), 100)}},
                    .options = processors,
                    .atPrompt = cutAtPrompt("in.dat", 1050)});
    rows.push_back({.what = "a count beyond the end" + suffix,
                    .args = {"/R100", "/S15", "/T10", "/B4", "in.dat"},
                    .before = {{"in.dat", input}},
                    .input = "k",
                    .console = sortSteps({6, 5, 5}) + resultLines(ErrorCode::Success),
                    .match = Console::FromSplit,
                    .err = "zat: /T10: 5 records selected, as the input holds no more from "
                           "record 15 on\n",
                    .files = Files{"ZAT.OUT", "in.dat"},
                    .after = {{"ZAT.OUT", sortedRecords(input.substr(1500), 100)}},
                    .options = processors});
  }
  expectEndToEnd(rows);
}

// ---- Memory. ----

TEST(Memory, RefusedForTheSecondBuffer) {
#ifdef ZAT_SANITIZED
  GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
#endif
  const std::string input = distinctRecords(3, 9);
  expectEndToEnd(
      {.what = "two buffers of 128 MiB under a limit of 200 MiB",
       .args = {"/R1024", "/B131072", "/P", "in.dat"},
       .before = {{"in.dat", input}},
       .status = 3,
       .console = "* Sort order:        ascending\n\n" + failureTail(ErrorCode::NoMemory),
       .match = Console::Tail,
       .err = systemText(ENOMEM) + "\n",  // no name: memory is no file
       .files = Files{"in.dat"},
       .after = {{"in.dat", input}},
       .options = {.limits = {{RLIMIT_AS, rlim_t{200} << 20}}}});
}

// ---- Signals. ----

// SIGINT, SIGTERM and SIGHUP end the run with code 12 through the normal result line, at the
// next chunk boundary at the latest; the run files stay. The seam raises the signal at a chosen
// call, so that it arrives at a known point of the split or of a merge (30 records, /B10: three
// runs); real signals come at the pause, and after a run file of the split or of a merge exists.
TEST(Signals, EndTheRunWithCode12) {
  const std::string input = distinctRecords(30, 10);
  const std::string small = distinctRecords(5, 11);
  const std::string many = randomRecords(600, 10, 9);
  const std::pair<const char*, int> signals[] = {
      {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
  std::vector<EndToEnd> rows;
  for (const auto& [name, signal] : signals) {
    for (const bool inMerge : {false, true}) {
      // Write 2 is the second run of the split; read 5 the first chunk of ~ZAT1.2, in the
      // first merge.
      const std::string fault = std::string(inMerge ? "read:5:" : "write:2:") + name;
      rows.push_back(
          {.what = fault,
           .args = {"/R100", "/B10", "/P", "in.dat"},
           .before = {{"in.dat", input}},
           .status = 12,
           .console =
               (inMerge ? "left 3...\n" : "Records left: 10\n") + resultLines(ErrorCode::Aborted),
           .match = Console::Tail,
           .files = inMerge ? Files{"in.dat", "~ZAT1.1", "~ZAT1.2", "~ZAT1.3", "~ZAT2.1"}
                            : Files{"in.dat", "~ZAT1.1", "~ZAT1.2"},
           .after = {{"~ZAT1.1", sortedRecords(input.substr(0, 1000), 100)}, {"in.dat", input}},
           .fault = fault,
           .check = [&input](const Sandbox& box, const RunResult&) {
             if (!box.exists("~ZAT2.1")) return;
             // Whatever the merge wrote before it stopped is the start of its output.
             const std::string merged = box.read("~ZAT2.1");
             EXPECT_EQ(merged, sortedRecords(input.substr(0, 2000), 100).substr(0, merged.size()));
           }});
    }
    rows.push_back({.what = std::string(name) + " from outside at the pause",
                    .args = {"/R100", "in.dat"},
                    .before = {{"in.dat", small}},
                    .status = 12,
                    .console = "press any key....\n" + resultLines(ErrorCode::Aborted),
                    .match = Console::Tail,
                    .files = Files{"in.dat"},
                    .after = {{"in.dat", small}},
                    .atPrompt = [signal](const Sandbox&, pid_t pid) { ::kill(pid, signal); }});
    // The split's first run, or the first merge's output, and the last line before the end.
    const std::pair<std::string, std::string> phases[] = {
        {"~ZAT1.1", R"(> Split on +\d+ files\.  Records left: \d+\n)"},
        {"~ZAT2.1", R"(> Files left \d+\.\.\.\n)"}};
    for (const auto& [reached, lastLine] : phases) {
      rows.push_back({.what = std::string(name) + " from outside after " + reached,
                      .args = {"/R10", "/B1", "/P", "data.bin"},
                      .before = {{"data.bin", many}},
                      .status = 12,
                      .console = lastLine + R"(! ERROR: Aborted by user\n\* Elapsed time: T\n)",
                      .match = Console::Pattern,
                      .onStart =
                          [signal, reached](const Sandbox& box, pid_t pid) {
                            waitForFile(box, reached);
                            ::kill(pid, signal);
                          },
                      .check =
                          [reached](const Sandbox& box, const RunResult&) {
                            EXPECT_TRUE(box.exists(reached));
                            EXPECT_FALSE(box.exists("ZAT.OUT"));
                          }});
    }
  }
  expectEndToEnd(rows);
}

// ---- A file that is gone must not be taken for a new one. ----

// With /O naming the input table, the merge's rename replaces the input, and the file system
// may give the input's old inode to "~ZAT.0" (ext4 and tmpfs do at once). That file must not
// be refused as the input: the table is sorted onto itself, by any path.
TEST(InodeReuse, DbfTableSortedOntoItself) {
  const DbfTable table = nameTable();
  for (const char* output : {"/Oin.dbf", "/O./in.dbf"}) {
    expectEndToEnd({.what = output,
                    .args = {"/DNAME", "/B4", "/P", output, "in.dbf"},
                    .before = {{"in.dbf", table.bytes()}},
                    .match = Console::Unchecked,
                    .files = Files{"in.dbf"},
                    .after = {{"in.dbf", table.sorted(kByName)}}});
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

// A seek that fails while the length of a file is measured, and a cut that fails: code 4 with
// the file's name (the input, for the default record count; the sorted run, for the count of
// the DBF table), and code 1 with the leftover's name, which keeps its bytes. Where the seeks
// fall is counted first, since the checked builds make more of them.
TEST(SeamFaults, FailedSeekOrCut) {
  const std::string input = distinctRecords(5, 7);
  DbfTable names;
  names.fields = {{"NAME", 6}};
  names.records = {" delta ", " alpha ", " gamma "};
  const std::string table = names.bytes();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* fault;  // "seek:-2" counts from the last seek of a clean run
    int status;
    const char* err;
    Files files;
  } cases[] = {
      {"where the input's length is read",
       {"/R100", "/P", "in.dat"},
       "seek:1",
       4,
       "in.dat: Input/output error\n",
       {"in.dat"}},
      {"the seek to the input's end",
       {"/R100", "/P", "in.dat"},
       "seek:2",
       4,
       "in.dat: Input/output error\n",
       {"in.dat"}},
      {"the seek to the sorted run's end",
       {"/DNAME", "/P", "in.dbf"},
       "seek:-1",
       4,
       "~ZAT1.1: Input/output error\n",
       {"in.dbf", "~ZAT.0", "~ZAT1.1"}},
      {"the cut of a leftover run",
       {"/R100", "/P", "in.dat"},
       "truncate:1",
       1,
       "~ZAT1.1: Input/output error\n",
       {"in.dat", "~ZAT1.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto prepare = [&](Sandbox& box) {
      box.write("in.dat", input);
      box.write("in.dbf", table);
      if (c.status == 1) box.write("~ZAT1.1", "left by an earlier job");
    };
    std::string fault = c.fault;
    if (fault.starts_with("seek:-")) {
      Sandbox counted;
      prepare(counted);
      const auto clean = runZat(counted, c.args, withFault("count"));
      ASSERT_EQ(clean.status, 0) << clean.err;
      // The last seek goes back to where the length was measured; the one before is the end.
      fault = "seek:" +
              std::to_string(callCounts(clean.err)["seek"] - 1 + std::stoul(fault.substr(6)) - 1);
    }
    Sandbox box;
    prepare(box);
    const std::string unused = c.args.back() == "in.dat" ? "in.dbf" : "in.dat";
    std::filesystem::remove(box.path(unused));
    const auto result = runZat(box, c.args, withFault(fault));
    EXPECT_EQ(result.status, c.status) << fault;
    EXPECT_EQ(result.err, c.err) << fault;
    EXPECT_TRUE(result.outNormalized().ends_with(failureTail(static_cast<ErrorCode>(c.status))))
        << result.out;
    EXPECT_EQ(box.files(), c.files);
    EXPECT_EQ(box.read(c.args.back()), c.args.back() == "in.dat" ? input : table);
    if (c.status == 1) {
      EXPECT_EQ(box.read("~ZAT1.1"), "left by an earlier job");
    }
  }
}

// Fails each create, open, read, write and rename of a whole run in turn (and makes each write
// short, which the next call completes), from the first call until the fault is no longer
// reached. Every outcome must be the
// right result or a clean error of the failed operation: its code, one line "NAME: text" on
// standard error, the output so far followed by the result lines, the input unchanged, and an
// output file that is either absent or complete (the sorted records, or the finished table).
// The same for the wide merge.
TEST(FaultWalk, EveryCallOfADbfRunWithThreePassesOrAWideMerge) {
  std::vector<std::string> records;
  for (size_t i = 0; i < kNames.size(); ++i) {
    const std::string name = kNames[i].substr(0, 6);
    records.push_back(" " + std::to_string(10 + i) + name + std::string(6 - name.size(), ' '));
  }
  DbfTable codes;
  codes.fields = {{"CODE", 2}, {"NAME", 6}};
  codes.records = records;
  const std::string table = codes.bytes();
  const size_t headerLength = codes.header();
  // Sorted by NAME (byte 3 on): the names differ, so the order is fully determined.
  std::vector<std::string> byName = records;
  std::sort(byName.begin(), byName.end(),
            [](const std::string& a, const std::string& b) { return a.substr(3) < b.substr(3); });
  const std::string sorted = joinRecords(byName);
  const std::string finished = table.substr(0, headerLength) + sorted;
  // /B2 on 9 records: five runs, merged in three passes (5 -> 3 -> 2 -> 1), or with /M3 in
  // two (5 -> 2 -> 1), the last merge of the first pass taking two runs.
  const struct {
    std::vector<std::string> args;
    std::string passes;
  } jobs[] = {
      {{"/DNAME", "/B2", "/P", "in.dbf"},
       "> Files left 5...\n> Files left 3...\n> Files left 2...\n\n"},
      {{"/DNAME", "/B2", "/M3", "/P", "in.dbf"}, "> Files left 5...\n> Files left 2...\n\n"},
  };
  for (const auto& [args, passes] : jobs) {
    SCOPED_TRACE(args[2]);

    std::string clean;
    std::map<std::string, unsigned> counts;
    {
      Sandbox box;
      box.write("in.dbf", table);
      const auto reference = runZat(box, args);
      ASSERT_EQ(reference.status, 0) << reference.out << reference.err;
      ASSERT_EQ(box.read("ZAT.OUT"), finished);
      clean = reference.outNormalized();
      ASSERT_NE(clean.find(passes), std::string::npos) << clean;
      Sandbox counted;
      counted.write("in.dbf", table);
      const auto result = runZat(counted, args, withFault("count"));
      ASSERT_EQ(result.outNormalized(), clean);
      counts = callCounts(result.err);
      // create, open, read, write, rename, seek, truncate
      ASSERT_EQ(counts.size(), 7u) << result.err;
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
        const auto result = runZat(box, args, withFault(fault));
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
          if (n == calls + 1) {
            EXPECT_EQ(result.err, "zat-fault: not reached\n");
          }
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
}

}  // namespace
