// The console as a log: with standard output a file, every line reaches the file as soon as it
// is complete, while the job still runs, so `tail -f job.log` follows the merge pass by pass.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/zat_runner.h"

using zattest::randomRecords;
using zattest::RunResult;
using zattest::Sandbox;
using zattest::sortedRecords;
using zattest::stepsOf;
using zattest::successSteps;
using zattest::zatBinary;

namespace {

// Starts zat in the sandbox with standard output into `log` and standard error into `err`.
pid_t startWithOutputInto(const Sandbox& box, const std::vector<std::string>& args,
                          const std::string& log, const std::string& err) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::chdir(box.dir().c_str()) != 0) ::_exit(126);
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open(log.c_str(), O_WRONLY);
  const int errors = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || errors < 0) ::_exit(126);
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(errors, STDERR_FILENO);
  ::close_range(3, ~0u, 0);
  std::string binary = zatBinary();
  std::vector<char*> argv{binary.data()};
  std::vector<std::string> copies(args);
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(binary.c_str(), argv.data());
  ::_exit(127);
}

// 500,000 records of 100 bytes in runs of 1000: 500 runs and 9 merge passes over 50 MB, each
// pass long enough for a reader polling the log to see its line before the next one.
TEST(ConsoleLog, EachLineReachesAFileWhileTheJobRuns) {
  Sandbox box;
  constexpr uint32_t kRecords = 500000;
  constexpr uint32_t kBuffer = 1000;
  box.write("in.dat", randomRecords(kRecords, 100, 11));
  box.write("job.log", "");  // there before the job starts, so every look finds it
  const std::string log = box.path("job.log").string();
  const pid_t pid =
      startWithOutputInto(box, {"/R100", "/B" + std::to_string(kBuffer), "/P", "in.dat"}, log,
                          box.path("job.err").string());
  ASSERT_GT(pid, 0);
  bool reaped = false;
  struct Reaper {  // a failed assertion must not leave the job stopped behind
    pid_t pid;
    const bool& reaped;
    ~Reaper() {
      if (reaped) return;
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, nullptr, 0);
    }
  } reaper{pid, reaped};

  // Each time the log has grown, stop the job and look: what the log holds then is whole
  // lines, and the lines it holds while the job is stopped (not ended) were written while it
  // ran. A stopped job is never in the middle of a write, so the look sees whole writes.
  std::set<std::string> seenWhileRunning;
  std::vector<std::string> partialLines;
  size_t lastSize = 0;
  int status = 0;
  for (;;) {
    if (std::filesystem::file_size(log) != lastSize) {
      ::kill(pid, SIGSTOP);
      ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
      if (!WIFSTOPPED(status)) {  // it ended before it could be stopped
        reaped = true;
        break;
      }
      const std::string now = box.read("job.log");
      lastSize = now.size();
      if (now.back() != '\n') partialLines.push_back(now.substr(now.rfind('\n') + 1));
      for (size_t at = 0, end; (end = now.find('\n', at)) != std::string::npos; at = end + 1) {
        seenWhileRunning.insert(now.substr(at, end - at));
      }
      ::kill(pid, SIGCONT);
    }
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    ASSERT_GE(done, 0);
    if (done == pid) {
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(box.read("job.err"), "");

  // The bytes are those of any run: the same lines, none doubled or lost.
  std::vector<uint64_t> left;
  for (uint32_t read = kBuffer; read <= kRecords; read += kBuffer) left.push_back(kRecords - read);
  RunResult result;
  result.out = box.read("job.log");
  EXPECT_EQ(stepsOf(result), successSteps(left));
  EXPECT_EQ(box.read("ZAT.OUT"), sortedRecords(box.read("in.dat"), 100));

  EXPECT_EQ(partialLines, std::vector<std::string>{}) << "a line reached the log in pieces";
  for (size_t runs = left.size(); runs > 1; runs = (runs + 1) / 2) {
    const std::string line = "> Files left " + std::to_string(runs) + "...";
    EXPECT_EQ(seenWhileRunning.count(line), 1u) << line << " reached the log only at the end";
  }
  EXPECT_EQ(seenWhileRunning.count("> Split on   250 files.  Records left: 250000"), 1u);
}

}  // namespace
