// Helpers for the tests of the sort engine: records cut from file bytes, the expected sorted
// bytes of whole-record keys, and the console text of the sort steps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/zat_runner.h"

namespace zattest {

inline std::vector<std::string> recordsOf(const std::string& bytes, size_t length) {
  std::vector<std::string> records;
  for (size_t at = 0; at + length <= bytes.size(); at += length) {
    records.push_back(bytes.substr(at, length));
  }
  return records;
}

inline std::string joined(const std::vector<std::string>& records) {
  std::string bytes;
  for (const auto& r : records) bytes += r;
  return bytes;
}

// Whole records in ascending byte order (std::string compares its chars as unsigned).
inline std::string sortedRecords(const std::string& bytes, size_t length) {
  auto records = recordsOf(bytes, length);
  std::sort(records.begin(), records.end());
  return joined(records);
}

// The console text from the split's first line to the end, elapsed time as "T".
inline std::string stepsOf(const RunResult& result) {
  const std::string out = result.outNormalized();
  const size_t at = out.find("> Step 1 of 2");
  return at == std::string::npos ? "<no split>\n" + out : out.substr(at);
}

inline std::string splitLine(size_t run, uint64_t left) {
  char line[80];
  std::snprintf(line, sizeof line, "> Split on %5zu files.  Records left: %llu\n", run,
                static_cast<unsigned long long>(left));
  return line;
}

// The console text of the sort steps up to the result line: a progress line per run with
// the records left after it, then a line per merge pass with the runs it starts from, then
// the empty line before the output is renamed.
inline std::string sortSteps(const std::vector<uint64_t>& recordsLeft) {
  std::string text = "> Step 1 of 2: Split file...\n";
  for (size_t i = 0; i < recordsLeft.size(); ++i) text += splitLine(i + 1, recordsLeft[i]);
  text += "\n> Step 2 of 2: Join files...\n";
  for (size_t runs = recordsLeft.size(); runs > 1; runs = (runs + 1) / 2) {
    text += "> Files left " + std::to_string(runs) + "...\n";
  }
  return text + "\n";
}

// The same for a successful job, with its empty result line and the elapsed time.
inline std::string successSteps(const std::vector<uint64_t>& recordsLeft) {
  return sortSteps(recordsLeft) + "\n* Elapsed time: T\n";
}

}  // namespace zattest
