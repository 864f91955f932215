// The driver seen from outside: the settings summary, its check, the pause, the derived
// settings, and how an unusable input ends the run.
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "io/run_file_name.h"
#include "io/termination.h"
#include "support/fixtures.h"
#include "support/zat_runner.h"

using zattest::expectEndToEnd;
using zattest::failureTail;
using zattest::Files;
using zattest::kBanner;
using zattest::RunOptions;
using zattest::runZat;
using zattest::Sandbox;
using zattest::successSteps;
using zattest::summary;
using zattest::zatBinary;

namespace {

constexpr const char* kPrompt =
    "  .....press any key.....press any key.....press any key.....press any key....\n";

TEST(ElapsedTime, Formats) {
  struct Case {
    uint32_t start, end;
    const char* text;
  } cases[] = {
      {0, 6543, "1:05"},
      {0, 99, "0:00"},
      {0, 360000, "60:00"},
      {100, 100, "0:00"},
      {0, 5999, "0:59"},
      {0, 6000, "1:00"},
      {0xFFFFFFF0u, 6090, "1:01"} /* the clock wrapped: 6106 hundredths */,
  };
  for (const Case& c : cases) EXPECT_EQ(formatElapsed(c.start, c.end), c.text) << c.end;
}

TEST(RunFileName, Formats) {
  struct Case {
    uint32_t generation, index;
    const char* name;
  } cases[] = {
      {1, 1, "~ZAT1.1"},
      {1, 7, "~ZAT1.7"},
      {3, 10, "~ZAT3.10"},
      {12, 345, "~ZAT12.345"},
      {4294967295u, 4294967295u, "~ZAT4294967295.4294967295"},  // fits: no fixed digit limit
  };
  for (const Case& c : cases) {
    RunFileName buffer;
    EXPECT_STREQ(runFileName(buffer, c.generation, c.index), c.name);
  }
}

constexpr const char* kInvalid = "! ERROR: Invalid argument\n* Elapsed time: T\n";

TEST(Summary, RejectedSettingsShowTheWholeSummaryThenCode7) {
  Sandbox box;
  box.write("d.bin", std::string(1000, 'a'));
  struct Row {
    std::vector<std::string> args;
    uint32_t column, key;
    uint64_t total;
  } rows[] = {
      {{"/R10", "/C10", "d.bin"}, 10, 0, 100},            // column at the record's end
      {{"/R10", "/C12", "d.bin"}, 12, 4294967294u, 100},  // the default key wraps below 0
      {{"/R10", "/L11", "d.bin"}, 0, 11, 100},            // key longer than the record
      {{"/R10", "/C5", "/L8", "d.bin"}, 5, 8, 100},       // key reaching past the record
  };
  for (const Row& row : rows) {
    RunOptions options;
    options.input = "k";
    const auto result = runZat(box, row.args, options);
    EXPECT_EQ(result.status, 7);
    EXPECT_EQ(result.outNormalized(),
              kBanner +
                  summary("     d.bin", "     ZAT.OUT", 10, row.column, row.key, 0, row.total) +
                  kInvalid)
        << row.args[1];
  }
  EXPECT_EQ(box.files(), std::vector<std::string>{"d.bin"});
}

TEST(Summary, BufferSizeLimits) {
  Sandbox box;
  box.write("d.bin", std::string(1000, 'a'));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"/R10", "/B0", "/P", "d.bin"},
           {"/R65536", "/B65536", "/P", "d.bin"},  // product exactly 2^32
           {"/R10", "/B-1", "/P", "d.bin"},        // 4294967295 records of 10 bytes
       }) {
    const auto result = runZat(box, args);
    EXPECT_EQ(result.status, 7) << args[1] << "\n" << result.out << result.err;
  }
#ifndef ZAT_SANITIZED  // the sanitizers' runtime cannot start under an address-space limit
  // A product that fits in 32 bits is accepted; then the memory is refused (code 3, no name).
  RunOptions options;
  options.limits = {{RLIMIT_AS, rlim_t{1} << 32}};
  const auto result = runZat(box, {"/R1", "/B-1", "/T1", "/P", "d.bin"}, options);
  EXPECT_EQ(result.status, 3) << result.out;
  EXPECT_TRUE(result.outNormalized().ends_with("\n\n! ERROR: No free memory\n* Elapsed time: T\n"));
  EXPECT_EQ(result.err, "Cannot allocate memory\n");
#endif
}

TEST(Summary, DerivedCountsAndRows) {
  Sandbox box;
  box.write("d.bin", std::string(1000, 'a'));
  // 1000 bytes of 300-byte records are 3 records; /S does not reduce the total.
  auto result = runZat(box, {"/R300", "/S10", "/C300", "d.bin"});
  EXPECT_EQ(result.outNormalized(),
            kBanner + summary("     d.bin", "     ZAT.OUT", 300, 300, 0, 10, 3) + kInvalid);
  // Debug mode, folded and descending, an output name.
  result = runZat(box, {"/R300", "/+", "/I", "/V", "/Oout.dat", "/C300", "d.bin"});
  EXPECT_EQ(result.outNormalized(),
            kBanner +
                summary("     d.bin", "     out.dat", 300, 300, 0, 0, 3, "insitive", "descending") +
                "\n+ DEBUG MODE\n" + kInvalid);
}

// /Mn adds one line to the summary, after the sort order, with the fan-in the merge will use;
// /M or /M0 shows the one the job chose from its chunk (32 KiB a window, at most 64 runs). A
// fan-in below 2, more runs than the chunk has records for in its windows, or more files than
// the process may open end with code 7 after the whole summary.
TEST(Summary, WideMergeFanIn) {
  Sandbox box;
  box.write("d.bin", std::string(1000, 'a'));
  struct Row {
    std::vector<std::string> args;
    std::string fanIn;
    int status;
  } table[] = {
      {{"/M16"}, "16", 0},
      {{"/m3", "/M5"}, "3", 0},            // the leftmost wins
      {{"/M"}, "62", 0},                   // 31 windows of 32 KiB in a chunk of 1,024,000
      {{"/M0", "/B100"}, "2", 0},          // a chunk of 10,000 bytes: two windows
      {{"/M", "/B1000000"}, "64", 0},      // at most 64
      {{"/M", "/R1000", "/B40"}, "2", 0},  // 40,000 bytes: one window in A
      {{"/M1"}, "1", 7},
      {{"/M-1"}, "4294967295", 7},
      {{"/M3", "/B1"}, "3", 7},  // two windows in A, of one record
      {{"/M4", "/B2"}, "4", 0},
      {{"/M5", "/B2"}, "5", 7},
  };
  for (const Row& row : table) {
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"/R100", "/P", "d.bin"});  // a /R of the row comes first and wins
    const auto result = runZat(box, args);
    EXPECT_EQ(result.status, row.status) << row.args[0] << "\n" << result.out;
    const std::string line = "* Sort order:        ascending\n* Merge fan-in:      " + row.fanIn +
                             "\n" + (row.status == 0 ? "\n> Step 1" : kInvalid);
    EXPECT_NE(result.outNormalized().find(line), std::string::npos) << row.args[0] << result.out;
  }
  // The whole console of a refused fan-in: a fan-in whose runs and output are more files than
  // the process may open.
  RunOptions fewFiles;
  fewFiles.limits = {{RLIMIT_NOFILE, 40}};
  EXPECT_EQ(runZat(box, {"/R100", "/P", "/M32", "d.bin"}, fewFiles).status, 0);
  const auto refused = runZat(box, {"/R100", "/M40", "d.bin"}, fewFiles);
  EXPECT_EQ(refused.status, 7);
  const std::string rows = summary("     d.bin", "     ZAT.OUT", 100, 0, 100, 0, 10);
  EXPECT_EQ(refused.outNormalized(), kBanner + rows + "* Merge fan-in:      40\n" + kInvalid);
}

std::string sortedRun(const std::string& prompt) {
  return std::string(kBanner) + summary("     d.bin", "     ZAT.OUT", 10, 0, 10, 0, 2) + prompt +
         successSteps({0});
}

TEST(Pause, ReadsOneByteAndGoesOnAtEndOfInput) {
  for (const auto& input : std::vector<std::optional<std::string>>{"x", "", std::nullopt}) {
    Sandbox box;
    box.write("d.bin", "bbbbbbbbbbaaaaaaaaaa");
    RunOptions options;
    options.input = input;
    options.timeoutSeconds = 20;
    const auto result = runZat(box, {"/R10", "d.bin"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.outNormalized(), sortedRun(kPrompt));
    EXPECT_EQ(box.read("ZAT.OUT"), "aaaaaaaaaabbbbbbbbbb");
  }
  Sandbox box;
  box.write("d.bin", "bbbbbbbbbbaaaaaaaaaa");
  const auto result = runZat(box, {"/R10", "/P", "d.bin"});
  EXPECT_EQ(result.outNormalized(), sortedRun("\n"));  // /P: an empty line instead
}

// Runs zat on a pseudo-terminal, answers the prompt with `key` (or, when `signal` is not 0,
// sends it that signal instead) and returns the status, everything the terminal showed, and
// whether echo and canonical mode were back afterwards.
struct TerminalRun {
  int status = -1;
  std::string screen;
  bool restored = false;
};

TerminalRun runOnTerminal(const Sandbox& box, char key, int signal = 0) {
  TerminalRun result;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (::chdir(box.dir().c_str()) != 0) ::_exit(126);
    const std::string binary = zatBinary();
    ::execl(binary.c_str(), binary.c_str(), "/R10", "d.bin", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto readSome = [&](int waitMs) {
    pollfd fd{master, POLLIN, 0};
    while (::poll(&fd, 1, waitMs) > 0) {
      char chunk[4096];
      const ssize_t got = ::read(master, chunk, sizeof chunk);
      if (got <= 0) return;
      result.screen.append(chunk, static_cast<size_t>(got));
      if (result.screen.find("press any key....") != std::string::npos && waitMs > 100) return;
    }
  };
  readSome(10000);                                              // until the prompt shows
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it switch the terminal
  termios during{};
  ::tcgetattr(master, &during);
  if (signal != 0) {
    ::kill(pid, signal);
  } else {
    EXPECT_EQ(::write(master, &key, 1), 1) << "the key did not reach the terminal";
  }
  readSome(100);
  int status = 0;
  ::waitpid(pid, &status, 0);
  readSome(50);
  termios after{};
  ::tcgetattr(master, &after);
  result.restored = (after.c_lflag & ECHO) && (after.c_lflag & ICANON) && (after.c_lflag & ISIG);
  // While waiting, the key was neither echoed nor line-buffered.
  EXPECT_FALSE(during.c_lflag & (ECHO | ICANON));
  ::close(master);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(Pause, OnATerminalTheKeyIsNotEchoedAndCtrlCOrASignalAborts) {
  Sandbox box;
  box.write("d.bin", "bbbbbbbbbbaaaaaaaaaa");
  TerminalRun run = runOnTerminal(box, 'q');
  EXPECT_EQ(run.status, 0) << run.screen;
  EXPECT_TRUE(run.restored);
  const size_t prompt = run.screen.find("press any key....");
  ASSERT_NE(prompt, std::string::npos) << run.screen;
  EXPECT_EQ(run.screen.find('q', prompt), std::string::npos) << run.screen;  // not echoed
  EXPECT_EQ(box.read("ZAT.OUT"), "aaaaaaaaaabbbbbbbbbb");

  // Ctrl-C typed at the prompt, and SIGTERM or SIGHUP from outside while it waits: code 12 at
  // once, with the terminal restored.
  for (const int signal : {0, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    Sandbox aborted;
    aborted.write("d.bin", "bbbbbbbbbbaaaaaaaaaa");
    run = runOnTerminal(aborted, '\x03', signal);
    EXPECT_EQ(run.status, 12) << run.screen;
    EXPECT_TRUE(run.restored);
    EXPECT_NE(run.screen.find("! ERROR: Aborted by user\r\n* Elapsed time: "), std::string::npos)
        << run.screen;
    EXPECT_EQ(aborted.files(), std::vector<std::string>{"d.bin"});
  }
}

// An input that cannot be sorted ends the run with code 2 right after the banner, before any
// file is made. A read-only input refused to an unprivileged user is in the permission tests.
TEST(Input, UnusableInputsEndWithCode2) {
  struct Case {
    const char* name;
    std::function<bool(const std::string& path)> make;  // false: cannot be made here
    const char* err;
  } cases[] = {
      {"missing.bin", [](const std::string&) { return true; },
       "missing.bin: No such file or directory\n"},
      // A FIFO would never reach its end, nor a device node of the null device's numbers.
      {"fifo", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; },
       "fifo: not a regular file\n"},
      {"null",
       [](const std::string& path) {
         return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
       },
       "null: not a regular file\n"},
      {"dir", [](const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; },
       "dir: Is a directory\n"},
  };
  for (const Case& c : cases) {
    expectEndToEnd(
        {.what = c.name,
         .args = {"/R10", "/P", c.name},
         .status = 2,
         .console = kBanner + failureTail(ErrorCode::OpenFailed),
         .err = c.err,
         .files = c.name == std::string("missing.bin") ? Files{} : Files{c.name},
         .options = {.timeoutSeconds = 10},
         .prepare = [&c](const Sandbox& box) { return c.make(box.path(c.name).string()); },
         .needs = "needs root to make a device node"});
  }
}

}  // namespace
