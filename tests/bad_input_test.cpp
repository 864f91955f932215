// Bad input: command lines and DBF headers that are wrong in every way we could think of. Each
// must end with its own code and lines, never with a crash or a hang.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_line.h"
#include "io/termination.h"
#include "support/fixtures.h"
#include "support/zat_runner.h"

using zattest::Console;
using zattest::DbfTable;
using zattest::dbfWithRecords;
using zattest::EndToEnd;
using zattest::errorLines;
using zattest::expectEndToEnd;
using zattest::failureTail;
using zattest::Files;
using zattest::kBanner;
using zattest::putLe;
using zattest::randomRecords;
using zattest::resultLines;
using zattest::RunOptions;
using zattest::RunResult;
using zattest::runZat;
using zattest::Sandbox;
using zattest::sortedRecords;
using zattest::splitRecords;

namespace {

// ---- Command lines. ----

// The code parseCommandLine ends the job with, or 99 when it returned (the arguments were
// accepted). The usage text it may print is captured and dropped.
int parseStatus(const std::vector<std::string>& args) {
  std::vector<std::string> copies = args;
  std::vector<char*> argv = {const_cast<char*>("zat")};
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  SortSettings settings;
  int status = 99;
  testing::internal::CaptureStdout();
  try {
    parseCommandLine(static_cast<int>(argv.size() - 1), argv.data(), settings);
  } catch (const JobEnd& end) {
    status = static_cast<int>(end.code);
  }
  (void)testing::internal::GetCapturedStdout();
  return status;
}

// Every byte after "/": the mask 0x5F picks the option, so each letter has four bytes (upper
// and lower case, each with or without bit 0x80) and "+" two more. Anything else is code 7.
TEST(BadCommandLine, EveryByteAfterTheSlash) {
  const std::string numeric = "BCLMST";
  const std::string flags = "IOPV";
  for (int b = 1; b <= 0xFF; ++b) {
    const auto masked = static_cast<char>(b & 0x5F);
    int expected = 7;
    if (masked == 'R' || masked == 'D') {
      expected = 99;  // a record length, or DBF mode: nothing is missing
    } else if (numeric.find(masked) != std::string::npos ||
               flags.find(masked) != std::string::npos || masked == ('+' & 0x5F)) {
      expected = 8;  // a valid option, but neither /R nor /D
    }
    const std::string option = std::string("/") + static_cast<char>(b) + "5";
    EXPECT_EQ(parseStatus({option, "in.dat"}), expected) << "byte 0x" << std::hex << b;
  }
}

// The whole program on command lines that are odd rather than wrong: empty, huge, wrapping.
TEST(BadCommandLine, EndToEnd) {
  const std::string longName(5000, 'n');
  const std::string zeros = "/R" + std::string(10000, '0') + "10";  // still 10
  const std::string nines = "/B" + std::string(1000, '9');          // wraps to 4294967295
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string tail;  // the end of standard output, elapsed time normalised
  } cases[] = {
      {"an empty argument is a file name",
       {""},
       8,
       "zat: no record length: give it as /Rn, or a DBF table with /D\n",
       resultLines(ErrorCode::MissingLength)},
      {"an empty input name: the system text alone",
       {"/R10", "/P", ""},
       2,
       "No such file or directory\n",
       failureTail(ErrorCode::OpenFailed)},
      {"a very long input name",
       {"/R10", "/P", longName},
       2,
       longName + ": File name too long\n",
       failureTail(ErrorCode::OpenFailed)},
      {"a very long output name fails at the final rename",
       {"/R10", "/P", "/O" + longName, "in.dat"},
       6,
       longName + ": File name too long\n",
       "> Step 2 of 2: Join files...\n\n" + failureTail(ErrorCode::RenameFailed)},
      {"an empty output name fails at the final rename",
       {"/R10", "/P", "/O", "in.dat"},
       6,
       "No such file or directory\n",
       "> Step 2 of 2: Join files...\n\n" + failureTail(ErrorCode::RenameFailed)},
      {"ten thousand leading zeros",
       {zeros, "/P", "in.dat"},
       0,
       "",
       "\n" + resultLines(ErrorCode::Success)},
      {"a record length that wraps to 10",
       {"/R4294967306", "/P", "in.dat"},
       0,
       "",
       "\n" + resultLines(ErrorCode::Success)},
      {"a buffer count that wraps to 0",
       {"/R10", "/B4294967296", "/P", "in.dat"},
       7,
       "zat: /B0: the buffer must hold at least 1 record\n",
       "* Sort order:        ascending\n" + resultLines(ErrorCode::InvalidArgument)},
      {"/B-1 times /R2 does not fit in 32 bits",
       {"/R2", "/B-1", "/P", "in.dat"},
       7,
       "zat: /B4294967295: 8589934590 bytes a chunk, more than 4294967295 (at most "
       "2147483647 records of 2 bytes)\n",
       "* Records in buffer: 4294967295\n* Case:              sensitive\n"
       "* Sort order:        ascending\n" +
           resultLines(ErrorCode::InvalidArgument)},
      {"a thousand nines times /R2",
       {"/R2", nines, "/P", "in.dat"},
       7,
       "zat: /B4294967295: 8589934590 bytes a chunk, more than 4294967295 (at most "
       "2147483647 records of 2 bytes)\n",
       "* Sort order:        ascending\n" + resultLines(ErrorCode::InvalidArgument)},
      {"/R65536 /B65536 is exactly 2^32",
       {"/R65536", "/B65536", "/P", "in.dat"},
       7,
       "zat: /B65536: 4294967296 bytes a chunk, more than 4294967295 (at most 65535 "
       "records of 65536 bytes)\n",
       "* Sort order:        ascending\n" + resultLines(ErrorCode::InvalidArgument)},
      {"a key reaching one byte past the record",
       {"/R10", "/C5", "/L6", "/P", "in.dat"},
       7,
       "zat: /L6: the key ends past the record (column 5 + length 6 > record length 10)\n",
       "* Sort order:        ascending\n" + resultLines(ErrorCode::InvalidArgument)},
      {"a key ending exactly at the end of the record",
       {"/R10", "/C5", "/L5", "/P", "in.dat"},
       0,
       "",
       "\n" + resultLines(ErrorCode::Success)},
      {"a column of -1",
       {"/R10", "/C-1", "/P", "in.dat"},
       7,
       "zat: /C4294967295: the key starts past the record (record length 10)\n",
       "* Sort order:        ascending\n" + resultLines(ErrorCode::InvalidArgument)},
      {"a key length of -1",
       {"/R10", "/L-1", "/P", "in.dat"},
       7,
       "zat: /L4294967295: the key ends past the record (column 0 + length 4294967295 > "
       "record length 10)\n",
       "* Sort order:        ascending\n" + resultLines(ErrorCode::InvalidArgument)},
      {"a start record of -1 selects nothing",
       {"/R10", "/S-1", "/P", "in.dat"},
       0,
       "",
       "> Split on     1 files.  Records left: 10\n\n> Step 2 of 2: Join files...\n\n" +
           resultLines(ErrorCode::Success)},
      {"a lone slash among good options",
       {"/R10", "/", "/P", "in.dat"},
       7,
       "zat: /: an option needs a letter\n",
       resultLines(ErrorCode::InvalidArgument)},
      {"a byte that masks to nothing",
       {"/R10", "/\x80", "in.dat"},
       7,
       "zat: /\x80: no such option (zat --help lists them)\n",
       resultLines(ErrorCode::InvalidArgument)},
      {"/+ with bit 0x80 set is debug mode",
       {"/R10", "/\xab", "/P", "in.dat"},
       0,
       "",
       "+ DEBUG MODE\n\n"},
  };
  const std::string input = randomRecords(10, 10, 13);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    box.write("in.dat", input);
    const auto result = runZat(box, c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    const std::string out = result.outNormalized();
    if (c.tail.ends_with("\n\n")) {
      EXPECT_NE(out.find(c.tail), std::string::npos) << out;
    } else {
      EXPECT_TRUE(out.ends_with(c.tail)) << out;
    }
    EXPECT_EQ(box.read("in.dat"), input);
    if (c.status == 0) {
      EXPECT_EQ(box.read("ZAT.OUT").size() % 10, 0u);
    } else if (c.status != 6) {
      EXPECT_EQ(box.files(), (Files{"in.dat"}));
    } else {
      EXPECT_EQ(box.files(), (Files{"in.dat", "~ZAT1.1"}));  // the sorted records stay here
      EXPECT_EQ(box.read("~ZAT1.1"), sortedRecords(input, 10));
    }
  }
}

// The largest work buffers the check lets through (just below 2^32 bytes each) meet an
// address-space limit: the allocation fails cleanly, nothing is created.
TEST(BadCommandLine, LargestBuffersUnderAMemoryLimit) {
#ifdef ZAT_SANITIZED
  GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
#endif
  Sandbox box;
  box.write("in.dat", "x");
  RunOptions options;
  options.limits = {{RLIMIT_AS, rlim_t{1} << 30}};
  const auto result = runZat(box, {"/R65535", "/B65537", "/P", "in.dat"}, options);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "Cannot allocate memory\n");
  EXPECT_TRUE(result.outNormalized().ends_with("\n\n" + failureTail(ErrorCode::NoMemory)));
  EXPECT_EQ(box.files(), (Files{"in.dat"}));
}

// ---- DBF headers. ----

std::string baseTable() {
  DbfTable table;
  table.fields = {{"CODE", 2}, {"NAME", 6}};
  table.records = {" 16pear  ", " 12apple ", " 13fig   ", " 11plum  ", " 15kiwi  ", " 14grape "};
  return table.bytes();
}

// What a correct run makes of `table` when the header is read as `headerLength`,
// `recordLength` and `count`: that header area with the count of records sorted, then the
// whole records from `headerLength` on (at most `count`), sorted by the key.
std::string expectedTable(const std::string& table, size_t headerLength, size_t recordLength,
                          uint64_t count, size_t column, size_t length) {
  std::vector<std::string> records = splitRecords(table.substr(headerLength), recordLength);
  if (records.size() > count) records.resize(count);
  std::stable_sort(records.begin(), records.end(), [&](const std::string& a, const std::string& b) {
    return a.compare(column, length, b, column, length) < 0;
  });
  return dbfWithRecords(table.substr(0, headerLength), records);
}

// Headers that are short, inconsistent or unusual, on a table of six records by CODE and NAME
// (97 header bytes, records of 9) and on tables made for the row. Where the header cannot be
// read the run ends with code 4 and makes no file; where it can, the records it describes are
// sorted, whatever they hold.
TEST(BadDbfHeader, TableOfCases) {
  const std::string base = baseTable();
  auto with = [&](size_t at, uint64_t value, int width) {
    std::string t = base;
    putLe(t, at, value, width);
    return t;
  };
  auto cut = [&](size_t size) { return base.substr(0, size); };
  std::string noTerminator = base;
  noTerminator[96] = ' ';
  std::string fullName = base;
  fullName.replace(64, 11, "NAMEXXXXXXX");  // 11 bytes, no zero
  std::string wide = base;
  wide[32 + 16] = static_cast<char>(200);  // CODE 200 wide, NAME 200 wide: past the 9 bytes
  wide[64 + 16] = static_cast<char>(200);

  const std::string invalid = "t.dbf: invalid DBF header\n";
  const std::string early = "t.dbf: unexpected end of file\n";
  const std::string read = failureTail(ErrorCode::ReadFailed);
  const std::string refused =
      "ascending\n* Name of field dbf: \"NAME\"\n" + resultLines(ErrorCode::InvalidArgument);
  struct Case {
    const char* what;
    std::string table;
    std::vector<std::string> options;  // before "/B4 /P t.dbf"
    int status;
    std::string err;
    std::string tail;    // the end of standard output
    std::string output;  // ZAT.OUT on success
  } cases[] = {
      {"an empty file", cut(0), {"/DNAME"}, 4, early, read, ""},
      {"one byte", cut(1), {"/DNAME"}, 4, early, read, ""},
      {"31 bytes", cut(31), {"/DNAME"}, 4, early, read, ""},
      {"the leading header alone", cut(32), {"/DNAME"}, 4, early, read, ""},
      {"the header area short by a byte", cut(96), {"/DNAME"}, 4, early, read, ""},
      {"the area whole, a record cut short",
       cut(97 + 12),
       {"/DNAME"},
       0,
       "",
       "",
       expectedTable(cut(97 + 12), 97, 9, 6, 3, 6)},
      {"headerLength 0", with(8, 0, 2), {"/DNAME"}, 4, invalid, read, ""},
      {"headerLength 1", with(8, 1, 2), {"/DNAME"}, 4, invalid, read, ""},
      {"headerLength 31", with(8, 31, 2), {"/DNAME"}, 4, invalid, read, ""},
      // The records then begin among the descriptors; the whole record is the key, so that
      // the many equal bytes there cannot make the order depend on the sort.
      {"headerLength 32: the descriptors are taken as records",
       with(8, 32, 2),
       {"/D"},
       0,
       "",
       "",
       expectedTable(with(8, 32, 2), 32, 9, 6, 0, 9)},
      {"headerLength 65: the records begin inside the descriptor list",
       with(8, 65, 2),
       {"/D"},
       0,
       "",
       "",
       expectedTable(with(8, 65, 2), 65, 9, 6, 0, 9)},
      {"headerLength 65535", with(8, 65535, 2), {"/DNAME"}, 4, early, read, ""},
      {"recordBytes 0 without a field",
       with(10, 0, 2),
       {"/D"},
       7,
       "zat: t.dbf: the table\'s records are 0 bytes long\n",
       "ascending\n" + resultLines(ErrorCode::InvalidArgument),
       ""},
      {"recordBytes 0: the field's width is the record",
       with(10, 0, 2),
       {"/DNAME"},
       0,
       "",
       "",
       expectedTable(with(10, 0, 2), 97, 6, 6, 3, 3)},
      {"recordBytes 1, the whole record as key",
       with(10, 1, 2),
       {"/D"},
       0,
       "",
       "",
       expectedTable(with(10, 1, 2), 97, 1, 6, 0, 1)},
      {"recordBytes 1, a field beyond it",
       with(10, 1, 2),
       {"/DNAME"},
       7,
       "zat: /DNAME: the key starts past the record (record length 1)\n",
       refused,
       ""},
      {"recordBytes 31",
       with(10, 31, 2),
       {"/DNAME"},
       0,
       "",
       "",
       expectedTable(with(10, 31, 2), 97, 31, 6, 3, 28)},
      {"recordBytes 32",
       with(10, 32, 2),
       {"/DNAME"},
       0,
       "",
       "",
       expectedTable(with(10, 32, 2), 97, 32, 6, 3, 29)},
      {"recordBytes 65535",
       with(10, 65535, 2),
       {"/DNAME"},
       0,
       "",
       "",
       expectedTable(with(10, 65535, 2), 97, 65535, 6, 3, 65532)},
      {"recordCount far larger than the file",
       with(4, 0xFFFFFFFF, 4),
       {"/DNAME"},
       0,
       "",
       "",
       expectedTable(base, 97, 9, 6, 3, 6)},
      {"recordCount smaller than the file",
       with(4, 2, 4),
       {"/DNAME"},
       0,
       "",
       "",
       expectedTable(with(4, 2, 4), 97, 9, 2, 3, 6)},
      {"a name no field has",
       base,
       {"/DNOPE"},
       11,
       "zat: NOPE: no such field; fields: CODE, NAME\n",
       "> Prepare name of field...\n" + resultLines(ErrorCode::FieldNotFound),
       ""},
      {"no terminator: the list runs into the records and the end",
       noTerminator,
       {"/DNOPE"},
       4,
       early,
       "> Prepare name of field...\n" + read,
       ""},
      {"no terminator, the field found before it",
       noTerminator,
       {"/DNAME"},
       0,
       "",
       "",
       expectedTable(noTerminator, 97, 9, 6, 3, 6)},
      {"a name of 11 full bytes never matches",
       fullName,
       {"/DNAMEXXXXXX"},
       11,
       "zat: NAMEXXXXXX: no such field; fields: CODE, NAMEXXXXXXX\n",
       "> Prepare name of field...\n" + resultLines(ErrorCode::FieldNotFound),
       ""},
      {"a name of 11 full bytes, asked for in full",
       fullName,
       {"/DNAMEXXXXXXX"},
       11,
       "zat: NAMEXXXXXX: no such field; fields: CODE, NAMEXXXXXXX\n",
       "> Prepare name of field...\n" + resultLines(ErrorCode::FieldNotFound),
       ""},
      {"field widths that add up past the record",
       wide,
       {"/DNAME"},
       7,
       "zat: /DNAME: the key starts past the record (record length 9)\n",
       "* Sort at column:    201\n* Sort length:       4294967104\n",
       ""},
  };
  std::vector<EndToEnd> rows;
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"/B4", "/P", "t.dbf"});
    const std::string console = c.status == 0 ? "\n" + resultLines(ErrorCode::Success) : c.tail;
    EndToEnd r{.what = c.what,
               .args = args,
               .before = {{"t.dbf", c.table}},
               .status = c.status,
               .console = console,
               .match = console.ends_with("T\n") ? Console::Tail : Console::Contains,
               .err = c.err,
               .files = c.status == 0 ? Files{"ZAT.OUT", "t.dbf"} : Files{"t.dbf"},
               .after = {{"t.dbf", c.table}}};
    if (c.status == 0) r.after["ZAT.OUT"] = c.output;
    rows.push_back(r);
  }

  // Tables of their own, read as "/P /DNAME t.dbf" unless the row says otherwise: the whole
  // console text up to the failure.
  DbfTable people;
  people.fields = {{"NAME", 10}, {"CITY", 8}, {"AGE", 3}};
  people.records = {" Ivanov    Moscow  42 ", "*Adams     Boston  7  ", " Brown     Austin  33 ",
                    " Zed       Kiev    19 ", "*Cole      Dallas  25 "};
  people.extra = "XY";
  const std::string readHeader = std::string(kBanner) + "> Read dbf-header for t.dbf...\n";
  const std::string readFailed = readHeader + "\n" + errorLines("Error reading file");
  auto ownTable = [&](const std::string& what, const std::string& table, const std::string& err,
                      const std::vector<std::string>& args = {"/P", "/DNAME", "t.dbf"},
                      const std::string& console = "") {
    return EndToEnd{.what = what,
                    .args = args,
                    .before = {{"t.dbf", table}},
                    .status = 4,
                    .console = console.empty() ? readFailed : console,
                    .err = err,
                    .files = Files{"t.dbf"},
                    .after = {{"t.dbf", table}}};
  };
  rows.push_back(ownTable("31 bytes with header bytes after the terminator",
                          people.bytes().substr(0, 31), early));
  for (const uint16_t length : {uint16_t{0}, uint16_t{7}, uint16_t{31}}) {
    DbfTable bad = people;
    bad.headerLength = length;
    rows.push_back(ownTable("a header length of " + std::to_string(length), bad.bytes(), invalid));
  }
  {
    DbfTable beyond = people;  // the header area runs past the end of the file
    beyond.headerLength = static_cast<uint16_t>(people.bytes().size() + 1);
    rows.push_back(ownTable("a header area past the end of the file", beyond.bytes(), early));
  }
  // The field list runs into the end of the file while a name is looked up.
  DbfTable noRecords = people;
  noRecords.records = {};
  noRecords.extra = "";
  DbfTable noTerminatorAtAll = noRecords;
  noTerminatorAtAll.headerLength = 32;
  noTerminatorAtAll.endOfFile = false;
  DbfTable noRecordsNoEnd = noRecords;
  noRecordsNoEnd.endOfFile = false;
  const std::pair<const char*, std::string> lookups[] = {
      // Cut in the middle of the second descriptor; the leading header itself is whole.
      {"the list cut in a descriptor", noTerminatorAtAll.bytes().substr(0, 32 + 48)},
      // The terminator, then fewer than 32 bytes: the terminator is read as a whole unit.
      {"no records after the terminator", noRecords.bytes()},
      {"no records and no end-of-file byte", noRecordsNoEnd.bytes()},
  };
  for (const auto& [what, table] : lookups) {
    rows.push_back(
        ownTable(what, table, early, {"/P", "/DNOPE", "t.dbf"},
                 readHeader + "> Prepare name of field...\n\n" + errorLines("Error reading file")));
  }
  rows.push_back({.what = "an empty table without a field name",
                  .args = {"/D", "/P", "t.dbf"},
                  .before = {{"t.dbf", ""}},
                  .status = 4,
                  .console = failureTail(ErrorCode::ReadFailed),
                  .match = Console::Tail,
                  .err = early,
                  .files = Files{"t.dbf"},
                  .after = {{"t.dbf", ""}}});
  // A read of the header that comes back short without an error: the leading header, the area.
  for (const char* fault : {"read:1:short", "read:2:short"}) {
    EndToEnd r = ownTable(fault, baseTable(), early);
    r.fault = fault;
    rows.push_back(r);
  }
  // recordBytes 0: the length of the matched field is the record's; without a field there is
  // no record length, and a field beyond the record is refused.
  DbfTable zero;
  zero.fields = {{"K", 4}, {"F", 1}};
  zero.recordBytes = 0;
  zero.records = {"xdog", "xcat", "xant"};
  zero.count = 9;  // more than there are: the new count comes from the sorted bytes
  rows.push_back(
      {.what = "recordBytes 0, records of the key field's width",
       .args = {"/P", "/DK", "t.dbf"},
       .before = {{"t.dbf", zero.bytes()}},
       .console = "* Length of record:  4\n* Sort at column:    1\n",
       .match = Console::Contains,
       .files = Files{"ZAT.OUT", "t.dbf"},
       .after = {{"ZAT.OUT", dbfWithRecords(zero.headerArea(), {"xant", "xcat", "xdog"})}}});
  const std::tuple<const char*, const char*, const char*> refusedZero[] = {
      {"/D", "* Length of record:  0\n* Sort at column:    0\n",
       "zat: t.dbf: the table's records are 0 bytes long\n"},
      {"/DF", "* Length of record:  1\n* Sort at column:    5\n",
       "zat: /DF: the key starts past the record (record length 1)\n"},
  };
  for (const auto& [option, lines, err] : refusedZero) {
    rows.push_back({.what = std::string("recordBytes 0 and ") + option,
                    .args = {"/P", option, "t.dbf"},
                    .before = {{"t.dbf", zero.bytes()}},
                    .status = 7,
                    .console = lines,
                    .match = Console::Contains,
                    .err = err,
                    .files = Files{"t.dbf"},
                    .check = [](const Sandbox&, const RunResult& result) {
                      EXPECT_NE(result.out.find("\n! ERROR: Invalid argument\n"), std::string::npos)
                          << result.out;
                    }});
  }
  expectEndToEnd(rows);
}

// A table cut after every byte: within the leading header or the rest of the header area the
// run ends with code 4 before the summary; from the end of the area on, the whole records
// that are there are sorted and counted.
TEST(BadDbfHeader, TruncatedAnywhere) {
  DbfTable fruit;
  fruit.fields = {{"NAME", 4}};
  fruit.records = {" pear", " fig ", " kiwi"};
  const std::string table = fruit.bytes();
  const size_t headerLength = 65;
  for (size_t size = 0; size <= table.size(); ++size) {
    SCOPED_TRACE(size);
    Sandbox box;
    const std::string cut = table.substr(0, size);
    box.write("t.dbf", cut);
    const auto result = runZat(box, {"/DNAME", "/P", "t.dbf"});
    EXPECT_EQ(box.read("t.dbf"), cut);
    if (size < headerLength) {
      EXPECT_EQ(result.status, 4);
      EXPECT_EQ(result.err, "t.dbf: unexpected end of file\n");
      EXPECT_EQ(result.outNormalized(), std::string(kBanner) + "> Read dbf-header for t.dbf...\n" +
                                            failureTail(ErrorCode::ReadFailed));
      EXPECT_EQ(box.files(), (Files{"t.dbf"}));
    } else {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(box.read("ZAT.OUT"), expectedTable(cut, headerLength, 5, 3, 1, 4));
    }
  }
}

}  // namespace
