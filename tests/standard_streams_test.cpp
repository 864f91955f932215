// The console as daemons, job runners and pipelines leave it: standard descriptors closed at the
// start, a reader that goes away, a pipe that is full when a signal arrives. The sorted file is
// the job's result and the console only its log, so none of these may cost a record or a line.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/fixtures.h"
#include "support/zat_runner.h"

using zattest::Console;
using zattest::EndToEnd;
using zattest::expectEndToEnd;
using zattest::failureTail;
using zattest::Files;
using zattest::kBanner;
using zattest::kSplitStep;
using zattest::randomRecords;
using zattest::resultLines;
using zattest::RunOptions;
using zattest::RunResult;
using zattest::runZat;
using zattest::Sandbox;
using zattest::sortedRecords;
using zattest::sortSteps;
using zattest::splitLine;
using zattest::summary;
using zattest::withFault;
using zattest::zatBinary;

namespace {

const std::string kSummary =
    summary("     data.bin", "     ZAT.OUT", 10, 0, 10, 0, 30, "sensitive", "ascending", 10);
// The steps of 30 records at /B10: three runs, two passes.
const std::string kSteps = sortSteps({20, 10, 0});
constexpr const char* kPrompt =
    "  .....press any key.....press any key.....press any key.....press any key....\n";

// A descriptor closed at the start is opened onto /dev/null, so the input (the first file the
// run opens) never takes its number: console text goes nowhere, and never into the input. The
// split of 300 one-record runs writes more console text than one buffer holds while the input
// is still open; the error case fails in the split too, at a directory named like the second
// run.
TEST(StandardDescriptors, ClosedOnesAreOpenedOntoTheNullDevice) {
  const std::string steps = kBanner + kSummary + kPrompt + kSteps;
  const std::string failedSplit = kBanner + kSummary + "\n" + kSplitStep + splitLine(1, 20) +
                                  failureTail(ErrorCode::CreateFailed);
  struct Case {
    std::vector<int> closed;
    std::vector<std::string> args;
    int status;
    std::string out;  // standard output, when it is open
    Files files;
  } cases[] = {
      {{1}, {"/R10", "/B1", "/P", "data.bin"}, 0, "", {"ZAT.OUT", "data.bin"}},
      {{0, 1, 2}, {"/R10", "/B1", "data.bin"}, 0, "", {"ZAT.OUT", "data.bin"}},
      // The pause reads the end of /dev/null and goes on.
      {{0},
       {"/R10", "/B10", "data.bin"},
       0,
       steps + resultLines(ErrorCode::Success),
       {"ZAT.OUT", "data.bin"}},
      // The error report goes to the closed standard error, not into the input.
      {{2}, {"/R10", "/B10", "/P", "data.bin"}, 1, failedSplit, {"data.bin", "~ZAT1.1", "~ZAT1.2"}},
  };
  for (const Case& c : cases) {
    const std::string input = randomRecords(c.args[1] == "/B1" ? 300 : 30, 10, 21);
    EndToEnd r{.what = ::testing::PrintToString(c.closed) + " " + ::testing::PrintToString(c.args),
               .args = c.args,
               .before = {{"data.bin", input}},
               .status = c.status,
               // A closed standard output collects nothing.
               .console = c.out,
               .match = c.out.empty() ? Console::Unchecked : Console::Whole,
               .files = c.files,
               .after = {{"data.bin", input}},  // the input was not written to
               .options = {.closedDescriptors = c.closed},
               // The failing row meets a directory named like the second run.
               .prepare =
                   [&c](const Sandbox& box) {
                     return c.status == 0 || std::filesystem::create_directory(box.path("~ZAT1.2"));
                   },
               .check =
                   [&c](const Sandbox&, const RunResult& result) {
                     if (c.out.empty()) {
                       EXPECT_EQ(result.out, "");
                     }
                   }};
    if (c.status == 0) r.after["ZAT.OUT"] = sortedRecords(input, 10);
    expectEndToEnd(r);
  }
}

// Without /dev/null nothing is safe to write: the run ends at once with code 2, silently. The
// fault-test build fails the open of the null device (the first open of a run that needs it).
TEST(StandardDescriptors, WithoutTheNullDeviceTheRunEndsAtOnceWithCode2) {
  Sandbox box;
  const std::string input = randomRecords(30, 10, 22);
  box.write("data.bin", input);
  RunOptions options = withFault("open:1");
  options.closedDescriptors = {1};
  const auto result = runZat(box, {"/R10", "/P", "data.bin"}, options);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(box.files(), Files{"data.bin"});
  EXPECT_EQ(box.read("data.bin"), input);
}

// `zat ... | head -c 10`: the reader goes away after the banner's first bytes, while the job
// has hundreds of runs ahead. The job still ends with code 0 and the sorted file.
TEST(ConsoleReader, GoingAwayDoesNotEndTheJob) {
  Sandbox box;
  const std::string input = randomRecords(5000, 10, 23);
  box.write("data.bin", input);
  RunOptions options;
  options.program = "bash";
  const auto result = runZat(
      box,
      {"-c", "\"$0\" /R10 /P /B10 data.bin | head -c 10; exit \"${PIPESTATUS[0]}\"", zatBinary()},
      options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, std::string(kBanner).substr(0, 10));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(box.files(), (Files{"ZAT.OUT", "data.bin"}));
  EXPECT_TRUE(box.read("ZAT.OUT") == sortedRecords(input, 10));
}

// Waits (a few seconds at most) until the process is blocked on a full pipe: in the write, or
// in the wait for the console to take it.
void waitUntilBlockedOnPipe(pid_t pid) {
  const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
  for (int i = 0; i < 3000; ++i) {
    std::ifstream file(wchan);
    std::stringstream text;
    text << file.rdbuf();
    // "anon_pipe_write" on newer kernels
    if (text.str().ends_with("pipe_write") || text.str() == "do_sys_poll") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Ctrl-C while a console write waits on a full pipe: the write completes when the reader
// comes back, so the console shows every line written before the stop whole and in order,
// then the result lines.
TEST(ConsoleReader, InterruptWhileTheConsoleWaitsKeepsEveryLine) {
  const std::string input = randomRecords(3000, 10, 24);
  const std::vector<std::string> args = {"/R10", "/B1", "/P", "data.bin"};
  Sandbox reference;
  reference.write("data.bin", input);
  const std::string whole = runZat(reference, args).outNormalized();
  ASSERT_TRUE(whole.ends_with(resultLines(ErrorCode::Success)));

  Sandbox box;
  box.write("data.bin", input);
  RunOptions options;
  options.outputPipeBytes = 8192;
  // Three times: a signal may come while the write has moved part of its bytes, which ends the
  // write short; the next one comes while a write has moved none.
  options.onStart = [](pid_t pid) {
    for (int i = 0; i < 3; ++i) {
      waitUntilBlockedOnPipe(pid);
      ::kill(pid, SIGINT);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  const auto result = runZat(box, args, options);
  EXPECT_EQ(result.status, 12);
  EXPECT_EQ(result.err, "");
  const std::string out = result.outNormalized();
  const std::string end = resultLines(ErrorCode::Aborted);
  ASSERT_TRUE(out.ends_with(end)) << out.substr(out.size() > 500 ? out.size() - 500 : 0);
  const std::string before = out.substr(0, out.size() - end.size());
  EXPECT_TRUE(before.ends_with("\n"));
  EXPECT_TRUE(whole.starts_with(before))
      << before.substr(before.size() > 500 ? before.size() - 500 : 0);
  EXPECT_GT(before.size(), 4096u);  // the stop came after the pipe had filled
}

// Standard output a pipe that nobody reads, full: SIGTERM or Ctrl-C still ends the job with
// code 12. The console write that waits gives up, and what the pipe holds is whole lines from
// the start of what a whole run prints; the run files stay, the input is unchanged.
TEST(ConsoleReader, AbortEndsTheJobWhileNobodyReadsTheConsole) {
  const std::string input = randomRecords(3000, 10, 25);
  const std::vector<std::string> args = {"/R10", "/B1", "/P", "data.bin"};
  Sandbox reference;
  reference.write("data.bin", input);
  const std::string whole = runZat(reference, args).outNormalized();
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    Sandbox box;
    box.write("data.bin", input);
    RunOptions options;
    options.outputUnread = true;
    options.outputPipeBytes = 8192;
    options.timeoutSeconds = 10;  // without the give-up the job waits for good
    options.onStart = [signal](pid_t pid) {
      waitUntilBlockedOnPipe(pid);
      ::kill(pid, signal);
    };
    const auto result = runZat(box, args, options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 12);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.ends_with("\n")) << result.out;
    EXPECT_TRUE(whole.starts_with(result.out)) << result.out;
    EXPECT_TRUE(box.exists("~ZAT1.1"));
    EXPECT_FALSE(box.exists("ZAT.OUT"));
    EXPECT_EQ(box.read("data.bin"), input);
  }
}

}  // namespace
