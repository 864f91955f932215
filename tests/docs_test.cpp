// The documentation agrees with the program: the manual page documents every option of the
// usage text, with its default, and every exit code with its message; the README lists every
// exit message; the page renders without a warning; and the install puts the binary and the
// page where the README says. The page is checked as groff renders it, not as troff source.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/termination.h"
#include "support/regex.h"
#include "support/zat_runner.h"

using zattest::RunOptions;
using zattest::runZat;
using zattest::Sandbox;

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
std::vector<std::string> renderedManPage() {
  Sandbox box;
  RunOptions options;
  options.program = "groff";
  const auto result = runZat(box, {"-man", "-Tascii", "-P-cbu", "-rLL=5000n", kManPage}, options);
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

TEST(Manual, RendersWithoutWarnings) {
  Sandbox box;
  RunOptions options;
  options.program = "groff";
  const auto result = runZat(box, {"-man", "-ww", "-z", kManPage}, options);
  EXPECT_EQ(result.status, 0) << "groff is needed: run scripts/install-deps";
  EXPECT_EQ(result.err, "");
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
}

}  // namespace
