#include "sort/chunk_sort.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "app/run_state.h"
#include "app/settings.h"
#include "io/checked_ops.h"
#include "sort/compare.h"

namespace {

// From this record length on, an index entry costs at most a quarter of the record.
constexpr uint32_t kIndexedFrom = 64;

struct IndexEntry {
  uint64_t prefix;  // first key bytes through orderMap, big-endian
  uint32_t record;  // number of the record within the chunk
};

uint8_t* indexBlock = nullptr;
std::array<uint8_t, 256> orderMap{};  // byte -> rank in the run's order

uint64_t keyPrefix(const uint8_t* key, uint32_t length) {
  uint64_t prefix = 0;
  const uint32_t take = length < 8 ? length : 8;
  for (uint32_t i = 0; i < take; ++i) prefix = prefix << 8 | orderMap[key[i]];
  return prefix << (8 * (8 - take));
}

const uint8_t* sortIndexed(uint8_t* records, uint32_t n, uint8_t* scratch) {
  const size_t size = settings.recordLength;
  const uint32_t column = settings.keyColumn;
  const uint32_t length = settings.keyLength;
  auto* entries = reinterpret_cast<IndexEntry*>(indexBlock);
  for (uint32_t i = 0; i < n; ++i) {
    entries[i] = {keyPrefix(records + i * size + column, length), i};
  }
  const Comparator compare = run.comparator;
  if (length > 8) {
    std::sort(entries, entries + n, [&](const IndexEntry& x, const IndexEntry& y) {
      if (x.prefix != y.prefix) return x.prefix < y.prefix;
      return compare(records + x.record * size, records + y.record * size) < 0;
    });
  } else {
    // The prefix holds the whole key: equal prefixes are equal keys.
    std::sort(entries, entries + n,
              [](const IndexEntry& x, const IndexEntry& y) { return x.prefix < y.prefix; });
  }
  for (uint32_t i = 0; i < n; ++i) {
    std::memcpy(scratch + i * size, records + entries[i].record * size, size);
  }
  return scratch;
}

// In-place introsort over records of `size` bytes (size < kIndexedFrom).
template <class Less>
class RecordSorter {
 public:
  RecordSorter(size_t size, Less less) : size_(size), less_(less) {}

  void sort(uint8_t* base, size_t n) {
    int depth = 0;
    for (size_t m = n; m > 1; m >>= 1) depth += 2;
    introSort(base, n, depth);
  }

 private:
  uint8_t* at(uint8_t* base, size_t i) const { return base + i * size_; }

  void swap(uint8_t* a, uint8_t* b) const {
    uint8_t t[kIndexedFrom];
    std::memcpy(t, a, size_);
    std::memcpy(a, b, size_);
    std::memcpy(b, t, size_);
  }

  void insertionSort(uint8_t* base, size_t n) const {
    uint8_t t[kIndexedFrom];
    for (size_t i = 1; i < n; ++i) {
      if (!less_(at(base, i), at(base, i - 1))) continue;
      std::memcpy(t, at(base, i), size_);
      size_t j = i;
      do {
        std::memcpy(at(base, j), at(base, j - 1), size_);
        --j;
      } while (j > 0 && less_(t, at(base, j - 1)));
      std::memcpy(at(base, j), t, size_);
    }
  }

  void siftDown(uint8_t* base, size_t root, size_t n) const {
    for (;;) {
      size_t child = 2 * root + 1;
      if (child >= n) return;
      if (child + 1 < n && less_(at(base, child), at(base, child + 1))) ++child;
      if (!less_(at(base, root), at(base, child))) return;
      swap(at(base, root), at(base, child));
      root = child;
    }
  }

  void heapSort(uint8_t* base, size_t n) const {
    for (size_t i = n / 2; i-- > 0;) siftDown(base, i, n);
    for (size_t end = n; end-- > 1;) {
      swap(base, at(base, end));
      siftDown(base, 0, end);
    }
  }

  void introSort(uint8_t* base, size_t n, int depth) const {
    while (n > 16) {
      if (depth-- == 0) {
        heapSort(base, n);
        return;
      }
      // Median of three: afterwards base[1] <= pivot <= base[n-1], which bound both scans.
      uint8_t* a = at(base, 1);
      uint8_t* b = at(base, n / 2);
      uint8_t* c = at(base, n - 1);
      if (less_(b, a)) swap(a, b);
      if (less_(c, b)) {
        swap(b, c);
        if (less_(b, a)) swap(a, b);
      }
      swap(base, b);  // the pivot waits at base[0] during the partition
      size_t i = 0;
      size_t j = n;
      for (;;) {
        do ++i;
        while (less_(at(base, i), base));
        do --j;
        while (less_(base, at(base, j)));
        if (i >= j) break;
        swap(at(base, i), at(base, j));
      }
      swap(base, at(base, j));
      const size_t left = j;
      const size_t right = n - j - 1;
      // Recurse into the smaller side, loop on the larger: the stack stays logarithmic.
      if (left < right) {
        introSort(base, left, depth);
        base = at(base, j + 1);
        n = right;
      } else {
        introSort(at(base, j + 1), right, depth);
        n = left;
      }
    }
    insertionSort(base, n);
  }

  size_t size_;
  Less less_;
};

template <class Less>
void sortInPlace(uint8_t* records, uint32_t n, Less less) {
  RecordSorter<Less>(settings.recordLength, less).sort(records, n);
}

}  // namespace

void prepareChunkSort() {
  for (int c = 0; c < 256; ++c) {
    uint8_t rank =
        settings.ignoreCase != 0 ? caseFoldTable[static_cast<size_t>(c)] : static_cast<uint8_t>(c);
    if (settings.direction <= 0) rank = static_cast<uint8_t>(255 - rank);
    orderMap[static_cast<size_t>(c)] = rank;
  }
  if (settings.recordLength >= kIndexedFrom) {
    indexBlock = allocateOrFail(size_t{settings.recordsInBuffer} * sizeof(IndexEntry));
  }
}

void releaseChunkIndex() {
  releaseBlock(indexBlock);
}

const uint8_t* sortChunk(uint8_t* records, uint32_t n, uint8_t* scratch) {
  if (n < 2) return records;
  if (indexBlock != nullptr) return sortIndexed(records, n, scratch);
  if (run.comparator == compareExact) {
    const uint32_t column = settings.keyColumn;
    const uint32_t length = settings.keyLength;
    const int32_t direction = settings.direction;
    sortInPlace(records, n, [=](const uint8_t* a, const uint8_t* b) {
      return compareExactKeys(a, b, column, length, direction) < 0;
    });
  } else {
    const Comparator compare = run.comparator;
    sortInPlace(records, n, [=](const uint8_t* a, const uint8_t* b) { return compare(a, b) < 0; });
  }
  return records;
}
