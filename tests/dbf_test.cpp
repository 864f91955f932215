// DBF tables end to end: the header and the field lookup, the sort of the records, and the
// table written back. Every table is built here byte by byte, so each case shows exactly the
// bytes that matter to it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/zat_runner.h"

using zattest::DbfField;
using zattest::DbfTable;
using zattest::kBanner;
using zattest::runZat;
using zattest::Sandbox;
using zattest::successSteps;
using zattest::summary;

namespace {

// A record of `fields`: the flag, then each value padded with blanks to its width.
std::string row(const std::vector<DbfField>& fields, char flag,
                const std::vector<std::string>& values) {
  std::string out(1, flag);
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string value = values[i];
    value.resize(fields[i].width, ' ');
    out += value;
  }
  return out;
}

const std::vector<DbfField> kPeople = {{"NAME", 10}, {"CITY", 8}, {"AGE", 3}};

// Five people, two of them marked as deleted; by NAME the order is 1, 2, 4, 0, 3.
DbfTable people() {
  DbfTable t;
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
  const std::vector<DbfField> cyrillic = {{"X", 2}, {"\x8a\x8e\x84", 4}};  // КОД in code page 866
  struct Case {
    std::vector<DbfField> fields;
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
    DbfTable t;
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
      // The refusal names the field and lists those of the table (tested exactly elsewhere).
      const std::string cut = c.name.substr(0, 10);  // as the option keeps it
      EXPECT_EQ(result.err.rfind("zat: " + cut + ": no such field; fields: ", 0), 0u) << result.err;
    } else {
      EXPECT_EQ(result.status, 0) << c.name << "\n" << out << result.err;
      EXPECT_EQ(out.rfind(prepare, 0), 0u) << c.name << "\n" << out;
      EXPECT_NE(out.find(columnLine(static_cast<uint32_t>(c.column))), std::string::npos)
          << c.name << "\n"
          << out;
    }
  }
}

TEST(DbfLookup, WithoutNameTheKeyStartsAtColumnC) {
  const std::vector<DbfField> one = {{"V", 2}};
  DbfTable t;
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
    EXPECT_EQ(box.read("ZAT.OUT"), t.sorted(c.order));
  }
}

TEST(DbfOutput, WholeTableRun) {
  Sandbox box;
  const DbfTable t = people();
  box.write("t.dbf", t.bytes());
  const auto result = runZat(box, dbfArgs({"/DNAME"}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.outNormalized(),
            std::string(kBanner) + "> Read dbf-header for t.dbf...\n> Prepare name of field...\n" +
                summary("(DBF)t.dbf", "(DBF)ZAT.OUT", 22, 1, 21, 0, 5) +
                "* Name of field dbf: \"NAME\"\n\n" + successSteps({0}));
  // Sorted whole: the header area comes back byte for byte, count included; deleted records
  // are sorted and counted like the others, and no end-of-file byte follows the records.
  const std::string input = t.bytes();
  const std::string output = box.read("ZAT.OUT");
  EXPECT_EQ(output.substr(0, t.header()), input.substr(0, t.header()));
  EXPECT_EQ(output.size(), t.header() + 5u * 22u);
  EXPECT_EQ(output, t.sorted({1, 2, 4, 0, 3}));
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
    DbfTable t = people();
    t.count = c.count;
    box.write("t.dbf", t.bytes());
    std::vector<std::string> options = c.options;
    options.push_back("/DNAME");
    const auto result = runZat(box, dbfArgs(options));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(box.read("ZAT.OUT"), t.sorted(c.order)) << (c.options.empty() ? "" : c.options[0]);
  }
}

TEST(DbfOutput, KeyLengthWithFieldName) {
  const std::vector<DbfField> fields = {{"TAG", 3}, {"NAME", 4}, {"REST", 5}};
  DbfTable t;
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
    EXPECT_EQ(box.read("ZAT.OUT"), t.sorted(c.order)) << c.options[1];
  }
}

TEST(DbfOutput, ExistingWorkFileAndOutputAreReplaced) {
  Sandbox box;
  const DbfTable t = people();
  box.write("t.dbf", t.bytes());
  box.write("~ZAT.0", std::string(5000, 'w'));
  box.write("ZAT.OUT", std::string(5000, 'o'));
  const auto result = runZat(box, dbfArgs({"/DNAME"}));
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(box.read("ZAT.OUT"), t.sorted({1, 2, 4, 0, 3}));
  EXPECT_EQ(box.files(), (std::vector<std::string>{"ZAT.OUT", "t.dbf"}));
}

TEST(DbfOutput, OutputNamingTheInputTable) {
  Sandbox box;
  const DbfTable t = people();
  // The same name, another path to it, and an absolute path.
  for (const std::string& name :
       {std::string("t.dbf"), std::string("./t.dbf"), box.path("t.dbf").string()}) {
    box.write("t.dbf", t.bytes());
    const auto result = runZat(box, dbfArgs({"/DNAME", "/O" + name}));
    EXPECT_EQ(result.status, 0) << name << "\n" << result.out << result.err;
    EXPECT_EQ(box.read("t.dbf"), t.sorted({1, 2, 4, 0, 3})) << name;
    EXPECT_EQ(box.files(), std::vector<std::string>{"t.dbf"}) << name;
  }
}

TEST(DbfOutput, WorkFileIsNeverAFileTheRunReads) {
  const DbfTable t = people();
  const std::string sorted = t.recordsIn({1, 2, 4, 0, 3});
  {
    // The output is "~ZAT.0": the table is built from the last run, so the work file is
    // simply the output as well.
    Sandbox box;
    box.write("t.dbf", t.bytes());
    box.write("~ZAT.0", "older");
    const auto result = runZat(box, dbfArgs({"/DNAME", "/O~ZAT.0"}));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(box.read("t.dbf"), t.bytes());
    EXPECT_EQ(box.read("~ZAT.0"), t.sorted({1, 2, 4, 0, 3}));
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
  const DbfTable t = people();
  for (const auto& [buffer, output] : {std::pair{"/B9", "~ZAT1.1"}, std::pair{"/B3", "~ZAT2.1"}}) {
    SCOPED_TRACE(output);
    Sandbox box;
    box.write("t.dbf", t.bytes());
    const auto result = runZat(box, dbfArgs({"/DNAME", buffer, std::string("/O") + output}));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(box.files(), (std::vector<std::string>{"t.dbf", output}));
    if (box.exists(output)) {
      EXPECT_EQ(box.read(output), t.sorted({1, 2, 4, 0, 3}));
    }
  }
}

// "~ZAT.0" planted as a link to a file elsewhere: the table is never built through it.
TEST(DbfOutput, WorkFileThatIsALinkIsRefused) {
  Sandbox elsewhere;
  elsewhere.write("victim", "somebody's data");
  Sandbox box;
  const DbfTable t = people();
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
  EXPECT_EQ(box.read("~ZAT1.1"), t.recordsIn({1, 2, 4, 0, 3}));  // the records wait here
  EXPECT_FALSE(box.exists("ZAT.OUT"));
}

}  // namespace
