// Several pairs of a merge pass at once, and large chunks sorted with several threads: whatever
// the number of workers, a job writes the same console lines and leaves the same files as with
// one worker, also when it fails. The
// fault-test build plans for as many processors as ZAT_PROCESSORS says; tiny /B values give many
// passes with many pairs each, odd run counts and carried-over runs.
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/regex.h"
#include "support/zat_runner.h"

using zattest::DbfTable;
using zattest::failureTail;
using zattest::faultsBinary;
using zattest::joinRecords;
using zattest::randomRecords;
using zattest::RunOptions;
using zattest::RunResult;
using zattest::runZat;
using zattest::Sandbox;
using zattest::sortedRecords;
using zattest::splitRecords;
using zattest::successSteps;
using zattest::withFault;
using zattest::withFileSizeLimit;

namespace {

using Contents = std::map<std::string, std::string>;  // file name -> bytes

Contents filesOf(const Sandbox& box) {
  Contents files;
  for (const std::string& name : box.files()) files[name] = box.read(name);
  return files;
}

struct Outcome {
  RunResult result;
  Contents files;
};

// Runs the job in a fresh directory holding `input` as in.dat, with `workers` workers.
Outcome runWith(unsigned workers, const std::string& input, const std::vector<std::string>& args,
                RunOptions options = {}) {
  Sandbox box;
  box.write("in.dat", input);
  options.program = faultsBinary();
  options.environment.push_back("ZAT_PROCESSORS=" + std::to_string(workers));
  Outcome outcome{runZat(box, args, options), {}};
  outcome.files = filesOf(box);
  return outcome;
}

const std::vector<unsigned> kWorkerCounts = {2, 3, 8};

// A job that must succeed: its records and its options but for "/P in.dat".
struct Job {
  const char* what;
  std::string input;
  std::vector<std::string> args;
};

// Runs `job` with each count of `workers` under `options`: the console and the files must be
// those of one worker without them.
void expectLikeOneWorker(const Job& job, const std::vector<unsigned>& workers,
                         const RunOptions& options = {}) {
  std::vector<std::string> args = job.args;
  args.insert(args.end(), {"/P", "in.dat"});
  const Outcome one = runWith(1, job.input, args);
  ASSERT_EQ(one.result.status, 0) << job.what << one.result.err;
  for (const unsigned count : workers) {
    SCOPED_TRACE(std::string(job.what) + ", " + std::to_string(count) + " workers");
    const Outcome many = runWith(count, job.input, args, options);
    EXPECT_EQ(many.result.status, 0) << many.result.err;
    EXPECT_EQ(many.result.outNormalized(), one.result.outNormalized());
    EXPECT_EQ(many.result.err, "");
    EXPECT_TRUE(many.files == one.files);
  }
}

// Records of 64 bytes whose first `prefix` bytes are the same in every record.
std::string commonPrefix(std::string records, size_t prefix) {
  for (size_t at = 0; at < records.size(); at += 64) records.replace(at, prefix, prefix, 'A');
  return records;
}

TEST(ParallelMerge, SameConsoleAndFilesWithAnyNumberOfWorkers) {
  const Job jobs[] = {
      {"125 runs of 8 records", randomRecords(1000, 10, 1), {"/R10", "/B8"}},
      {"ties across chunks", randomRecords(997, 6, 2, "ab"), {"/R6", "/L2", "/B5"}},
      {"folded and descending", randomRecords(800, 12, 3, "aAbBcCdD"), {"/R12", "/I", "/V", "/B9"}},
      {"descending, key inside", randomRecords(640, 16, 4), {"/R16", "/C3", "/L5", "/V", "/B4"}},
      {"a slice", randomRecords(900, 10, 5), {"/R10", "/S100", "/T613", "/B7"}},
      {"records of 100 bytes", randomRecords(3000, 100, 6, "ACGT"), {"/R100", "/L10", "/B64"}},
      // Chunks of 100,000 records and more are filled into the index and gathered by several
      // threads: many equal keys, whose order within a chunk must not depend on them.
      {"large chunks, short keys",
       randomRecords(250000, 64, 12, "ACGT"),
       {"/R64", "/L6", "/B100000"}},
      {"large chunks, long keys",
       randomRecords(210000, 64, 13, "AC"),
       {"/R64", "/C3", "/L30", "/V", "/B105000"}},
      // The first 32 key bytes fill the sort's first word and are the same everywhere: the
      // whole chunk is one group, radix sorted again by its last 8 key bytes.
      {"large chunks, one long common prefix",
       commonPrefix(randomRecords(210000, 64, 16, "ACGT"), 32),
       {"/R64", "/L40", "/B105000"}},
  };
  for (const Job& job : jobs) expectLikeOneWorker(job, kWorkerCounts);
}

// A stack limit of 48 KiB (ulimit -s 48) changes nothing: no thread keeps a table on its
// stack, and the worker threads (the merge's, the split's writer, the chunk sort's) have a
// stack of the program's own size, whatever the limit. Short keys of two letters make the
// in-place sort of short records nest deep; chunks of 100,000 records of 64 bytes are sorted
// through the index, with several threads.
TEST(ParallelMerge, SameResultUnderASmallStackLimit) {
  const Job jobs[] = {
      {"short records, deep buckets", randomRecords(20000, 10, 14, "ab"), {"/R10", "/B2000"}},
      {"indexed large chunks", randomRecords(210000, 64, 15, "ACGT"), {"/R64", "/L20", "/B100000"}},
  };
  RunOptions small;
  small.limits = {{RLIMIT_STACK, rlim_t{48} << 10}};
  for (const Job& job : jobs) expectLikeOneWorker(job, {1, 3, 8}, small);
}

// Whether `partial` is the start of the merge of `runs` by their first `keyLength` bytes
// (ties to the lower run), the whole record by default.
bool isPrefixOfMerge(const std::string& partial, const std::vector<std::string>& runs,
                     size_t length, size_t keyLength = 0) {
  if (keyLength == 0) keyLength = length;
  std::vector<std::string> merged;
  for (const std::string& run : runs) {
    const std::vector<std::string> records = splitRecords(run, length);
    merged.insert(merged.end(), records.begin(), records.end());
  }
  std::stable_sort(merged.begin(), merged.end(), [&](const std::string& a, const std::string& b) {
    return a.compare(0, keyLength, b, 0, keyLength) < 0;
  });
  return joinRecords(merged).starts_with(partial);
}

// Large runs and merge outputs have their pages readied by several threads before they are
// written, the file made as long as the run will be; whatever ends the job, the files are
// those of one processor, byte for byte. 400,000 records of 100 bytes: one run of 40 MB at
// /B400000, two of 20 MB and a merge into 40 MB at /B200000. The merge of one pair runs on the
// main thread, which reads a range of the pages itself: a stack limit of 48 KiB changes
// nothing either. On 8 processors that merge is cut into pieces, which write side by side:
// where it fails, its output is a start of the merge, as one worker's would be at some moment,
// and every other file is one processor's.
TEST(ParallelMerge, LargeOutputsEndLikeOneProcessor) {
  const std::string input = randomRecords(400000, 100, 14, "ACGT");
  RunOptions smallStack;
  smallStack.limits = {{RLIMIT_STACK, rlim_t{48} << 10}};
  struct Case {
    const char* what;
    const char* buffer;
    RunOptions options;
    int status;
    bool pieces;  // the failed merge is the one cut into pieces: its output is a start of it
  } cases[] = {
      {"the run cannot be written", "/B400000", withFault("write@~ZAT1.1:1:EIO"), 5, false},
      {"a file-size limit inside the run", "/B400000", withFileSizeLimit(5000000), 5, false},
      {"the merge's second write fails", "/B200000", withFault("write@~ZAT2.1:2:EIO"), 5, true},
      {"a file-size limit inside the merge", "/B200000", withFileSizeLimit(30000000), 5, false},
      {"Ctrl-C in the merge", "/B200000", withFault("read@~ZAT1.2:1:SIGINT"), 12, true},
      {"a stack of 48 KiB", "/B200000", smallStack, 0, false},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> args = {"/R100", "/L10", c.buffer, "/P", "in.dat"};
    const Outcome one = runWith(1, input, args, c.options);
    ASSERT_EQ(one.result.status, c.status) << c.what << one.result.err;
    SCOPED_TRACE(c.what);
    const Outcome many = runWith(8, input, args, c.options);
    EXPECT_EQ(many.result.status, c.status);
    EXPECT_EQ(many.result.err, one.result.err);
    EXPECT_EQ(many.result.outNormalized(), one.result.outNormalized());
    Contents expected = one.files;
    Contents got = many.files;
    if (c.pieces) {
      ASSERT_EQ(got.count("~ZAT2.1"), 1u);
      ASSERT_EQ(got.count("~ZAT1.1") + got.count("~ZAT1.2"), 2u);
      EXPECT_TRUE(isPrefixOfMerge(got["~ZAT2.1"], {got["~ZAT1.1"], got["~ZAT1.2"]}, 100, 10));
      expected.erase("~ZAT2.1");
      got.erase("~ZAT2.1");
    }
    EXPECT_TRUE(got == expected);
  }
}

// Debug mode keeps one worker: its trace names every merge in order, with the cache's size.
TEST(ParallelMerge, DebugModeKeepsTheOneWorkerTrace) {
  const std::string input = randomRecords(300, 10, 7);
  const std::vector<std::string> args = {"/R10", "/B8", "/+", "/P", "in.dat"};
  const Outcome one = runWith(1, input, args);
  const Outcome many = runWith(8, input, args);
  EXPECT_EQ(many.result.status, 0);
  EXPECT_EQ(many.result.outNormalized(), one.result.outNormalized());
  EXPECT_TRUE(many.files == one.files);  // every run of every pass is kept
}

// 1000 records of 10 bytes, /B8: 125 runs of 80 bytes; pass 1 has 62 pairs, pass 2 31, pass
// 3 16; with /M3 the passes start from 125, 42, 14, 5 and 2 runs. A failure in a pass of
// several workers leaves what one worker leaves: the same code, message and console lines, and
// the same files with the same bytes, but for the output the failed merge was writing, which in
// both is a start of the merge of its runs (they are all there).
TEST(ParallelMerge, FailuresLeaveWhatOneWorkerLeaves) {
  const std::string input = randomRecords(1000, 10, 8, "abcdefghijklmnopqrstuvwxyz");
  struct Case {
    const char* what;
    const char* fanIn;  // "/M3" for a wide merge
    RunOptions options;
    int status;
    const char* err;
    const char* partial;  // the failed merge's output, and its runs
    std::vector<std::string> runs;
  } cases[] = {
      // Outputs of pass 3 are 640 bytes long: every pair of the pass fails at 600.
      {"a file-size limit",
       "",
       withFileSizeLimit(600),
       5,
       "~ZAT4.1: File too large\n",
       "~ZAT4.1",
       {"~ZAT3.1", "~ZAT3.2"}},
      // Those of pass 4 are 1280 bytes: a write ends at 640 exactly, the next is refused.
      {"a write that ends at the file-size limit",
       "",
       withFileSizeLimit(640),
       5,
       "~ZAT5.1: File too large\n",
       "~ZAT5.1",
       {"~ZAT4.1", "~ZAT4.2"}},
      {"a read error in pass 2",
       "",
       withFault("read@~ZAT2.5:1:EIO"),
       4,
       "~ZAT2.5: Input/output error\n",
       "~ZAT3.3",
       {"~ZAT2.5", "~ZAT2.6"}},
      {"a write error in pass 1",
       "",
       withFault("write@~ZAT2.20:1:EIO"),
       5,
       "~ZAT2.20: Input/output error\n",
       "~ZAT2.20",
       {"~ZAT1.39", "~ZAT1.40"}},
      // With /M3, outputs of pass 2 are 720 bytes long: every merge of the pass fails at 600.
      {"a file-size limit",
       "/M3",
       withFileSizeLimit(600),
       5,
       "~ZAT3.1: File too large\n",
       "~ZAT3.1",
       {"~ZAT2.1", "~ZAT2.2", "~ZAT2.3"}},
      {"a read error in pass 2",
       "/M3",
       withFault("read@~ZAT2.5:1:EIO"),
       4,
       "~ZAT2.5: Input/output error\n",
       "~ZAT3.2",
       {"~ZAT2.4", "~ZAT2.5", "~ZAT2.6"}},
      {"a write error in pass 1",
       "/M3",
       withFault("write@~ZAT2.20:1:EIO"),
       5,
       "~ZAT2.20: Input/output error\n",
       "~ZAT2.20",
       {"~ZAT1.58", "~ZAT1.59", "~ZAT1.60"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"/R10", "/B8", "/P", "in.dat"};
    if (*c.fanIn != '\0') args.insert(args.begin(), c.fanIn);
    const Outcome one = runWith(1, input, args, c.options);
    ASSERT_EQ(one.result.status, c.status) << c.what << c.fanIn << one.result.err;
    EXPECT_EQ(one.result.err, c.err) << c.what << c.fanIn;
    for (const unsigned workers : kWorkerCounts) {
      SCOPED_TRACE(std::string(c.what) + " " + c.fanIn + ", " + std::to_string(workers) +
                   " workers");
      const Outcome many = runWith(workers, input, args, c.options);
      EXPECT_EQ(many.result.status, c.status);
      EXPECT_EQ(many.result.err, one.result.err);
      EXPECT_EQ(many.result.outNormalized(), one.result.outNormalized());
      Contents expected = one.files;
      Contents got = many.files;
      ASSERT_EQ(got.count(c.partial), 1u);
      std::vector<std::string> runs;
      for (const std::string& run : c.runs) {
        ASSERT_EQ(got.count(run), 1u) << run;
        runs.push_back(got[run]);
      }
      EXPECT_TRUE(isPrefixOfMerge(got[c.partial], runs, 10));
      expected.erase(c.partial);
      got.erase(c.partial);
      EXPECT_TRUE(got == expected);
    }
  }
}

// A failure for lack of room inside a pass of several workers makes the pass go on one pair at
// a time: a write or a create on a full disk (of blocks or of inodes) or over a quota, an open
// or a create out of descriptors. The one-shot failure is not met again, and the job finishes.
// The faults fall in pass 1 (creates 126 to 187, opens 2 to 125) or pass 2.
TEST(ParallelMerge, LackOfRoomInAParallelPassGoesOnOnePairAtATime) {
  const std::string input = randomRecords(1000, 10, 9, "abcdefghijklmnopqrstuvwxyz");
  const std::vector<std::string> args = {"/R10", "/B8", "/P", "in.dat"};
  const Outcome clean = runWith(1, input, args);
  for (const char* fault :
       {"write@~ZAT3.4:1:ENOSPC", "create:130:ENOSPC", "create:190:EDQUOT", "create:140:ENFILE",
        "create:130:EMFILE", "open:100:EMFILE", "open:150:ENFILE"}) {
    for (const unsigned workers : kWorkerCounts) {
      SCOPED_TRACE(std::string(fault) + ", " + std::to_string(workers) + " workers");
      const Outcome many = runWith(workers, input, args, withFault(fault));
      EXPECT_EQ(many.result.status, 0) << many.result.err;
      EXPECT_EQ(many.result.outNormalized(), clean.result.outNormalized());
      EXPECT_TRUE(many.files == clean.files);
    }
  }
}

// A job runner that leaks descriptors: six files open besides the standard streams, under a
// limit of 20 open files, where one worker has room for its three. The workers that merge at
// once are as many as the free descriptors allow.
TEST(ParallelMerge, InheritedDescriptorsCount) {
  const std::string input = randomRecords(1000, 10, 16, "abcdefghijklmnopqrstuvwxyz");
  const std::vector<std::string> args = {"/R10", "/B8", "/P", "in.dat"};
  const Outcome one = runWith(1, input, args);
  for (const unsigned workers : {1u, 2u, 3u, 7u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    RunOptions options;
    options.limits = {{RLIMIT_NOFILE, 20}};
    // The shell opens the six (3 to 8) and starts zat with them.
    std::vector<std::string> wrapped = {
        "-c", "exec 3<in.dat 4<in.dat 5<in.dat 6<in.dat 7<in.dat 8<in.dat; exec \"$0\" \"$@\"",
        faultsBinary()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    Sandbox box;
    box.write("in.dat", input);
    options.program = "/bin/sh";
    options.environment = {"ZAT_PROCESSORS=" + std::to_string(workers)};
    const RunResult result = runZat(box, wrapped, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.outNormalized(), one.result.outNormalized());
    EXPECT_TRUE(filesOf(box) == one.files);
  }
}

// An abort stops every worker at its next chunk and leaves what one worker leaves at a stop:
// the runs of one pass and the outputs of its first pairs, the last of them partial, holding
// every record once (the partial output aside) and each of them in order. So does a wide
// merge (/M3), whose merges take three runs.
TEST(ParallelMerge, AnAbortLeavesTheFilesOfAOneWorkerStop) {
  const std::string input = randomRecords(1000, 10, 10, "abcdefghijklmnopqrstuvwxyz");
  for (const int k : {2, 3}) {
    std::vector<std::string> args = {"/R10", "/B8", "/P", "in.dat"};
    if (k == 3) args.insert(args.begin(), "/M3");
    for (const unsigned workers : {1u, 2u, 3u, 8u}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, fan-in " + std::to_string(k));
      const Outcome stopped = runWith(workers, input, args, withFault("read@~ZAT2.9:1:SIGINT"));
      EXPECT_EQ(stopped.result.status, 12);
      EXPECT_EQ(stopped.result.err, "");
      // Pass 2 merges generation 2 into generation 3.
      static const std::regex run(R"(~ZAT(\d+)\.(\d+))");
      std::map<int, std::map<int, std::string>> generations;
      for (const auto& [name, bytes] : stopped.files) {
        std::smatch m;
        if (name == "in.dat") continue;
        ASSERT_TRUE(std::regex_match(name, m, run)) << name;
        generations[std::stoi(m[1])][std::stoi(m[2])] = bytes;
      }
      ASSERT_EQ(generations.size(), 2u);
      const auto& inputs = generations.at(2);
      const auto& outputs = generations.at(3);
      const int f = outputs.rbegin()->first;  // the pair that was stopped: output f
      std::vector<std::string> records;
      for (const auto& [index, bytes] : outputs) {
        EXPECT_EQ(index <= f, true);
        const auto rs = splitRecords(bytes, 10);
        EXPECT_TRUE(std::is_sorted(rs.begin(), rs.end())) << "~ZAT3." << index;
        if (index != f) records.insert(records.end(), rs.begin(), rs.end());
      }
      EXPECT_EQ(outputs.size(), static_cast<size_t>(f));  // outputs 1 .. f, none missing
      for (const auto& [index, bytes] : inputs) {
        EXPECT_GE(index, k * (f - 1) + 1) << "a run of a committed merge is left";
        const auto rs = splitRecords(bytes, 10);
        records.insert(records.end(), rs.begin(), rs.end());
      }
      std::vector<std::string> runs;
      for (int i = k * (f - 1) + 1; i <= k * f; ++i) {
        ASSERT_EQ(inputs.count(i), 1u) << i;
        runs.push_back(inputs.at(i));
      }
      EXPECT_TRUE(isPrefixOfMerge(outputs.at(f), runs, 10));
      std::vector<std::string> all = splitRecords(input, 10);
      std::sort(all.begin(), all.end());
      std::sort(records.begin(), records.end());
      EXPECT_TRUE(records == all) << "records lost or doubled";
    }
  }
}

// A tmpfs mounted over the sandbox's directory for the test's lifetime.
class SmallFileSystem {
 public:
  // With `inodes`, room for that many files (the directory included).
  SmallFileSystem(const Sandbox& box, size_t bytes, size_t inodes = 0) : dir_(box.dir()) {
    std::string options = "size=" + std::to_string(bytes);
    if (inodes != 0) options += ",nr_inodes=" + std::to_string(inodes);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

// Runs the job with `workers` workers on a tmpfs of `bytes` and (unless 0) `inodes`, holding
// `input` as in.dat. `mounted` tells whether the tmpfs could be had; without, nothing runs.
Outcome runOnSmallFileSystem(unsigned workers, const std::string& input,
                             const std::vector<std::string>& args, size_t bytes, size_t inodes,
                             bool& mounted) {
  Sandbox box;
  SmallFileSystem fs(box, bytes, inodes);
  Outcome outcome;
  mounted = fs.mounted();
  if (!mounted) return outcome;
  box.write("in.dat", input);
  RunOptions options;
  options.program = faultsBinary();
  options.environment = {"ZAT_PROCESSORS=" + std::to_string(workers)};
  outcome.result = runZat(box, args, options);
  outcome.files = filesOf(box);
  return outcome;
}

// On the smallest tmpfs on which one worker finishes the job, several workers finish it too.
TEST(ParallelMerge, FinishesWhereOneWorkerFinishesOnASmallDisk) {
  const std::string input = randomRecords(4000, 100, 11, "ACGT");
  const std::vector<std::string> args = {"/R100", "/L10", "/B40", "/P", "in.dat"};
  auto finishes = [&](unsigned workers, size_t bytes, bool& mounted) {
    return runOnSmallFileSystem(workers, input, args, bytes, 0, mounted).result.status == 0;
  };
  bool mounted = false;
  // The smallest size, in steps of 16 KiB, on which one worker finishes.
  size_t low = input.size();
  size_t high = 4 * input.size();
  if (!finishes(1, high, mounted)) {
    if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    FAIL() << "one worker does not finish on " << high << " bytes";
  }
  while (high - low > 16384) {
    const size_t middle = (low + high) / 2;
    (finishes(1, middle, mounted) ? high : low) = middle;
  }
  for (const unsigned workers : kWorkerCounts) {
    EXPECT_TRUE(finishes(workers, high, mounted)) << workers << " workers on " << high << " bytes";
  }
}

// Runs of whole pages make the disk a job needs exact: its input and twice the selected data
// (the last merge's two runs and its output). Outputs written over runs already merged, by
// one worker or by several, need no more: the job finishes on a tmpfs of exactly that size,
// and one page less is too little for it.
TEST(ParallelMerge, FinishesOnTheExactDiskOfInputAndTwiceTheData) {
  // Eight runs of 4096 records of 100 bytes, 100 pages each: three passes, no carried run.
  const std::string input = randomRecords(8 * 4096, 100, 13, "ACGT");
  const std::vector<std::string> args = {"/R100", "/L10", "/B4096", "/P", "in.dat"};
  const size_t need = 3 * input.size();
  for (const unsigned workers : {1u, 8u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    bool mounted = false;
    const Outcome exact = runOnSmallFileSystem(workers, input, args, need, 0, mounted);
    if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    EXPECT_EQ(exact.result.status, 0) << exact.result.err;
    ASSERT_EQ(exact.files.size(), 2u);
    EXPECT_EQ(exact.files.at("ZAT.OUT").size(), input.size());
    const Outcome less = runOnSmallFileSystem(workers, input, args, need - 4096, 0, mounted);
    EXPECT_EQ(less.result.status, 5);
  }
}

// A file system out of inodes: creates fail with ENOSPC while there is room for bytes. With
// the fewest inodes on which one worker finishes, several finish too, and with one inode fewer
// they fail as one worker does: the same create, the same lines and the same files.
TEST(ParallelMerge, OutOfInodesLikeOneWorker) {
  const std::string input = randomRecords(2000, 10, 17, "abcdefghijklmnopqrstuvwxyz");
  const std::vector<std::string> args = {"/R10", "/B100", "/P", "in.dat"};
  auto run = [&](unsigned workers, size_t inodes, bool& mounted) {
    return runOnSmallFileSystem(workers, input, args, size_t{16} << 20, inodes, mounted);
  };
  bool mounted = false;
  // 20 runs: one worker needs room for about as many files again as the split leaves.
  size_t fewest = 4;
  for (; fewest < 64; ++fewest) {
    if (run(1, fewest, mounted).result.status == 0) break;
    if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  }
  ASSERT_LT(fewest, 64u) << "one worker does not finish with 64 inodes";
  for (const size_t inodes : {fewest, fewest - 1}) {
    const Outcome one = run(1, inodes, mounted);
    for (const unsigned workers : kWorkerCounts) {
      SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(inodes) + " inodes");
      const Outcome many = run(workers, inodes, mounted);
      EXPECT_EQ(many.result.status, one.result.status) << many.result.err;
      EXPECT_EQ(many.result.err, one.result.err);
      EXPECT_EQ(many.result.outNormalized(), one.result.outNormalized());
      EXPECT_TRUE(many.files == one.files);
    }
  }
}

// Runs the job in the fault-test build with `workers` workers, stopped by `fault` (one whose
// HOW is SIGSTOP) while `change` does its work on the directory, then continued.
Outcome runChanged(unsigned workers, const std::string& inputName, const std::string& input,
                   const std::vector<std::string>& args, const std::string& fault,
                   const std::function<void(const Sandbox&)>& change) {
  Sandbox box;
  box.write(inputName, input);
  RunOptions options = withFault(fault);
  options.environment.push_back("ZAT_PROCESSORS=" + std::to_string(workers));
  options.onStart = [&](pid_t pid) {
    siginfo_t info{};
    // Waits for the stop (or an end, should the fault not be reached) and leaves the child's
    // state for the runner to collect.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0) return;
    if (info.si_code != CLD_STOPPED) return;
    change(box);
    ::kill(pid, SIGCONT);
  };
  Outcome outcome{runZat(box, args, options), {}};
  outcome.files = filesOf(box);
  return outcome;
}

void cutTo(const Sandbox& box, const char* name, uintmax_t size) {
  std::filesystem::resize_file(box.path(name), size);
}

void append(const Sandbox& box, const char* name, const std::string& bytes) {
  box.write(name, box.read(name) + bytes);  // a rewrite in place: the same inode
}

// Another file put in the run's place under its name, as an editor's save or a copy does.
void replace(const Sandbox& box, const char* name, const std::string& bytes) {
  box.write("new", bytes);
  std::filesystem::rename(box.path("new"), box.path(name));
}

// The end of a job whose run was changed: code 4 with `err`, the console of one worker, and
// the input as it was.
void expectChangedRunEnd(const Outcome& many, const Outcome& one, const char* err,
                         const std::string& inputName, const std::string& input) {
  EXPECT_EQ(many.result.status, 4);
  EXPECT_EQ(many.result.err, err);
  EXPECT_TRUE(many.result.outNormalized().ends_with(failureTail(ErrorCode::ReadFailed)))
      << many.result.out;
  EXPECT_EQ(many.result.outNormalized(), one.result.outNormalized());
  EXPECT_EQ(many.files.at(inputName), input);
}

// A run that another process cuts, adds to or replaces after the job wrote it ends the job
// with code 4 and the run's name, when the merge opens it or as it reads it, and leaves what
// any failure of the merge there leaves, with any number of workers. 1000 records of 10 bytes
// at /B8: 125 runs of 80 bytes; ~ZAT3.1 holds 320. A run replaced after the merge opened it
// changes nothing: the merge reads the file it opened, the one the job wrote.
TEST(ParallelMerge, RunsChangedUnderTheMergeEndTheJob) {
  const std::string input = randomRecords(1000, 10, 17, "abcdefghijklmnopqrstuvwxyz");
  const std::vector<std::string> args = {"/R10", "/B8", "/P", "in.dat"};
  const Outcome clean = runWith(1, input, args);
  ASSERT_EQ(clean.result.status, 0) << clean.result.err;
  const std::string record(10, 'z');
  // Stopped at the split's write of its last run, ~ZAT1.5 long complete; or at the merge's
  // first read of ~ZAT3.1, which is open by then.
  const std::string beforeTheMerge = "write@~ZAT1.125:1:SIGSTOP";
  const std::string whileRead = "read@~ZAT3.1:1:SIGSTOP";
  struct Case {
    const char* what;
    std::string fault;
    std::function<void(const Sandbox&)> change;
    const char* err;                // empty: the job finishes as it would without the change
    const char* partial = nullptr;  // the failed pair's output, and its two runs
    const char* first = nullptr;
    const char* second = nullptr;
  } cases[] = {
      {"cut before the merge", beforeTheMerge, [](const Sandbox& b) { cutTo(b, "~ZAT1.5", 50); },
       "~ZAT1.5: file cut short\n"},
      {"a record added before the merge", beforeTheMerge,
       [&](const Sandbox& b) { append(b, "~ZAT1.5", record); },
       "~ZAT1.5: file changed since it was written\n"},
      {"replaced by a longer file before the merge", beforeTheMerge,
       [&](const Sandbox& b) { replace(b, "~ZAT1.6", b.read("~ZAT1.6") + record); },
       "~ZAT1.6: file changed since it was written\n"},
      {"replaced by a shorter file before the merge", beforeTheMerge,
       [&](const Sandbox& b) { replace(b, "~ZAT1.6", record); }, "~ZAT1.6: file cut short\n"},
      {"cut while it is read", whileRead, [](const Sandbox& b) { cutTo(b, "~ZAT3.1", 100); },
       "~ZAT3.1: file cut short\n", "~ZAT4.1", "~ZAT3.1", "~ZAT3.2"},
      {"a record added while it is read", whileRead,
       [&](const Sandbox& b) { append(b, "~ZAT3.1", record); },
       "~ZAT3.1: file changed since it was written\n", "~ZAT4.1", "~ZAT3.1", "~ZAT3.2"},
      {"replaced while it is read", whileRead,
       [&](const Sandbox& b) { replace(b, "~ZAT3.1", std::string(100, 'a')); }, ""},
  };
  for (const Case& c : cases) {
    const Outcome one = runChanged(1, "in.dat", input, args, c.fault, c.change);
    for (const unsigned workers : {1u, 8u}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(workers) + " workers");
      const Outcome many =
          workers == 1 ? one : runChanged(workers, "in.dat", input, args, c.fault, c.change);
      if (*c.err == '\0') {
        EXPECT_EQ(many.result.status, 0) << many.result.err;
        EXPECT_EQ(many.result.outNormalized(), clean.result.outNormalized());
        EXPECT_TRUE(many.files == clean.files);
        continue;
      }
      expectChangedRunEnd(many, one, c.err, "in.dat", input);
      Contents expected = one.files;
      Contents got = many.files;
      if (c.partial != nullptr) {
        ASSERT_TRUE(got.count(c.partial) == 1 && got.count(c.first) == 1 &&
                    got.count(c.second) == 1);
        EXPECT_TRUE(isPrefixOfMerge(got[c.partial], {got[c.first], got[c.second]}, 10));
        expected.erase(c.partial);
        got.erase(c.partial);
      }
      EXPECT_TRUE(got == expected);
    }
  }
}

// The DBF copy reads the merge's last run as the merge reads its runs: a run cut or added to
// before it is opened or while it is copied ends the job with code 4 and the run's name, and
// leaves what a failed read of the copy leaves: the input, the run and the table begun in
// "~ZAT.0", with the records copied before the chunk that found the change. 9 records at /B2
// (copied two at a time): five runs, the last one ~ZAT4.1.
TEST(ParallelMerge, TheSortedRunOfADbfTableChangedBeforeItsCopy) {
  DbfTable table;
  table.fields = {{"CODE", 3}, {"NAME", 6}};
  for (const char* name :
       {"nile", "amazon", "yukon", "congo", "volga", "rhine", "indus", "danube", "tigris"}) {
    std::string padded = name;
    padded.resize(6, ' ');
    table.records.push_back(" " + std::to_string(table.records.size() + 100) + padded);
  }
  const std::string bytes = table.bytes();
  std::vector<std::string> sorted = table.records;
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return a.substr(4) < b.substr(4); });
  const std::string byName = zattest::joinRecords(sorted);
  const std::vector<std::string> args = {"/DNAME", "/B2", "/P", "in.dbf"};
  // The table "~ZAT.0" is the job's last create, made once the run is open; how many runs the
  // merge makes anew depends on the workers, which recycle fewer.
  std::map<unsigned, std::string> atTheTable;
  for (const unsigned workers : {1u, 8u}) {
    Sandbox counted;
    counted.write("in.dbf", bytes);
    RunOptions options = withFault("count");
    options.environment.push_back("ZAT_PROCESSORS=" + std::to_string(workers));
    const RunResult count = runZat(counted, args, options);
    ASSERT_EQ(count.status, 0) << count.err;
    std::smatch creates;
    ASSERT_TRUE(std::regex_search(count.err, creates, std::regex(R"(create=(\d+))")));
    atTheTable[workers] = "create:" + std::string(creates[1]) + ":SIGSTOP";
  }
  const std::string atTheCopy = "read@~ZAT4.1:1:SIGSTOP";
  const std::string record(10, 'z');
  const struct {
    const char* what;
    std::string fault;  // none: at the table's create
    std::function<void(const Sandbox&)> change;
    const char* err;
    std::string tableLeft;  // "~ZAT.0": made, or its header written too
  } cases[] = {
      {"cut before the copy", "", [](const Sandbox& b) { cutTo(b, "~ZAT4.1", 30); },
       "~ZAT4.1: file cut short\n", ""},
      {"a record added before the copy", "",
       [&](const Sandbox& b) { append(b, "~ZAT4.1", record); },
       "~ZAT4.1: file changed since it was written\n", ""},
      {"cut while it is copied", atTheCopy, [](const Sandbox& b) { cutTo(b, "~ZAT4.1", 30); },
       "~ZAT4.1: file cut short\n", table.headerArea() + byName.substr(0, 20)},
      {"a record added while it is copied", atTheCopy,
       [&](const Sandbox& b) { append(b, "~ZAT4.1", record); },
       "~ZAT4.1: file changed since it was written\n", table.headerArea() + byName.substr(0, 80)},
  };
  for (const auto& c : cases) {
    const auto faultAt = [&](unsigned workers) {
      return c.fault.empty() ? atTheTable[workers] : c.fault;
    };
    const Outcome one = runChanged(1, "in.dbf", bytes, args, faultAt(1), c.change);
    for (const unsigned workers : {1u, 8u}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(workers) + " workers");
      const Outcome many =
          workers == 1 ? one
                       : runChanged(workers, "in.dbf", bytes, args, faultAt(workers), c.change);
      expectChangedRunEnd(many, one, c.err, "in.dbf", bytes);
      EXPECT_EQ(many.files.count("~ZAT4.1"), 1u);
      EXPECT_EQ(many.files.at("~ZAT.0"), c.tableLeft);
      EXPECT_TRUE(many.files == one.files);
    }
  }
}

// ---- The wide merge (/Mn). ----

const char* const kFanIns[] = {"/M2", "/M3", "/M16", "/M"};

// A wide merge sorts every input to the bytes of the two-way merge, whatever its fan-in and
// the number of processors: ties across runs, folded keys, descending keys inside the record,
// a slice, a DBF table. At each fan-in the console and the files are those of one worker.
TEST(WideMerge, SameOutputAsTheTwoWayMergeAtAnyFanInAndWorkers) {
  const Job jobs[] = {
      {"125 runs of 8 records", randomRecords(1000, 10, 1), {"/R10", "/B8"}},
      {"ties across chunks", randomRecords(997, 6, 2, "ab"), {"/R6", "/L2", "/B8"}},
      {"folded and descending", randomRecords(800, 12, 3, "aAbBcCdD"), {"/R12", "/I", "/V", "/B9"}},
      {"descending, key inside", randomRecords(640, 16, 4), {"/R16", "/C3", "/L5", "/V", "/B10"}},
      {"a slice", randomRecords(900, 10, 5), {"/R10", "/S100", "/T613", "/B11"}},
      // /M16 needs 8 records a buffer; /M alone: windows of 32 KiB give 4 runs a merge.
      {"records of 100 bytes", randomRecords(9000, 100, 6, "ACGT"), {"/R100", "/L3", "/B700"}},
  };
  for (const Job& job : jobs) {
    std::vector<std::string> args = job.args;
    args.insert(args.end(), {"/P", "in.dat"});
    const Outcome twoWay = runWith(1, job.input, args);
    ASSERT_EQ(twoWay.result.status, 0) << job.what << twoWay.result.err;
    for (const char* fanIn : kFanIns) {
      SCOPED_TRACE(std::string(job.what) + ", " + fanIn);
      Job wide = job;
      wide.args.push_back(fanIn);
      std::vector<std::string> wideArgs = wide.args;
      wideArgs.insert(wideArgs.end(), {"/P", "in.dat"});
      const Outcome one = runWith(1, job.input, wideArgs);
      EXPECT_EQ(one.result.status, 0) << one.result.err;
      EXPECT_TRUE(one.files == twoWay.files);
      expectLikeOneWorker(wide, kWorkerCounts);
    }
  }
  // A table of 9 names in 5 runs, sorted by name with /M3: the same table as the two-way merge.
  DbfTable names;
  names.fields = {{"NAME", 6}};
  names.records = {" delta ", " alpha ", " gamma ", " beta  ", " omega ",
                   " kappa ", " zeta  ", " eta   ", " iota  "};
  for (const unsigned workers : {1u, 3u}) {
    Sandbox box;
    box.write("in.dbf", names.bytes());
    RunOptions options;
    options.program = faultsBinary();
    options.environment = {"ZAT_PROCESSORS=" + std::to_string(workers)};
    const RunResult twoWay = runZat(box, {"/DNAME", "/B2", "/P", "/Otwo.dbf", "in.dbf"}, options);
    const RunResult wide =
        runZat(box, {"/DNAME", "/B2", "/P", "/M3", "/Owide.dbf", "in.dbf"}, options);
    EXPECT_EQ(twoWay.status, 0);
    EXPECT_EQ(wide.status, 0) << wide.out;
    EXPECT_EQ(box.read("wide.dbf"), box.read("two.dbf"));
    EXPECT_NE(wide.out.find("> Files left 5...\n> Files left 2...\n\n"), std::string::npos);
  }
}

// Pass g merges runs k(j-1)+1 .. kj of generation g into run j of generation g + 1 and carries
// a last group of one run over; a "> Files left" line for each pass; the debug trace names
// every input of a merge, and debug mode keeps every run. 13 records at /B2 give 7 runs:
// with /M3 two passes (7 -> 3 -> 1), with /M4 two (7 -> 2 -> 1), the last group of pass 1 two
// runs.
TEST(WideMerge, PassesCarriedRunsAndTheDebugTrace) {
  const std::string input = randomRecords(13, 10, 9);
  struct Case {
    const char* fanIn;
    std::string lines;
    std::vector<std::string> kept;
  } cases[] = {
      {"/M3",
       "> Files left 7...\n"
       ">Debug>  ~ZAT1.1 & ~ZAT1.2 & ~ZAT1.3 -> ~ZAT2.1\n"
       ">Debug>  ~ZAT1.4 & ~ZAT1.5 & ~ZAT1.6 -> ~ZAT2.2\n"
       ">Debug>  Rename ~ZAT1.7 --> ~ZAT2.3\n"
       "> Files left 3...\n"
       ">Debug>  ~ZAT2.1 & ~ZAT2.2 & ~ZAT2.3 -> ~ZAT3.1\n",
       {"ZAT.OUT", "in.dat", "~ZAT1.1", "~ZAT1.2", "~ZAT1.3", "~ZAT1.4", "~ZAT1.5", "~ZAT1.6",
        "~ZAT2.1", "~ZAT2.2", "~ZAT2.3"}},
      {"/M4",
       "> Files left 7...\n"
       ">Debug>  ~ZAT1.1 & ~ZAT1.2 & ~ZAT1.3 & ~ZAT1.4 -> ~ZAT2.1\n"
       ">Debug>  ~ZAT1.5 & ~ZAT1.6 & ~ZAT1.7 -> ~ZAT2.2\n"
       "> Files left 2...\n"
       ">Debug>  ~ZAT2.1 & ~ZAT2.2 -> ~ZAT3.1\n",
       {"ZAT.OUT", "in.dat", "~ZAT1.1", "~ZAT1.2", "~ZAT1.3", "~ZAT1.4", "~ZAT1.5", "~ZAT1.6",
        "~ZAT1.7", "~ZAT2.1", "~ZAT2.2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fanIn);
    const Outcome debug = runWith(1, input, {"/R10", "/B2", "/+", "/P", c.fanIn, "in.dat"});
    EXPECT_EQ(debug.result.status, 0) << debug.result.out;
    std::string lines;
    std::string line;
    for (const char ch : debug.result.out) {
      line += ch;
      if (ch != '\n') continue;
      if (line.find("->") != std::string::npos || line.find("Files left") != std::string::npos) {
        lines += line;
      }
      line.clear();
    }
    EXPECT_EQ(lines, c.lines);
    std::vector<std::string> kept;
    for (const auto& [name, bytes] : debug.files) kept.push_back(name);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(debug.files.at("ZAT.OUT"), sortedRecords(input, 10));
    for (const unsigned workers : {1u, 3u}) {
      const Outcome plain = runWith(workers, input, {"/R10", "/B2", "/P", c.fanIn, "in.dat"});
      EXPECT_EQ(plain.result.status, 0);
      EXPECT_EQ(plain.files.size(), 2u);
      EXPECT_EQ(plain.files.at("ZAT.OUT"), sortedRecords(input, 10));
    }
  }
  // The debug trace of one merge of three runs: the summary piece shows every input's window,
  // and the rest of the run left over is copied as the two-way merge copies it.
  Sandbox box;
  box.write("in.dat", "e5f6c3d4a1b2");
  const RunResult traced = runZat(box, {"/R2", "/B2", "/M3", "/+", "/P", "in.dat"});
  EXPECT_EQ(traced.status, 0);
  // Runs e5 f6, c3 d4, a1 b2: run 3 and then run 2 go first, and run 1 is the one left, its
  // window (one record: runs 1 and 2 share A) unwritten.
  EXPECT_NE(traced.out.find(">Debug>  ~ZAT1.1 & ~ZAT1.2 & ~ZAT1.3 -> ~ZAT2.1\n"), std::string::npos)
      << traced.out;
  EXPECT_NE(traced.out.find(">Debug>  (i1=0, n1=1, i2=0, n2=0, i3=0, n3=0) + ~ZAT1.1"),
            std::string::npos)
      << traced.out;
  EXPECT_EQ(box.read("ZAT.OUT"), "a1b2c3d4e5f6");
}

// The disk a wide merge needs is that of the two-way merge: the input and twice the selected
// data. Eight runs of 100 pages: with /M3 the last merge takes three runs (3 + 3 + 2); with
// /M8 one merge of all eight.
TEST(WideMerge, FinishesOnTheExactDiskOfInputAndTwiceTheData) {
  const std::string input = randomRecords(8 * 4096, 100, 13, "ACGT");
  const size_t need = 3 * input.size();
  for (const char* fanIn : {"/M3", "/M8"}) {
    const std::vector<std::string> args = {"/R100", "/L10", "/B4096", fanIn, "/P", "in.dat"};
    for (const unsigned workers : {1u, 8u}) {
      SCOPED_TRACE(std::string(fanIn) + ", " + std::to_string(workers) + " workers");
      bool mounted = false;
      const Outcome exact = runOnSmallFileSystem(workers, input, args, need, 0, mounted);
      if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
      EXPECT_EQ(exact.result.status, 0) << exact.result.err;
      ASSERT_EQ(exact.files.size(), 2u);
      EXPECT_EQ(exact.files.at("ZAT.OUT").size(), input.size());
    }
  }
}

// ---- The last pass in pieces. ----

// The reads a job made, from the fault-test build's count ("zat-fault: ... read=R ...").
unsigned long readsOf(const Outcome& outcome) {
  const size_t at = outcome.result.err.find(" read=");
  return at == std::string::npos ? 0 : std::stoul(outcome.result.err.substr(at + 6));
}

// Passes of one group, where each worker's window of every run keeps 32 KiB, are cut by key
// into pieces that several workers merge into their parts of the output: the console and the
// files are those of one worker. Records of 64 bytes: at /B4096 a pair gives 8 workers their
// windows, at /B12288 a group of 3, at /B20480 one of 5. A job of 3 runs merges a pair and
// carries the third, then merges the last pair, so both passes are cut. The reads of the keys
// tell that the cut was made.
TEST(PiecesOfTheLastPass, SameConsoleAndFilesAsOneWorker) {
  const Job jobs[] = {
      {"a pair and a short run", randomRecords(8292, 64, 21), {"/R64", "/L10", "/B4096"}},
      {"equal keys across runs", randomRecords(12288, 64, 22, "ab"), {"/R64", "/L3", "/B4096"}},
      {"all keys equal", commonPrefix(randomRecords(12000, 64, 23), 8), {"/R64", "/L8", "/B4096"}},
      {"folded and descending",
       randomRecords(12000, 64, 24, "aAbBcC"),
       {"/R64", "/L6", "/I", "/V", "/B4096"}},
      {"a key inside, a slice",
       randomRecords(14000, 64, 25),
       {"/R64", "/C7", "/L5", "/S333", "/T12000", "/B4096"}},
      {"/M, one group of 5",
       randomRecords(100000, 64, 26, "ACGT"),
       {"/R64", "/L12", "/M", "/B20480"}},
      {"/M3, descending", randomRecords(36000, 64, 27), {"/R64", "/L4", "/V", "/M3", "/B12288"}},
  };
  for (const Job& job : jobs) {
    expectLikeOneWorker(job, kWorkerCounts);
    std::vector<std::string> args = job.args;
    args.insert(args.end(), {"/P", "in.dat"});
    const Outcome one = runWith(1, job.input, args, withFault("count"));
    const Outcome eight = runWith(8, job.input, args, withFault("count"));
    EXPECT_GT(readsOf(eight), readsOf(one)) << job.what << ": no pass was cut";
  }
}

// A DBF table of 50,000 names in 3 runs, sorted by name in pieces: the table of one worker.
TEST(PiecesOfTheLastPass, ADbfTableLikeOneWorker) {
  DbfTable names;
  names.fields = {{"NAME", 10}};
  const std::vector<std::string> keys = splitRecords(randomRecords(50000, 10, 28, "abcdef"), 10);
  for (const std::string& key : keys) names.records.push_back(" " + key);
  std::string tables[2];
  std::string consoles[2];
  for (const unsigned workers : {1u, 8u}) {
    Sandbox box;
    box.write("in.dbf", names.bytes());
    RunOptions options;
    options.program = faultsBinary();
    options.environment = {"ZAT_PROCESSORS=" + std::to_string(workers)};
    const RunResult result =
        runZat(box, {"/DNAME", "/B24000", "/P", "/Osorted.dbf", "in.dbf"}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    tables[workers == 1 ? 0 : 1] = box.read("sorted.dbf");
    consoles[workers == 1 ? 0 : 1] = result.outNormalized();
  }
  EXPECT_EQ(tables[1], tables[0]);
  EXPECT_EQ(consoles[1], consoles[0]);
}

// A merge in pieces that fails leaves what one worker leaves at some moment of its merge: the
// same code, message and console, every other file as one worker's, and an output that is a
// start of the merge (the sorted records of a clean job). A failure for lack of room makes
// the pass go on with one worker: a one-shot fault is then not met again, and a file-size
// limit is met as one worker meets it. 8192 records of 64 bytes at /B4096: one pair.
TEST(PiecesOfTheLastPass, FailuresLeaveWhatOneWorkerLeaves) {
  const std::string input = randomRecords(8192, 64, 29);
  const std::vector<std::string> args = {"/R64", "/L10", "/B4096", "/P", "in.dat"};
  const Outcome clean = runWith(1, input, args);
  ASSERT_EQ(clean.result.status, 0) << clean.result.err;
  const std::string merged = clean.files.at("ZAT.OUT");
  // The last open of the job: one of the runs a worker of the pieces opens for itself.
  const auto lastOpen = [&](unsigned workers) {
    const std::string err = runWith(workers, input, args, withFault("count")).result.err;
    const size_t at = err.find(" open=");
    return at == std::string::npos ? std::string("open:1")
                                   : "open:" + std::to_string(std::stoul(err.substr(at + 6)));
  };
  struct Case {
    const char* what;
    std::function<RunOptions(unsigned)> options;
    int status;
    const char* err;
  } cases[] = {
      {"a write fails", [](unsigned) { return withFault("write@~ZAT2.1:2:EIO"); }, 5,
       "~ZAT2.1: Input/output error\n"},
      {"a read fails", [](unsigned) { return withFault("read@~ZAT1.2:2:EIO"); }, 4,
       "~ZAT1.2: Input/output error\n"},
      {"a full disk", [](unsigned) { return withFault("write@~ZAT2.1:2:ENOSPC"); }, 0, ""},
      {"no descriptor left", [&](unsigned w) { return withFault(lastOpen(w) + ":EMFILE"); }, 0, ""},
      {"a file-size limit", [](unsigned) { return withFileSizeLimit(300000); }, 5,
       "~ZAT2.1: File too large\n"},
  };
  for (const Case& c : cases) {
    const Outcome one = runWith(1, input, args, c.options(1));
    for (const unsigned workers : kWorkerCounts) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(workers) + " workers");
      const Outcome many = runWith(workers, input, args, c.options(workers));
      EXPECT_EQ(many.result.status, c.status) << many.result.err;
      EXPECT_EQ(many.result.err, c.err);
      EXPECT_EQ(many.result.outNormalized(), (c.status == 0 ? clean : one).result.outNormalized());
      Contents expected = c.status == 0 ? clean.files : one.files;
      Contents got = many.files;
      if (c.status != 0 && got.count("~ZAT2.1") == 1) {
        EXPECT_TRUE(merged.starts_with(got["~ZAT2.1"]));
        got.erase("~ZAT2.1");
        expected.erase("~ZAT2.1");
      }
      EXPECT_TRUE(got == expected);
    }
  }
}

// A run changed while the pieces are cut: the checks of its length on every worker's opening
// and on the last piece end the job as they end one worker's. Stopped at the first read of
// ~ZAT1.2, when the runs and the output are open (one worker) or its keys are being read.
TEST(PiecesOfTheLastPass, RunsChangedUnderTheCutEndTheJob) {
  const std::string input = randomRecords(8192, 64, 30);
  const std::vector<std::string> args = {"/R64", "/L10", "/B4096", "/P", "in.dat"};
  const Outcome clean = runWith(1, input, args);
  ASSERT_EQ(clean.result.status, 0) << clean.result.err;
  const std::string merged = clean.files.at("ZAT.OUT");
  const std::string fault = "read@~ZAT1.2:1:SIGSTOP";
  struct Case {
    const char* what;
    std::function<void(const Sandbox&)> change;
    const char* err;
  } cases[] = {
      {"cut short", [](const Sandbox& b) { cutTo(b, "~ZAT1.2", 6400); },
       "~ZAT1.2: file cut short\n"},
      {"a record added", [](const Sandbox& b) { append(b, "~ZAT1.2", std::string(64, 'z')); },
       "~ZAT1.2: file changed since it was written\n"},
  };
  for (const Case& c : cases) {
    const Outcome one = runChanged(1, "in.dat", input, args, fault, c.change);
    for (const unsigned workers : {2u, 8u}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(workers) + " workers");
      const Outcome many = runChanged(workers, "in.dat", input, args, fault, c.change);
      expectChangedRunEnd(many, one, c.err, "in.dat", input);
      Contents expected = one.files;
      Contents got = many.files;
      ASSERT_EQ(got.count("~ZAT2.1"), 1u);
      EXPECT_TRUE(merged.starts_with(got["~ZAT2.1"]));
      got.erase("~ZAT2.1");
      expected.erase("~ZAT2.1");
      EXPECT_TRUE(got == expected);
    }
  }
}

}  // namespace
