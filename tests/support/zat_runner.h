// End-to-end test support: a fresh temporary directory per test and a runner that starts the
// real zat binary in it with chosen standard input, limits and user, and collects standard
// output, standard error and the exit status byte for byte.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zattest {

// A temporary directory, removed with everything in it when the sandbox goes away.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }
  void write(const std::string& name, const std::string& bytes) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  // Names of the files in the directory, sorted.
  std::vector<std::string> files() const;

 private:
  std::filesystem::path dir_;
};

// How a run is started; every member has a default, so a test names only what it changes.
struct RunOptions {
  // Bytes fed to standard input; std::nullopt gives /dev/null.
  std::optional<std::string> input{};
  // Run as this user and group (tests that need permission bits to count run as nobody).
  std::optional<uid_t> uid{};
  std::optional<gid_t> gid{};
  // Resource limits set in the child before exec: {resource, value}.
  std::vector<std::pair<int, rlim_t>> limits{};
  // Called in the parent right after the child starts, with its pid (to send signals).
  std::function<void(pid_t)> onStart{};
  // Called once when the pause prompt has appeared on standard output, with the child's pid.
  // Standard input (the bytes of `input`, or none) is held back until it has returned, so a
  // test can change things between the settings summary and the sort.
  std::function<void(pid_t)> atPrompt{};
  // Extra environment entries "NAME=value".
  std::vector<std::string> environment{};
  // Kill the child after this many seconds (a hang is a failure, not a stuck suite).
  int timeoutSeconds = 60;
  // Standard descriptors (0, 1, 2) that the program starts with closed, as some daemons and
  // job runners start programs. A closed standard output or error collects nothing.
  std::vector<int> closedDescriptors{};
  // When not 0, the capacity of the standard-output pipe in bytes (4096 at the least), so that
  // a test can make console writes wait on a full pipe. The program waits for room in it with
  // poll(2), which reports room only while a page of it is free: with 8192 bytes or more it
  // waits, as a write would, only once the pipe is full.
  int outputPipeBytes = 0;
  // Standard output is a pipe that nobody reads while the program runs: once it is full, a
  // console write waits for good. What it holds when the program has ended is collected.
  bool outputUnread = false;
  // Another program to run instead of zat (looked up in PATH when it has no "/"), such as
  // faultsBinary(), the build with the fault seam.
  std::string program{};
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number when killed by a signal
  bool timedOut = false;
  std::string out;  // standard output, as written
  std::string err;  // standard error, as written
  // Standard output with the elapsed-time value replaced by "T", so that lines can be compared
  // exactly: "* Elapsed time: 0:00\n" becomes "* Elapsed time: T\n". The format is checked.
  std::string outNormalized() const;
};

// Waits until a running job has got as far as creating `name` in the sandbox; false after 20
// seconds.
bool waitForFile(const Sandbox& box, const std::string& name);

// Path of the zat binary under test.
std::string zatBinary();
// Path of the fault-test build of zat, whose system calls can be made to fail (ZAT_FAULT).
std::string faultsBinary();

// Runs zat (or `options.program`) with `args` (argv[1..]) in the sandbox directory.
RunResult runZat(const Sandbox& box, const std::vector<std::string>& args,
                 const RunOptions& options = {});

// The two banner lines every run starts with.
extern const char* const kBanner;

// Records helpers: `count` records of `length` bytes each, from a seed (deterministic).
std::string randomRecords(uint32_t count, uint32_t length, uint32_t seed,
                          const std::string& alphabet = "abcdefghij");

}  // namespace zattest
