// DBF tables end to end: the header and the field lookup, the sort of the records, and the
// table written back. Every table is built here byte by byte, so each case shows exactly the
// bytes that matter to it.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/zat_runner.h"

using zattest::kBanner;
using zattest::RunOptions;
using zattest::runZat;
using zattest::Sandbox;

namespace {

struct Field {
  std::string name;  // up to 11 bytes; the rest of the name field is zero
  uint8_t width;
};

// A table: leading header, descriptors, terminator, `extra` header bytes, the records and
// an end-of-file byte. Counts and lengths follow from the parts unless given.
struct Table {
  std::vector<Field> fields;
  std::vector<std::string> records;  // whole records, deletion flag first
  std::optional<uint32_t> count;
  std::optional<uint16_t> headerLength;
  std::optional<uint16_t> recordBytes;
  std::string extra;
  bool endOfFile = true;

  uint16_t header() const {
    return headerLength.value_or(static_cast<uint16_t>(32 + 32 * fields.size() + 1 + extra.size()));
  }

  std::string bytes() const {
    auto le = [](uint32_t value, int width) {
      std::string out;
      for (int i = 0; i < width; ++i) out += static_cast<char>(value >> (8 * i));
      return out;
    };
    uint32_t width = 1;
    for (const Field& f : fields) width += f.width;
    std::string out = "\x03\x7e\x0c\x16";  // version and date of the last update
    out += le(count.value_or(static_cast<uint32_t>(records.size())), 4);
    out += le(header(), 2);
    out += le(recordBytes.value_or(static_cast<uint16_t>(width)), 2);
    out += std::string(17, '\0') + "\x26" + std::string(2, '\0');  // code page mark at 29
    for (const Field& f : fields) {
      std::string unit(32, '\0');
      unit.replace(0, f.name.size(), f.name);
      unit[11] = 'C';
      unit[16] = static_cast<char>(f.width);
      out += unit;
    }
    out += "\r" + extra;
    for (const std::string& r : records) out += r;
    if (endOfFile) out += "\x1a";
    return out;
  }
};

// A record of `fields`: the flag, then each value padded with blanks to its width.
std::string row(const std::vector<Field>& fields, char flag,
                const std::vector<std::string>& values) {
  std::string out(1, flag);
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string value = values[i];
    value.resize(fields[i].width, ' ');
    out += value;
  }
  return out;
}

// The table that a sort must produce: the input's header area with the count replaced, then
// the records in the given order.
std::string sortedTable(const Table& input, const std::vector<size_t>& order) {
  std::string out = input.bytes().substr(0, input.header());
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>(order.size() >> (8 * i));
  for (size_t i : order) out += input.records[i];
  return out;
}

std::string recordsOf(const Table& input, const std::vector<size_t>& order) {
  std::string out;
  for (size_t i : order) out += input.records[i];
  return out;
}

const std::vector<Field> kPeople = {{"NAME", 10}, {"CITY", 8}, {"AGE", 3}};

// Five people, two of them marked as deleted; by NAME the order is 1, 2, 4, 0, 3.
Table people() {
  Table t;
  t.fields = kPeople;
  t.records = {
      row(kPeople, ' ', {"Ivanov", "Moscow", "42"}), row(kPeople, '*', {"Adams", "Boston", "7"}),
      row(kPeople, ' ', {"Brown", "Austin", "33"}),  row(kPeople, ' ', {"Zed", "Kiev", "19"}),
      row(kPeople, '*', {"Cole", "Dallas", "25"}),
  };
  t.extra = "XY";  // header bytes after the terminator belong to the header area too
  return t;
}

std::vector<std::string> dbfArgs(std::vector<std::string> options, const char* input = "t.dbf") {
  options.insert(options.begin(), "/P");
  options.push_back(input);
  return options;
}

std::string columnLine(uint32_t column) {
  return "* Sort at column:    " + std::to_string(column) + "\n";
}

TEST(DbfLookup, FieldNameGivesTheKeyColumn) {
  const std::vector<Field> cyrillic = {{"X", 2}, {"\x8a\x8e\x84", 4}};  // КОД in code page 866
  struct Case {
    std::vector<Field> fields;
    std::string name;
    int column;  // -1: not found, code 11
  } cases[] = {
      {kPeople, "NAME", 1},
      {kPeople, "AGE", 19},  // after widths 10 and 8
      {kPeople, "name", 1},
      {kPeople, "City", 11},
      {{{"Name", 4}, {"CITY", 3}}, "NAME", 1},
      {cyrillic, "\x8a\x8e\x84", 3},
      {cyrillic, "\xaa\xae\xa4", -1},  // код: letters from 0x80 up match only exactly
      {{{"\xaa\xae\xa4", 4}}, "\x8a\x8e\x84", -1},
      {{{"X", 2}, {"ABCDEFGHIJ", 3}}, "ABCDEFGHIJKLMN", 3},  // the name is cut to 10
      {{{"ABCDEFGHIJK", 3}}, "ABCDEFGHIJK", -1},             // an 11-byte name never matches
      {{{"code", 3}, {"CODE", 5}}, "CODE", 1},               // the first match wins
      {{{"X", 2}, {"Code", 3}, {"code", 4}}, "code", 3},
      {{{"NAMES", 3}}, "NAME", -1},  // a prefix is no match
      {kPeople, "NOPE", -1},
  };
  for (const Case& c : cases) {
    Sandbox box;
    Table t;
    t.fields = c.fields;
    t.extra = std::string(31, '\0');  // the terminator is read as a whole unit
    box.write("t.dbf", t.bytes());
    const auto result = runZat(box, dbfArgs({"/D" + c.name}));
    const std::string out = result.outNormalized();
    const std::string prepare =
        std::string(kBanner) + "> Read dbf-header for t.dbf...\n> Prepare name of field...\n";
    if (c.column < 0) {
      EXPECT_EQ(result.status, 11) << c.name;
      EXPECT_EQ(out, prepare + "! ERROR: Name of field not found\n* Elapsed time: T\n") << c.name;
      EXPECT_EQ(result.err, "") << c.name;
    } else {
      EXPECT_EQ(result.status, 0) << c.name << "\n" << out << result.err;
      EXPECT_EQ(out.rfind(prepare, 0), 0u) << c.name << "\n" << out;
      EXPECT_NE(out.find(columnLine(static_cast<uint32_t>(c.column))), std::string::npos)
          << c.name << "\n"
          << out;
    }
  }
}

TEST(DbfLookup, ListRunningIntoTheEndOfTheFileIsAReadError) {
  Table noTerminator;
  noTerminator.fields = kPeople;
  noTerminator.headerLength = 32;
  noTerminator.endOfFile = false;
  // Cut in the middle of the second descriptor; the leading header itself is whole.
  const std::string cutShort = noTerminator.bytes().substr(0, 32 + 48);

  Table empty;  // terminator, then fewer than 32 bytes
  empty.fields = kPeople;
  Table emptyNoEnd = empty;
  emptyNoEnd.endOfFile = false;

  for (const std::string& bytes : {cutShort, empty.bytes(), emptyNoEnd.bytes()}) {
    Sandbox box;
    box.write("t.dbf", bytes);
    const auto result = runZat(box, dbfArgs({"/DNOPE"}));
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.outNormalized(), std::string(kBanner) +
                                          "> Read dbf-header for t.dbf...\n"
                                          "> Prepare name of field...\n"
                                          "\n! ERROR: Error reading file\n* Elapsed time: T\n");
    EXPECT_EQ(result.err, "t.dbf: unexpected end of file\n");
    EXPECT_EQ(box.files(), std::vector<std::string>{"t.dbf"});
  }
}

TEST(DbfLookup, WithoutNameTheKeyStartsAtColumnC) {
  const std::vector<Field> one = {{"V", 2}};
  Table t;
  t.fields = one;
  t.records = {row(one, '*', {"b"}), row(one, ' ', {"d"}), row(one, ' ', {"a"}),
               row(one, '*', {"c"})};
  struct Case {
    std::vector<std::string> options;
    uint32_t column;
    std::vector<size_t> order;
  } cases[] = {
      {{"/D"}, 0, {2, 1, 0, 3}},  // the deletion flag first: blank sorts before '*'
      {{"/D", "/C1"}, 1, {2, 0, 3, 1}},
  };
  for (const Case& c : cases) {
    Sandbox box;
    box.write("t.dbf", t.bytes());
    const auto result = runZat(box, dbfArgs(c.options));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("> Prepare name of field"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Name of field dbf"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(columnLine(c.column)), std::string::npos) << result.out;
    EXPECT_EQ(box.read("ZAT.OUT"), sortedTable(t, c.order));
  }
}

TEST(DbfOutput, WholeTableRun) {
  Sandbox box;
  const Table t = people();
  box.write("t.dbf", t.bytes());
  const auto result = runZat(box, dbfArgs({"/DNAME"}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.outNormalized(), std::string(kBanner) +
                                        "> Read dbf-header for t.dbf...\n"
                                        "> Prepare name of field...\n"
                                        "* Input file:   (DBF)t.dbf\n"
                                        "* Output file:  (DBF)ZAT.OUT\n"
                                        "* Length of record:  22\n"
                                        "* Sort at column:    1\n"
                                        "* Sort length:       21\n"
                                        "* Start record:      0\n"
                                        "* Total records:     5\n"
                                        "* Records in buffer: 10240\n"
                                        "* Case:              sensitive\n"
                                        "* Sort order:        ascending\n"
                                        "* Name of field dbf: \"NAME\"\n"
                                        "\n"
                                        "> Step 1 of 2: Split file...\n"
                                        "> Split on     1 files.  Records left: 0\n"
                                        "\n"
                                        "> Step 2 of 2: Join files...\n"
                                        "\n"
                                        "\n"
                                        "* Elapsed time: T\n");
  // Sorted whole: the header area comes back byte for byte, count included; deleted records
  // are sorted and counted like the others, and no end-of-file byte follows the records.
  const std::string input = t.bytes();
  const std::string output = box.read("ZAT.OUT");
  EXPECT_EQ(output.substr(0, t.header()), input.substr(0, t.header()));
  EXPECT_EQ(output.size(), t.header() + 5u * 22u);
  EXPECT_EQ(output, sortedTable(t, {1, 2, 4, 0, 3}));
  EXPECT_EQ(box.read("t.dbf"), input);
  EXPECT_EQ(box.files(), (std::vector<std::string>{"ZAT.OUT", "t.dbf"}));
}

TEST(DbfOutput, SelectionSetsTheCount) {
  struct Case {
    std::vector<std::string> options;
    std::optional<uint32_t> count;  // the input header's count, when it differs
    std::vector<size_t> order;
  } cases[] = {
      {{"/T2"}, {}, {1, 0}},
      {{"/S1", "/T3"}, {}, {1, 2, 3}},
      {{"/S3"}, {}, {4, 3}},  // the split stops at the end of the file
      {{"/S5"}, {}, {}},
      {{"/S99"}, {}, {}},
      {{}, 0, {}},  // the count in the header decides, not the records present
      {{}, 2, {1, 0}},
      {{"/B2"}, {}, {1, 2, 4, 0, 3}},  // several runs and passes
      {{"/B2", "/V"}, {}, {3, 0, 4, 2, 1}},
  };
  for (const Case& c : cases) {
    Sandbox box;
    Table t = people();
    t.count = c.count;
    box.write("t.dbf", t.bytes());
    std::vector<std::string> options = c.options;
    options.push_back("/DNAME");
    const auto result = runZat(box, dbfArgs(options));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(box.read("ZAT.OUT"), sortedTable(t, c.order))
        << (c.options.empty() ? "" : c.options[0]);
  }
}

TEST(DbfOutput, KeyLengthWithFieldName) {
  const std::vector<Field> fields = {{"TAG", 3}, {"NAME", 4}, {"REST", 5}};
  Table t;
  t.fields = fields;
  t.records = {row(fields, ' ', {"c", "Same", "zulu"}), row(fields, ' ', {"a", "Same", "alpha"}),
               row(fields, ' ', {"b", "Abe", "x"})};
  // One record per run: equal keys then keep their input order through the merges.
  struct Case {
    std::vector<std::string> options;
    std::vector<size_t> order;
  } cases[] = {
      {{"/DNAME", "/B1"}, {2, 1, 0}},  // the key runs on to the end of the record
      {{"/DNAME", "/L4", "/B1"}, {2, 0, 1}},
      {{"/DNAME", "/L4", "/V", "/B1"}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    Sandbox box;
    box.write("t.dbf", t.bytes());
    const auto result = runZat(box, dbfArgs(c.options));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(box.read("ZAT.OUT"), sortedTable(t, c.order)) << c.options[1];
  }
}

TEST(DbfOutput, ExistingWorkFileAndOutputAreReplaced) {
  Sandbox box;
  const Table t = people();
  box.write("t.dbf", t.bytes());
  box.write("~ZAT.0", std::string(5000, 'w'));
  box.write("ZAT.OUT", std::string(5000, 'o'));
  const auto result = runZat(box, dbfArgs({"/DNAME"}));
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(box.read("ZAT.OUT"), sortedTable(t, {1, 2, 4, 0, 3}));
  EXPECT_EQ(box.files(), (std::vector<std::string>{"ZAT.OUT", "t.dbf"}));
}

TEST(DbfOutput, OutputNamingTheInputTable) {
  Sandbox box;
  const Table t = people();
  // The same name, another path to it, and an absolute path.
  for (const std::string& name :
       {std::string("t.dbf"), std::string("./t.dbf"), box.path("t.dbf").string()}) {
    box.write("t.dbf", t.bytes());
    const auto result = runZat(box, dbfArgs({"/DNAME", "/O" + name}));
    EXPECT_EQ(result.status, 0) << name << "\n" << result.out << result.err;
    EXPECT_EQ(box.read("t.dbf"), sortedTable(t, {1, 2, 4, 0, 3})) << name;
    EXPECT_EQ(box.files(), std::vector<std::string>{"t.dbf"}) << name;
  }
}

TEST(DbfOutput, WorkFileIsNeverAFileTheRunReads) {
  const Table t = people();
  const std::string sorted = recordsOf(t, {1, 2, 4, 0, 3});
  {
    // The output is "~ZAT.0": the table is built from the last run, so the work file is
    // simply the output as well.
    Sandbox box;
    box.write("t.dbf", t.bytes());
    box.write("~ZAT.0", "older");
    const auto result = runZat(box, dbfArgs({"/DNAME", "/O~ZAT.0"}));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(box.read("t.dbf"), t.bytes());
    EXPECT_EQ(box.read("~ZAT.0"), sortedTable(t, {1, 2, 4, 0, 3}));
    EXPECT_EQ(box.files(), (std::vector<std::string>{"t.dbf", "~ZAT.0"}));
  }
  {
    // The input is "~ZAT.0".
    Sandbox box;
    box.write("~ZAT.0", t.bytes());
    const auto result = runZat(box, dbfArgs({"/DNAME"}, "~ZAT.0"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "~ZAT.0: would overwrite a file this run reads\n");
    EXPECT_EQ(box.read("~ZAT.0"), t.bytes());
    EXPECT_EQ(box.read("~ZAT1.1"), sorted);  // the sorted records wait in the last run
    EXPECT_FALSE(box.exists("ZAT.OUT"));
  }
}

// An output named like the merge's last run: the finished table replaces that run, so the
// run must not be removed by name afterwards. /B9 gives one run (~ZAT1.1), /B3 two runs
// merged into ~ZAT2.1.
TEST(DbfOutput, OutputNamedLikeTheLastRunIsKept) {
  const Table t = people();
  for (const auto& [buffer, output] : {std::pair{"/B9", "~ZAT1.1"}, std::pair{"/B3", "~ZAT2.1"}}) {
    SCOPED_TRACE(output);
    Sandbox box;
    box.write("t.dbf", t.bytes());
    const auto result = runZat(box, dbfArgs({"/DNAME", buffer, std::string("/O") + output}));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(box.files(), (std::vector<std::string>{"t.dbf", output}));
    if (box.exists(output)) EXPECT_EQ(box.read(output), sortedTable(t, {1, 2, 4, 0, 3}));
  }
}

// "~ZAT.0" planted as a link to a file elsewhere: the table is never built through it.
TEST(DbfOutput, WorkFileThatIsALinkIsRefused) {
  Sandbox elsewhere;
  elsewhere.write("victim", "somebody's data");
  Sandbox box;
  const Table t = people();
  box.write("t.dbf", t.bytes());
  std::filesystem::create_symlink(elsewhere.path("victim"), box.path("~ZAT.0"));
  const auto result = runZat(box, dbfArgs({"/DNAME"}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "~ZAT.0: is a symbolic link\n");
  EXPECT_TRUE(
      result.outNormalized().ends_with("\n\n! ERROR: Error create file\n* Elapsed time: T\n"))
      << result.out;
  EXPECT_EQ(elsewhere.read("victim"), "somebody's data");
  EXPECT_TRUE(std::filesystem::is_symlink(box.path("~ZAT.0")));
  EXPECT_EQ(box.read("~ZAT1.1"), recordsOf(t, {1, 2, 4, 0, 3}));  // the records wait here
  EXPECT_FALSE(box.exists("ZAT.OUT"));
}

TEST(DbfOutput, FailedFinalRenameLeavesTheTableInTheWorkFile) {
  // In a sticky directory a user may not replace a file someone else owns: an older output
  // that root owns and lets anyone write stays, and the finished table stays in "~ZAT.0".
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the binary as another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  Sandbox box;
  const Table t = people();
  box.write("t.dbf", t.bytes());
  box.write("ZAT.OUT", "old");
  ASSERT_EQ(::chmod(box.path("t.dbf").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(box.path("ZAT.OUT").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(box.dir().c_str(), 01777), 0);
  RunOptions options;
  options.uid = nobody->pw_uid;
  options.gid = nobody->pw_gid;
  const auto result = runZat(box, dbfArgs({"/DNAME"}), options);
  EXPECT_EQ(result.status, 6);
  EXPECT_EQ(result.err, "ZAT.OUT: Operation not permitted\n");
  EXPECT_NE(result.outNormalized().find("\n\n! ERROR: Can't rename file\n* Elapsed time: T\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(box.read("~ZAT.0"), sortedTable(t, {1, 2, 4, 0, 3}));
  // Nothing reached the output name; the sorted records also stay in the last run.
  EXPECT_EQ(box.read("~ZAT1.1"), recordsOf(t, {1, 2, 4, 0, 3}));
  EXPECT_EQ(box.read("ZAT.OUT"), "old");
}

TEST(DbfOutput, OutputOnAnotherFileSystem) {
  // The finished table reaches the output name by one rename, so an output on another file
  // system fails there: the older output stays as it was, the table stays in "~ZAT.0" and the
  // records in the last run file.
  namespace fs = std::filesystem;
  Sandbox box;
  std::error_code error;
  const fs::path other = "/dev/shm";
  struct stat here {};
  struct stat there {};
  if (::stat(box.dir().c_str(), &here) != 0 || ::stat(other.c_str(), &there) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system at " << other;
  }
  std::string dir = (other / "zat-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string output = dir + "/out.dbf";
  {
    std::FILE* f = std::fopen(output.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("older", f);
    std::fclose(f);
  }
  const Table t = people();
  box.write("t.dbf", t.bytes());
  const auto result = runZat(box, dbfArgs({"/DNAME", "/O" + output}));
  std::string older;
  {
    std::FILE* f = std::fopen(output.c_str(), "rb");
    char text[16] = {};
    if (f != nullptr) {
      older.assign(text, std::fread(text, 1, sizeof text, f));
      std::fclose(f);
    }
  }
  fs::remove_all(dir, error);
  EXPECT_EQ(result.status, 6);
  EXPECT_EQ(result.err, output + ": Invalid cross-device link\n");
  EXPECT_EQ(older, "older");
  EXPECT_EQ(box.read("~ZAT.0"), sortedTable(t, {1, 2, 4, 0, 3}));
  EXPECT_EQ(box.read("~ZAT1.1"), recordsOf(t, {1, 2, 4, 0, 3}));
  EXPECT_EQ(box.files(), (std::vector<std::string>{"t.dbf", "~ZAT.0", "~ZAT1.1"}));
}

TEST(DbfHeader, BadHeaderLengthIsAReadError) {
  const Table t = people();
  struct Case {
    std::string bytes;
    const char* err;
  } cases[] = {
      {t.bytes().substr(0, 31), "t.dbf: unexpected end of file\n"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (uint16_t length : {0, 7, 31}) {
    Table bad = t;
    bad.headerLength = length;
    all.push_back({bad.bytes(), "t.dbf: invalid DBF header\n"});
  }
  Table beyond = t;  // the header area runs past the end of the file
  beyond.headerLength = static_cast<uint16_t>(t.bytes().size() + 1);
  all.push_back({beyond.bytes(), "t.dbf: unexpected end of file\n"});

  for (const Case& c : all) {
    Sandbox box;
    box.write("t.dbf", c.bytes);
    const auto result = runZat(box, dbfArgs({"/DNAME"}));
    EXPECT_EQ(result.status, 4);
    // Before the field lookup and the summary; no run file is made.
    EXPECT_EQ(result.outNormalized(), std::string(kBanner) +
                                          "> Read dbf-header for t.dbf...\n"
                                          "\n! ERROR: Error reading file\n* Elapsed time: T\n");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(box.files(), std::vector<std::string>{"t.dbf"});
  }
}

TEST(DbfHeader, RecordBytesZeroTakesTheFieldLength) {
  const std::vector<Field> fields = {{"K", 4}, {"F", 1}};
  Table t;
  t.fields = fields;
  t.recordBytes = 0;
  // The data read as 4-byte records, as the matched field's length says.
  t.records = {"xdog", "xcat", "xant"};
  t.count = 9;  // more than there are: the new count comes from the sorted bytes
  {
    Sandbox box;
    box.write("t.dbf", t.bytes());
    const auto result = runZat(box, dbfArgs({"/DK"}));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("* Length of record:  4\n* Sort at column:    1\n"),
              std::string::npos)
        << result.out;
    std::string expected = t.bytes().substr(0, t.header()) + "xantxcatxdog";
    expected[4] = 3;
    EXPECT_EQ(box.read("ZAT.OUT"), expected);
  }
  struct Case {
    std::vector<std::string> options;
    const char* lines;
  } cases[] = {
      {{"/D"}, "* Length of record:  0\n* Sort at column:    0\n"},
      {{"/DF"}, "* Length of record:  1\n* Sort at column:    5\n"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    box.write("t.dbf", t.bytes());
    const auto result = runZat(box, dbfArgs(c.options));
    EXPECT_EQ(result.status, 7) << result.out;
    EXPECT_NE(result.out.find(c.lines), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\n! ERROR: Invalid argument\n"), std::string::npos) << result.out;
  }
}

}  // namespace
