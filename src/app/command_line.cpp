// Command line parsing. Arguments are walked from the last to the first, so for an option
// given twice the leftmost occurrence is applied last and wins, and among several file names
// the first becomes the input. The option letter is the second byte with bits 0x20 and 0x80
// cleared, which makes lower case act as upper case and "/+" (0x2B -> 0x0B) select debug mode.
#include "app/command_line.h"

#include <cassert>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "io/termination.h"

namespace {

// Clearing bit 0x20 turns 'r' (0x72) into 'R' (0x52), and clearing 0x80 makes 0xD2 read as 'R'
// too. Digits land on 0x10 to 0x19, so none of them can pass for an option letter.
constexpr unsigned char kOptionMask = 0x5F;
constexpr unsigned char kDebugOption = '+' & kOptionMask;  // 0x0B

// Takes an unsigned byte, so values above 0x7F stay out of both tests, and the answer does not
// depend on the locale.
bool isSpace(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// The six numeric options of the usage text share one path: the letter picks the setting to store
// into.
void storeNumber(SortSettings& settings, unsigned char letter, uint32_t value) {
  // There is no default case: any other letter would store nothing. applyOption sends only these
  // six, so a new numeric option needs a case in both switches.
  switch (letter) {
    case 'R':
      settings.recordLength = value;
      break;
    case 'C':
      settings.keyColumn = value;
      break;
    case 'L':
      settings.keyLength = value;
      break;
    case 'S':
      settings.startRecord = value;
      break;
    case 'T':
      settings.totalRecords = value;
      break;
    case 'B':
      settings.recordsInBuffer = value;
      break;
  }
}

// Whether an option argument is more likely a path that begins with "/": a "/" after the
// first byte, which no option's value holds but /O's file name.
bool looksLikePath(const char* arg) {
  // The search starts behind the leading "/", so "/R10" gives false and "/data/x.dat" gives true.
  // For a lone "/" it starts at the terminator and finds nothing.
  return std::strchr(arg + 1, '/') != nullptr;
}

// Shows the masked letter, the one the parser acted on: "/data/x.dat" is reported as read as the
// option /D.
std::string pathHint(const char* arg) {
  return std::string(arg) + " was read as the option /" +
         static_cast<char>(static_cast<unsigned char>(arg[1]) & kOptionMask) +
         "; give a path that begins with / as ./ or relative";
}

// applyOption runs outside the try block of parseCommandLine, so explainWithPathHint never sees
// this refusal, and the hint about paths has to be given here. The lone "/" is handled first
// because the later messages rely on a second byte.
[[noreturn]] void refuseUnknownOption(const char* arg) {
  if (arg[1] == '\0') refuseArgument(ErrorCode::InvalidArgument, "/: an option needs a letter");
  const std::string text(arg);
  if (looksLikePath(arg)) {
    refuseArgument(ErrorCode::InvalidArgument,
                   text + " was read as an option, and there is no option /" + arg[1] +
                       "; give a path that begins with / as ./ or relative");
  }
  // Only the slash and the letter are quoted: "/X5" is reported as "/X".
  refuseArgument(ErrorCode::InvalidArgument,
                 text.substr(0, 2) + ": no such option (zat --help lists them)");
}

// The line of a job that has no record length: what the winning /R held, if one was given.
[[noreturn]] void refuseMissingLength(const char* recordOption) {
  const std::string text = recordOption == nullptr ? "" : recordOption;
  if (recordOption == nullptr) {
    refuseArgument(ErrorCode::MissingLength,
                   "no record length: give it as /Rn, or a DBF table with /D");
  }
  if (recordOption[2] == '\0') {
    refuseArgument(ErrorCode::MissingLength,
                   text + ": no number; write the record length right after the letter, as /R21");
  }
  // Reached when text follows the letter but converts to 0: "/R0", "/Rabc", and also
  // "/R4294967296", which wraps to 0.
  refuseArgument(ErrorCode::MissingLength, text + ": the record length must be a number above 0");
}

// Requires arg[0] to be '/'. For a lone "/" the value pointer lies one past the terminator; that
// is harmless only because the masked letter 0 goes to the default case, which does not read it.
void applyOption(SortSettings& settings, const char* arg) {
  const unsigned char letter = static_cast<unsigned char>(arg[1]) & kOptionMask;
  const char* value = arg + 2;
  switch (letter) {
    case kDebugOption:
      settings.debugMode = true;
      break;
    case 'B':
    case 'C':
    case 'L':
    case 'R':
    case 'S':
    case 'T':
      // No digits give 0 and text behind the digits is dropped, so "/C" stores 0 and "/C12x"
      // stores 12.
      storeNumber(settings, letter, convertNumber(value));
      break;
    case 'D':
      settings.dbfMode = true;
      // Copies at most 10 characters and zero-fills the rest: longer names are cut silently.
      std::strncpy(settings.fieldName, value, sizeof settings.fieldName - 1);
      // strncpy writes no terminator when the name fills all the characters it may copy, so the
      // last byte is set by hand.
      settings.fieldName[sizeof settings.fieldName - 1] = '\0';
      break;
    case 'I':
      settings.ignoreCase = ~settings.ignoreCase;
      break;
    case 'M':
      // The flag is kept apart from the number because a bare "/M" converts to 0: wideMerge with a
      // fan-in of 0 is how it differs from a job without /M.
      settings.wideMerge = true;
      settings.mergeFanIn = convertNumber(value);
      break;
    case 'O':
      settings.outputName = value;
      break;
    case 'P':
      settings.pauseBeforeStart = false;
      break;
    case 'V':
      // Negates instead of setting, so a second /V restores the direction; the rule that the
      // leftmost wins does not apply here.
      settings.direction = -settings.direction;
      break;
    default:
      refuseUnknownOption(arg);  // also a lone "/" (masked 0)
  }
}

}  // namespace

uint32_t convertNumber(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (isSpace(*p)) ++p;
  // The sign must be read before the pointer moves past it. Only one is skipped, so "+-5" stops at
  // the '-' and gives 0.
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10u + static_cast<uint32_t>(*p - '0');  // wraps modulo 2^32 on purpose
  }
  // Unsigned subtraction wraps as well: "-2" becomes 4294967294.
  return negative ? 0u - value : value;
}

// The returned name and the remarks point into argv or are taken from it, so argv must outlive
// their use. Without arguments, printUsage ends the job before anything is parsed.
const char* parseCommandLine(int argc, char** argv, SortSettings& settings) {
  assert(argc >= 1 && argv != nullptr);
  if (argc < 2) printUsage();
  const char* inputName = nullptr;
  const char* recordOption = nullptr;  // the /R that wins: the leftmost, applied last
  const char* dbfOption = nullptr;
  CommandLineRemarks& remarks = settings.remarks;
  for (int i = argc - 1; i >= 1; --i) {
    const char* arg = argv[i];
    if (arg[0] != '/') {
      // Each further name pushes out the one to its right. For "a b c" the input ends as a,
      // ignoredName as b, and ignoredNames as 2. An empty argument counts as a name too.
      if (inputName != nullptr) {
        remarks.ignoredName = inputName;
        ++remarks.ignoredNames;
      }
      inputName = arg;  // "-R10" is a file name too
      continue;
    }
    // Must come before the bookkeeping below: it refuses unknown letters, and the /T line reads
    // the total it has just stored.
    applyOption(settings, arg);
    const auto letter = static_cast<unsigned char>(arg[1]) & kOptionMask;
    if (letter == 'R') recordOption = arg;
    if (letter == 'D') dbfOption = arg;
    // Assigned, not accumulated, so it follows the winning /T: "/T0 /T5" ends with false.
    if (letter == 'T') remarks.totalGiven = settings.totalRecords != 0;
    if (letter != 'O' && looksLikePath(arg)) remarks.pathAsOption = arg;
  }
  // These checks wait for the end of the walk because options may stand in any order.
  try {
    if (inputName == nullptr) {
      refuseArgument(ErrorCode::MissingInputName,
                     "no input file name; name it after the options, as in.dat");
    }
    if (settings.recordLength == 0 && !settings.dbfMode) refuseMissingLength(recordOption);
    // With fresh settings, only /R makes the length nonzero and only /D sets dbfMode, so both
    // pointers are non-null here. "/R0 /D" passes as if /R were absent.
    if (settings.recordLength != 0 && settings.dbfMode) {
      refuseArgument(ErrorCode::IncompatibleArgs,
                     std::string(recordOption) + " and " + std::string(dbfOption).substr(0, 2) +
                         ": a DBF table's record length comes from its header; give one of them");
    }
  } catch (JobEnd& end) {
    // Caught by reference, so the changed reason travels on with the bare throw. A lone
    // "/data/x.dat" lacks an input name, but the user is told about the path instead.
    explainWithPathHint(settings, end);
    throw;
  }
  return inputName;
}

const char* optionSyntax() {
  return "/Rn | /Dname [/I][/V][/Cn][/Ln][/OoutFile][/Sn][/Tn][/Bn][/M[n]][/P][/+]";
}

void explainWithPathHint(const SortSettings& settings, JobEnd& end) {
  // Only the reason changes; the error code stays that of the original refusal.
  if (settings.remarks.pathAsOption != nullptr && !end.reported) {
    end.reason = pathHint(settings.remarks.pathAsOption);
  }
}

std::string commandLineRemark(const SortSettings& settings) {
  const CommandLineRemarks& remarks = settings.remarks;
  // One line at most is returned, and the path hint goes before ignored names.
  if (remarks.pathAsOption != nullptr) return pathHint(remarks.pathAsOption);
  if (remarks.ignoredName == nullptr) return "";
  std::string line = remarks.ignoredName;
  // The count includes the name already quoted, hence the minus 1: three ignored names read "b and
  // 2 more".
  if (remarks.ignoredNames > 1)
    line += " and " + std::to_string(remarks.ignoredNames - 1) + " more";
  return line + ": ignored; only the first file name is read";
}

void printUsage() {
  // Defaults are printed from a fresh SortSettings, so the text follows a change of the settings'
  // defaults.
  const SortSettings defaults;
  std::fputs(
      " ZAT /Rn | /Dname  [/I][/V][/Cn][/Ln][/OoutFile][/Sn][/Tn][/Bn] infile\n"
      "     infile - input file\n"
      "     /R     - record's length\n"
      "     /D     - infile as .dbf         (no)\n"
      "     /Dname - name from dbf\n"
      "     /I     - ignore case            (case sensitive)\n"
      "     /V     - reverse sort           (ascending)\n"
      "     /C     - column                 (0)\n"
      "     /L     - sort's length          (all records)\n",
      stdout);
  std::printf("     /O     - output file            (%s)\n", defaults.outputName.c_str());
  std::fputs(
      "     /S     - start record           (0)\n"
      "     /T     - total records for sort (all)\n",
      stdout);
  std::printf("     /B     - records in buffer      (%" PRIu32 ")\n", defaults.recordsInBuffer);
  std::fputs("     /P     - no pause before start\n", stdout);
  finishRun(ErrorCode::Success);
}

bool isHelpRequest(int argc, char** argv) {
  // Must be asked before parseCommandLine, which would take "--help" for a file name. With a
  // second argument it is read that way.
  return argc == 2 &&
         (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0);
}

// Unlike printUsage, this returns to its caller, which has to end the run.
void printHelp() {
  const SortSettings defaults;
  std::printf(
      "zat %s: sorts a file of fixed-length records by a byte-range key\n"
      "\n"
      "usage: zat /Rn | /D[name]  [options] infile\n"
      "       zat                 the short usage text\n"
      "       zat --help          this help (also zat --version)\n"
      "\n"
      "An argument that begins with / is an option; any other is a file name, and\n"
      "the first is the input (give a path that begins with / as ./ or relative).\n"
      "Numbers follow the letter at once (/R100). Of an option given twice, the\n"
      "leftmost wins.\n"
      "\n",
      kZatVersion);
  std::fputs(
      "  /Rn      record length in bytes (no default: /R or /D is needed)\n"
      "  /D       the input is a DBF table, sorted by whole records   (no)\n"
      "  /Dname   ... sorted by the table's field of that name\n"
      "  /I       ignore case (ASCII letters)                         (case sensitive)\n"
      "  /V       reverse sort                                        (ascending)\n"
      "  /Cn      key column, counted from 0                          (0)\n"
      "  /Ln      key length                                          (rest of record)\n",
      stdout);
  std::printf("  /Ofile   output file                                         (%s)\n",
              defaults.outputName.c_str());
  std::fputs(
      "  /Sn      first record to sort, counted from 0                (0)\n"
      "  /Tn      total records to sort                               (all)\n",
      stdout);
  std::printf("  /Bn      records sorted in memory at a time                  (%" PRIu32 ")\n",
              defaults.recordsInBuffer);
  std::fputs(
      "  /Mn      merge n runs at a time                              (2)\n"
      "  /M       ... as many as the memory and the open-file limit allow\n"
      "  /P       no pause before start                               (pause)\n"
      "  /+       debug mode: a trace of each merge, merged runs kept (off)\n"
      "\n"
      "On a terminal, standard error shows a progress line while the job runs;\n"
      "ZAT_PROGRESS=0 turns it off. Exit status: 0 on success, 1 to 12 for the error\n"
      "printed after \"! ERROR:\". See zat(1).\n",
      stdout);
}
