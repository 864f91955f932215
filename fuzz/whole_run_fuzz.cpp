// Fuzz target: a whole small run, on a fuzzed input with fuzzed options, in a temporary
// directory of its own.
//
// Input: 9 bytes of options, then a field name, then the input file.
//   0  flags: 1 DBF mode, 2 /I, 4 /V, 8 /+, 16 /S, 32 /T, 64 /C, 128 /L
//   1  /R: 1 + n % 24 (record files)      5  /S: n % 24
//   2  /B: 1 + n % 16                     6  /T: n % 40
//   3  /C: n % 40                         7  input name (n % 8) and output name (n / 8 % 8)
//   4  /L: n % 40                         8  length of the field name: n % 11 (0: none)
// The names include run-file names, "~ZAT.0" and the input itself, so the guards that keep
// the input from being cut or renamed over are exercised.
//
// Checked after every run: the code is one of the table; the input is unchanged unless the
// output replaced it; a successful run leaves exactly the input and the output, and the
// output holds the selected records, a permutation of them in the job's order (in DBF
// mode behind the input's header area with the count of records sorted); a failed record
// file run leaves an older output as it was.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/driver.h"
#include "dbf/dbf_header.h"
#include "harness.h"
#include "sort/compare.h"

namespace {

const char* const kInputNames[] = {"in.dat",  "~ZAT1.1", "~ZAT1.2", "~ZAT2.1",
                                   "~ZAT3.1", "~ZAT.0",  "-x",      "in.dat"};
// Index 2 names the input itself; index 0 gives no /O at all.
const char* const kOutputNames[] = {"ZAT.OUT", "out.dat",     "", "~ZAT1.1", "~ZAT.0",
                                    "",        "missing/out", "."};

std::string workDir;

// Empties the work directory; it holds plain files only.
void removeWorkDir() {
  if (DIR* dir = ::opendir(workDir.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0)))
        continue;
      (void)::unlink((workDir + "/" + e->d_name).c_str());
    }
    ::closedir(dir);
  }
}

std::vector<std::string> listFiles() {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(".")) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool readFile(const std::string& name, std::string& bytes) {
  std::ifstream file(name, std::ios::binary);
  if (!file) return false;
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

void writeFile(const std::string& name, const uint8_t* data, size_t size) {
  std::ofstream(name, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void check(bool condition) {
  if (!condition) std::abort();
}

uint32_t le32(const std::string& bytes, size_t at) {
  return readLe32(reinterpret_cast<const uint8_t*>(bytes.data() + at));
}

// `sorted` must hold exactly the records of `selected`, in the job's order.
void checkSortedPermutation(const std::string& sorted, std::vector<std::string> selected,
                            const JobPlan& plan) {
  const size_t length = plan.recordLength;
  check(sorted.size() == selected.size() * length);
  std::vector<std::string> records;
  for (size_t at = 0; at < sorted.size(); at += length)
    records.push_back(sorted.substr(at, length));
  for (size_t i = 1; i < records.size(); ++i) {
    check(compareKeys(plan.order, records[i - 1].data(), records[i].data()) <= 0);
  }
  std::sort(records.begin(), records.end());
  std::sort(selected.begin(), selected.end());
  check(records == selected);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zatfuzz::quietStandardInput();
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zat-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr || ::chdir(pattern.c_str()) != 0) std::abort();
  workDir = pattern;
  std::atexit([] {
    removeWorkDir();
    (void)::rmdir(workDir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  const uint8_t flags = data[0];
  const bool dbf = (flags & 1) != 0;
  const size_t nameLength = data[8] % 11u;
  if (size < 9 + nameLength) return 0;
  const std::string fieldName(reinterpret_cast<const char*>(data + 9), nameLength);
  const uint8_t* file = data + 9 + nameLength;
  const size_t fileSize = size - 9 - nameLength;

  removeWorkDir();
  const std::string inputName = kInputNames[data[7] % 8];
  const int outputChoice = data[7] / 8 % 8;
  const std::string outputName = outputChoice == 2 ? inputName : kOutputNames[outputChoice];
  writeFile(inputName, file, fileSize);
  const std::string input(reinterpret_cast<const char*>(file), fileSize);
  const bool outputIsInput = outputName == inputName;
  if (outputName == "out.dat" && !outputIsInput)
    writeFile("out.dat", reinterpret_cast<const uint8_t*>("older"), 5);

  std::vector<std::string> args = {"zat", "/P"};
  if (dbf) {
    args.push_back("/D" + fieldName);
  } else {
    args.push_back("/R" + std::to_string(1 + data[1] % 24));
  }
  args.push_back("/B" + std::to_string(1 + data[2] % 16));
  if (flags & 2) args.push_back("/I");
  if (flags & 4) args.push_back("/V");
  if (flags & 8) args.push_back("/+");
  const uint32_t start = (flags & 16) ? data[5] % 24u : 0;
  const uint32_t total = (flags & 32) ? data[6] % 40u : 0;
  if (flags & 16) args.push_back("/S" + std::to_string(start));
  if (flags & 32) args.push_back("/T" + std::to_string(total));
  if (flags & 64) args.push_back("/C" + std::to_string(data[3] % 40));
  if (flags & 128) args.push_back("/L" + std::to_string(data[4] % 40));
  if (outputChoice != 0) args.push_back("/O" + outputName);
  args.push_back(inputName);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  ErrorCode code = ErrorCode::Success;
  JobPlan plan;
  {
    zatfuzz::JobScope scope;
    try {
      (void)startJob();  // the banner as main has it; the elapsed time is not looked at
      runJob(static_cast<int>(args.size()), argv.data(), &plan);
    } catch (const JobEnd& end) {
      code = end.code;
    }
  }
  check(static_cast<int>(code) >= 0 && static_cast<int>(code) <= 12);

  std::string now;
  if (!outputIsInput || code != ErrorCode::Success) {
    // Only the output may replace the input. In DBF mode with /O naming the input, the merge's
    // rename puts the sorted records there before the table is built; after that only the
    // refusal to cut "~ZAT.0" when it is that very file can stop the run.
    check(readFile(inputName, now));
    check(now == input ||
          (outputIsInput && dbf && inputName == "~ZAT.0" && code == ErrorCode::CreateFailed));
  }
  if (code != ErrorCode::Success) {
    if (!dbf && outputName == "out.dat" && !outputIsInput) {
      check(readFile("out.dat", now) && now == "older");
    }
    return 0;
  }

  // Success: the selected records, sorted, and nothing else left behind.
  const size_t length = plan.recordLength;
  const size_t dataOffset = plan.dataOffset;
  uint64_t count = total;
  if (count == 0) count = dbf ? le32(input, 4) : (fileSize / length);
  std::vector<std::string> selected;
  for (uint64_t k = start; k < start + count; ++k) {
    const uint64_t at = dataOffset + k * length;
    if (at + length > fileSize) break;
    selected.push_back(input.substr(at, length));
  }
  std::string output;
  check(readFile(outputName, output));
  if (dbf) {
    check(output.size() >= dataOffset);
    std::string header = output.substr(0, dataOffset);
    check(le32(header, 4) == selected.size());
    check(header.substr(0, 4) == input.substr(0, 4) &&
          header.substr(8) == input.substr(8, dataOffset - 8));
    output.erase(0, dataOffset);
  }
  checkSortedPermutation(output, selected, plan);
  if (!plan.debug) {
    std::vector<std::string> expected = {inputName, outputName};
    if (outputIsInput) expected.pop_back();
    std::sort(expected.begin(), expected.end());
    check(listFiles() == expected);
  }
  return 0;
}
