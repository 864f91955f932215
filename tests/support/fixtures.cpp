/*
 * Builds the console text and file bytes that tests expect from a run, and runs a test row against
 * them. The text helpers nest: single lines go into split steps, those into sort steps, and the
 * result is compared with normalized output in which the elapsed time reads T. The table methods
 * write a DBF image from field descriptions, with overrides that can make the header disagree with
 * the contents. The option helpers prepare faults, limits or another user for runZat(), and
 * expectEndToEnd() ties it together: fill a sandbox, run the program, then compare status, console
 * and files.
 */
#include "support/fixtures.h"

#include "support/regex.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace zattest {

// A tail shorter than one record is dropped: 25 bytes at length 10 give two records. The length
// must be at least 1, since it is also the step of the loop.
std::vector<std::string> splitRecords(const std::string& bytes, size_t length) {
  std::vector<std::string> records;
  for (size_t at = 0; at + length <= bytes.size(); at += length) {
    records.push_back(bytes.substr(at, length));
  }
  return records;
}

std::string joinRecords(const std::vector<std::string>& records) {
  std::string bytes;
  for (const auto& r : records) bytes += r;
  return bytes;
}

// Compares whole records as unsigned bytes, ascending. Records that compare equal are identical,
// so their order among themselves cannot show in the result.
std::string sortedRecords(const std::string& bytes, size_t length) {
  auto records = splitRecords(bytes, length);
  std::sort(records.begin(), records.end());
  return joinRecords(records);
}

std::string resultLines(ErrorCode code) {
  const std::string message = errorMessage(code);
  return (code == ErrorCode::Success ? "" : "! ERROR: ") + message + "\n* Elapsed time: T\n";
}

std::string errorLines(const std::string& message) {
  return "! ERROR: " + message + "\n* Elapsed time: T\n";
}

// The leading newline gives the blank line that splitSteps() and sortSteps() would have added, had
// the step not been cut short.
std::string failureTail(ErrorCode code) {
  return "\n" + resultLines(code);
}

// The buffer size is the last parameter but is printed before the case and the order.
std::string summary(const std::string& input, const std::string& output, uint32_t length,
                    uint32_t column, uint32_t key, uint32_t start, uint64_t total,
                    const char* caseText, const char* order, uint32_t buffer) {
  return "* Input file:   " + input + "\n* Output file:  " + output +
         "\n* Length of record:  " + std::to_string(length) +
         "\n* Sort at column:    " + std::to_string(column) +
         "\n* Sort length:       " + std::to_string(key) +
         "\n* Start record:      " + std::to_string(start) +
         "\n* Total records:     " + std::to_string(total) +
         "\n* Records in buffer: " + std::to_string(buffer) + "\n* Case:              " + caseText +
         "\n* Sort order:        " + order + "\n";
}

// Without a split the whole output comes back behind a marker, so a failing comparison shows what
// was printed instead.
std::string stepsOf(const RunResult& result) {
  const std::string out = result.outNormalized();
  const size_t at = out.find("> Step 1 of 2");
  return at == std::string::npos ? "<no split>\n" + out : out.substr(at);
}

std::string splitLine(size_t run, uint64_t left) {
  // Two 20-digit numbers make a line of 75 characters, so 80 bytes always hold it.
  char line[80];
  std::snprintf(line, sizeof line, "> Split on %5zu files.  Records left: %llu\n", run,
                static_cast<unsigned long long>(left));
  return line;
}

std::string passLine(size_t runs) {
  return "> Files left " + std::to_string(runs) + "...\n";
}

// Element i is the number of records still unread after run i + 1, so the size of the vector is
// the number of runs.
std::string splitSteps(const std::vector<uint64_t>& recordsLeft) {
  std::string text = kSplitStep;
  for (size_t i = 0; i < recordsLeft.size(); ++i) text += splitLine(i + 1, recordsLeft[i]);
  return text + "\n";
}

std::string sortSteps(const std::vector<uint64_t>& recordsLeft) {
  std::string text = splitSteps(recordsLeft) + kJoinStep;
  // Each pass merges runs in pairs and an odd one is carried over, hence the rounding up: 3 runs
  // print "Files left 3" and "Files left 2", and a single run prints no pass line.
  for (size_t runs = recordsLeft.size(); runs > 1; runs = (runs + 1) / 2) text += passLine(runs);
  return text + "\n";
}

std::string successSteps(const std::vector<uint64_t>& recordsLeft) {
  return sortSteps(recordsLeft) + "\n* Elapsed time: T\n";
}

// Low byte first, overwriting in place: 300 at width 2 becomes 2C 01. The string must already
// reach at + width, and higher bytes of the value are dropped.
void putLe(std::string& bytes, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) {
    bytes[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
  }
}

// 32 fixed bytes, 32 for each field, one terminator and the extra bytes: two fields without extra
// give 97. A set headerLength wins, even when it disagrees with what bytes() lays out.
uint16_t DbfTable::header() const {
  return headerLength.value_or(static_cast<uint16_t>(32 + 32 * fields.size() + 1 + extra.size()));
}

std::string DbfTable::headerArea() const {
  return bytes().substr(0, header());
}

std::string DbfTable::bytes() const {
  // Starts at 1 for the deletion flag that precedes the fields of a DBF record. The strings in
  // records must carry that byte themselves, as they are appended unchanged.
  size_t width = 1;
  for (const DbfField& f : fields) width += f.width;
  std::string out(32, '\0');
  out.replace(0, 4, "\x03\x7e\x0c\x16");  // version and date of the last update
  putLe(out, 4, count.value_or(static_cast<uint32_t>(records.size())), 4);
  putLe(out, 8, header(), 2);
  putLe(out, 10, recordBytes.value_or(static_cast<uint16_t>(width)), 2);
  out[29] = '\x26';  // code page mark
  for (const DbfField& f : fields) {
    // The zero fill pads a short name up to the type byte at offset 11.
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

std::string DbfTable::recordsIn(const std::vector<size_t>& order) const {
  std::string out;
  for (size_t i : order) out += records[i];
  return out;
}

// The order may leave out records, as a sort of part of the table does. The end-of-file mark is
// not carried over, and the count is that of the picked records even where the table overrides its
// own.
std::string DbfTable::sorted(const std::vector<size_t>& order) const {
  std::vector<std::string> picked;
  for (size_t i : order) picked.push_back(records[i]);
  return dbfWithRecords(headerArea(), picked);
}

std::string dbfWithRecords(std::string headerArea, const std::vector<std::string>& records) {
  putLe(headerArea, 4, records.size(), 4);
  return headerArea + joinRecords(records);
}

RunOptions withFault(const std::string& fault) {
  RunOptions options;
  options.program = faultsBinary();
  options.environment = {"ZAT_FAULT=" + fault};
  return options;
}

RunOptions withFileSizeLimit(rlim_t bytes) {
  RunOptions options;
  options.limits = {{RLIMIT_FSIZE, bytes}};
  return options;
}

// Returns false with the options untouched unless the tests run as root, which switching to
// another user requires, and the account exists.
bool asNobody(RunOptions& options) {
  if (::geteuid() != 0) return false;
  const passwd* user = ::getpwnam("nobody");
  if (user == nullptr) return false;
  options.uid = user->pw_uid;
  options.gid = user->pw_gid;
  options.program = reachableByAnyone(zatBinary());
  return true;
}

namespace {

// The directory of the copies, removed with them at the end of the test process.
class ReachableCopies {
 public:
  // The error code overload keeps a failed removal from throwing out of the destructor.
  ~ReachableCopies() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  std::string of(const std::string& path) {
    const auto known = copies_.find(path);
    if (known != copies_.end()) return known->second;
    if (dir_.empty()) {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "zat-test-bin-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      dir_ = pattern;
      // mkdtemp creates the directory with mode 0700, which would shut other users out of the
      // copies.
      std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    }
    // A directory a copy, so that copies keep their names (a script's usage line names it).
    const std::filesystem::path place = dir_ / std::to_string(copies_.size());
    std::filesystem::create_directory(place);
    std::filesystem::permissions(place, std::filesystem::perms(0755));
    const std::filesystem::path copy = place / std::filesystem::path(path).filename();
    std::filesystem::copy_file(path, copy);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    return copies_[path] = copy.string();
  }

 private:
  std::filesystem::path dir_;
  std::map<std::string, std::string> copies_;
};

}  // namespace

// The static object makes one copy per path serve the whole process and removes them all at exit.
std::string reachableByAnyone(const std::string& path) {
  static ReachableCopies copies;
  return copies.of(path);
}

OtherFileSystem::OtherFileSystem(const Sandbox& box) {
  struct stat here {};
  struct stat there {};
  std::string pattern = "/dev/shm/zat-test-XXXXXX";
  // The order matters: the directory is created only once both stat calls succeed and the devices
  // differ. Otherwise dir_ stays empty, and the destructor has nothing to remove.
  if (::stat("/dev/shm", &there) != 0 || ::stat(box.dir().c_str(), &here) != 0 ||
      here.st_dev == there.st_dev || ::mkdtemp(pattern.data()) == nullptr) {
    return;
  }
  dir_ = pattern;
}

OtherFileSystem::~OtherFileSystem() {
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

void expectEndToEnd(const Sandbox& box, const EndToEnd& c) {
  SCOPED_TRACE(c.what);
  for (const auto& [name, bytes] : c.before) box.write(name, bytes);
  // Modes come after all the writes, since a mode may forbid writing to the file or into its
  // directory.
  for (const auto& [name, mode] : c.modes) {
    std::filesystem::permissions(box.path(name), std::filesystem::perms(mode));
  }
  // A failed preparation skips the row with a printed note rather than failing the test. Newlines
  // in the row's name become spaces to keep the note on one line.
  if (c.prepare && !c.prepare(box)) {
    std::string row = c.what;
    std::replace(row.begin(), row.end(), '\n', ' ');
    while (!row.empty() && row.back() == ' ') row.pop_back();
    std::printf("[  NOTE    ] %s: skipped, %s\n", row.c_str(), c.needs.c_str());
    return;
  }
  RunOptions options = c.options;
  if (!c.fault.empty()) {
    // Replaces any program set in the row's options, while their environment is kept and added to.
    options.program = faultsBinary();
    options.environment.push_back("ZAT_FAULT=" + c.fault);
  }
  if (c.onStart) options.onStart = [&](pid_t pid) { c.onStart(box, pid); };
  if (c.atPrompt) options.atPrompt = [&](pid_t pid) { c.atPrompt(box, pid); };
  const RunResult result = runZat(box, c.args, options);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, c.status) << result.out << result.err;
  EXPECT_EQ(result.err, c.err);
  const std::string out = result.outNormalized();
  switch (c.match) {
    case Console::Whole:
      EXPECT_EQ(out, c.console);
      break;
    case Console::Tail:
      EXPECT_TRUE(out.ends_with(c.console)) << out << "\ndoes not end with\n" << c.console;
      break;
    case Console::FromSplit:
      EXPECT_EQ(stepsOf(result), c.console);
      break;
    case Console::Contains:
      EXPECT_NE(out.find(c.console), std::string::npos) << out << "\nlacks\n" << c.console;
      break;
    // Anchored at the end only, so earlier output is free. The "$" binds to the last alternative,
    // so a pattern with a top-level "|" needs a group.
    case Console::Pattern:
      EXPECT_TRUE(std::regex_search(out, std::regex(c.console + "$")))
          << out << "\ndoes not end like\n"
          << c.console;
      break;
    case Console::Unchecked:
      break;
  }
  // An exact match, so a leftover temporary file fails the row too; when unset, the listing is not
  // checked.
  if (c.files) {
    EXPECT_EQ(box.files(), *c.files);
  }
  for (const auto& [name, bytes] : c.after) {
    if (!box.exists(name)) {
      ADD_FAILURE() << name << " is missing";
    } else {
      // Not EXPECT_EQ: a mismatch of a large file would print all of its bytes.
      const std::string got = box.read(name);
      EXPECT_TRUE(got == bytes) << name << " holds other bytes: " << got.size() << " of "
                                << bytes.size() << (got.size() < 200 ? ": " + got : "");
    }
  }
  if (c.check) c.check(box, result);
}

// Each row gets a fresh sandbox, so files left by one cannot affect the next.
void expectEndToEnd(const EndToEnd& c) {
  const Sandbox box;
  expectEndToEnd(box, c);
}

void expectEndToEnd(const std::vector<EndToEnd>& rows) {
  for (const EndToEnd& row : rows) expectEndToEnd(row);
}

}  // namespace zattest
