// The external sort from outside: the real binary sorts record files in a fresh directory,
// and the tests compare the console text, the output bytes and the files left behind. Small
// /B values force many runs, odd run counts and several merge passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/zat_runner.h"

// The "..."s literals: byte strings that hold zero bytes.
using std::string_literals::operator""s;

using zattest::Files;
using zattest::joinRecords;
using zattest::kBanner;
using zattest::kJoinStep;
using zattest::passLine;
using zattest::randomRecords;
using zattest::RunResult;
using zattest::runZat;
using zattest::Sandbox;
using zattest::sortedRecords;
using zattest::splitRecords;
using zattest::splitSteps;
using zattest::stepsOf;
using zattest::successSteps;
using zattest::summary;

namespace {

TEST(SortEngine, TypicalJobOf25000Records) {
  Sandbox box;
  const std::string data = randomRecords(25000, 100, 1);
  box.write("data.bin", data);
  const RunResult result = runZat(box, {"/R100", "/P", "data.bin"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.outNormalized(),
            std::string(kBanner) + summary("     data.bin", "     ZAT.OUT", 100, 0, 100, 0, 25000) +
                "\n" + successSteps({14760, 4520, 0}));
  EXPECT_EQ(box.files(), (Files{"ZAT.OUT", "data.bin"}));
  EXPECT_TRUE(box.read("ZAT.OUT") == sortedRecords(data, 100));
}

// Runs, passes and the selected slice, on records whose whole bytes are the key (so the
// sorted output is fully determined).
TEST(SortEngine, RunCountsPassesAndSlices) {
  struct Case {
    const char* name;
    uint32_t records;
    size_t extraBytes;  // a partial record after the last whole one
    std::vector<std::string> options;
    std::vector<uint64_t> recordsLeft;  // one entry per run
    uint32_t first, count;              // the slice that reaches the output
  } cases[] = {
      {"one run", 5, 0, {"/B10"}, {0}, 0, 5},
      {"two runs", 20, 0, {"/B10"}, {10, 0}, 0, 20},
      {"five runs", 50, 0, {"/B10"}, {40, 30, 20, 10, 0}, 0, 50},
      {"one record per run", 4, 0, {"/B1"}, {3, 2, 1, 0}, 0, 4},
      {"empty input", 0, 0, {}, {0}, 0, 0},
      {"10 records and 50 bytes", 10, 50, {}, {0}, 0, 10},
      {"start without count: a trailing empty run", 100, 0, {"/S5"}, {5, 5}, 5, 95},
      {"start and count", 100, 0, {"/S10", "/T20"}, {0}, 10, 20},
      {"start and count over chunks", 100, 0, {"/S10", "/T20", "/B7"}, {13, 6, 0}, 10, 20},
      {"count only", 100, 0, {"/T3"}, {0}, 0, 3},
      {"selection ends with a chunk", 100, 0, {"/T14", "/B7"}, {7, 0}, 0, 14},
      {"count beyond the end", 100, 0, {"/S95", "/T10", "/B3"}, {7, 5, 5}, 95, 5},
      {"start beyond the end", 100, 0, {"/S200", "/T7"}, {7}, 0, 0},
      {"start beyond the end, no count", 100, 0, {"/S200"}, {100}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const std::string data = randomRecords(c.records, 100, c.records);
    box.write("data.bin", data + std::string(c.extraBytes, '\xFF'));
    std::vector<std::string> args = {"/R100", "/P"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("data.bin");
    const RunResult result = runZat(box, args);
    EXPECT_EQ(result.status, 0);
    // A job that leaves input bytes out, or gets fewer records than /T asked, says so.
    const std::map<std::string, std::string> remarks = {
        {"10 records and 50 bytes",
         "zat: data.bin: the last 50 bytes are no whole record of 100 and were left out\n"},
        {"count beyond the end",
         "zat: /T10: 5 records selected, as the input holds no more from record 95 on\n"},
        {"start beyond the end",
         "zat: /T7: 0 records selected, as the input holds no more from record 200 on\n"},
    };
    const auto remark = remarks.find(c.name);
    EXPECT_EQ(result.err, remark == remarks.end() ? "" : remark->second);
    EXPECT_EQ(stepsOf(result), successSteps(c.recordsLeft));
    EXPECT_EQ(box.files(), (Files{"ZAT.OUT", "data.bin"}));
    EXPECT_TRUE(box.read("ZAT.OUT") ==
                sortedRecords(data.substr(c.first * 100, c.count * 100), 100));
  }
}

// The fold of the comparison, written out again: a..z, а..п and р..я to upper case.
char foldByte(char c) {
  unsigned u = static_cast<unsigned char>(c);
  if ((u >= 0x61 && u <= 0x7A) || (u >= 0xA0 && u <= 0xAF)) u -= 0x20;
  if (u >= 0xE0 && u <= 0xEF) u -= 0x50;
  return static_cast<char>(u);
}

std::string folded(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), foldByte);
  return text;
}

// Records of a one-byte key and the record's input position. With one record per chunk
// every tie lies across chunks, so the whole output order is defined; with one chunk for all
// records, keys that tie under folding may come in any order.
TEST(SortEngine, ByteOrdersExactFoldedAndDescending) {
  const std::string keys =
      "a\xE0_\xF1"
      "A\xB0\0\xA5\x90\x7F\xFF\x80z`\xDF\xF0\x85[\xA0Z"s;
  ASSERT_EQ(keys.size(), 20u);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string order;  // the keys of the output
  } cases[] = {
      {"exact", {}, "\0AZ[_`az\x7F\x80\x85\x90\xA0\xA5\xB0\xDF\xE0\xF0\xF1\xFF"s},
      {"descending", {"/V"}, "\xFF\xF1\xF0\xE0\xDF\xB0\xA5\xA0\x90\x85\x80\x7Fza`_[ZA\0"s},
      // a=A, z=Z, а=А, е=Е and р=Р tie and keep their input order in both directions.
      {"folded", {"/I"}, "\0aAzZ[_`\x7F\x80\xA0\xA5\x85\xE0\x90\xB0\xDF\xF0\xF1\xFF"s},
      {"folded descending",
       {"/I", "/V"},
       "\xFF\xF1\xF0\xDF\xB0\xE0\x90\xA5\x85\x80\xA0\x7F`_[zZaA\0"s},
  };
  for (const Case& c : cases) {
    // Short records sort in place, long ones through an index: both must give this order.
    for (const uint32_t length : {2u, 80u}) {
      for (const char* buffer : {"/B1", "/B20"}) {
        SCOPED_TRACE(std::string(c.name) + " /R" + std::to_string(length) + " " + buffer);
        Sandbox box;
        std::string input;
        for (size_t i = 0; i < keys.size(); ++i) {
          input += std::string(length - 2, 'x') + keys[i] + static_cast<char>('a' + i);
        }
        box.write("data.bin", input);
        std::vector<std::string> args = {"/R" + std::to_string(length),
                                         "/C" + std::to_string(length - 2), "/L1", buffer, "/P"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("data.bin");
        const RunResult result = runZat(box, args);
        EXPECT_EQ(result.status, 0);
        const std::string output = box.read("ZAT.OUT");
        std::string order;
        for (const auto& r : splitRecords(output, length)) order += r[length - 2];
        const bool tiesMayMove =
            buffer == std::string("/B20") && !c.options.empty() && c.options[0] == "/I";
        EXPECT_EQ(tiesMayMove ? folded(order) : order, tiesMayMove ? folded(c.order) : c.order);
        EXPECT_TRUE(sortedRecords(output, length) == sortedRecords(input, length));
      }
    }
  }
}

TEST(SortEngine, EqualKeysFromDifferentChunksKeepInputOrder) {
  struct Case {
    std::string input;
    std::vector<std::string> options;
    std::string output;
  } cases[] = {
      {"B1A2B3A4B5A6", {"/B2"}, "A2A4A6B1B3B5"},
      {"B1A2B3A4B5A6", {"/B2", "/V"}, "B1B3B5A2A4A6"},
      {"b1A2B3a4B5A6", {"/B2", "/I"}, "A2a4A6b1B3B5"},
      {"b1A2B3a4B5A6", {"/B2", "/I", "/V"}, "b1B3B5A2a4A6"},
      {"A1A2A3A4A5A6A7", {"/B1"}, "A1A2A3A4A5A6A7"},
      {"A1A2A3A4A5A6A7", {"/B1", "/V"}, "A1A2A3A4A5A6A7"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    box.write("data.bin", c.input);
    std::vector<std::string> args = {"/R2", "/L1", "/P"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("data.bin");
    const RunResult result = runZat(box, args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(box.read("ZAT.OUT"), c.output) << c.input << " " << c.options.back();
  }
}

TEST(SortEngine, ExistingOutputIsReplaced) {
  for (const std::string output : {"ZAT.OUT", "sorted.dat"}) {
    Sandbox box;
    const std::string data = randomRecords(30, 10, 3);
    box.write("data.bin", data);
    box.write(output, std::string(5000, 'o'));
    std::vector<std::string> args = {"/R10", "/B7", "/P", "data.bin"};
    if (output != "ZAT.OUT") args.insert(args.begin(), "/O" + output);
    const RunResult result = runZat(box, args);
    EXPECT_EQ(result.status, 0);
    Files wanted = {output, "data.bin"};
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(box.files(), wanted);
    EXPECT_TRUE(box.read(output) == sortedRecords(data, 10)) << output;
  }
}

TEST(SortEngine, OutputNamedAsTheInputReplacesItWithItsSortedRecords) {
  Sandbox box;
  const std::string data = randomRecords(30, 10, 4);
  box.write("data.bin", data);
  const RunResult result = runZat(box, {"/R10", "/B7", "/Odata.bin", "/P", "data.bin"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(box.files(), Files{"data.bin"});
  EXPECT_TRUE(box.read("data.bin") == sortedRecords(data, 10));
}

TEST(SortEngine, LeftoverRunFilesOfAnEarlierJobDoNotDisturb) {
  Sandbox box;
  const std::string data = randomRecords(25, 10, 5);
  box.write("data.bin", data);
  // Longer than what this job writes under those names, and the carried-over run's target.
  for (const char* name : {"~ZAT1.1", "~ZAT1.3", "~ZAT2.1", "~ZAT2.2", "~ZAT3.1"}) {
    box.write(name, std::string(777, 'L'));
  }
  const RunResult result = runZat(box, {"/R10", "/B10", "/P", "data.bin"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(stepsOf(result), successSteps({15, 5, 0}));
  EXPECT_EQ(box.files(), (Files{"ZAT.OUT", "data.bin"}));
  EXPECT_TRUE(box.read("ZAT.OUT") == sortedRecords(data, 10));
}

// Records of 100 bytes whose first byte is `prefix`.
std::string keyedRecords(char prefix, uint32_t count, uint32_t seed) {
  std::string bytes = randomRecords(count, 100, seed);
  for (uint32_t i = 0; i < count; ++i) bytes[size_t{i} * 100] = prefix;
  return bytes;
}

// The merges of the typical job with every debug line: in the first merge the first run is
// used up after 4000 records of the second; in the second all of the first run comes first.
TEST(SortEngine, DebugTraceOfTheTypicalJob) {
  Sandbox box;
  const std::string chunk1 = keyedRecords('B', 10240, 1);
  auto mixed = splitRecords(keyedRecords('A', 4000, 2) + keyedRecords('C', 6240, 3), 100);
  std::shuffle(mixed.begin(), mixed.end(), std::mt19937(9));
  const std::string chunk2 = joinRecords(mixed);
  const std::string chunk3 = keyedRecords('D', 4520, 4);
  box.write("data.bin", chunk1 + chunk2 + chunk3);
  const RunResult result = runZat(box, {"/R100", "/L1", "/+", "/P", "data.bin"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const std::string out = result.outNormalized();
  EXPECT_NE(out.find("* Sort order:        ascending\n\n+ DEBUG MODE\n\n> Step 1 of 2"),
            std::string::npos)
      << out;
  EXPECT_EQ(stepsOf(result), splitSteps({14760, 4520, 0}) + kJoinStep + passLine(3) +
                                 ">Debug>  ~ZAT1.1 & ~ZAT1.2 -> ~ZAT2.1\n"
                                 ">Debug>  Commit cache (10240 records)\n"
                                 ">Debug>  (i1=0, n1=0, i2=4000, n2=10240) + ~ZAT1.2"
                                 ">Debug>  Commit cache (10240 records)\n"
                                 ">Debug>  Rename ~ZAT1.3 --> ~ZAT2.2\n"
                                 "> Files left 2...\n"
                                 ">Debug>  ~ZAT2.1 & ~ZAT2.2 -> ~ZAT3.1\n"
                                 ">Debug>  Commit cache (10240 records)\n"
                                 ">Debug>  Commit cache (10240 records)\n"
                                 ">Debug>  (i1=0, n1=0, i2=0, n2=4520) + ~ZAT2.2"
                                 ">Debug>  Commit cache (4520 records)\n"
                                 "\n"
                                 "\n"
                                 "* Elapsed time: T\n");
  // Every run that was merged stays; ~ZAT1.3 became ~ZAT2.2 and ~ZAT3.1 the output.
  EXPECT_EQ(box.files(),
            (Files{"ZAT.OUT", "data.bin", "~ZAT1.1", "~ZAT1.2", "~ZAT2.1", "~ZAT2.2"}));
  // One-byte keys tie within a chunk, so compare the runs as sets of records, in key order.
  auto keysAndSet = [](const std::string& bytes) {
    std::string keys;
    for (const auto& r : splitRecords(bytes, 100)) keys += r[0];
    return std::make_pair(keys, sortedRecords(bytes, 100));
  };
  EXPECT_TRUE(keysAndSet(box.read("~ZAT1.1")) == keysAndSet(chunk1));
  EXPECT_TRUE(
      keysAndSet(box.read("~ZAT1.2")) ==
      std::make_pair(std::string(4000, 'A') + std::string(6240, 'C'), sortedRecords(chunk2, 100)));
  EXPECT_TRUE(
      keysAndSet(box.read("~ZAT2.1")) ==
      std::make_pair(std::string(4000, 'A') + std::string(10240, 'B') + std::string(6240, 'C'),
                     sortedRecords(chunk1 + chunk2, 100)));
  EXPECT_TRUE(keysAndSet(box.read("~ZAT2.2")) == keysAndSet(chunk3));
  EXPECT_TRUE(box.read("ZAT.OUT") == box.read("~ZAT2.1") + box.read("~ZAT2.2"));
}

TEST(SortEngine, DebugTraceOfATrailingEmptyRunAndOfFiveRuns) {
  {
    Sandbox box;
    box.write("data.bin", "b1a2");
    const RunResult result = runZat(box, {"/R2", "/B2", "/T5", "/+", "/P", "data.bin"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(stepsOf(result),
              splitSteps({3, 3}) + kJoinStep + passLine(2) +
                  ">Debug>  ~ZAT1.1 & ~ZAT1.2 -> ~ZAT2.1\n"
                  ">Debug>  (i1=0, n1=2, i2=0, n2=0) + ~ZAT1.1>Debug>  Commit cache (2 records)\n"
                  "\n"
                  "\n"
                  "* Elapsed time: T\n");
    EXPECT_EQ(box.files(), (Files{"ZAT.OUT", "data.bin", "~ZAT1.1", "~ZAT1.2"}));
    EXPECT_EQ(box.read("~ZAT1.2"), "");
    EXPECT_EQ(box.read("ZAT.OUT"), "a2b1");
  }
  {
    Sandbox box;
    const std::string data = randomRecords(50, 10, 6);
    box.write("data.bin", data);
    const RunResult result = runZat(box, {"/R10", "/B10", "/+", "/P", "data.bin"});
    EXPECT_EQ(result.status, 0);
    // The passes, merges and renames of the five-run job, in order.
    std::string lines;
    std::string line;
    for (const char c : stepsOf(result)) {
      line += c;
      if (c != '\n') continue;
      if (line.find("->") != std::string::npos || line.find("Files left") != std::string::npos) {
        lines += line;
      }
      line.clear();
    }
    EXPECT_EQ(lines,
              "> Files left 5...\n"
              ">Debug>  ~ZAT1.1 & ~ZAT1.2 -> ~ZAT2.1\n"
              ">Debug>  ~ZAT1.3 & ~ZAT1.4 -> ~ZAT2.2\n"
              ">Debug>  Rename ~ZAT1.5 --> ~ZAT2.3\n"
              "> Files left 3...\n"
              ">Debug>  ~ZAT2.1 & ~ZAT2.2 -> ~ZAT3.1\n"
              ">Debug>  Rename ~ZAT2.3 --> ~ZAT3.2\n"
              "> Files left 2...\n"
              ">Debug>  ~ZAT3.1 & ~ZAT3.2 -> ~ZAT4.1\n");
    EXPECT_EQ(box.files(), (Files{"ZAT.OUT", "data.bin", "~ZAT1.1", "~ZAT1.2", "~ZAT1.3", "~ZAT1.4",
                                  "~ZAT2.1", "~ZAT2.2", "~ZAT3.1", "~ZAT3.2"}));
    EXPECT_TRUE(box.read("ZAT.OUT") == sortedRecords(data, 10));
  }
}

// Generated data for the properties. Keys come from a small pool, so ties are many, with
// case variants, zero and high bytes, and keys that agree in their first eight bytes; each
// record carries its input position (4 bytes) outside the key and random bytes elsewhere.
struct Layout {
  uint32_t length;
  uint32_t column;
  uint32_t keyLength;
  uint32_t positionAt() const { return column >= 4 ? 0 : column + keyLength; }
};

const std::string kKeyPool[] = {
    "abcdefgh_abc"s,
    "ABCDEFGH_ABC"s,
    "abcdefgh_abd"s,
    "abcdefghZabc"s,
    "abcdefgh\0abc"s,
    "ABCDEFGH[abc"s,
    "abcdefgh`abc"s,
    "\xE0\xA0\xF1\xF0"
    "xyz_klmn"s,
    "\x90\x80\xF1\xF0"
    "XYZ_KLMN"s,
    "\x90\x80\xF0\xF1"
    "XYZ_KLMN"s,
    std::string(12, '\0'),
    std::string(12, '\xFF'),
};

enum class Arrangement { Random, Ascending, Descending, OneKey };

uint32_t positionOf(const std::string& record, const Layout& layout) {
  uint32_t position = 0;
  for (uint32_t b = 0; b < 4; ++b) {
    position |= uint32_t{static_cast<unsigned char>(record[layout.positionAt() + b])} << (8 * b);
  }
  return position;
}

std::string keyOf(const std::string& record, const Layout& layout, bool fold) {
  const std::string key = record.substr(layout.column, layout.keyLength);
  return fold ? folded(key) : key;
}

std::string generatedRecords(const Layout& layout, uint32_t count, Arrangement arrangement,
                             uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t pick = arrangement == Arrangement::OneKey ? 0 : generator() % std::size(kKeyPool);
    keys.push_back(kKeyPool[pick].substr(0, layout.keyLength));
  }
  if (arrangement == Arrangement::Ascending) std::sort(keys.begin(), keys.end());
  if (arrangement == Arrangement::Descending) std::sort(keys.rbegin(), keys.rend());
  std::string bytes;
  for (uint32_t i = 0; i < count; ++i) {
    std::string record(layout.length, '\0');
    for (auto& c : record) c = static_cast<char>(generator());
    record.replace(layout.column, layout.keyLength, keys[i]);
    for (uint32_t b = 0; b < 4; ++b)
      record[layout.positionAt() + b] = static_cast<char>(i >> (8 * b));
    bytes += record;
  }
  return bytes;
}

// The output holds exactly the records of the slice, ordered by key, and records with equal
// keys from different chunks in their input order.
void expectSortedSlice(const std::string& output, const std::string& input, const Layout& layout,
                       uint32_t first, uint32_t count, uint32_t perChunk, bool fold,
                       bool descending) {
  const size_t length = layout.length;
  ASSERT_EQ(output.size(), size_t{count} * length);
  EXPECT_TRUE(sortedRecords(output, length) ==
              sortedRecords(input.substr(size_t{first} * length, size_t{count} * length), length))
      << "not a permutation of the slice";
  const auto records = splitRecords(output, length);
  for (size_t i = 1; i < records.size(); ++i) {
    const std::string a = keyOf(records[i - 1], layout, fold);
    const std::string b = keyOf(records[i], layout, fold);
    ASSERT_TRUE(descending ? a >= b : a <= b) << "out of order at record " << i;
    if (a == b) {
      ASSERT_LE((positionOf(records[i - 1], layout) - first) / perChunk,
                (positionOf(records[i], layout) - first) / perChunk)
          << "equal keys from different chunks out of input order at record " << i;
    }
  }
}

TEST(SortEngineProperties, OrderedPermutationOfTheSliceWithTiesInChunkOrder) {
  const Layout layouts[] = {{8, 4, 3}, {16, 0, 12}, {80, 30, 10}, {64, 60, 1}};
  const char* const orders[] = {"", "/V", "/I", "/I/V"};
  struct Case {
    uint32_t layout;
    uint32_t records;
    uint32_t perChunk;
    const char* order;
    uint32_t start = 0;
    uint32_t total = 0;  // 0: not given
    Arrangement arrangement = Arrangement::Random;
  };
  std::vector<Case> cases;
  // Every buffer size with every order, each layout once per row and column.
  const uint32_t counts[] = {1, 2, 9, 13, 22, 31, 40, 64};
  for (uint32_t b = 0; b < 4; ++b) {
    for (uint32_t o = 0; o < 4; ++o) {
      cases.push_back({(b + o) % 4, counts[(b * 4 + o) % 8] + b,
                       std::vector<uint32_t>{1, 2, 3, 7}[b], orders[o]});
    }
  }
  // Slices, and chunks large enough for the in-memory sort's partitioning.
  cases.push_back({0, 50, 3, "", 3, 20});
  cases.push_back({1, 50, 2, "/I", 7, 0});
  cases.push_back({2, 50, 7, "/V", 0, 17});
  cases.push_back({3, 60, 1, "/I/V", 50, 100});
  cases.push_back({0, 3000, 1000, "/I"});
  cases.push_back({1, 1500, 100, "/V"});
  cases.push_back({2, 2000, 500, ""});
  cases.push_back({3, 2000, 700, "/I/V"});
  cases.push_back({0, 1000, 300, "", 0, 0, Arrangement::Ascending});
  cases.push_back({2, 1000, 300, "/I", 0, 0, Arrangement::Descending});
  cases.push_back({1, 1000, 300, "/V", 0, 0, Arrangement::OneKey});
  cases.push_back({3, 1000, 300, "", 0, 0, Arrangement::OneKey});

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Layout& layout = layouts[c.layout];
    SCOPED_TRACE("case " + std::to_string(i) + ": /R" + std::to_string(layout.length) + " /B" +
                 std::to_string(c.perChunk) + " " + c.order + " records " +
                 std::to_string(c.records));
    Sandbox box;
    const std::string input =
        generatedRecords(layout, c.records, c.arrangement, static_cast<uint32_t>(i));
    box.write("data.bin", input + "tail");
    std::vector<std::string> args = {
        "/R" + std::to_string(layout.length), "/C" + std::to_string(layout.column),
        "/L" + std::to_string(layout.keyLength), "/B" + std::to_string(c.perChunk), "/P"};
    const std::string order = c.order;
    if (order.find("/I") != std::string::npos) args.push_back("/I");
    if (order.find("/V") != std::string::npos) args.push_back("/V");
    if (c.start != 0) args.push_back("/S" + std::to_string(c.start));
    if (c.total != 0) args.push_back("/T" + std::to_string(c.total));
    args.push_back("data.bin");
    const RunResult result = runZat(box, args);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(box.files(), (Files{"ZAT.OUT", "data.bin"}));
    const uint32_t available = c.records > c.start ? c.records - c.start : 0;
    const uint32_t count = c.total != 0 ? std::min(c.total, available) : available;
    expectSortedSlice(box.read("ZAT.OUT"), input, layout, c.start, count, c.perChunk,
                      order.find("/I") != std::string::npos, order.find("/V") != std::string::npos);
  }
}

// Line-shaped records (a key of 10 bytes, the record's number, a line end), so that GNU sort
// in the C locale orders the same bytes and serves as an independent oracle. With one record
// per chunk every tie lies across chunks and must keep input order, as in a stable sort.
TEST(SortEngineOracle, AgreesWithGnuSortOnLines) {
  if (std::system("command -v sort >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sort command";
  const std::string tiedKeys[] = {"abc_DEF[gh", "ABC_def[GH", "abc_DEF[gi", "abc`DEF[gh",
                                  "Abc_DEF]gh", "zzzzzzzzzz", "ZZZZZZZZZZ", "__________",
                                  "0123456789", "abc_DEF[g_"};
  struct Case {
    uint32_t length;
    const char* ending;
    uint32_t records;
    bool tied;  // keys from the pool above; otherwise distinct even when folded
    std::string perChunk;
    std::vector<std::string> options;
    const char* sortOptions;
  } cases[] = {
      {32, "\n", 150, true, "/B1", {}, "-s -k1.1,1.10"},
      {32, "\n", 150, true, "/B1", {"/V"}, "-s -r -k1.1,1.10"},
      {100, "\r\n", 150, true, "/B1", {"/I"}, "-s -f -k1.1,1.10"},
      {100, "\r\n", 150, true, "/B1", {"/I", "/V"}, "-s -f -r -k1.1,1.10"},
      {100, "\r\n", 1500, false, "/B7", {}, ""},
      {100, "\r\n", 5000, false, "/B1000", {"/I"}, "-f"},
      {32, "\n", 5000, false, "/B1000", {"/V"}, "-r"},
      {32, "\n", 5000, false, "/B333", {"/I", "/V"}, "-f -r"},
  };
  const std::string alphabet = "aAbBcC_[`]0zZ";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("sort ") + c.sortOptions);
    std::mt19937 generator(c.records + c.length);
    std::set<std::string> seen;
    std::string input;
    for (uint32_t i = 0; i < c.records; ++i) {
      std::string key;
      if (c.tied) {
        key = tiedKeys[generator() % std::size(tiedKeys)];
      } else {
        do {
          key.clear();
          for (int k = 0; k < 10; ++k) key += alphabet[generator() % alphabet.size()];
        } while (!seen.insert(folded(key)).second);
      }
      std::string line = key + "-" + std::to_string(i);
      line += std::string(c.length - line.size() - std::strlen(c.ending), '.') + c.ending;
      input += line;
    }
    Sandbox box;
    box.write("data.bin", input);
    std::vector<std::string> args = {"/R" + std::to_string(c.length), "/L10", c.perChunk, "/P"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("data.bin");
    const RunResult result = runZat(box, args);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const std::string command = "cd '" + box.dir().string() + "' && LC_ALL=C sort " +
                                c.sortOptions + " -o expected.txt data.bin";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(box.read("ZAT.OUT") == box.read("expected.txt"));
  }
}

}  // namespace
