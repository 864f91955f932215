// What zat says on standard error beyond its console: the line of each refusal of the command
// line and the settings (which argument, which rule), the remark of a job that ends 0 but left
// something out or ignored an argument, and the help. Standard output and the codes stay as
// they are: each row also holds the console's last lines.
#include <sys/resource.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/termination.h"
#include "support/fixtures.h"
#include "support/regex.h"
#include "support/zat_runner.h"

using zattest::DbfTable;
using zattest::kBanner;
using zattest::resultLines;
using zattest::RunOptions;
using zattest::runZat;
using zattest::Sandbox;

namespace {

// 21 records of 10 bytes, and a table with the fields AREA and PERIMETER.
void writeInputs(const Sandbox& box) {
  box.write("in.dat", zattest::randomRecords(21, 10, 5));
  DbfTable table;
  table.fields = {{"AREA", 4}, {"PERIMETER", 6}};
  table.records = {" 12.5000001", " 1.20000002"};
  table.extra = std::string(31, '\0');  // the list's terminator is read as a whole unit
  box.write("t.dbf", table.bytes());
}

struct Refusal {
  std::vector<std::string> args;
  ErrorCode code;
  std::string err;  // a regular expression when it begins with "^"
  std::vector<std::pair<int, rlim_t>> limits = {};
};

TEST(Messages, EachRefusalNamesTheArgumentAndItsRule) {
  const Refusal cases[] = {
      // The command line.
      {{"/X", "in.dat"},
       ErrorCode::InvalidArgument,
       "zat: /X: no such option (zat --help lists them)\n"},
      {{"/R10", "/xyz", "in.dat"},
       ErrorCode::InvalidArgument,
       "zat: /x: no such option (zat --help lists them)\n"},
      {{"/R10", "/", "in.dat"}, ErrorCode::InvalidArgument, "zat: /: an option needs a letter\n"},
      {{"/R10", "/home/in.dat"},
       ErrorCode::InvalidArgument,
       "zat: /home/in.dat was read as an option, and there is no option /h; give a path that "
       "begins with / as ./ or relative\n"},
      {{"/R0", "in.dat"},
       ErrorCode::MissingLength,
       "zat: /R0: the record length must be a number above 0\n"},
      {{"/Rx", "in.dat"},
       ErrorCode::MissingLength,
       "zat: /Rx: the record length must be a number above 0\n"},
      {{"/R", "21"},
       ErrorCode::MissingLength,
       "zat: /R: no number; write the record length right after the letter, as /R21\n"},
      {{"/R0", "/R10", "in.dat"},
       ErrorCode::MissingLength,  // the leftmost /R is the one read
       "zat: /R0: the record length must be a number above 0\n"},
      {{"in.dat"},
       ErrorCode::MissingLength,
       "zat: no record length: give it as /Rn, or a DBF table with /D\n"},
      {{"/R10", "/DAREA", "t.dbf"},
       ErrorCode::IncompatibleArgs,
       "zat: /R10 and /D: a DBF table's record length comes from its header; give one of them\n"},
      {{"/R10", "/P"},
       ErrorCode::MissingInputName,
       "zat: no input file name; name it after the options, as in.dat\n"},
      {{"/R10", "/P", "/data/x.dat"},
       ErrorCode::MissingInputName,
       "zat: /data/x.dat was read as the option /D; give a path that begins with / as ./ or "
       "relative\n"},
      // The field of a table.
      {{"/DCOUNTY", "/P", "t.dbf"},
       ErrorCode::FieldNotFound,
       "zat: COUNTY: no such field; fields: AREA, PERIMETER\n"},
      {{"/P", "/dev/x.dat", "t.dbf"},
       ErrorCode::FieldNotFound,
       "zat: /dev/x.dat was read as the option /D; give a path that begins with / as ./ or "
       "relative\n"},
      // The settings check after the summary.
      {{"/R21", "/C30", "/P", "in.dat"},
       ErrorCode::InvalidArgument,
       "zat: /C30: the key starts past the record (record length 21)\n"},
      {{"/R21", "/C10", "/L12", "/P", "in.dat"},
       ErrorCode::InvalidArgument,
       "zat: /L12: the key ends past the record (column 10 + length 12 > record length 21)\n"},
      {{"/R100", "/B50000000", "/P", "in.dat"},
       ErrorCode::InvalidArgument,
       "zat: /B50000000: 5000000000 bytes a chunk, more than 4294967295 (at most 42949672 "
       "records of 100 bytes)\n"},
      {{"/R10", "/B0", "/P", "in.dat"},
       ErrorCode::InvalidArgument,
       "zat: /B0: the buffer must hold at least 1 record\n"},
      {{"/R10", "/M1", "/P", "in.dat"},
       ErrorCode::InvalidArgument,
       "zat: /M1: a merge takes at least 2 runs at a time\n"},
      {{"/R10", "/M64", "/B10", "/P", "in.dat"},
       ErrorCode::InvalidArgument,
       "zat: /M64: 32 of its runs share work buffer A, which holds 10 records (/B10)\n"},
      {{"/R10", "/M64", "/P", "in.dat"},
       ErrorCode::InvalidArgument,
       "^zat: /M64: 65 files needed, (1\\d|2[0-6]) may still be opened \\(ulimit -n\\)\n$",
       {{RLIMIT_NOFILE, 30}}},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back() + ": " + c.err);
    Sandbox box;
    writeInputs(box);
    RunOptions options;
    options.limits = c.limits;
    const auto result = runZat(box, c.args, options);
    EXPECT_EQ(result.status, static_cast<int>(c.code));
    if (c.err.starts_with("^")) {
      EXPECT_TRUE(std::regex_match(result.err, std::regex(c.err))) << result.err;
    } else {
      EXPECT_EQ(result.err, c.err);
    }
    // The console is what it was: its lines, then the result line, and nothing of the above.
    const std::string out = result.outNormalized();
    EXPECT_TRUE(out.starts_with(kBanner)) << out;
    EXPECT_TRUE(out.ends_with(resultLines(c.code))) << out;
    EXPECT_EQ(out.find("zat:"), std::string::npos) << out;
    EXPECT_EQ(box.files(), (std::vector<std::string>{"in.dat", "t.dbf"}));
  }
}

// zat-settings shares zat's checks, and so their lines.
TEST(Messages, TheSettingsCompanionGivesTheSameLine) {
  Sandbox box;
  writeInputs(box);
  RunOptions options;
  options.program = "sh";
  const auto result = runZat(box,
                             {"-c", "exec \"$0\" 5 /R21 /C30 in.dat 5>/dev/null",
                              std::string(ZAT_BUILD_DIR) + "/zat-settings"},
                             options);
  EXPECT_EQ(result.status, 7);
  EXPECT_EQ(result.err, "zat: /C30: the key starts past the record (record length 21)\n");
}

// A job that ends 0 but did not do all that its arguments seem to ask says so in one line
// after the sort; its console and output are those of the same job without the remark's cause.
TEST(Messages, AJobThatEndsZeroSaysWhatItLeftOut) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::vector<std::string> sameAs;  // the job whose console and output it has
  } cases[] = {
      {{"/R20", "in.dat"},
       "zat: in.dat: the last 10 bytes are no whole record of 20 and were left out\n",
       {}},
      {{"/R20", "/S3", "in.dat"},
       "zat: in.dat: the last 10 bytes are no whole record of 20 and were left out\n",
       {}},
      {{"/R20", "/T4", "in.dat"}, "", {}},  // the slice ends before the partial record
      {{"/R10", "/T100", "in.dat"},
       "zat: /T100: 21 records selected, as the input holds no more from record 0 on\n",
       {}},
      {{"/R10", "/S20", "/T2", "in.dat"},
       "zat: /T2: 1 record selected, as the input holds no more from record 20 on\n",
       {}},
      {{"/R10", "/T21", "in.dat"}, "", {}},
      {{"/R10", "in.dat", "b.dat"},
       "zat: b.dat: ignored; only the first file name is read\n",
       {"/R10", "in.dat"}},
      {{"/R10", "in.dat", "b.dat", "c.dat", "d.dat"},
       "zat: b.dat and 2 more: ignored; only the first file name is read\n",
       {"/R10", "in.dat"}},
      {{"/R10", "/tmp/in.dat", "in.dat"},  // /T with no number: all records
       "zat: /tmp/in.dat was read as the option /T; give a path that begins with / as ./ or "
       "relative\n",
       {"/R10", "in.dat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"/P"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Sandbox box;
    box.write("in.dat", zattest::randomRecords(21, 10, 5));
    const auto result = runZat(box, args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, c.err);
    EXPECT_TRUE(result.outNormalized().ends_with(resultLines(ErrorCode::Success)));
    if (!c.sameAs.empty()) {
      Sandbox plain;
      plain.write("in.dat", zattest::randomRecords(21, 10, 5));
      std::vector<std::string> plainArgs = {"/P"};
      plainArgs.insert(plainArgs.end(), c.sameAs.begin(), c.sameAs.end());
      const auto expected = runZat(plain, plainArgs);
      EXPECT_EQ(result.outNormalized(), expected.outNormalized());
      EXPECT_EQ(box.read("ZAT.OUT"), plain.read("ZAT.OUT"));
    }
  }
}

// /M alone takes as many runs as the work memory gives windows for (62 for records of 100
// bytes at the default /B), but no more than the files the process may still open allow, so
// a low open-file limit makes its merge narrower rather than refused.
TEST(Messages, ChosenFanInFitsTheOpenFileLimit) {
  // Records of 8,192 bytes at /B128: a chunk of 1 MiB has windows for 64 runs; 600 records
  // make 5 runs, which one merge takes whole when the limit leaves room for 5 runs and the
  // output, and two passes otherwise.
  const std::string input = zattest::randomRecords(600, 8192, 9);
  const std::regex fanIn("\\* Merge fan-in: +(\\d+)\n");
  for (const rlim_t limit : {rlim_t{0}, rlim_t{40}, rlim_t{10}, rlim_t{8}}) {
    SCOPED_TRACE(limit);
    Sandbox box;
    box.write("in.dat", input);
    RunOptions options;
    if (limit != 0) options.limits = {{RLIMIT_NOFILE, limit}};
    const auto result = runZat(box, {"/R8192", "/B128", "/M", "/P", "in.dat"}, options);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(result.out, match, fanIn)) << result.out;
    const unsigned chosen = static_cast<unsigned>(std::stoul(match[1]));
    if (limit == 0) {
      EXPECT_EQ(chosen, 64u);
    } else {
      EXPECT_GE(chosen, 2u);
      EXPECT_LE(chosen + 1, limit - 4);  // the standard descriptors and the input are open
    }
    EXPECT_TRUE(box.read("ZAT.OUT") == zattest::sortedRecords(input, 8192));
  }
}

TEST(Help, ListsEveryOptionWithItsDefaultAndTheVersion) {
  for (const char* request : {"--help", "--version"}) {
    SCOPED_TRACE(request);
    Sandbox box;
    const auto result = runZat(box, {request});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.starts_with("zat 2.00: ")) << result.out;
    EXPECT_EQ(result.out.find("Zatrix"), std::string::npos);  // no banner, no result line
    EXPECT_EQ(result.out.find("Elapsed"), std::string::npos);
    for (const char* line : {"  /Rn ", "  /D ", "  /Dname ", "  /I ", "  /V ", "  /Cn ", "  /Ln ",
                             "  /Ofile ", "  /Sn ", "  /Tn ", "  /Bn ", "  /Mn ", "  /M ", "  /P ",
                             "  /+ ", "(ZAT.OUT)\n", "(10240)\n", "ZAT_PROGRESS=0"}) {
      EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
    }
    EXPECT_EQ(box.files(), std::vector<std::string>{});
  }
}

// Only as the one argument: with others it is a file name, as any argument without "/" is.
TEST(Help, AmongOtherArgumentsIsAFileName) {
  const struct {
    std::vector<std::string> args;
    ErrorCode code;
  } cases[] = {
      {{"/R10", "--help"}, ErrorCode::OpenFailed},
      {{"--help", "--version"}, ErrorCode::MissingLength},
      {{"-h"}, ErrorCode::MissingLength},
      {{"--HELP"}, ErrorCode::MissingLength},
  };
  for (const auto& c : cases) {
    Sandbox box;
    const auto result = runZat(box, c.args);
    EXPECT_EQ(result.status, static_cast<int>(c.code)) << c.args[0];
    EXPECT_TRUE(result.outNormalized().starts_with(kBanner)) << c.args[0];
  }
}

}  // namespace
