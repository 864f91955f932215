// The command line: the arguments that fill a job's settings, and the usage text.
#pragma once

#include <cstdint>
#include <string>

#include "io/termination.h"
#include "job/settings.h"

// Converts the text of a numeric option. Never fails: leading white space, one sign, then
// decimal digits accumulated modulo 2^32 (the wrap is intended: /B-1 is 4294967295).
uint32_t convertNumber(const char* text);

// Applies the arguments to `settings` (fresh defaults) and returns the input file name. Ends
// the job itself (usage text, or codes 7, 8, 9, 10) instead of returning an error.
// Requires: argv[0..argc-1] valid; argv[0] is never examined.
const char* parseCommandLine(int argc, char** argv, SortSettings& settings);

// zat's release, as its banner shows it.
inline constexpr const char kZatRelease[] = "2.00";

// Every option the command line takes, in the form of the usage text's first line:
// "/Rn | /Dname [/I][/V]...". The usage text itself is kept as zat has always printed it.
const char* optionSyntax();

// For a refusal of a command line that held a path taken for an option (/data/x.dat is /D
// with the field name "ata/x.dat"): replaces the refusal's line with the hint that says so,
// the likelier cause. Failed file operations keep their report.
void explainWithPathHint(const SortSettings& settings, JobEnd& end);

// The line on standard error for a command line the job reads otherwise than its writer may
// have meant (a path taken for an option, file names after the input's), or "" for none.
std::string commandLineRemark(const SortSettings& settings);

// Prints the 14 usage lines, with the defaults of the settings, and ends the job with code 0.
[[noreturn]] void printUsage();

// The version that zat --help prints.
inline constexpr const char* kZatVersion = "2.00";

// Whether the command line asks for the help: "--help" or "--version" as the only argument.
bool isHelpRequest(int argc, char** argv);

// Prints the help on standard output: every option with its default, and the version.
void printHelp();
