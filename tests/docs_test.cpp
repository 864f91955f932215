// The documentation agrees with the program: the manual page documents every option of the
// usage text, with its default, and every exit code with its message; the README lists every
// exit message; the README's example commands print what it shows; both explain the traps
// users fall into; the page renders without a warning; and the install puts the binary and the
// page where the README says. The page is checked as groff renders it, not as troff source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "io/termination.h"
#include "support/fixtures.h"
#include "support/regex.h"
#include "support/zat_runner.h"

using zattest::randomRecords;
using zattest::RunOptions;
using zattest::runZat;
using zattest::Sandbox;
using zattest::splitRecords;
using zattest::zatBinary;

namespace {

const std::filesystem::path kSourceDir = ZAT_SOURCE_DIR;
const std::string kManPage = (kSourceDir / "man" / "zat.1").string();

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string readWhole(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << "cannot read " << path;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Whether `word` occurs in `text` with no letter or digit right before or after it.
bool containsWord(const std::string& text, const std::string& word) {
  const auto isWordByte = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const size_t end = at + word.size();
    if ((at == 0 || !isWordByte(text[at - 1])) && (end == text.size() || !isWordByte(text[end]))) {
      return true;
    }
  }
  return false;
}

size_t indentOf(const std::string& line) {
  const size_t at = line.find_first_not_of(' ');
  return at == std::string::npos ? line.size() : at;
}

// The page as plain text, one paragraph per line: a line length far beyond any paragraph, no
// bold or underline overstriking.
std::vector<std::string> renderedManPage(const std::string& page = kManPage) {
  Sandbox box;
  RunOptions options;
  options.program = "groff";
  const auto result = runZat(box, {"-man", "-Tascii", "-P-cbu", "-rLL=5000n", page}, options);
  EXPECT_EQ(result.status, 0) << "groff is needed: run scripts/install-deps\n" << result.err;
  return linesOf(result.out);
}

// The lines of one section (a heading at column 0), up to the next section or subsection.
std::vector<std::string> section(const std::vector<std::string>& page, const std::string& name) {
  std::vector<std::string> lines;
  bool inside = false;
  for (const auto& line : page) {
    if (inside && !line.empty() && indentOf(line) < 7) break;
    if (inside) lines.push_back(line);
    if (line == name) inside = true;
  }
  EXPECT_FALSE(lines.empty()) << "no section " << name << " in the manual page";
  return lines;
}

// Tagged paragraphs of a section: tag -> the text of the paragraph, tag included. A tag starts
// at the section's indent; a long tag is followed by its body on the next, deeper line.
std::map<std::string, std::string> taggedParagraphs(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> items;
  std::string current;
  for (const auto& line : lines) {
    if (line.empty()) continue;
    if (indentOf(line) == 7) {
      const std::string text = line.substr(7);
      current = text.substr(0, text.find(' '));
      items[current] = text;
    } else if (!current.empty()) {
      items[current] += " " + line.substr(indentOf(line));
    }
  }
  return items;
}

struct UsageOption {
  std::string name;          // as the usage text lists it: "/R", "/Dname"
  std::string defaultValue;  // the text in parentheses, or empty
};

// The options of the usage text (zat without arguments), and the forms of its first line
// ("/Rn", "/OoutFile").
void readUsage(std::vector<UsageOption>& options, std::vector<std::string>& forms) {
  Sandbox box;
  const auto result = runZat(box, {});
  ASSERT_EQ(result.status, 0);
  const std::regex synopsis(R"(^ ZAT (.*) infile$)");
  const std::regex option(R"(^     (/\S*)\s+- (.*?)(?:\s+\((.*)\))?$)");
  std::smatch match;
  for (const auto& line : linesOf(result.out)) {
    if (std::regex_match(line, match, synopsis)) {
      const std::regex form(R"(/[^\s\[\]|]+)");
      const std::string text = match[1];
      for (std::sregex_iterator it(text.begin(), text.end(), form), end; it != end; ++it) {
        forms.push_back(it->str());
      }
    } else if (std::regex_match(line, match, option)) {
      options.push_back({match[1], match[3]});
    }
  }
}

TEST(Manual, DocumentsEveryOptionOfTheUsageTextWithItsDefault) {
  std::vector<UsageOption> usage;
  std::vector<std::string> forms;
  readUsage(usage, forms);
  ASSERT_EQ(usage.size(), 12u) << "the usage text lists 12 options";
  ASSERT_EQ(forms.size(), 10u);

  const auto items = taggedParagraphs(section(renderedManPage(), "OPTIONS"));
  for (const auto& option : usage) {
    // "/R" is documented as "/R" or as the form of the first usage line, "/Rn".
    std::string tag = option.name;
    if (items.count(tag) == 0) {
      for (const auto& form : forms) {
        if (form.rfind(option.name, 0) == 0 && items.count(form) != 0) tag = form;
      }
    }
    ASSERT_EQ(items.count(tag), 1u) << "the manual page does not document " << option.name;
    if (option.defaultValue.empty()) continue;
    const std::string& text = items.at(tag);
    EXPECT_NE(text.find("Default"), std::string::npos) << tag << " has no default: " << text;
    // A default that is a value (a number, a file name) must be the same in both.
    if (std::regex_match(option.defaultValue, std::regex("[0-9A-Z.]+"))) {
      EXPECT_TRUE(containsWord(text, option.defaultValue))
          << tag << " does not give the default " << option.defaultValue << ": " << text;
    }
  }
}

TEST(Manual, ListsEveryExitCodeWithItsMessage) {
  const auto items = taggedParagraphs(section(renderedManPage(), "EXIT STATUS"));
  ASSERT_EQ(items.count("0"), 1u) << "no entry for status 0";
  for (int code = 1; code <= static_cast<int>(ErrorCode::Aborted); ++code) {
    const std::string tag = std::to_string(code);
    const std::string message = errorMessage(static_cast<ErrorCode>(code));
    ASSERT_EQ(items.count(tag), 1u) << "no entry for status " << code;
    // The paragraph reads "6      Can't rename file -- ...".
    const std::string& text = items.at(tag);
    const size_t body = text.find_first_not_of(' ', tag.size());
    EXPECT_EQ(text.compare(body, message.size(), message), 0)
        << "status " << code << " should show \"" << message << "\": " << text;
  }
}

TEST(Readme, ListsEveryExitCodeWithItsMessage) {
  const std::string readme = readWhole(kSourceDir / "README.md");
  for (int code = 1; code <= static_cast<int>(ErrorCode::Aborted); ++code) {
    const std::string row =
        "| " + std::to_string(code) + " | " + errorMessage(static_cast<ErrorCode>(code)) + " |";
    EXPECT_NE(readme.find(row), std::string::npos) << "README lacks the row " << row;
  }
}

// A fenced block of the README: commands (```sh) or what they print (```).
struct Fence {
  bool commands;
  std::string text;
};

// The fenced blocks of the README's sections (headings "## name") in `sections`, in order.
std::vector<Fence> fencesOf(const std::string& readme, const std::set<std::string>& sections) {
  std::vector<Fence> fences;
  bool wanted = false;
  Fence* open = nullptr;
  for (const auto& line : linesOf(readme)) {
    if (open != nullptr) {
      if (line == "```") {
        open = nullptr;
      } else {
        open->text += line + "\n";
      }
    } else if (line.rfind("## ", 0) == 0) {
      wanted = sections.count(line.substr(3)) != 0;
    } else if (line.rfind("```", 0) == 0) {
      fences.push_back({line == "```sh", ""});
      open = &fences.back();
      if (!wanted) fences.pop_back(), open = nullptr;
    }
  }
  return fences;
}

// Text as it is compared: no blanks at line ends, the elapsed time as "T".
std::string comparable(const std::string& text) {
  static const std::regex trailingBlanks(" +\n");
  static const std::regex elapsed(R"(Elapsed time: \d+:\d\d)");
  return std::regex_replace(std::regex_replace(text, trailingBlanks, "\n"), elapsed,
                            "Elapsed time: T");
}

// Every command block of the first steps, the plan of a job, the traps, the scripts, the
// cookbook and the recovery after a failure runs, in order, in one shell started at the top of
// the project, as a reader runs them (the scratch directory they make lies in the test's own
// directory); each ends with status 0 and prints every block shown after it, in order.
TEST(Readme, ExampleCommandsPrintWhatTheReadmeShows) {
  const auto fences = fencesOf(readWhole(kSourceDir / "README.md"),
                               {"First steps", "The plan of a job", "Traps", "Scripts and cron",
                                "Cookbook", "After a failure"});
  ASSERT_FALSE(fences.empty());
  ASSERT_TRUE(fences.front().commands) << "the first steps begin with the set-up commands";
  Sandbox box;
  const std::string binDir = std::filesystem::path(zatBinary()).parent_path().string();
  std::string script =
      "exec 2>&1\ncd '" + kSourceDir.string() + "'\nexport TMPDIR='" + box.dir().string() + "'\n";
  std::vector<size_t> commandBlocks;
  for (size_t i = 0; i < fences.size(); ++i) {
    if (!fences[i].commands) continue;
    script += fences[i].text + "printf '\\n@@@ %d\\n' $?\n";
    // The binary under test, whatever the set-up block put first on the PATH.
    if (commandBlocks.empty()) script += "export PATH='" + binDir + "':\"$PATH\"\n";
    commandBlocks.push_back(i);
  }
  RunOptions options;
  options.program = "bash";
  options.timeoutSeconds = 120;
  const auto result = runZat(box, {"-c", script}, options);
  ASSERT_FALSE(result.timedOut);

  // The output of each command block, up to its status line.
  std::vector<std::string> printed;
  std::vector<std::string> statuses;
  const std::regex marker("\n@@@ (\\d+)\n");
  std::string rest = result.out;
  for (std::smatch match; std::regex_search(rest, match, marker);) {
    printed.push_back(comparable(rest.substr(0, static_cast<size_t>(match.position(0))) + "\n"));
    statuses.push_back(match[1]);
    rest = match.suffix();
  }
  ASSERT_EQ(printed.size(), commandBlocks.size()) << result.out;
  for (size_t k = 0; k < commandBlocks.size(); ++k) {
    const size_t first = commandBlocks[k];
    const size_t end = k + 1 < commandBlocks.size() ? commandBlocks[k + 1] : fences.size();
    EXPECT_EQ(statuses[k], "0") << fences[first].text << printed[k];
    size_t at = 0;
    for (size_t i = first + 1; i < end; ++i) {
      const std::string shown = comparable(fences[i].text);
      const size_t found = printed[k].find(shown, at);
      EXPECT_NE(found, std::string::npos) << "the commands\n"
                                          << fences[first].text << "do not print\n"
                                          << shown << "but\n"
                                          << printed[k];
      if (found != std::string::npos) at = found + shown.size();
    }
  }
}

// The README's text under the heading "### title", up to the next heading, as one line.
std::string readmeSubsection(const std::string& readme, const std::string& title) {
  const size_t at = readme.find("\n### " + title + "\n");
  if (at == std::string::npos) return "";
  const size_t end = readme.find("\n#", at + 1);
  std::string text = readme.substr(at, end == std::string::npos ? std::string::npos : end - at);
  std::replace(text.begin(), text.end(), '\n', ' ');  // one line, as the page's paragraphs
  return text;
}

// The manual page's paragraph of CAVEATS tagged `title`, tag included.
std::string caveat(const std::vector<std::string>& caveats, const std::string& title) {
  std::string text;
  for (const auto& line : caveats) {
    if (indentOf(line) == 7) {
      if (!text.empty()) break;
      if (line.substr(7) == title) text = title;
    } else if (!text.empty()) {
      text += " " + line.substr(indentOf(line));
    }
  }
  return text;
}

// Each trap that users fall into is explained in both places they look, with the facts that
// matter; a name that begins with "/" also right at the top of the options.
TEST(Traps, EachHasItsParagraphInTheReadmeAndTheManualPage) {
  const struct Trap {
    std::string title;
    std::vector<std::string> facts;
  } traps[] = {
      {"A name that begins with \"/\" is an option",
       {"/data/in.dat", "Missing input filename", "relative path", "/O"}},
      {"/O and its name are one argument", {"no blank", "empty", "the input", "last run file"}},
      {"A size that is no multiple of /R",
       {"whole records", "wrong place", "stat -c %s", "exit 1"}},
      {"A DBF table given with /R", {"header", "wrong places", "no table", "/D"}},
      {"Keys are bytes", {"right-aligned", "negative", "YYYYMMDD", "code page 866", "UTF-8"}},
      {"The table of a shapefile", {".shp", ".shx", "attributes of another", "copy"}},
      {"Temporary files", {"~ZAT1.1", "symbolic link", "another user", "disk block", "twice"}},
      {"Replacing a file", {"0600", "umask", "owner", "hard link", "input"}},
      {"Choosing /B", {"1 + ceil(log2", "10240", "100000", "1000000", "free memory"}},
      {"Signals", {"SIGHUP", "SIGTERM", "12", "does not end the job"}},
      {"An output that cannot be made",
       {"missing directory", "too long", "final rename", "df ", "~ZAT", "mv "}},
  };
  const std::string readme = readWhole(kSourceDir / "README.md");
  const auto page = renderedManPage();
  const auto caveats = section(page, "CAVEATS");
  for (const Trap& trap : traps) {
    const std::string inReadme = readmeSubsection(readme, trap.title);
    const std::string inPage = caveat(caveats, trap.title);
    ASSERT_NE(inReadme, "") << "the README has no section \"### " << trap.title << "\"";
    ASSERT_NE(inPage, "") << "the manual page has no caveat \"" << trap.title << "\"";
    for (const auto& fact : trap.facts) {
      EXPECT_NE(inReadme.find(fact), std::string::npos) << trap.title << ": " << fact;
      EXPECT_NE(inPage.find(fact), std::string::npos) << trap.title << ": " << fact;
    }
  }
  // The options begin with it, before the habits they share.
  const auto options = section(page, "OPTIONS");
  ASSERT_FALSE(options.empty());
  EXPECT_NE(options.front().find("Every argument that begins with / is an option"),
            std::string::npos)
      << options.front();
  EXPECT_NE(options.front().find("zat /R100 /P /data/in.dat"), std::string::npos);
}

// The manual page's script example is the script that the README's section on scripts and
// cron writes and runs, line for line.
TEST(Manual, ScriptExampleIsTheOneTheReadmeRuns) {
  const std::string readme = readWhole(kSourceDir / "README.md");
  const std::string start = "cat > sort-export <<'EOF'\n";
  const size_t from = readme.find(start);
  ASSERT_NE(from, std::string::npos) << "the README writes no script sort-export";
  const size_t to = readme.find("\nEOF\n", from);
  ASSERT_NE(to, std::string::npos);
  const auto script = linesOf(readme.substr(from + start.size(), to - from - start.size()));

  const auto examples = section(renderedManPage(), "EXAMPLES");
  const auto first = std::find(examples.begin(), examples.end(), "              " + script[0]);
  ASSERT_NE(first, examples.end()) << "the manual page's examples have no " << script[0];
  ASSERT_LE(script.size(), static_cast<size_t>(examples.end() - first));
  for (size_t i = 0; i < script.size(); ++i) {
    EXPECT_EQ(first[static_cast<std::ptrdiff_t>(i)], "              " + script[i]);
  }
}

// The lines of `text` that begin with `prefix`.
std::vector<std::string> linesBeginning(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : linesOf(text)) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

// zat-plan laid out as installed: bin/zat-plan with the build's zat-settings in
// libexec/zat, in `box`; returns the path of bin/zat-plan.
std::string installedJobPlan(const Sandbox& box) {
  std::filesystem::create_directories(box.path("bin"));
  std::filesystem::create_directories(box.path("libexec/zat"));
  std::filesystem::copy_file(kSourceDir / "scripts" / "job-plan", box.path("bin/zat-plan"));
  std::filesystem::create_symlink(std::filesystem::path(ZAT_BUILD_DIR) / "zat-settings",
                                  box.path("libexec/zat/zat-settings"));
  return box.path("bin/zat-plan").string();
}

// zat-plan (scripts/job-plan), which reads the options through zat-settings and the input's
// length (and a DBF table's header), foretells what the job itself then does: the records
// that reach the output, the runs of the split and the "> Files left" line of each merge pass,
// also for a selection that reaches past the end (one empty run more), a part of a record at
// the end (with a warning), no records at all, a DBF table, and numbers as zat reads them: a
// blank before the digits, a sign, a value past 2^32 that wraps.
TEST(JobPlan, ForetellsTheRecordsRunsAndPassesOfTheJob) {
  zattest::DbfTable table;
  table.fields = {{"NAME", 10}, {"CITY", 12}};
  for (const std::string& name : splitRecords(randomRecords(7, 22, 5), 22)) {
    table.records.push_back(" " + name);
  }
  zattest::DbfTable overcounted = table;  // the header counts more records than follow
  overcounted.count = 10;
  const struct Case {
    std::vector<std::string> args;
    std::string input;
    uint32_t recordLength;
    uint64_t dataOffset;  // where the records begin: a DBF table's header length
  } cases[] = {
      {{"/R100"}, randomRecords(25000, 100, 1), 100, 0},
      {{"/R10", "/B100"}, randomRecords(1000, 10, 2), 10, 0},
      {{"/R10", "/B7"}, randomRecords(100, 10, 3) + "12345", 10, 0},
      {{"/R10", "/B7", "/M3"}, randomRecords(100, 10, 3) + "12345", 10, 0},
      {{"/R100", "/B700", "/M"}, randomRecords(9000, 100, 3), 100, 0},  // 4 runs a merge
      {{"/R10", "/S5", "/B10"}, randomRecords(100, 10, 4), 10, 0},
      {{"/R10", "/S10", "/T20", "/B10"}, randomRecords(100, 10, 4), 10, 0},
      {{"/R10", "/S80", "/T50", "/B10"}, randomRecords(100, 10, 4), 10, 0},
      {{"/r10", "/b3", "/B100", "/s200"}, randomRecords(100, 10, 4), 10, 0},
      {{"/R10"}, "", 10, 0},
      {{"/DCITY", "/B3"}, table.bytes(), 23, table.header()},
      {{"/D", "/B2"}, overcounted.bytes(), 23, table.header()},
      {{"/R10", "/B 7"}, randomRecords(100, 10, 5), 10, 0},
      {{"/R10", "/S-1"}, randomRecords(100, 10, 5), 10, 0},          // start 4294967295: none
      {{"/R10", "/B10", "/M+5"}, randomRecords(580, 10, 6), 10, 0},  // 58, 12, 3 runs
      {{"/R10", "/B4294967306", "/S+4294967301"}, randomRecords(100, 10, 7), 10, 0},  // 10, 5
  };
  const Sandbox tools;
  const std::string script = installedJobPlan(tools);
  for (const Case& c : cases) {
    std::string what;
    for (const auto& arg : c.args) what += arg + " ";
    SCOPED_TRACE(what);
    Sandbox box;
    box.write("in.dat", c.input);
    std::vector<std::string> args = c.args;
    args.push_back("in.dat");
    RunOptions options;
    options.program = script;
    const auto plan = runZat(box, args, options);
    ASSERT_EQ(plan.status, 0) << plan.out << plan.err;
    args.insert(args.begin(), "/P");
    const auto job = runZat(box, args);
    ASSERT_EQ(job.status, 0) << job.out << job.err;

    const size_t sorted = box.read("ZAT.OUT").size() - c.dataOffset;
    const auto selected = linesBeginning(plan.out, "* Selected records:  ");
    ASSERT_EQ(selected.size(), 1u) << plan.out;
    EXPECT_EQ(selected[0].substr(0, selected[0].find(" of ")),
              "* Selected records:  " + std::to_string(sorted / c.recordLength));
    EXPECT_EQ(
        linesBeginning(plan.out, "* Runs: "),
        std::vector<std::string>{"* Runs:              " +
                                 std::to_string(linesBeginning(job.out, "> Split on").size())})
        << plan.out << job.out;
    EXPECT_EQ(linesBeginning(plan.out, "> Files left"), linesBeginning(job.out, "> Files left"))
        << plan.out << job.out;
    // With /M, the fan-in is the one the job's summary shows.
    const auto fanIn = linesBeginning(job.out, "* Merge fan-in:      ");
    EXPECT_EQ(linesBeginning(plan.out, "* Fan-in (/M):       "),
              fanIn.empty() ? std::vector<std::string>{}
                            : std::vector<std::string>{
                                  "* Fan-in (/M):       " + fanIn[0].substr(21) + " runs a merge"});
    // The bytes of a partial last record, which no job sorts, are named on standard error.
    const size_t leftOver = c.dataOffset == 0 ? c.input.size() % c.recordLength : 0;
    EXPECT_EQ(plan.err, leftOver == 0
                            ? ""
                            : "zat-plan: warning: the last " + std::to_string(leftOver) +
                                  " bytes of in.dat make no record of " +
                                  std::to_string(c.recordLength) + " bytes: no job sorts them\n");
  }
}

// What zat refuses, zat-plan refuses with zat's code, its words and no plan; --help prints the
// usage.
TEST(JobPlan, RefusesWhatZatRefusesWithItsCode) {
  const Sandbox tools;
  const std::string script = installedJobPlan(tools);
  Sandbox box;
  box.write("in.dat", randomRecords(100, 10, 8));
  RunOptions options;
  options.program = script;
  const struct Case {
    std::vector<std::string> args;
    int status;
    std::string errHas;  // text standard error holds
  } refusals[] = {
      {{"/R10", "/B0", "in.dat"}, 7, "zat-plan: zat refuses this job: code 7 (Invalid argument)"},
      {{"/R10", "/B", "700", "in.dat"}, 2, "700: No such file or directory"},
      {{"/R10", "missing.dat"}, 2, "zat refuses this job: code 2 (Error opening file)"},
      {{"/R10", "/D", "in.dat"}, 9, "zat refuses this job: code 9"},
      {{"/R10", "/M3", "/B1", "in.dat"}, 7, "zat refuses this job: code 7"},
      {{}, 2, "usage: zat-plan ZAT-OPTIONS infile"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0] + " " + c.args[1]);
    const auto result = runZat(box, c.args, options);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(c.errHas), std::string::npos) << result.err;
  }
  const auto help = runZat(box, {"--help"}, options);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: zat-plan ZAT-OPTIONS infile\n", 0), 0u) << help.out;
  EXPECT_EQ(box.files(), std::vector<std::string>{"in.dat"});  // nothing made, nothing sorted
}

// zat's page and zat-dask's point to each other, and every page their SEE ALSO names exists:
// one of the project's own, or one that man finds here.
TEST(Manual, SeeAlsoNamesTheOtherPageAndOnlyPagesThatExist) {
  const std::pair<std::string, std::string> pages[] = {
      {"zat", "zat-dask"}, {"zat-dask", "zat"}, {"zat-plan", "zat"}};
  for (const auto& [name, other] : pages) {
    SCOPED_TRACE(name);
    std::string seeAlso;
    for (const auto& line :
         section(renderedManPage((kSourceDir / "man" / (name + ".1")).string()), "SEE ALSO")) {
      seeAlso += line + " ";
    }
    EXPECT_NE(seeAlso.find(other + "(1)"), std::string::npos) << seeAlso;
    const std::regex reference(R"(([-\w.]+)\((\d)\))");
    for (std::sregex_iterator it(seeAlso.begin(), seeAlso.end(), reference), end; it != end; ++it) {
      const std::string named = (*it)[1];
      if (std::filesystem::exists(kSourceDir / "man" / (named + "." + (*it)[2].str()))) continue;
      Sandbox box;
      RunOptions options;
      options.program = "man";
      EXPECT_EQ(runZat(box, {"-w", (*it)[2].str(), named}, options).status, 0)
          << named << "(" << (*it)[2] << ") has no manual page";
    }
  }
}

TEST(Manual, RendersWithoutWarnings) {
  Sandbox box;
  RunOptions options;
  options.program = "groff";
  for (const char* page : {"zat.1", "zat-dask.1", "zat-plan.1"}) {
    SCOPED_TRACE(page);
    const auto result =
        runZat(box, {"-man", "-ww", "-z", (kSourceDir / "man" / page).string()}, options);
    EXPECT_EQ(result.status, 0) << "groff is needed: run scripts/install-deps";
    EXPECT_EQ(result.err, "");
  }
}

TEST(Install, PutsTheBinaryAndTheManualPageUnderThePrefix) {
  Sandbox box;
  RunOptions options;
  options.program = ZAT_CMAKE_COMMAND;
  const auto install =
      runZat(box, {"--install", ZAT_BUILD_DIR, "--prefix", box.path("prefix").string()}, options);
  ASSERT_EQ(install.status, 0) << install.out << install.err;

  EXPECT_EQ(box.read("prefix/share/man/man1/zat.1"), readWhole(kManPage));
  RunOptions installed;
  installed.program = box.path("prefix/bin/zat").string();
  const auto usage = runZat(box, {}, installed);
  EXPECT_EQ(usage.status, 0);
  EXPECT_NE(usage.out.find(" ZAT /Rn | /Dname"), std::string::npos) << usage.out;
  // zat-plan finds the installed zat-settings beside its bin/.
  box.write("in.dat", randomRecords(30, 10, 9));
  installed.program = box.path("prefix/bin/zat-plan").string();
  const auto plan = runZat(box, {"/R10", "/B10", "in.dat"}, installed);
  EXPECT_EQ(plan.status, 0) << plan.err;
  EXPECT_NE(plan.out.find("\n* Runs:              3\n"), std::string::npos) << plan.out;
  EXPECT_TRUE(box.exists("prefix/share/bash-completion/completions/zat-dask"));
}

}  // namespace

// scripts/check-skips, which scripts/run-tests runs on the list of what skipped: a test is
// named in the README's section by its full name or its suite (GoogleTest), by its method or
// its class (Python, the rows of a subtest alike); a missing name and a stale one are named.
TEST(SkipList, NamesTheTestsMissingFromTheReadmeAndTheStaleOnes) {
  Sandbox box;
  box.write("README.md",
            "## Tests that skip\n\n"
            "| `Permissions.AsAnUnprivilegedUser`, `Scale` | root |\n"
            "| `dask_faults` `test_workers_that_cannot_run_the_job`, `dask_cluster` `SharedDisk` "
            "| root |\n\n"
            "## Later\n\n`Later.NotInTheSection`\n");
  box.write("names.txt",
            "Permissions.AsAnUnprivilegedUser\nScale.InputBeyond4GiB\nInput.Other\n"
            "test_workers_that_cannot_run_the_job\nSharedDisk\ntest_kept\nWorkerChecks\n");
  const std::string header =
      "check-skips: README.md, \"Tests that skip\", does not name these tests, which skipped "
      "here; add each with its reason:\n";
  const struct Case {
    std::string what;
    std::string skipped;  // lines as scripts/run-tests prints them
    std::string names;    // "stale": names.txt without two of the tests the section names
    int status;
    std::string err;
  } cases[] = {
      {"every one named, by name, suite, method or class",
       "  Permissions.AsAnUnprivilegedUser: needs root to run as nobody\n"
       "  Scale.InputBeyond4GiB: no sparse files over 4 GiB here\n"
       "  dask_faults WorkerChecks.test_workers_that_cannot_run_the_job (wrap='setpriv'): needs "
       "root\n"
       "  dask_cluster SharedDisk.test_shared_disk_carries_input_and_output_only: cannot mount\n",
       "", 0, ""},
      {"nothing skipped", "", "", 0, ""},
      {"a row of a table not named",
       "  Input.Other, null: skipped, needs root to make a device node\n"
       "  dask_faults WorkerChecks.test_kept (x=1): needs root\n"
       "  dask_faults WorkerChecks.test_kept (x=2): needs root\n",
       "", 1, header + "  Input.Other\n  dask_faults WorkerChecks.test_kept\n"},
      {"a stale name", "", "stale", 1,
       "check-skips: README.md, \"Tests that skip\", names tests that do not exist; remove or "
       "rename them:\n  Permissions.AsAnUnprivilegedUser\n  "
       "test_workers_that_cannot_run_the_job\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.names == "stale") box.write("names.txt", "Scale.InputBeyond4GiB\n");
    RunOptions options;
    options.program = (kSourceDir / "scripts" / "check-skips").string();
    options.input = c.skipped;
    const auto result = runZat(box, {"README.md", "names.txt"}, options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

// The README's install block and its Python example (as a file) run as pasted by a user whose
// home is the sandbox's: the install under ~/.local, then the example with Debian's interpreter,
// which finds zat_dask in the user's own site-packages and zat in ~/.local/bin, on two local
// workers.
TEST(Readme, InstallBlockAndPythonExampleRunAsPasted) {
  const std::string readme = readWhole(kSourceDir / "README.md");
  const auto install = fencesOf(readme, {"Install"});
  ASSERT_FALSE(install.empty());
  ASSERT_TRUE(install[0].commands);
  std::string example;
  for (const Fence& fence : fencesOf(readme, {"Sorting across a Dask cluster: zat-dask"})) {
    if (fence.text.rfind("import zat_dask\n", 0) == 0) example = fence.text;
  }
  ASSERT_NE(example, "") << "no Python example in the README";

  Sandbox box;
  std::filesystem::create_directories(box.path("home"));
  std::filesystem::create_symlink(ZAT_BUILD_DIR, box.path("build"));
  const std::string data = randomRecords(1000, 100, 10);
  box.write("data.dat", data);
  RunOptions options;
  options.program = "bash";
  options.environment = {"HOME=" + box.path("home").string()};
  options.timeoutSeconds = 120;
  const auto installed = runZat(box, {"-e", "-c", install[0].text}, options);
  ASSERT_EQ(installed.status, 0) << install[0].text << installed.out << installed.err;
  box.write("example.py", example);
  options.program = "/usr/bin/python3";
  const auto sorted = runZat(box, {"example.py"}, options);
  EXPECT_EQ(sorted.status, 0) << example << sorted.out << sorted.err;
  EXPECT_EQ(sorted.out, "1000 records\n");
  EXPECT_EQ(box.read("sorted.dat"), zattest::sortedRecords(data, 100));
}

// Each environment variable the sources read is in the ENVIRONMENT section of the page of the
// command that reads it: zat's C++ (getenv) in zat(1), zat-dask's Python (os.environ) in
// zat-dask(1).
TEST(Manual, EnvironmentNamesEveryVariableTheSourcesRead) {
  const std::regex cxxRead(R"re(getenv\("([A-Z_]+)"\))re");
  const std::regex pythonRead(R"re(environ(?:\.get\(|\[)"([A-Z_]+)")re");
  const struct Page {
    std::string name;
    std::string ext;
    const std::regex& read;
  } pages[] = {{"zat.1", ".cpp", cxxRead}, {"zat-dask.1", ".py", pythonRead}};
  for (const Page& page : pages) {
    SCOPED_TRACE(page.name);
    std::string environment;
    for (const auto& line :
         section(renderedManPage((kSourceDir / "man" / page.name).string()), "ENVIRONMENT")) {
      environment += line + " ";
    }
    std::set<std::string> read;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kSourceDir / "src")) {
      if (entry.path().extension() != page.ext) continue;
      const std::string text = readWhole(entry.path());
      for (std::sregex_iterator it(text.begin(), text.end(), page.read), end; it != end; ++it) {
        read.insert((*it)[1]);
      }
    }
    EXPECT_FALSE(read.empty());
    for (const auto& name : read) {
      EXPECT_NE(environment.find(name), std::string::npos) << name << " is read but not in\n"
                                                           << environment;
    }
  }
}

// The bash completion of the three commands: zat's options (a letter in either case), a file
// name after /O, zat-dask's own options and zat's beside them, zat-plan's --help.
TEST(Completion, CompletesTheOptionsAndTheFiles) {
  Sandbox box;
  box.write("a file.dat", "");
  std::filesystem::create_directories(box.path("sub"));
  const struct Case {
    std::string words;  // the command line, the word being completed last
    std::string replies;
  } cases[] = {
      {"zat /", "/R /C /L /S /T /B /I /V /O /D /P /M /+"},
      {"zat /r", "/R"},
      {"zat /Oa", "/Oa file.dat"},
      {"zat a", "a file.dat"},
      {"zat-plan --", "--help"},
      {"zat-plan /m", "/M"},
      {"zat-dask --w", "--workers --workdir"},
      {"zat-dask --workdir s", "sub"},
      {"zat-dask --workers 4 /+", "/+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    // compopt works only while bash completes; here it is left out.
    const std::string script =
        "source '" + (kSourceDir / "packaging" / "bash-completion").string() +
        "'\ncompopt() { :; }\nread -ra COMP_WORDS <<<'" + c.words +
        "'\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
        "$(complete -p \"${COMP_WORDS[0]}\" | sed 's/.* -F \\([^ ]*\\) .*/\\1/')\n"
        "echo \"${COMPREPLY[*]}\"\n";
    RunOptions options;
    options.program = "bash";
    const auto result = runZat(box, {"-c", script}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.replies + "\n") << result.err;
  }
}
