// The merge loop of a wide merge: k sorted inputs, each read through a window of the merge's
// memory, merged into one output cache by a loser tree.
//
// The tree has a leaf per input and an inner node per match; each inner node holds the loser
// of the match played there and node 0 the overall winner, whose record goes next. When the
// winner's record is written, only the matches on its path to the root are played again:
// ceil(log2 k) comparisons per record. A window whose records are all written is refilled
// through the caller's `refill`, which reads the input's next chunk into the same window; an
// input at its end loses every match from then on.
//
// Ties go to the lower input: of two records with equal keys, the one of the input with the
// lower number goes first. The inputs of a merge are runs of consecutive numbers, and a lower
// run holds earlier input, so equal keys leave in input order, as through two-way merges.
//
// The loop stops as soon as at most one input has records left, so that the caller copies
// the rest of that one without comparisons, as the two-way merge does.
//
// Example: three inputs holding keys (1 4), (2 3) and (1 5), each window one record. The
// start reads the three windows in order; the tree's winner is input 0's 1 (it ties with
// input 2's 1 and is the lower input). Written: 1 (input 0), 1 (input 2), 2, 3 (input 1, now
// at its end), 4 (input 0, at its end); input 2 is the one left, holding 5.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "job/plan.h"
#include "sort/compare.h"
#include "sort/output_cache.h"
#include "sort/record_copy.h"

// The records of one input's window not yet written: [next, end). next == end once they are
// all written; next == nullptr once the input is at its end.
struct InputWindow {
  const uint8_t* next = nullptr;
  const uint8_t* end = nullptr;
};

// Calls `merge` with the job's order written out inline: takeFirst(p, q) is true when record
// p goes before record q or ties with it. Chosen once per merge.
template <class Merge>
void withTakeFirst(const KeyOrder& order, Merge merge) {
  const uint32_t column = order.column;
  const uint32_t length = order.length;
  const auto inOrder = [&](auto lessOrEqual) {
    if (order.descending) {
      merge(
          [=](const uint8_t* p, const uint8_t* q) { return lessOrEqual(q + column, p + column); });
    } else {
      merge(
          [=](const uint8_t* p, const uint8_t* q) { return lessOrEqual(p + column, q + column); });
    }
  };
  if (order.folded) {
    inOrder(
        [=](const uint8_t* p, const uint8_t* q) { return compareFoldedBytes(p, q, length) <= 0; });
  } else if (length <= 16) {
    const ShortKey key{length < 8 ? length : 8, length < 8 ? 0 : length - 8};
    inOrder([=](const uint8_t* p, const uint8_t* q) { return key.lessOrEqual(p, q); });
  } else {
    inOrder([=](const uint8_t* p, const uint8_t* q) { return compareBytes(p, q, length) <= 0; });
  }
}

// Merges the inputs into `cache` until at most one of them has records left, and returns the
// number of that one, or inputs.size() when every input is at its end. `refill`(j, window)
// reads input j's next chunk into its window and sets [next, end), or sets next to nullptr
// at the input's end; it is called for every input in order at the start (the windows come
// in empty) and then whenever a window is used up. `nodes` is the tree's room, one per input.
// On return the survivor's window holds at least one record not yet written.
// Requires: inputs.size() >= 2, nodes.size() == inputs.size(), records of `recordSize` bytes.
template <class TakeFirst, class Refill>
size_t mergeWindows(std::span<InputWindow> inputs, std::span<uint32_t> nodes, OutputCache& cache,
                    size_t recordSize, TakeFirst takeFirst, Refill refill) {
  const auto k = static_cast<uint32_t>(inputs.size());
  assert(k >= 2 && nodes.size() == k);
  // Whether input a's next record goes before input b's; an input at its end goes last.
  const auto beats = [&](uint32_t a, uint32_t b) {
    const uint8_t* p = inputs[a].next;
    const uint8_t* q = inputs[b].next;
    if (p == nullptr || q == nullptr) return q == nullptr && (p != nullptr || a < b);
    return a < b ? takeFirst(p, q) : !takeFirst(q, p);  // ties to the lower input
  };
  uint32_t live = 0;
  for (uint32_t j = 0; j < k; ++j) {
    refill(j, inputs[j]);
    if (inputs[j].next != nullptr) ++live;
  }
  // Every inner node (1 .. k-1) is reached by the winners of its two subtrees: the first one
  // to arrive waits there, the second plays it, and the match's winner goes on up.
  constexpr uint32_t kEmpty = UINT32_MAX;
  for (uint32_t n = 1; n < k; ++n) nodes[n] = kEmpty;
  nodes[0] = 0;
  for (uint32_t j = 0; j < k; ++j) {
    uint32_t winner = j;
    uint32_t n = (j + k) >> 1;
    for (; n > 0; n >>= 1) {
      if (nodes[n] == kEmpty) {
        nodes[n] = winner;
        break;
      }
      if (beats(nodes[n], winner)) std::swap(nodes[n], winner);
    }
    if (n == 0) nodes[0] = winner;
  }
  // The matches on the path of input w, after its next record changed.
  const auto replay = [&](uint32_t w) {
    for (uint32_t n = (w + k) >> 1; n > 0; n >>= 1) {
      if (beats(nodes[n], w)) std::swap(nodes[n], w);
    }
    nodes[0] = w;
  };

  while (live > 1) {
    // Records go to the cache until it is full or the winner's window is used up.
    const uint32_t room = cache.room();
    uint8_t* out = cache.end();
    uint32_t written = 0;
    uint32_t w = nodes[0];
    bool windowUsedUp = false;
    while (written < room) {
      InputWindow& window = inputs[w];
      copyRecord(out, window.next, recordSize);
      out += recordSize;
      ++written;
      window.next += recordSize;
      if (window.next == window.end) {
        windowUsedUp = true;
        break;
      }
      replay(w);
      w = nodes[0];
    }
    cache.advance(written);
    if (windowUsedUp) {
      refill(w, inputs[w]);
      if (inputs[w].next == nullptr) --live;
      replay(w);
    }
  }
  const uint32_t survivor = nodes[0];
  return inputs[survivor].next == nullptr ? k : survivor;
}
