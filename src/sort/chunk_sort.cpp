#include "sort/chunk_sort.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#include <cassert>

#include "io/checked_ops.h"
#include "io/threads.h"
#include "sort/compare.h"
#include "sort/record_copy.h"

namespace {

// From this record length on, an index entry costs at most a quarter of the record.
constexpr uint32_t kIndexedFrom = 64;
// Groups smaller than this are finished by insertion sort.
constexpr size_t kSmallGroup = 16;
// Widest radix digit of the index sort: 2048 buckets.
constexpr unsigned kMaxDigitBits = 11;
constexpr size_t kMaxBuckets = size_t{1} << kMaxDigitBits;
// Digits of a 64-bit packed word: the index sort's count table has a row of buckets for each.
constexpr unsigned kMaxDigits = (64 + kMaxDigitBits - 1) / kMaxDigitBits;

// A chunk of this many records or more is filled into the index, radix sorted and gathered by
// several threads, each over a range of its own, so the result is that of one thread.
constexpr uint32_t kPartedFrom = 100000;

// The index sort's count tables: a row for each digit of a word, then a row for each part of
// a radix pass made by several threads.
constexpr size_t kIndexCountsBytes =
    size_t{kMaxDigits + kMaxChunkSortParts} * kMaxBuckets * sizeof(uint32_t);

// How many ranges forEachRange cuts n records into for `parts` threads; a count above the
// budget's most takes that many.
unsigned rangeCount(size_t n, unsigned parts) {
  return n < kPartedFrom ? 1 : std::clamp(parts, 1u, kMaxChunkSortParts);
}

// Calls f(k, begin, end) for the k-th of rangeCount(n, parts) consecutive ranges that cover
// [0, n), each on a thread of its own (fanOut).
template <class F>
void forEachRange(uint32_t n, unsigned parts, F f) {
  const unsigned pieces = rangeCount(n, parts);
  auto bound = [&](unsigned k) { return static_cast<uint32_t>(uint64_t{n} * k / pieces); };
  fanOut(pieces, [&](unsigned k) { f(k, bound(k), bound(k + 1)); });
}

// ---- Records of kIndexedFrom bytes and more: a packed index ----------------------------
//
// The key bytes that occur in the chunk are ranked densely in the job's order, so each takes
// only as many bits as the chunk needs (2 bits for a four-letter alphabet, 8 for arbitrary
// bytes). As many key bytes as fit go into a 64-bit word per record, first byte highest, and
// a least-significant-digit radix sort orders the words, using work buffer B as its second
// array. Groups of equal words, when the key has more bytes, are repacked from the next key
// bytes and sorted the same way.
//
// Example: 10-byte keys of the letters A, C, G and T rank as 0 to 3, so a key takes 20 bits
// and two passes of 10-bit digits sort the chunk; no record is read after the first pass.
//
// std::sort and a byte-wise radix sort were measured slower (bench/README.md, "Other sorts of a
// chunk in memory").

struct IndexEntry {
  uint64_t packed;  // key bytes [offset, offset + count) as ranks, the first one highest
  uint32_t record;  // number of the record within the chunk
  uint32_t spare;   // key bytes 8 .. 11 while the entries are first filled
};
static_assert(sizeof(IndexEntry) == 16);

class IndexSorter {
 public:
  IndexSorter(const ChunkSort& sort, const uint8_t* records, IndexEntry* entries, IndexEntry* temp)
      : counts_(reinterpret_cast<uint32_t*>(sort.tables.get())),
        orderMap_(sort.orderMap),
        parts_(sort.parts),
        records_(records),
        size_(sort.recordLength),
        column_(sort.order.column),
        length_(sort.order.length),
        entries_(entries),
        temp_(temp) {}

  // Returns false when the records are in order as they are (all keys equal).
  bool sort(uint32_t n) {
    fillAndRank(n);
    if (bits_ == 0) return false;  // one byte value in every key position
    const uint32_t count = countAt(0);
    forEachRange(n, parts_, [&](unsigned, uint32_t begin, uint32_t end) {
      for (uint32_t i = begin; i < end; ++i) {
        IndexEntry& entry = entries_[i];
        entry.packed = count <= kHeld ? packHeld(entry, count) : pack(i, 0);
      }
    });
    sortGroup(entries_, n, 0);
    return true;
  }

 private:
  // Key bytes that the first pass keeps in an entry (packed and spare), so that packing the
  // first word reads the entries, not the records again.
  static constexpr uint32_t kHeld = 12;
  static constexpr bool kLittleEndian = std::endian::native == std::endian::little;

  // One pass over the records: each entry gets its record number and first key bytes, and
  // rank_[b] becomes the dense rank of byte b among the mapped values found in the keys.
  void fillAndRank(uint32_t n) {
    std::array<std::array<bool, 256>, kMaxChunkSortParts> seenIn{};
    forEachRange(n, parts_, [&](unsigned k, uint32_t begin, uint32_t end) {
      fillRange(begin, end, seenIn[k]);
    });
    std::array<bool, 256> seen{};
    for (const auto& part : seenIn) {
      for (unsigned b = 0; b < 256; ++b) seen[b] |= part[b];
    }
    rankSeen(seen);
  }

  // Entries begin .. end - 1: record number and first key bytes; `seen` marks the key bytes.
  void fillRange(uint32_t begin, uint32_t end, std::array<bool, 256>& seen) {
    const uint32_t held = length_ < kHeld ? length_ : kHeld;
    for (uint32_t i = begin; i < end; ++i) {
      const uint8_t* key = records_ + i * size_ + column_;
      // The bytes in memory order: byte k of the key is byte k of (packed, spare).
      uint64_t first8 = 0;
      uint32_t next4 = 0;
      if (held >= 8 && kLittleEndian) {
        std::memcpy(&first8, key, 8);
      } else {
        for (uint32_t k = 0; k < held; ++k) first8 |= uint64_t{key[k]} << (8 * k);
      }
      if (held == kHeld && kLittleEndian) {
        std::memcpy(&next4, key + 8, 4);
      } else {
        for (uint32_t k = 8; k < held; ++k) next4 |= uint32_t{key[k]} << (8 * (k - 8));
      }
      IndexEntry& entry = entries_[i];
      entry.packed = first8;
      entry.spare = next4;
      entry.record = i;
      for (uint32_t k = 0; k < length_; ++k) seen[key[k]] = true;
    }
  }

  // rank_[b] becomes the dense rank of byte b among the mapped values of the `seen` bytes.
  void rankSeen(const std::array<bool, 256>& seen) {
    std::array<bool, 256> seenMapped{};
    for (unsigned b = 0; b < 256; ++b) seenMapped[orderMap_[b]] |= seen[b];
    std::array<uint8_t, 256> rankOfMapped{};
    unsigned distinct = 0;
    for (unsigned v = 0; v < 256; ++v) {
      rankOfMapped[v] = static_cast<uint8_t>(distinct);
      if (seenMapped[v]) ++distinct;
    }
    for (unsigned b = 0; b < 256; ++b) rank_[b] = rankOfMapped[orderMap_[b]];
    bits_ = 0;
    while ((1u << bits_) < distinct) ++bits_;
    perWord_ = bits_ == 0 ? length_ : 64 / bits_;
  }

  // The first `count` (<= kHeld) key bytes from what fillAndRank kept in the entry.
  uint64_t packHeld(const IndexEntry& entry, uint32_t count) const {
    uint64_t packed = 0;
    for (uint32_t k = 0; k < count; ++k) {
      const unsigned byte = k < 8 ? static_cast<unsigned>(entry.packed >> (8 * k)) & 0xFF
                                  : static_cast<unsigned>(entry.spare >> (8 * (k - 8))) & 0xFF;
      packed = packed << bits_ | rank_[byte];
    }
    return packed;
  }

  uint32_t countAt(uint32_t offset) const {
    return length_ - offset < perWord_ ? length_ - offset : perWord_;
  }

  uint64_t pack(uint32_t record, uint32_t offset) const {
    const uint8_t* key = records_ + record * size_ + column_ + offset;
    const uint32_t count = countAt(offset);
    uint64_t packed = 0;
    for (uint32_t k = 0; k < count; ++k) packed = packed << bits_ | rank_[key[k]];
    return packed;
  }

  // Entries whose key bytes before `offset` are all equal.
  void sortGroup(IndexEntry* first, size_t m, uint32_t offset) {
    for (;;) {
      if (offset > 0) {
        for (size_t i = 0; i < m; ++i) first[i].packed = pack(first[i].record, offset);
      }
      const uint32_t count = countAt(offset);
      const uint32_t next = offset + count;
      if (m < kSmallGroup) {
        insertionSort(first, m, next);
        return;
      }
      radixSort(first, m, count * bits_);
      if (next >= length_) return;
      // Runs of equal words need the next key bytes: every run but the largest in a frame
      // of its own, the largest in this one, so the stack stays within log2(m) frames.
      size_t largestStart = 0;
      size_t largestSize = 0;
      for (size_t start = 0; start < m;) {
        size_t end = start + 1;
        while (end < m && first[end].packed == first[start].packed) ++end;
        if (end - start > largestSize) {
          if (largestSize > 1) sortGroup(first + largestStart, largestSize, next);
          largestStart = start;
          largestSize = end - start;
        } else if (end - start > 1) {
          sortGroup(first + start, end - start, next);
        }
        start = end;
      }
      if (largestSize < 2) return;
      first += largestStart;
      m = largestSize;
      offset = next;
    }
  }

  // Orders by the packed word, then by the key bytes from `next` on.
  void insertionSort(IndexEntry* first, size_t m, uint32_t next) const {
    for (size_t i = 1; i < m; ++i) {
      const IndexEntry held = first[i];
      size_t j = i;
      while (j > 0 && less(held, first[j - 1], next)) {
        first[j] = first[j - 1];
        --j;
      }
      first[j] = held;
    }
  }

  bool less(const IndexEntry& x, const IndexEntry& y, uint32_t next) const {
    if (x.packed != y.packed) return x.packed < y.packed;
    if (next >= length_) return false;
    return compareRanked(orderMap_, records_ + x.record * size_ + column_ + next,
                         records_ + y.record * size_ + column_ + next, length_ - next) < 0;
  }

  // Least significant digit first over the low `keyBits` bits of the packed words; digits
  // that are the same in every entry are skipped. The result is back in `first`.
  void radixSort(IndexEntry* first, size_t m, unsigned keyBits) {
    const unsigned passes = (keyBits + kMaxDigitBits - 1) / kMaxDigitBits;
    const unsigned width = (keyBits + passes - 1) / passes;
    if (rangeCount(m, parts_) > 1) {
      radixSortParted(first, m, passes, width);
      return;
    }
    const size_t buckets = size_t{1} << width;
    const uint64_t mask = buckets - 1;
    // Row p counts digit p. The rows are used up before sortGroup recurses, so one table
    // serves every level.
    auto row = [&](unsigned p) { return counts_ + p * kMaxBuckets; };
    for (unsigned p = 0; p < passes; ++p) std::memset(row(p), 0, buckets * sizeof(uint32_t));
    for (size_t i = 0; i < m; ++i) {
      const uint64_t packed = first[i].packed;
      for (unsigned p = 0; p < passes; ++p) ++row(p)[packed >> (p * width) & mask];
    }
    IndexEntry* from = first;
    IndexEntry* to = temp_;
    for (unsigned p = 0; p < passes; ++p) {
      uint32_t* count = row(p);
      if (count[from[0].packed >> (p * width) & mask] == m) continue;
      uint32_t sum = 0;
      for (size_t b = 0; b < buckets; ++b) {
        const uint32_t c = count[b];
        count[b] = sum;
        sum += c;
      }
      for (size_t i = 0; i < m; ++i) to[count[from[i].packed >> (p * width) & mask]++] = from[i];
      IndexEntry* const t = from;
      from = to;
      to = t;
    }
    if (from != first) std::memcpy(first, from, m * sizeof(IndexEntry));
  }

  // The passes of radixSort, each made by several threads over ranges of their own: each
  // counts the digits of its range, then moves its range's entries to where the entries of
  // smaller digits, and those of its digit in the ranges before, end. Each pass is stable, as
  // the one thread's is, so the entries come out in the same order. A range's counts depend
  // on the order the pass before left, so each pass counts anew.
  void radixSortParted(IndexEntry* first, size_t m, unsigned passes, unsigned width) {
    const size_t buckets = size_t{1} << width;
    const uint64_t mask = buckets - 1;
    const unsigned parts = rangeCount(m, parts_);
    uint32_t* const partCounts = counts_ + kMaxDigits * kMaxBuckets;
    auto row = [&](unsigned k) { return partCounts + k * kMaxBuckets; };
    const auto n = static_cast<uint32_t>(m);
    IndexEntry* from = first;
    IndexEntry* to = temp_;
    for (unsigned p = 0; p < passes; ++p) {
      const unsigned shift = p * width;
      forEachRange(n, parts_, [&](unsigned k, uint32_t begin, uint32_t end) {
        uint32_t* const count = row(k);
        std::memset(count, 0, buckets * sizeof(uint32_t));
        for (uint32_t i = begin; i < end; ++i) ++count[from[i].packed >> shift & mask];
      });
      const uint64_t firstDigit = from[0].packed >> shift & mask;
      size_t same = 0;
      for (unsigned k = 0; k < parts; ++k) same += row(k)[firstDigit];
      if (same == m) continue;
      uint32_t sum = 0;
      for (size_t b = 0; b < buckets; ++b) {
        for (unsigned k = 0; k < parts; ++k) {
          const uint32_t c = row(k)[b];
          row(k)[b] = sum;
          sum += c;
        }
      }
      forEachRange(n, parts_, [&](unsigned k, uint32_t begin, uint32_t end) {
        uint32_t* const next = row(k);
        for (uint32_t i = begin; i < end; ++i) to[next[from[i].packed >> shift & mask]++] = from[i];
      });
      IndexEntry* const t = from;
      from = to;
      to = t;
    }
    if (from != first) {
      forEachRange(n, parts_, [&](unsigned, uint32_t begin, uint32_t end) {
        std::memcpy(first + begin, from + begin, size_t{end - begin} * sizeof(IndexEntry));
      });
    }
  }

  uint32_t* counts_;  // kMaxDigits rows of kMaxBuckets counts, then kMaxChunkSortParts rows
  const std::array<uint8_t, 256>& orderMap_;
  unsigned parts_;
  const uint8_t* records_;
  size_t size_;
  uint32_t column_;
  uint32_t length_;
  IndexEntry* entries_;
  IndexEntry* temp_;
  std::array<uint8_t, 256> rank_{};
  unsigned bits_ = 0;     // bits per key byte
  uint32_t perWord_ = 0;  // key bytes per packed word
};

const uint8_t* sortIndexed(const ChunkSort& sort, uint8_t* records, uint32_t n, uint8_t* scratch) {
  auto* entries = reinterpret_cast<IndexEntry*>(sort.index.get());
  // Buffer B is the radix sort's second array (16 bytes a record of its 64 or more) until
  // the records are gathered into it.
  IndexSorter sorter(sort, records, entries, reinterpret_cast<IndexEntry*>(scratch));
  if (!sorter.sort(n)) return records;
  const size_t size = sort.recordLength;
  // Gathering reads the records in random order: fetch a few entries ahead.
  constexpr uint32_t kAhead = 8;
  forEachRange(n, sort.parts, [&](unsigned, uint32_t begin, uint32_t end) {
    for (uint32_t i = begin; i < end; ++i) {
      if (i + kAhead < end) {
        const uint8_t* ahead = records + entries[i + kAhead].record * size;
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + size - 1);
      }
      copyRecord(scratch + i * size, records + entries[i].record * size, size);
    }
  });
  return scratch;
}

// ---- Records shorter than kIndexedFrom bytes: sorted in place --------------------------
//
// A most-significant-byte-first radix sort on the mapped key bytes: each level splits a
// group into buckets by the byte at `depth`, moving every record at most once, recurses into
// every bucket but the largest and goes on with the largest in the same frame, so the stack
// stays within log2(n) frames. A bucket it recurses into holds at most half of its group, so
// the frames nest at most bit_width(n) deep; each nesting level has its bucket tables in the
// chunk sort's tables (3 KiB a level), not in its frame, so the stack holds a few words a level.

// The buckets of one group: how many records have each byte value, where the next record of
// each value goes, and where each value's bucket ends. Counts of one chunk fit in 32 bits.
struct BucketTables {
  uint32_t count[256];
  uint32_t next[256];
  uint32_t end[256];
};

// Nesting levels of the in-place sort of a chunk of `records` records.
size_t inPlaceLevels(uint32_t records) {
  return std::max<size_t>(std::bit_width(records), 1);
}

class InPlaceSorter {
 public:
  InPlaceSorter(const ChunkSort& sort, uint8_t* records)
      : orderMap_(sort.orderMap),
        records_(records),
        size_(sort.recordLength),
        column_(sort.order.column),
        length_(sort.order.length),
        levels_(reinterpret_cast<BucketTables*>(sort.tables.get())),
        levelCount_(inPlaceLevels(sort.capacity)) {}

  void sort(uint32_t n) { sortGroup(records_, n, 0, 0); }

 private:
  unsigned digit(const uint8_t* record, uint32_t depth) const {
    return orderMap_[record[column_ + depth]];
  }

  bool less(const uint8_t* a, const uint8_t* b, uint32_t depth) const {
    const uint32_t at = column_ + depth;
    return compareRanked(orderMap_, a + at, b + at, length_ - depth) < 0;
  }

  void swap(uint8_t* a, uint8_t* b) const {
    uint8_t held[kIndexedFrom];
    std::memcpy(held, a, size_);
    std::memcpy(a, b, size_);
    std::memcpy(b, held, size_);
  }

  void insertionSort(uint8_t* first, size_t n, uint32_t depth) const {
    uint8_t held[kIndexedFrom];
    for (size_t i = 1; i < n; ++i) {
      uint8_t* current = first + i * size_;
      if (!less(current, current - size_, depth)) continue;
      std::memcpy(held, current, size_);
      uint8_t* hole = current;
      do {
        std::memcpy(hole, hole - size_, size_);
        hole -= size_;
      } while (hole != first && less(held, hole - size_, depth));
      std::memcpy(hole, held, size_);
    }
  }

  // Records whose mapped key bytes before `depth` are all equal, at nesting `level`.
  void sortGroup(uint8_t* first, size_t n, uint32_t depth, size_t level) const {
    assert(level < levelCount_);
    BucketTables& tables = levels_[level];
    uint32_t* const count = tables.count;
    uint32_t* const next = tables.next;
    uint32_t* const end = tables.end;
    for (;;) {
      if (depth >= length_) return;  // the whole key is equal
      if (n < kSmallGroup) {
        insertionSort(first, n, depth);
        return;
      }
      std::memset(count, 0, sizeof tables.count);
      unsigned low = 255;
      unsigned high = 0;
      for (size_t i = 0; i < n; ++i) {
        const unsigned v = digit(first + i * size_, depth);
        ++count[v];
        low = v < low ? v : low;
        high = v > high ? v : high;
      }
      if (low == high) {  // one byte value only: next byte
        ++depth;
        continue;
      }
      // Keys are often text: only the byte values between low and high are visited.
      uint32_t sum = 0;
      unsigned largest = low;
      for (unsigned b = low; b <= high; ++b) {
        next[b] = sum;
        sum += count[b];
        end[b] = sum;
        if (count[b] > count[largest]) largest = b;
      }
      for (unsigned b = low; b <= high; ++b) {
        while (next[b] < end[b]) {
          uint8_t* record = first + size_t{next[b]} * size_;
          const unsigned v = digit(record, depth);
          if (v == b) {
            ++next[b];
          } else {
            swap(record, first + size_t{next[v]++} * size_);
          }
        }
      }
      for (unsigned b = low; b <= high; ++b) {
        if (b != largest && count[b] > 1) {
          sortGroup(first + size_t{end[b] - count[b]} * size_, count[b], depth + 1, level + 1);
        }
      }
      first += size_t{end[largest] - count[largest]} * size_;
      n = count[largest];
      ++depth;
    }
  }

  const std::array<uint8_t, 256>& orderMap_;
  uint8_t* records_;
  size_t size_;
  uint32_t column_;
  uint32_t length_;
  BucketTables* levels_;  // one for each nesting level
  size_t levelCount_;
};

// The blocks prepareChunkSort allocates: the index of records of kIndexedFrom bytes and more,
// and the bucket counts of the sort that the record length picks.
size_t indexBytes(const JobPlan& plan) {
  return plan.recordLength >= kIndexedFrom ? size_t{plan.recordsInBuffer} * sizeof(IndexEntry) : 0;
}
size_t tablesBytes(const JobPlan& plan) {
  return plan.recordLength >= kIndexedFrom
             ? kIndexCountsBytes
             : inPlaceLevels(plan.recordsInBuffer) * sizeof(BucketTables);
}

}  // namespace

ChunkSort prepareChunkSort(const JobPlan& plan) {
  ChunkSort sort;
  const KeyOrder& order = plan.order;
  for (size_t c = 0; c < 256; ++c) {
    const uint8_t rank = order.folded ? caseFoldTable[c] : static_cast<uint8_t>(c);
    sort.orderMap[c] = order.descending ? static_cast<uint8_t>(255 - rank) : rank;
  }
  sort.order = order;
  sort.recordLength = plan.recordLength;
  sort.capacity = plan.recordsInBuffer;
  sort.parts = plan.budget.chunkSortParts;
  if (plan.recordLength >= kIndexedFrom) sort.index = allocateOrFail(indexBytes(plan));
  sort.tables = allocateOrFail(tablesBytes(plan));
  return sort;
}

uint64_t chunkSortBytes(const JobPlan& plan) {
  return indexBytes(plan) + tablesBytes(plan);
}

const uint8_t* sortChunk(const ChunkSort& sort, uint8_t* records, uint32_t n, uint8_t* scratch) {
  assert(n <= sort.capacity);
  if (n < 2) return records;
  if (sort.index.get() != nullptr) return sortIndexed(sort, records, n, scratch);
  InPlaceSorter(sort, records).sort(n);
  return records;
}
