// Command line parsing. Arguments are walked from the last to the first, so for an option
// given twice the leftmost occurrence is applied last and wins, and among several file names
// the first becomes the input. The option letter is the second byte with bits 0x20 and 0x80
// cleared, which makes lower case act as upper case and "/+" (0x2B -> 0x0B) select debug mode.
#include "app/command_line.h"

#include <cassert>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "io/termination.h"

namespace {

constexpr unsigned char kOptionMask = 0x5F;
constexpr unsigned char kDebugOption = '+' & kOptionMask;  // 0x0B

bool isSpace(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// The six numeric options of the usage text share one path: the letter picks the setting to store
// into.
void storeNumber(SortSettings& settings, unsigned char letter, uint32_t value) {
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
      storeNumber(settings, letter, convertNumber(value));
      break;
    case 'D':
      settings.dbfMode = true;
      // Copies at most 10 characters and zero-fills the rest: longer names are cut silently.
      std::strncpy(settings.fieldName, value, sizeof settings.fieldName - 1);
      settings.fieldName[sizeof settings.fieldName - 1] = '\0';
      break;
    case 'I':
      settings.ignoreCase = ~settings.ignoreCase;
      break;
    case 'M':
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
      settings.direction = -settings.direction;
      break;
    default:
      finishRun(ErrorCode::InvalidArgument);  // also a lone "/" (masked 0)
  }
}

}  // namespace

uint32_t convertNumber(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (isSpace(*p)) ++p;
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10u + static_cast<uint32_t>(*p - '0');  // wraps modulo 2^32 on purpose
  }
  return negative ? 0u - value : value;
}

const char* parseCommandLine(int argc, char** argv, SortSettings& settings) {
  assert(argc >= 1 && argv != nullptr);
  if (argc < 2) printUsage();
  const char* inputName = nullptr;
  for (int i = argc - 1; i >= 1; --i) {
    const char* arg = argv[i];
    if (arg[0] != '/') {
      inputName = arg;  // "-R10" is a file name too
    } else {
      applyOption(settings, arg);
    }
  }
  if (inputName == nullptr) finishRun(ErrorCode::MissingInputName);
  if (settings.recordLength == 0 && !settings.dbfMode) finishRun(ErrorCode::MissingLength);
  if (settings.recordLength != 0 && settings.dbfMode) finishRun(ErrorCode::IncompatibleArgs);
  return inputName;
}

const char* optionSyntax() {
  return "/Rn | /Dname [/I][/V][/Cn][/Ln][/OoutFile][/Sn][/Tn][/Bn][/M[n]][/P][/+]";
}

void printUsage() {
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
