// The output cache, branch for branch: which puts are copied, which are written straight
// through, when the held records are written out, and the debug line of each write-out.
// The cache writes to a real file; its size after every call shows what was written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "io/platform.h"
#include "sort/output_cache.h"
#include "support/zat_runner.h"

using zattest::Sandbox;

namespace {

constexpr uint32_t kRecordSize = 4;

enum class Op { Put, Singles, Flush };

struct Step {
  Op op;
  uint32_t n;         // records put (Put), or calls of one record each (Singles)
  uint32_t written;   // records in the file after the step
  uint32_t fill;      // records held after the step
  std::string trace;  // debug output of the step
};

struct Case {
  const char* name;
  uint32_t capacity;
  std::vector<Step> steps;
};

std::string commit(uint32_t records) {
  return ">Debug>  Commit cache (" + std::to_string(records) + " records)\n";
}

// Record k holds k, so the file shows the order of the records as well as their count.
std::vector<uint8_t> numberedRecords(uint32_t count) {
  std::vector<uint8_t> bytes(size_t{count} * kRecordSize);
  for (uint32_t k = 0; k < count; ++k) {
    for (uint32_t b = 0; b < kRecordSize; ++b) {
      bytes[size_t{k} * kRecordSize + b] = static_cast<uint8_t>(k >> (8 * b));
    }
  }
  return bytes;
}

class OutputCacheTest : public testing::Test {
 protected:
  // A cache over a buffer of its own, writing into a fresh file, as a merge sets one up.
  OutputCache& start(uint32_t capacity, bool debug) {
    file_.close();
    runFileName(name_, 2, 1);
    file_ = FileHandle(::open(box_.path(name_.text).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    EXPECT_GE(file_.fd(), 0);
    buffer_.assign(size_t{capacity} * kRecordSize, 0);
    cache_.emplace(buffer_.data(), capacity, kRecordSize, debug);
    cache_->open(name_, file_.fd());
    return *cache_;
  }

  uint32_t recordsWritten() const {
    struct stat info {};
    ::fstat(file_.fd(), &info);
    return static_cast<uint32_t>(info.st_size / kRecordSize);
  }

  std::string fileBytes() const { return box_.read(name_.text); }

 private:
  Sandbox box_;
  RunFileName name_{};
  FileHandle file_;
  std::vector<uint8_t> buffer_;
  std::optional<OutputCache> cache_;
};

TEST_F(OutputCacheTest, PutsAndFlushesWriteInTheOrderOfTheCalls) {
  const Case cases[] = {
      {"10240 single puts give one write, at the last",
       10240,
       {{Op::Singles, 10239, 0, 10239, ""},
        {Op::Singles, 1, 10240, 0, commit(10240)},
        {Op::Flush, 0, 10240, 0, ""}}},
      {"a put of exactly the capacity into an empty cache is copied, then written out",
       10240,
       {{Op::Put, 10240, 10240, 0, commit(10240)}}},
      {"a put beyond the capacity into an empty cache goes straight to the file",
       10240,
       {{Op::Put, 10241, 10241, 0, ""}, {Op::Flush, 0, 10241, 0, ""}}},
      {"fill 100, put 10240: the 100 held, then the block straight",
       10240,
       {{Op::Put, 100, 0, 100, ""}, {Op::Put, 10240, 10340, 0, commit(100)}}},
      {"fill 100, put 10140: copied, the cache is full and written out",
       10240,
       {{Op::Put, 100, 0, 100, ""}, {Op::Put, 10140, 10240, 0, commit(10240)}}},
      {"fill 100, put 10141: the 100 held, then the block straight",
       10240,
       {{Op::Put, 100, 0, 100, ""}, {Op::Put, 10141, 10241, 0, commit(100)}}},
      {"puts of no records and flushes",
       10240,
       {{Op::Flush, 0, 0, 0, ""},
        {Op::Put, 0, 0, 0, ""},
        {Op::Put, 5, 0, 5, ""},
        {Op::Put, 0, 0, 5, ""},
        {Op::Flush, 0, 5, 0, commit(5)},
        {Op::Flush, 0, 5, 0, ""}}},
      {"capacity 1",
       1,
       {{Op::Singles, 3, 3, 0, commit(1) + commit(1) + commit(1)}, {Op::Put, 2, 5, 0, ""}}},
      {"capacity 3",
       3,
       {{Op::Put, 2, 0, 2, ""},
        {Op::Put, 2, 4, 0, commit(2)},
        {Op::Singles, 2, 4, 2, ""},
        {Op::Put, 1, 7, 0, commit(3)},
        {Op::Put, 3, 10, 0, commit(3)},
        {Op::Put, 4, 14, 0, ""},
        {Op::Put, 1, 14, 1, ""},
        {Op::Put, 3, 18, 0, commit(1)},
        {Op::Put, 1, 18, 1, ""},
        {Op::Flush, 0, 19, 0, commit(1)}}},
  };
  for (const Case& c : cases) {
    for (const bool debug : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (debug ? " (debug)" : ""));
      OutputCache& cache = start(c.capacity, debug);
      uint32_t total = 0;
      for (const Step& step : c.steps) total += step.n;
      const std::vector<uint8_t> source = numberedRecords(total);
      uint32_t next = 0;
      for (size_t s = 0; s < c.steps.size(); ++s) {
        const Step& step = c.steps[s];
        testing::internal::CaptureStdout();
        if (step.op == Op::Flush) {
          cache.flush();
        } else {
          const uint32_t calls = step.op == Op::Singles ? step.n : 1;
          const uint32_t each = step.op == Op::Singles ? 1 : step.n;
          for (uint32_t k = 0; k < calls; ++k) {
            // The caller's memory, overwritten as soon as the put returns.
            std::vector<uint8_t> block(source.begin() + next * kRecordSize,
                                       source.begin() + (next + each) * kRecordSize);
            block.push_back(0);  // keeps data() valid for a put of no records
            cache.put(block.data(), each);
            std::fill(block.begin(), block.end(), uint8_t{0xEE});
            next += each;
          }
        }
        std::fflush(stdout);
        const std::string trace = testing::internal::GetCapturedStdout();
        EXPECT_EQ(recordsWritten(), step.written) << "step " << s;
        EXPECT_EQ(cache.fill(), step.fill) << "step " << s;
        EXPECT_EQ(trace, debug ? step.trace : std::string()) << "step " << s;
      }
      cache.flush();
      const std::string written = fileBytes();
      EXPECT_TRUE(written == std::string(source.begin(), source.end()))
          << "the file is not the concatenation of the puts";
    }
  }
}

}  // namespace
