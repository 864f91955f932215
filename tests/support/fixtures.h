// What the tests share besides the runner: records cut from bytes and joined again, the console
// lines of the sort steps and of the result, DBF tables built byte by byte, the options of a run
// in the fault-test build or under a file-size limit, a directory on another file system, a way
// to run as an unprivileged user, and the end-to-end case: one row of a table that runs the real
// binary in a fresh directory and compares all it printed and left.
//
// A test file takes these names by using-declarations (using zattest::Sandbox;) before its own
// anonymous namespace.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "io/termination.h"
#include "support/zat_runner.h"

namespace zattest {

using Files = std::vector<std::string>;

// ---- Records. ----

// The whole records of `length` bytes in `bytes`; a partial record at the end is left out.
std::vector<std::string> splitRecords(const std::string& bytes, size_t length);

std::string joinRecords(const std::vector<std::string>& records);

// The records of `bytes` in ascending byte order (std::string compares its chars as unsigned),
// joined: the expected output when the key is the whole record and keys differ.
std::string sortedRecords(const std::string& bytes, size_t length);

// ---- Console lines. ----

// The result line and the normalised elapsed-time line of a run that ended with `code`.
std::string resultLines(ErrorCode code);

// The same for a failure whose message is given as text.
std::string errorLines(const std::string& message);

// What a failed file or memory operation leaves at the end of standard output: the empty line
// of the report, then the result lines.
std::string failureTail(ErrorCode code);

// The settings summary. `input` and `output` follow the labels' padding as the program writes
// them: "     d.bin" for a file, "(DBF)t.dbf" for a table.
std::string summary(const std::string& input, const std::string& output, uint32_t length,
                    uint32_t column, uint32_t key, uint32_t start, uint64_t total,
                    const char* caseText = "sensitive", const char* order = "ascending",
                    uint32_t buffer = 10240);

// The console text from the split's first line to the end, elapsed time as "T".
std::string stepsOf(const RunResult& result);

// The headings of the two steps.
inline const std::string kSplitStep = "> Step 1 of 2: Split file...\n";
inline const std::string kJoinStep = "> Step 2 of 2: Join files...\n";

// The progress line of the split after run `run`, with the records left after it.
std::string splitLine(size_t run, uint64_t left);

// The line of a merge pass that starts from `runs` runs.
std::string passLine(size_t runs);

// The console text of the split: its heading, a progress line per run with the records left
// after it, and the empty line that ends the step.
std::string splitSteps(const std::vector<uint64_t>& recordsLeft);

// The split of 30 records into three runs of ten (/B10).
inline const std::string kThreeRunSplit = splitSteps({20, 10, 0});

// The console text of the sort steps up to the result line: the split (splitSteps), then the
// join's heading, a line per merge pass with the runs it starts from, then the empty line
// before the output is renamed.
std::string sortSteps(const std::vector<uint64_t>& recordsLeft);

// The same for a successful job, with its empty result line and the elapsed time.
std::string successSteps(const std::vector<uint64_t>& recordsLeft);

// ---- DBF tables. ----

// Stores `value` in `width` bytes at `at`, least significant first, as DBF headers hold numbers.
void putLe(std::string& bytes, size_t at, uint64_t value, int width);

struct DbfField {
  std::string name;  // up to 11 bytes; the rest of the name field is zero
  uint8_t width;
};

// A table: the 32-byte leading header, one descriptor per field, the terminator 0x0D, `extra`
// header bytes, the records and the end-of-file byte 0x1A that tables written by other programs
// carry. The count and the lengths in the header follow from the parts unless given.
struct DbfTable {
  std::vector<DbfField> fields;
  std::vector<std::string> records;  // whole records, deletion flag first
  std::optional<uint32_t> count;
  std::optional<uint16_t> headerLength;
  std::optional<uint16_t> recordBytes;
  std::string extra;
  bool endOfFile = true;

  // The header length the table declares.
  uint16_t header() const;
  // The header area as the table declares it (for a valid table, all bytes before the records).
  std::string headerArea() const;
  std::string bytes() const;
  // The table a sort must write: this header area with the count of `order`, then the records
  // in that order.
  std::string sorted(const std::vector<size_t>& order) const;
  // The records in that order, as they wait in the last run before the table is built.
  std::string recordsIn(const std::vector<size_t>& order) const;
};

// A table written by a sort: `headerArea` with the count set to the records, then the records.
std::string dbfWithRecords(std::string headerArea, const std::vector<std::string>& records);

// ---- Surroundings. ----

// Options that run the fault-test build with ZAT_FAULT set to `fault` ("OP:N", "count" ...).
RunOptions withFault(const std::string& fault);

// Options that limit the size of any file the program writes to `bytes` (RLIMIT_FSIZE).
RunOptions withFileSizeLimit(rlim_t bytes);

// Sets `options` to run the program as the user nobody, so that permission bits count: zat
// (or ZAT_BINARY) as a copy that nobody can reach, since the build may lie in a directory
// nobody cannot enter (a home directory of mode 700). Returns false when the tests do not run
// as root (only root can switch users).
bool asNobody(RunOptions& options);

// A copy of the file at `path`, readable and executable by every user, in a directory of the
// test process's own under the temporary directory (removed when the process ends); one copy
// a path, made at the first call.
std::string reachableByAnyone(const std::string& path);

// A scratch directory on another file system than the sandbox (under /dev/shm), removed with
// everything in it afterwards; not available when there is no such file system.
class OtherFileSystem {
 public:
  explicit OtherFileSystem(const Sandbox& box);
  ~OtherFileSystem();
  OtherFileSystem(const OtherFileSystem&) = delete;
  OtherFileSystem& operator=(const OtherFileSystem&) = delete;

  bool available() const { return !dir_.empty(); }
  // An absolute path in the directory; a sandbox reads and writes it like one of its own.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

// ---- End-to-end cases. ----

// How the expected console text of a case is compared with standard output, elapsed time "T".
enum class Console {
  Whole,      // all of it
  Tail,       // its end
  FromSplit,  // from the split's first line to the end (stepsOf)
  Contains,   // somewhere in it
  Pattern,    // a regular expression that must match its end
  Unchecked,
};

// One row of an end-to-end table: the files before, the command line and standard input, and
// all that the run must print and leave. A row is written as one literal with designated
// initialisers in member order ({.what = ..., .args = ..., .status = 1, ...}); every member
// has a default, so a row names only what it sets.
struct EndToEnd {
  std::string what{};  // the row's name in failure messages
  std::vector<std::string> args{};
  std::map<std::string, std::string> before{};  // name -> bytes, made before the run
  std::map<std::string, unsigned> modes{};      // permission bits of some of them
  std::optional<std::string> input{};           // standard input; none: the null device
  int status = 0;
  std::string console{};
  Console match = Console::Whole;
  std::string err{};
  std::optional<Files> files{};                // exactly the names left in the sandbox, sorted
  std::map<std::string, std::string> after{};  // name -> bytes, for the files that matter
  std::string fault{};                         // ZAT_FAULT for the fault-test build, if any
  RunOptions options{};                        // limits, user, closed descriptors ...
  // More to set up after the files are made (links, nodes, directories); false skips the row,
  // with a note that gives `needs` as the reason ("needs root to make a device node").
  std::function<bool(const Sandbox&)> prepare{};
  std::string needs = "cannot be set up here";
  // Called with the sandbox and the child's pid right after the start, or at the pause prompt.
  std::function<void(const Sandbox&, pid_t)> onStart{};
  std::function<void(const Sandbox&, pid_t)> atPrompt{};
  // Checks of the row's own beyond the above.
  std::function<void(const Sandbox&, const RunResult&)> check{};
};

// Runs the case in `box` (fresh unless the caller set it up) and checks every expectation.
void expectEndToEnd(const Sandbox& box, const EndToEnd& c);
// The same in a fresh sandbox.
void expectEndToEnd(const EndToEnd& c);
// Each row of a table in its own sandbox.
void expectEndToEnd(const std::vector<EndToEnd>& rows);

}  // namespace zattest
