// zat-settings: zat's rules for a program that runs zat somewhere else (zat-dask), so that it
// keeps no copy of them. It reads zat's command line, opens the input and reads a DBF table's
// header and key field, completes and checks the settings, refuses an output that is not a
// regular file and plans the job, each with zat's own code, and stops where zat would start
// sorting. It creates nothing and changes nothing; /P is implied, since nobody is at a key.
//
//   zat-settings [--read-only] FD ZAT-OPTIONS infile
//
// The input is opened as zat opens it, for update; with --read-only, for reading only, for a
// caller that only reads it, so that an input without write permission (a read-only file or
// mount) passes. Standard output gets what zat prints between its banner and its result line: the
// DBF lines, the summary and the empty line after it (or, for a failed file operation, the empty
// line before its report); standard error gets zat's report line, or zat's line of a refusal,
// or with code 0 the remarks zat writes on standard error at the end of a job that ends 0 (an
// argument ignored, input bytes left out), for the caller to write at its end; the exit
// status is zat's code. The caller prints the banner and the result line of its own job. With code
// 0 the completed settings and the plan also go to the open descriptor FD as "name=value" lines:
// numbers in decimal, file names in hexadecimal (a name may hold any byte but zero). Two more
// lines hand over how zat sorts a part of the job: `bucket_options`, the options of a zat that
// sorts a plain record file of the selected records (the key, the order, the buffer and a wide
// merge's fan-in; no
// /S, /T, /D, /O or input: the caller adds its own /O and input name), separated by spaces;
// `bucket_files`, the open-file limit that such a zat needs at least: its standard streams and
// the runs and output of one merge of its fan-in (more merge workers run at once only where
// the limit has room for their files, as zat decides by itself); and `rank_map`, 256 bytes in
// hexadecimal, the rank of each byte value in the key order (the
// case-fold table with /I, each byte itself otherwise): keys compare as their bytes' ranks do,
// unsigned, the first difference deciding, ascending (a descending job reverses it).
//
//   zat-settings --contract
//
// prints what a caller shows as zat's, one "name=value" line each on standard output: the
// release (as zat's banner shows it), the options zat takes (the form of its usage line), and
// for each code from 1 to 12 a line "code=N Name message", its name and its message, so that
// a caller's result line reads as zat's ("! ERROR: " and the message); the exit status is 0.
//   release=2.00
//   options=/Rn | /Dname [/I][/V][/Cn][/Ln][/OoutFile][/Sn][/Tn][/Bn][/M[n]][/P][/+]
//   code=1 CreateFailed Error create file
//
// Example: `zat-settings 5 /R100 /L10 /Oout.dat in.dat` for 2,000 records of 100 bytes and a
// partial one of 7 bytes prints the summary and writes to descriptor 5
//   input=696e2e646174  output=6f75742e646174  dbf=0  debug=0  record_length=100
//   key_column=0  key_length=10  folded=0  descending=0  records_in_buffer=10240
//   start_record=0  total_records=2000  data_offset=0  input_bytes=200007  selected=2000
//   bucket_options=/P /R100 /C0 /L10 /B10240
//   bucket_files=6
//   rank_map=000102...feff  fan_in=2
// one to a line, in that order (a reader takes them by name: more may follow); `selected` is the
// records the sort gets: /T of them from /S on, as far as the input holds whole records. With /I /V
// the options end in "/I /V" and the rank map maps 61 ("a") to 41 ("A"); with /M they end in
// "/M62", the fan-in the job chose.
//
// FD must be open for writing and must not be the input or the output (the same device and
// inode, under any name): a closed number would be taken by the input when it is opened, and
// the lines would overwrite its first bytes. Such a descriptor, or one that is no number, is
// refused with code 7 and a line on standard error before anything is opened or printed. A
// descriptor that takes no lines (/dev/full, a file on a full disk) ends with code 5, as a
// failed write ends zat: an empty line, then "zat-settings: descriptor 5: " and the system's
// text.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/command_line.h"
#include "app/driver.h"
#include "io/platform.h"
#include "io/termination.h"
#include "job/plan.h"
#include "sort/compare.h"

namespace {

std::string hexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

// The options of a zat that sorts a plain record file of the job's selected records as the job
// orders them: the same key, order and buffer, the same fan-in of a wide merge (/M), nobody at
// a key.
std::string bucketOptions(const JobPlan& plan, bool wideMerge) {
  std::string options =
      "/P /R" + std::to_string(plan.recordLength) + " /C" + std::to_string(plan.order.column) +
      " /L" + std::to_string(plan.order.length) + " /B" + std::to_string(plan.recordsInBuffer);
  if (plan.order.folded) options += " /I";
  if (plan.order.descending) options += " /V";
  if (wideMerge) options += " /M" + std::to_string(plan.fanIn);
  return options;
}

// The open-file limit a bucket's zat needs at least: the three standard streams and the files
// of one merge, its fan-in's runs and its output. zat runs its merge workers side by side only
// as far as the limit leaves room for their files, so they need no more.
uint64_t bucketFiles(const JobPlan& plan) {
  return 3 + uint64_t{plan.fanIn} + 1;
}

// Each code's name, as a caller names its exception types.
const char* codeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::Success:
      return "Success";
    case ErrorCode::CreateFailed:
      return "CreateFailed";
    case ErrorCode::OpenFailed:
      return "OpenFailed";
    case ErrorCode::NoMemory:
      return "NoMemory";
    case ErrorCode::ReadFailed:
      return "ReadFailed";
    case ErrorCode::WriteFailed:
      return "WriteFailed";
    case ErrorCode::RenameFailed:
      return "RenameFailed";
    case ErrorCode::InvalidArgument:
      return "InvalidArgument";
    case ErrorCode::MissingLength:
      return "MissingLength";
    case ErrorCode::IncompatibleArgs:
      return "IncompatibleArgs";
    case ErrorCode::MissingInputName:
      return "MissingInputName";
    case ErrorCode::FieldNotFound:
      return "FieldNotFound";
    case ErrorCode::Aborted:
      return "Aborted";
  }
  return "";
}

// The release, zat's options and every code's name and message, for `--contract`.
int printContract() {
  std::printf("release=%s\noptions=%s\n", kZatRelease, optionSyntax());
  for (int code = 1; code <= static_cast<int>(ErrorCode::Aborted); ++code) {
    const auto value = static_cast<ErrorCode>(code);
    std::printf("code=%d %s %s\n", code, codeName(value), errorMessage(value));
  }
  return std::fflush(stdout) == 0 ? 0 : static_cast<int>(ErrorCode::WriteFailed);
}

// The rank of each byte value in the key order, as 256 bytes.
std::string rankMap(const KeyOrder& order) {
  std::string ranks(256, '\0');
  for (unsigned b = 0; b < 256; ++b) {
    ranks[b] = static_cast<char>(order.folded ? caseFoldTable[b] : b);
  }
  return ranks;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Why the lines must not go to `fd`, or nullptr when they may. `inputName` and `outputName`
// are looked up as the job opens them, following links; a name that does not exist (yet) is
// no file the descriptor could be.
const char* unfitDescriptor(int fd, const char* inputName, const std::string& outputName) {
  const int mode = sysAccessMode(fd);
  struct stat target {};
  if ((mode != O_WRONLY && mode != O_RDWR) || sysFstat(fd, &target) != 0) {
    return "is not open for writing";
  }
  struct stat named {};
  if (sysStat(inputName, &named) == 0 && sameFile(target, named)) return "is the input file";
  if (sysStat(outputName.c_str(), &named) == 0 && sameFile(target, named)) {
    return "is the output file";
  }
  return nullptr;
}

int refuseDescriptor(long fd, const char* reason) {
  std::fprintf(stderr, "zat-settings: descriptor %ld %s\n", fd, reason);
  return static_cast<int>(ErrorCode::InvalidArgument);
}

// The lines of the merge's plan: `fan_in`, the runs one merge takes (2 without /M).
void writeMergeFacts(std::FILE* out, const JobPlan& plan) {
  std::fprintf(out, "fan_in=%" PRIu32 "\n", plan.fanIn);
}

// Returns 0, or the errno of the call that failed when the descriptor cannot take the lines.
int writeFacts(int fd, const char* inputName, const SortSettings& s, const JobPlan& plan) {
  std::FILE* out = fdopen(fd, "w");
  if (out == nullptr) return errno;
  std::fprintf(out, "input=%s\noutput=%s\n", hexOf(inputName).c_str(), hexOf(s.outputName).c_str());
  std::fprintf(out, "dbf=%d\ndebug=%d\n", s.dbfMode ? 1 : 0, plan.debug ? 1 : 0);
  std::fprintf(out, "record_length=%" PRIu32 "\nkey_column=%" PRIu32 "\nkey_length=%" PRIu32 "\n",
               plan.recordLength, plan.order.column, plan.order.length);
  std::fprintf(out, "folded=%d\ndescending=%d\n", plan.order.folded ? 1 : 0,
               plan.order.descending ? 1 : 0);
  std::fprintf(out, "records_in_buffer=%" PRIu32 "\nstart_record=%" PRIu32 "\n",
               plan.recordsInBuffer, plan.startRecord);
  std::fprintf(out, "total_records=%" PRIu64 "\ndata_offset=%" PRIu64 "\n", plan.totalRecords,
               plan.dataOffset);
  std::fprintf(out, "input_bytes=%" PRIu64 "\nselected=%" PRIu64 "\n", plan.inputBytes,
               selectedRecordsHeld(plan));
  std::fprintf(out, "bucket_options=%s\nbucket_files=%" PRIu64 "\n",
               bucketOptions(plan, s.wideMerge).c_str(), bucketFiles(plan));
  std::fprintf(out, "rank_map=%s\n", hexOf(rankMap(plan.order)).c_str());
  writeMergeFacts(out, plan);
  // The lines fit the stream's buffer: a descriptor that cannot take them fails here.
  return std::fclose(out) == 0 ? 0 : errno;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: zat-settings [--read-only] FD ZAT-OPTIONS infile\n", stderr);
    return static_cast<int>(ErrorCode::InvalidArgument);
  }
  if (argc == 2 && std::strcmp(argv[1], "--contract") == 0) return printContract();
  // After the flag, argv[1] is FD: zat's command line (argv + 1) takes it for the program's name.
  InputAccess access = InputAccess::ForUpdate;
  if (argc > 2 && std::strcmp(argv[1], "--read-only") == 0) {
    access = InputAccess::ReadOnly;
    --argc;
    ++argv;
  }
  char* end = nullptr;
  const long fd = std::strtol(argv[1], &end, 10);
  if (*argv[1] == '\0' || *end != '\0' || fd < 0 || fd > 1 << 20) {
    std::fprintf(stderr, "zat-settings: not a descriptor: %s\n", argv[1]);
    return static_cast<int>(ErrorCode::InvalidArgument);
  }
  const int target = static_cast<int>(fd);
  try {
    // The command line without this program's own argument: zat never looks at argv[0]. It
    // is read once here, for the names the descriptor is checked against before the input
    // is opened, and again by the driver; a command line zat refuses ends here as in zat.
    SortSettings named;
    const char* inputName = parseCommandLine(argc - 1, argv + 1, named);
    if (const char* reason = unfitDescriptor(target, inputName, named.outputName)) {
      return refuseDescriptor(fd, reason);
    }
    // zat's driver up to the plan, without the pause.
    PreparedJob job;
    prepareJob(argc - 1, argv + 1, false, access, job);
    std::fflush(stdout);
    // The input as opened: should its name have been pointed at the descriptor's file since
    // the check, it is refused all the same.
    struct stat opened {};
    struct stat written {};
    if (sysFstat(job.input.fd(), &opened) == 0 && sysFstat(target, &written) == 0 &&
        sameFile(opened, written)) {
      return refuseDescriptor(fd, "is the input file");
    }
    if (const int error = writeFacts(target, job.inputName, job.settings, job.plan)) {
      // Reported as zat reports a failed write, without the result line: the caller's.
      std::puts("");
      std::fflush(stdout);
      std::fprintf(stderr, "zat-settings: descriptor %ld: %s\n", fd, std::strerror(error));
      return static_cast<int>(ErrorCode::WriteFailed);
    }
    // The lines zat writes at the end of a job that ends 0, for the caller to write at its end.
    for (const std::string& remark : job.remarks) remarkOnJob(remark);
    return 0;
  } catch (const JobEnd& ending) {
    // zat's report of a failed file operation, without the result line: that is the caller's.
    printReportLine(ending);
    std::fflush(stdout);
    return static_cast<int>(ending.code);
  }
}
