// zat-settings, the companion that hands zat's completed settings to another program on a
// descriptor: which descriptors it writes to, and what it leaves when it may not. The
// descriptor is set up by a shell around the real binary (`3<&-`, `3>>in.dat`, ...), as a
// caller's redirection would.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fixtures.h"
#include "support/zat_runner.h"

using zattest::Files;
using zattest::RunOptions;
using zattest::runZat;
using zattest::Sandbox;
using zattest::summary;

namespace {

std::string settingsBinary() {
  return std::string(ZAT_BUILD_DIR) + "/zat-settings";
}

// zat-settings with `fdArgument` and `args` after the shell has applied `redirection`.
zattest::RunResult runWithDescriptor(const Sandbox& box, const std::string& fdArgument,
                                     const std::string& args, const std::string& redirection) {
  RunOptions options;
  options.program = "sh";
  return runZat(
      box, {"-c", "exec \"$0\" " + fdArgument + " " + args + " " + redirection, settingsBinary()},
      options);
}

// A descriptor the lines must not go to is refused with code 7 before the input is opened:
// nothing on standard output, one line on standard error, the input and the output as they
// were. A closed number is the worst of them: the input would be opened on it and get the
// lines over its first bytes. /dev/full is open for writing and is taken; its write then
// fails, which ends with code 5 as a failed write ends zat (an empty line after the summary's,
// then the system's text).
TEST(SettingsCompanion, RefusesADescriptorItMustNotWriteTo) {
  const std::string input = "0123456789abcdefghij";
  const std::string kSummary = summary("     in.dat", "     ZAT.OUT", 10, 0, 10, 0, 2) + "\n";
  struct Case {
    const char* what;
    std::string fdArgument;
    std::string redirection;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"closed", "3", "3<&-", 7, "", "zat-settings: descriptor 3 is not open for writing\n"},
      {"read only", "3", "3<other.txt", 7, "",
       "zat-settings: descriptor 3 is not open for writing\n"},
      {"the input", "3", "3>>in.dat", 7, "", "zat-settings: descriptor 3 is the input file\n"},
      {"the input by another name", "3", "3<>second-name", 7, "",
       "zat-settings: descriptor 3 is the input file\n"},
      {"the output", "3", "3>>ZAT.OUT", 7, "", "zat-settings: descriptor 3 is the output file\n"},
      {"malformed", "3x", "3>facts", 7, "", "zat-settings: not a descriptor: 3x\n"},
      {"a full device", "3", "3>/dev/full", 5, kSummary + "\n",
       "zat-settings: descriptor 3: No space left on device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    box.write("in.dat", input);
    box.write("other.txt", "other");
    box.write("ZAT.OUT", "older output");
    std::filesystem::create_hard_link(box.path("in.dat"), box.path("second-name"));
    const auto result = runWithDescriptor(box, c.fdArgument, "/R10 in.dat", c.redirection);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(box.read("in.dat"), input);
    EXPECT_EQ(box.read("other.txt"), "other");
    EXPECT_EQ(box.read("ZAT.OUT"), "older output");
    EXPECT_FALSE(box.exists("facts") && !box.read("facts").empty());
  }
}

// A descriptor open for writing on a file of its own gets the lines, and the summary is zat's.
TEST(SettingsCompanion, WritesToADescriptorOpenForWriting) {
  Sandbox box;
  box.write("in.dat", "0123456789abcdefghij");
  for (const std::string redirection : {"3>facts", "3<>facts"}) {
    SCOPED_TRACE(redirection);
    const auto result = runWithDescriptor(box, "3", "/R10 in.dat", redirection);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, summary("     in.dat", "     ZAT.OUT", 10, 0, 10, 0, 2) + "\n");
    EXPECT_TRUE(box.read("facts").starts_with("input=696e2e646174\noutput=5a41542e4f5554\n"));
    EXPECT_EQ(box.read("in.dat"), "0123456789abcdefghij");
    EXPECT_EQ(box.files(), (Files{"facts", "in.dat"}));
  }
}

}  // namespace
