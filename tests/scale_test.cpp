// Scale: inputs beyond 4 GiB and beyond 2^32 - 1 records (sparse files, so only a few bytes
// are real and a start record keeps the work small), and a job of thousands of runs under an
// open-file limit that leaves room for three files besides the standard streams.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/zat_runner.h"

using zattest::DbfTable;
using zattest::dbfWithRecords;
using zattest::randomRecords;
using zattest::resultLines;
using zattest::RunOptions;
using zattest::runZat;
using zattest::Sandbox;

namespace {

// A sparse file of `size` bytes with `pieces` written at their offsets.
bool makeSparse(const Sandbox& box, const std::string& name, uint64_t size,
                const std::vector<std::pair<uint64_t, std::string>>& pieces) {
  const int fd = ::open(box.path(name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (const auto& [offset, bytes] : pieces) {
    ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                   static_cast<ssize_t>(bytes.size());
  }
  ::close(fd);
  return ok;
}

// Reads `length` bytes at `offset` without touching the rest of a huge file.
std::string readAt(const Sandbox& box, const std::string& name, uint64_t offset, size_t length) {
  std::string bytes(length, '\0');
  const int fd = ::open(box.path(name).c_str(), O_RDONLY);
  const ssize_t got = ::pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  ::close(fd);
  bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return bytes;
}

struct FileState {
  off_t size;
  timespec modified;
};

FileState stateOf(const Sandbox& box, const std::string& name) {
  struct stat info {};
  ::stat(box.path(name).c_str(), &info);
  return {info.st_size, info.st_mtim};
}

// A huge input is not compared byte for byte: same size, not modified since, and the pieces
// written into it still there.
void expectUnchanged(const Sandbox& box, const std::string& name, const FileState& before,
                     const std::vector<std::pair<uint64_t, std::string>>& pieces) {
  const FileState after = stateOf(box, name);
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec);
  EXPECT_EQ(after.modified.tv_nsec, before.modified.tv_nsec);
  for (const auto& [offset, bytes] : pieces)
    EXPECT_EQ(readAt(box, name, offset, bytes.size()), bytes);
}

constexpr uint64_t k4GiB = uint64_t{1} << 32;

std::string record(char letter, size_t length) {
  return std::string(length, letter);
}

TEST(Scale, InputBeyond4GiB) {
  Sandbox box;
  // 4294972 records of 1000 bytes and 796 bytes more; records 4294968 on begin beyond 4 GiB.
  const uint64_t size = k4GiB + 5500;
  const std::vector<std::pair<uint64_t, std::string>> pieces = {
      {4294968000, record('q', 1000)},  // before the start: must not be sorted
      {4294969000, record('m', 1000)},
      {4294970000, record('c', 1000)},
      {4294971000, record('x', 1000)},
      {4294972000, record('a', 796)},  // a partial record: never counted
  };
  if (!makeSparse(box, "big.dat", size, pieces)) GTEST_SKIP() << "no sparse files over 4 GiB here";
  const FileState before = stateOf(box, "big.dat");
  const auto result = runZat(box, {"/R1000", "/S4294969", "/P", "big.dat"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err,
            "zat: big.dat: the last 796 bytes are no whole record of 1000 and were left out\n");
  const std::string out = result.outNormalized();
  EXPECT_NE(out.find("* Start record:      4294969\n* Total records:     4294972\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("> Split on     1 files.  Records left: 4294969\n"
                     "> Split on     2 files.  Records left: 4294969\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(box.read("ZAT.OUT"), record('c', 1000) + record('m', 1000) + record('x', 1000));
  EXPECT_EQ(box.files(), (std::vector<std::string>{"ZAT.OUT", "big.dat"}));
  expectUnchanged(box, "big.dat", before, pieces);
}

TEST(Scale, MoreThan2To32OneByteRecords) {
  Sandbox box;
  const uint64_t size = k4GiB + 6;  // 4294967302 records of one byte
  const std::vector<std::pair<uint64_t, std::string>> pieces = {{k4GiB - 2, "ZGFEDCBA"}};
  if (!makeSparse(box, "bytes.dat", size, pieces)) GTEST_SKIP() << "no sparse files over 4 GiB";
  const FileState before = stateOf(box, "bytes.dat");
  // The largest start record there is: the last 7 records, from byte 2^32 - 1 on.
  const auto result = runZat(box, {"/R1", "/S4294967295", "/P", "bytes.dat"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const std::string out = result.outNormalized();
  EXPECT_NE(out.find("* Total records:     4294967302\n"), std::string::npos) << out;
  EXPECT_NE(out.find("> Split on     1 files.  Records left: 4294967295\n"
                     "> Split on     2 files.  Records left: 4294967295\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(box.read("ZAT.OUT"), "ABCDEFG");
  expectUnchanged(box, "bytes.dat", before, pieces);
}

// A table of 1-byte records (the deletion flag alone) whose selection starts beyond 4 GiB,
// once the header length is added to the start record.
TEST(Scale, DbfStartBeyond4GiB) {
  Sandbox box;
  DbfTable empty;
  empty.fields = {{"F", 0}};
  empty.count = 0xFFFFFFFF;
  empty.endOfFile = false;
  const std::string header = empty.bytes();  // 65 bytes, recordBytes 1
  const uint64_t start = 65 + uint64_t{4294967295};
  const std::vector<std::pair<uint64_t, std::string>> pieces = {{0, header}, {start - 1, "*C A"}};
  if (!makeSparse(box, "big.dbf", start + 3, pieces)) GTEST_SKIP() << "no sparse files over 4 GiB";
  const FileState before = stateOf(box, "big.dbf");
  const auto result = runZat(box, {"/D", "/S4294967295", "/T5", "/P", "big.dbf"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const std::string out = result.outNormalized();
  EXPECT_NE(out.find("> Split on     1 files.  Records left: 2\n"), std::string::npos) << out;
  EXPECT_EQ(box.read("ZAT.OUT"), dbfWithRecords(header, {" ", "A", "C"}));  // three sorted
  expectUnchanged(box, "big.dbf", before, pieces);
}

// Thousands of runs, one record each, under an open-file limit of seven: the standard streams,
// the lock on the working directory, and at most three files of the program's own (a fourth
// open would fail).
TEST(Scale, ThousandsOfRunsWithThreeFilesOpen) {
  Sandbox box;
  const std::string input = randomRecords(3000, 4, 12, "abcdefghijklmnopqrstuvwxyz");
  box.write("in.dat", input);
  RunOptions options;
  options.limits = {{RLIMIT_NOFILE, 7}};
  const auto result = runZat(box, {"/R4", "/B1", "/P", "in.dat"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string out = result.outNormalized();
  EXPECT_NE(out.find("> Split on  3000 files.  Records left: 0\n\n"), std::string::npos);
  // 3000 -> 1500 -> 750 -> 375 -> 188 -> 94 -> 47 -> 24 -> 12 -> 6 -> 3 -> 2 -> 1.
  EXPECT_NE(out.find("> Files left 3000...\n> Files left 1500...\n> Files left 750...\n"
                     "> Files left 375...\n> Files left 188...\n> Files left 94...\n"
                     "> Files left 47...\n> Files left 24...\n> Files left 12...\n"
                     "> Files left 6...\n> Files left 3...\n> Files left 2...\n\n" +
                     resultLines(ErrorCode::Success)),
            std::string::npos)
      << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  // Equal keys may come in any order within a chunk, but each chunk is one record here, and
  // across chunks ties keep input order: the sort is fully determined.
  std::vector<std::pair<std::string, size_t>> keyed;
  for (size_t i = 0; i < 3000; ++i) keyed.emplace_back(input.substr(4 * i, 4), i);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string expected;
  for (const auto& k : keyed) expected += k.first;
  EXPECT_EQ(box.read("ZAT.OUT"), expected);
  EXPECT_EQ(box.files(), (std::vector<std::string>{"ZAT.OUT", "in.dat"}));
}

}  // namespace
