// The floor of an in-memory sort of fixed-length records, for the benchmark to hold zat's
// one-chunk job against: the input mapped, an index of (first 8 key bytes, record number)
// sorted on T threads, the output mapped and filled in order by the T threads.
//
//   floor INPUT OUTPUT RECORD_LENGTH KEY_LENGTH THREADS
//
// The key starts at byte 0 and is compared as unsigned bytes; equal keys keep their input
// order, so the output is the one a stable sort writes (zat's, for records whose equal keys
// are equal records). The index is sorted by a first pass of 2^16 buckets on the top 16 key
// bits, counted and scattered by the threads over their own ranges, then each bucket sorted
// by one thread. No error is recovered: a failed call ends the program with its text.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct Entry {
  uint64_t prefix;  // the first 8 key bytes, the first one highest
  uint64_t record;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

uint64_t prefixOf(const uint8_t* key, size_t length) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value = value << 8 | (i < length ? key[i] : 0);
  return value;
}

template <class F>
void onThreads(unsigned threads, F f) {
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(f, t);
  f(0u);
  for (std::thread& t : pool) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: floor INPUT OUTPUT RECORD_LENGTH KEY_LENGTH THREADS\n");
    return 2;
  }
  const size_t length = std::strtoul(argv[3], nullptr, 10);
  const size_t keyLength = std::strtoul(argv[4], nullptr, 10);
  const unsigned threads = static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10));
  const int in = open(argv[1], O_RDONLY);
  if (in < 0) fail(argv[1]);
  struct stat info {};
  if (fstat(in, &info) != 0) fail(argv[1]);
  const size_t n = static_cast<size_t>(info.st_size) / length;
  const size_t bytes = n * length;
  auto* input = static_cast<const uint8_t*>(
      mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_POPULATE, in, 0));
  if (input == MAP_FAILED) fail("mmap input");

  constexpr size_t kBuckets = size_t{1} << 16;
  std::vector<Entry> index(n);
  std::vector<Entry> sorted(n);
  std::vector<std::vector<size_t>> counts(threads, std::vector<size_t>(kBuckets + 1));
  auto range = [&](unsigned t) {
    return std::pair<size_t, size_t>{n * t / threads, n * (t + 1) / threads};
  };
  onThreads(threads, [&](unsigned t) {
    const auto [begin, end] = range(t);
    for (size_t i = begin; i < end; ++i) {
      index[i] = {prefixOf(input + i * length, keyLength), i};
      ++counts[t][(index[i].prefix >> 48) + 1];
    }
  });
  // Bucket b of thread t starts after all of bucket < b, and after bucket b of threads < t.
  std::vector<size_t> bucketStart(kBuckets + 1);
  size_t at = 0;
  for (size_t b = 0; b < kBuckets; ++b) {
    bucketStart[b] = at;
    for (unsigned t = 0; t < threads; ++t) {
      const size_t c = counts[t][b + 1];
      counts[t][b] = at;
      at += c;
    }
  }
  bucketStart[kBuckets] = at;
  onThreads(threads, [&](unsigned t) {
    const auto [begin, end] = range(t);
    for (size_t i = begin; i < end; ++i) sorted[counts[t][index[i].prefix >> 48]++] = index[i];
  });
  std::atomic<size_t> nextBucket{0};
  onThreads(threads, [&](unsigned) {
    for (size_t b; (b = nextBucket.fetch_add(1)) < kBuckets;) {
      std::sort(sorted.begin() + static_cast<ptrdiff_t>(bucketStart[b]),
                sorted.begin() + static_cast<ptrdiff_t>(bucketStart[b + 1]),
                [&](const Entry& x, const Entry& y) {
                  if (x.prefix != y.prefix) return x.prefix < y.prefix;
                  if (keyLength > 8) {
                    const int c = std::memcmp(input + x.record * length + 8,
                                              input + y.record * length + 8, keyLength - 8);
                    if (c != 0) return c < 0;
                  }
                  return x.record < y.record;
                });
    }
  });

  const int out = open(argv[2], O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (out < 0) fail(argv[2]);
  if (ftruncate(out, static_cast<off_t>(bytes)) != 0) fail("ftruncate");
  auto* output =
      static_cast<uint8_t*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, out, 0));
  if (output == MAP_FAILED) fail("mmap output");
  onThreads(threads, [&](unsigned t) {
    const auto [begin, end] = range(t);
    for (size_t i = begin; i < end; ++i) {
      std::memcpy(output + i * length, input + sorted[i].record * length, length);
    }
  });
  if (munmap(output, bytes) != 0) fail("munmap");
  if (close(out) != 0) fail("close");
  return 0;
}
