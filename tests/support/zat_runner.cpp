/*
 * Runs a program in a scratch directory and gathers all it prints and how it ends, for tests that
 * compare both exactly. A test fills a Sandbox and passes it to runZat, which forks; the child
 * sets up descriptors, user, environment and limits in childExec and then becomes the program. The
 * parent meanwhile feeds standard input and drains the two output pipes under a deadline, then
 * reaps the child. The sandbox must outlive the run, since its destructor deletes the directory
 * the program works in.
 */
#include "support/zat_runner.h"

#include "support/regex.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zattest {

const char* const kBanner =
    "       Zatrix  release 2.00\n"
    "       ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\n";

Sandbox::Sandbox() {
  // mkdtemp replaces the six X characters in place, so it needs this writable string, which
  // afterwards holds the real directory name.
  std::string pattern = (std::filesystem::temp_directory_path() / "zat-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // Tests that run as an unprivileged user must be able to enter and write here.
  std::filesystem::permissions(dir_, std::filesystem::perms::all);
}

Sandbox::~Sandbox() {
  std::error_code ignored;
  // Restore write access first: a test may have made the directory read-only.
  std::filesystem::permissions(dir_, std::filesystem::perms::all, ignored);
  // The error_code overloads are used because a destructor must not throw; a failed removal is
  // ignored.
  std::filesystem::remove_all(dir_, ignored);
}

void Sandbox::write(const std::string& name, const std::string& bytes) const {
  std::ofstream file(path(name), std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + name);
}

std::string Sandbox::read(const std::string& name) const {
  std::ifstream file(path(name), std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + name);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

bool Sandbox::exists(const std::string& name) const {
  std::error_code ignored;
  // symlink_status does not follow links, so a dangling symbolic link counts as existing. A failed
  // lookup gives false.
  return std::filesystem::exists(std::filesystem::symlink_status(path(name), ignored));
}

std::vector<std::string> Sandbox::files() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted to let tests compare the
  // list directly.
  std::sort(names.begin(), names.end());
  return names;
}

bool waitForFile(const Sandbox& box, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!box.exists(name)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string RunResult::outNormalized() const {
  // Minutes may have more digits but seconds must have exactly two: "0:07" and "12:30" match,
  // "0:7" does not. On a mismatch a marker is appended, which makes a comparison with the expected
  // text fail visibly.
  static const std::regex elapsed(R"(\* Elapsed time: \d+:\d\d\n$)");
  std::smatch match;
  if (!std::regex_search(out, match, elapsed)) return out + "<no elapsed-time line>";
  return out.substr(0, static_cast<size_t>(match.position(0))) + "* Elapsed time: T\n";
}

std::string zatBinary() {
  const char* fromEnv = std::getenv("ZAT_BINARY");
  return fromEnv != nullptr ? fromEnv : ZAT_BINARY_PATH;
}

std::string faultsBinary() {
  return ZAT_FAULTS_BINARY_PATH;
}

namespace {

// Keeps the descriptor's other status flags. The parent's read then returns EAGAIN instead of
// blocking past the deadline when there is nothing to read.
void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Runs only in the forked child and never returns. A setup step that is checked and fails exits
// with 126 and a failed exec with 127, which runZat reports as the status.
[[noreturn]] void childExec(const Sandbox& box, const std::vector<std::string>& args,
                            const RunOptions& options, int inFd, int outFd, int errFd) {
  ::dup2(inFd, STDIN_FILENO);
  ::dup2(outFd, STDOUT_FILENO);
  ::dup2(errFd, STDERR_FILENO);
  // This must follow the dup2 calls, which would open the standard descriptors again.
  for (const int fd : options.closedDescriptors) ::close(fd);
  // Nothing of the test process leaks into the program: it starts with the standard streams
  // alone, so an open-file limit counts only its own files.
  ::close_range(3, ~0u, 0);
  if (::chdir(box.dir().c_str()) != 0) ::_exit(126);
  // The program starts with every signal at its default, whatever the test process did.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) ::signal(signal, SIG_DFL);
  // Drop the test's supplementary groups too, or group permission bits would still let it in.
  if ((options.gid || options.uid) && ::setgroups(0, nullptr) != 0) ::_exit(126);
  // The group changes before the user: once root is given up, setgid would no longer be permitted.
  if (options.gid && ::setgid(*options.gid) != 0) ::_exit(126);
  if (options.uid && ::setuid(*options.uid) != 0) ::_exit(126);
  std::string binary = options.program.empty() ? zatBinary() : options.program;
  std::vector<char*> argv;
  argv.push_back(binary.data());
  // exec takes pointers to writable chars, so the arguments are copied. The copies must stay
  // unchanged until the exec, because argv points into them.
  std::vector<std::string> copies(args);
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The test's own entries replace those of the same name from the test's environment.
  std::vector<std::string> envCopies;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The name keeps its "=", so an extra entry "AB=1" replaces "AB=0" but leaves "ABC=0" alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    const bool replaced =
        std::any_of(options.environment.begin(), options.environment.end(),
                    [&](const std::string& extra) { return extra.starts_with(name); });
    if (!replaced) envCopies.push_back(entry);
  }
  for (const auto& extra : options.environment) envCopies.push_back(extra);
  std::vector<char*> envp;
  for (auto& e : envCopies) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The limits come last: a small stack or memory limit is meant for the program, and the
  // child of the test, on the test's deep stack, must not run out before the exec.
  for (const auto& [resource, value] : options.limits) {
    // Soft and hard limit are set alike, so an unprivileged program cannot raise its own limit
    // again.
    rlimit limit{value, value};
    if (::setrlimit(resource, &limit) != 0) ::_exit(126);
  }
  ::execvpe(binary.c_str(), argv.data(), envp.data());
  ::_exit(127);
}

}  // namespace

RunResult runZat(const Sandbox& box, const std::vector<std::string>& args,
                 const RunOptions& options) {
  int inPipe[2] = {-1, -1};
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec matters when tests call runZat from several threads: a write end inherited by
  // another run's program would keep this pipe from reaching its end.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  if (options.outputPipeBytes != 0 &&
      ::fcntl(outPipe[1], F_SETPIPE_SZ, options.outputPipeBytes) < 0)
    throw std::runtime_error("cannot set the pipe's size");
  int inFd;
  // A prompt callback needs a pipe even without input bytes; closing it unused later gives the
  // program an end of file.
  const bool holdInput = static_cast<bool>(options.atPrompt);
  if (options.input || holdInput) {
    if (::pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    inFd = inPipe[0];
  } else {
    inFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) childExec(box, args, options, inFd, outPipe[1], errPipe[1]);

  ::close(inFd);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // Inputs are small: write all at once, then close so the child sees the end.
  auto feedInput = [&] {
    const std::string bytes = options.input.value_or("");
    size_t done = 0;
    ::signal(SIGPIPE, SIG_IGN);
    while (done < bytes.size()) {
      const ssize_t put = ::write(inPipe[1], bytes.data() + done, bytes.size() - done);
      // With SIGPIPE ignored, a program that has stopped reading shows up here as a failed write,
      // and the rest of the input is dropped.
      if (put <= 0) break;
      done += static_cast<size_t>(put);
    }
    ::close(inPipe[1]);
    // Marks the input as delivered, so the prompt callback cannot run twice and the descriptor is
    // not closed again below.
    inPipe[1] = -1;
  };
  if (options.input && !holdInput) feedInput();
  if (options.onStart) options.onStart(pid);

  RunResult result;
  setNonBlocking(outPipe[0]);
  setNonBlocking(errPipe[0]);
  // poll skips negative descriptors, which is how an unread standard output stays out of the loop.
  pollfd fds[2] = {{options.outputUnread ? -1 : outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = options.outputUnread ? 1 : 2;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      // The killed child is still reaped below, and its status becomes 128 + 9 = 137.
      break;
    }
    if (::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000))) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[65536];
      const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(got));
        // The search covers all output so far, because the prompt may arrive split over two reads.
        if (holdInput && inPipe[1] >= 0 && result.out.find("press any key") != std::string::npos) {
          options.atPrompt(pid);
          feedInput();
        }
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  if (inPipe[1] >= 0) ::close(inPipe[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (options.outputUnread) {
    char chunk[65536];
    ssize_t got;
    // Standard output was left open for this read, which comes after the child's exit so that the
    // pipe stayed full while it ran.
    while ((got = ::read(outPipe[0], chunk, sizeof chunk)) > 0) {
      result.out.append(chunk, static_cast<size_t>(got));
    }
    ::close(outPipe[0]);
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string randomRecords(uint32_t count, uint32_t length, uint32_t seed,
                          const std::string& alphabet) {
  // The same seed gives the same bytes with a given standard library; the distribution's algorithm
  // is left to the implementation. The alphabet must not be empty, as its size minus one is the
  // highest index.
  std::mt19937 generator(seed);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  // Widening count first makes the product a size_t, so 70000 records of 70000 bytes do not wrap
  // at 32 bits on a 64-bit platform.
  std::string bytes(size_t{count} * length, '\0');
  for (auto& c : bytes) c = alphabet[pick(generator)];
  return bytes;
}

}  // namespace zattest
