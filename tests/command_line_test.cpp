// The command line: usage text, the option walk, the number conversion and the codes of
// the parser, seen from outside through the settings summary and the result line.
#include <gtest/gtest.h>

#include "app/command_line.h"
#include "support/zat_runner.h"

using zattest::kBanner;
using zattest::runZat;
using zattest::Sandbox;

namespace {

TEST(ConvertNumber, FollowsTheWrappingRules) {
  struct Case {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"80", 80},          {"12abc", 12}, {"+12", 12},
      {" \t\n\v\f\r7", 7}, {"x", 0},      {"", 0},
      {"-1", 4294967295u}, {"-0", 0},     {"4294967295", 4294967295u},
      {"4294967296", 0},                  // wraps modulo 2^32
      {"4294967306", 10},  {"--5", 0},    // one sign only
      {"+-5", 0},          {" -  5", 0},  // no blanks after the sign
  };
  for (const Case& c : cases) EXPECT_EQ(convertNumber(c.text), c.value) << '"' << c.text << '"';
}

TEST(Usage, NoArgumentPrintsTheUsageText) {
  Sandbox box;
  const auto result = runZat(box, {});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.outNormalized(),
            std::string(kBanner) +
                " ZAT /Rn | /Dname  [/I][/V][/Cn][/Ln][/OoutFile][/Sn][/Tn][/Bn] infile\n"
                "     infile - input file\n"
                "     /R     - record's length\n"
                "     /D     - infile as .dbf         (no)\n"
                "     /Dname - name from dbf\n"
                "     /I     - ignore case            (case sensitive)\n"
                "     /V     - reverse sort           (ascending)\n"
                "     /C     - column                 (0)\n"
                "     /L     - sort's length          (all records)\n"
                "     /O     - output file            (ZAT.OUT)\n"
                "     /S     - start record           (0)\n"
                "     /T     - total records for sort (all)\n"
                "     /B     - records in buffer      (10240)\n"
                "     /P     - no pause before start\n"
                "\n"
                "* Elapsed time: T\n");
  EXPECT_EQ(box.files(), std::vector<std::string>{});
}

// Runs with the options and returns everything after the banner, elapsed time normalised.
std::string summaryOf(const Sandbox& box, const std::vector<std::string>& args, int& status) {
  const auto result = runZat(box, args);
  status = result.status;
  std::string out = result.outNormalized();
  if (out.rfind(kBanner, 0) == 0) out.erase(0, std::string(kBanner).size());
  return out;
}

TEST(ParserErrors, CodesAndPrecedence) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"/X", "data.bin", "/R10"}, 7, "Invalid argument"},
      {{"/X"}, 7, "Invalid argument"},  // the walk meets /X before the name is missed
      {{"/"}, 7, "Invalid argument"},
      {{"/R10"}, 10, "Missing input filename"},
      {{"data.bin"}, 8, "Missing argument /D or /Rn"},
      {{"/Rx", "data.bin"}, 8, "Missing argument /D or /Rn"},
      {{"/T0", "data.bin"}, 8, "Missing argument /D or /Rn"},
      {{"/D", "/R10", "t.dbf"}, 9, "Incompatible arguments /D and /Rn"},
      {{"/R10", "-R10"}, 2, "Error opening file"},             // "-R10" is a file name
      {{"/R10", "/\xd8", "data.bin"}, 7, "Invalid argument"},  // 0xD8 masks to 'X'
  };
  for (const Case& c : cases) {
    Sandbox box;
    int status = 0;
    const std::string out = summaryOf(box, c.args, status);
    EXPECT_EQ(status, c.status) << c.args[0];
    const std::string wanted = std::string("! ERROR: ") + c.message + "\n* Elapsed time: T\n";
    EXPECT_TRUE(out.ends_with(wanted)) << c.args[0] << "\n" << out;
  }
}

// Shows the summary of a run that stops at the settings check (/C beyond the record), so
// the parsed settings are visible without sorting anything.
std::string summaryLines(const std::vector<std::string>& options) {
  Sandbox box;
  box.write("a.bin", std::string(1000, 'x'));
  box.write("b.bin", std::string(500, 'x'));
  std::vector<std::string> args = options;
  args.push_back("/C99999");
  int status = 0;
  return summaryOf(box, args, status);
}

TEST(OptionWalk, LeftmostOptionAndFirstFileWin) {
  const std::string out = summaryLines({"/R80", "/R100", "a.bin", "b.bin"});
  EXPECT_NE(out.find("* Input file:        a.bin\n"), std::string::npos) << out;
  EXPECT_NE(out.find("* Length of record:  80\n"), std::string::npos) << out;
  EXPECT_NE(out.find("* Total records:     12\n"), std::string::npos) << out;  // 1000 / 80
}

TEST(OptionWalk, TogglesAndLowerCase) {
  struct Case {
    std::vector<std::string> options;
    const char* caseLine;
    const char* orderLine;
  } cases[] = {
      {{"/i"}, "insitive", "ascending"},        {{"/I", "/I"}, "sensitive", "ascending"},
      {{"/Ixyz"}, "insitive", "ascending"},     {{"/v"}, "sensitive", "descending"},
      {{"/V", "/V"}, "sensitive", "ascending"}, {{"/V", "/v", "/V"}, "sensitive", "descending"},
      {{"/\xc9"}, "insitive", "ascending"},  // 0xC9 masks to 'I'
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"/R10", "a.bin"});
    const std::string out = summaryLines(args);
    EXPECT_NE(out.find(std::string("* Case:              ") + c.caseLine + "\n"), std::string::npos)
        << c.options[0] << "\n"
        << out;
    EXPECT_NE(out.find(std::string("* Sort order:        ") + c.orderLine + "\n"),
              std::string::npos)
        << c.options[0] << "\n"
        << out;
  }
}

TEST(OptionWalk, FieldNames) {
  Sandbox box;
  // A table with the fields CUSTOMERNA and NAME, two bytes each, and no records.
  auto descriptor = [](const std::string& name) {
    std::string unit(32, '\0');
    unit.replace(0, name.size(), name);
    unit[11] = 'C';
    unit[16] = 2;
    return unit;
  };
  std::string table(32, '\0');
  table[8] = 97;  // 32-byte header, two descriptors, terminator
  table[10] = 5;
  table += descriptor("CUSTOMERNA") + descriptor("NAME") + "\r";
  box.write("t.dbf", table);
  struct Case {
    std::vector<std::string> args;
    const char* nameLine;  // empty: no field row
  } cases[] = {
      {{"/DCUSTOMERNAME1", "t.dbf"}, "* Name of field dbf: \"CUSTOMERNA\"\n"},
      {{"/DNAME", "/D", "t.dbf"}, "* Name of field dbf: \"NAME\"\n"},
      {{"/D", "/DNAME", "t.dbf"}, ""},
      {{"/D", "/R0", "t.dbf"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("/L99");  // stop at the settings check
    int status = 0;
    const std::string out = summaryOf(box, args, status);
    EXPECT_EQ(status, 7) << out;
    if (*c.nameLine != '\0') {
      EXPECT_NE(out.find(c.nameLine), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("Name of field dbf"), std::string::npos) << out;
    }
  }
}

}  // namespace
