#include "internal/memory/index_count.h"

#include <array>

namespace mirvanta::memory {
namespace {

// The most slots a probe counted through the tally may have: the slot
// numbers and the counts of the tally's words fit 16 bits.
constexpr size_t kTallySlots = 0xFFFF;

template <typename F>
void ForEachRecord(const HintRecords& records, const PendingHints::Snapshots& logs,
                   std::span<const uint32_t> slots, std::vector<uint16_t>& gathered, F&& f);

// The count over the records, inside a read section.
//
// A probe's entries are counted into a tally of the thread's own, one
// word per hint holding the number of the last slot that counted it
// (from 1) above its count in this pass: an entry is the first of its
// hint in a slot exactly when that number is not the slot's, so one load
// and one store per entry do what a seen-set and its clearing did. The
// loop has no branch that depends on the data (at large fills about half
// of the entries are the first of their hint in the pass, which a branch
// would mispredict at every other entry): each entry is written to the
// list of first-counted hints, whose end moves only for a hint the pass
// had not counted. The tally is added to `c` at the end, hint by hint in
// first-counted order, and left zero again, also when there is no room
// to list the touched hints.
//
// A probe of more than kTallySlots slots would overflow the tally's
// fields and is counted with the seen-set instead.
void CountTallied(const HintRecords& records, const PendingHints::Snapshots& logs,
                  std::span<const uint32_t> slots, uint32_t* c,
                  std::vector<uint16_t>* touched, SeenSet& seen_set) {
  thread_local std::vector<uint32_t> tallies;
  // One more than the hints, for the write past the last first count.
  thread_local std::vector<uint16_t> firsts;
  if (tallies.size() < kHintCount) tallies.resize(kHintCount);
  if (firsts.size() < kHintCount + 1) firsts.resize(kHintCount + 1);
  uint32_t* tally = tallies.data();
  uint16_t* first = firsts.data();
  size_t n = 0;
  ForEachRecord(records, logs, slots, seen_set.scratch,
                [&](size_t i, std::span<const uint16_t> rec, std::span<const uint16_t> logged) {
                  const auto mark = static_cast<uint32_t>(i + 1) << 16;
                  auto count = [&](std::span<const uint16_t> part) {
                    for (const uint16_t h : part) {
                      const uint32_t t = tally[h];
                      const uint32_t fresh = static_cast<uint32_t>((t & 0xFFFF0000u) != mark);
                      tally[h] = mark | ((t + fresh) & 0xFFFFu);
                      first[n] = h;
                      n += static_cast<uint32_t>(t == 0);
                    }
                  };
                  count(rec);
                  count(logged);
                });
  try {
    touched->reserve(touched->size() + n);
  } catch (...) {
    for (size_t k = 0; k < n; ++k) tally[first[k]] = 0;
    throw;
  }
  for (size_t k = 0; k < n; ++k) {
    const uint16_t h = first[k];
    if (c[h] == 0) touched->push_back(h);
    c[h] += tally[h] & 0xFFFFu;
    tally[h] = 0;
  }
}

// The count of CountCompact with a seen-set per slot, for probes of any
// number of slots.
void CountSeen(const HintRecords& records, const PendingHints::Snapshots& logs,
               std::span<const uint32_t> slots, uint32_t* c,
               std::vector<uint16_t>* touched, SeenSet& seen_set) {
  uint64_t* seen = seen_set.words();
  ForEachRecord(records, logs, slots, seen_set.scratch,
                [&](size_t, std::span<const uint16_t> rec, std::span<const uint16_t> logged) {
                  // Count each hint at its first entry in the slot, then
                  // clear the words this slot set by walking it again,
                  // also when there is no room to list a touched hint.
                  auto clear = [&] {
                    for (const uint16_t h : rec) seen[h >> 6] = 0;
                    for (const uint16_t h : logged) seen[h >> 6] = 0;
                  };
                  auto count = [&](std::span<const uint16_t> part) {
                    for (const uint16_t h : part) {
                      uint64_t& word = seen[h >> 6];
                      const uint64_t bit = uint64_t{1} << (h & 63);
                      if (word & bit) continue;
                      word |= bit;
                      if (c[h] == 0) touched->push_back(h);
                      ++c[h];
                    }
                  };
                  try {
                    count(rec);
                    count(logged);
                  } catch (...) {
                    clear();
                    throw;
                  }
                  clear();
                });
}

// f(i, hints of slots[i] in its record, hints of slots[i] in its shard's
// logs) for every i in order, the hints of each in impress order. Three
// passes, so that none waits on memory: the first finds every slot's
// record (a dense slot's own block; the hints of a sparse page or of a
// slot word gathered into `gathered`), fetching headers kHeadersAhead
// slots ahead; the second gathers what the logs hold of the slots, several
// chains at a time; the third hands the records to f, fetching the hints of
// the records that follow up to kHintBytesAhead bytes (and kRecordsAhead
// records) ahead, so that short records are fetched far enough ahead and
// long ones do not flood the memory system.
template <typename F>
void ForEachRecord(const HintRecords& hints, const PendingHints::Snapshots& logs,
                   std::span<const uint32_t> slots, std::vector<uint16_t>& gathered, F&& f) {
  constexpr size_t kHeadersAhead = 16;
  constexpr size_t kRecordsAhead = 16;
  constexpr size_t kHintBytesAhead = 8192;
  struct Record {
    const uint16_t* data;  // null while the hints are in `gathered`, at `at`
    uint32_t size;
    uint32_t at;
    // What the logs hold of the slot, in `gathered` at `logged_at`.
    uint32_t logged_at;
    uint32_t logged;
  };
  thread_local std::vector<Record> records;
  records.resize(slots.size());
  gathered.clear();
  bool logged = false;
  for (const PendingHints::Snapshot& log : logs) logged = logged || !log.empty();
  for (size_t i = 0; i < slots.size(); ++i) {
    if (i + kHeadersAhead < slots.size()) hints.Prefetch(slots[i + kHeadersAhead]);
    const size_t at = gathered.size();
    std::span<const uint16_t> rec;
    if (hints.View(slots[i], &rec, &gathered)) {
      records[i] = {rec.data(), static_cast<uint32_t>(rec.size()), 0, 0, 0};
    } else {
      records[i] = {nullptr, static_cast<uint32_t>(gathered.size() - at),
                    static_cast<uint32_t>(at), 0, 0};
    }
  }
  if (logged) {
    PendingHints::GatherEach(logs, slots, &gathered, [&](size_t i, size_t at, size_t n) {
      records[i].logged_at = static_cast<uint32_t>(at);
      records[i].logged = static_cast<uint32_t>(n);
    });
  }
  for (Record& r : records) {
    if (r.data == nullptr) r.data = gathered.data() + r.at;
  }
  size_t fetched = 0;       // records [0, fetched) have been fetched
  size_t bytes_ahead = 0;   // of records [i, fetched)
  for (size_t i = 0; i < records.size(); ++i) {
    while (fetched < records.size() && fetched < i + kRecordsAhead &&
           (bytes_ahead < kHintBytesAhead || fetched == i)) {
      const Record& r = records[fetched++];
      const size_t bytes = size_t{r.size} * sizeof(uint16_t);
      for (size_t at = 0; at < bytes; at += 64) {
        __builtin_prefetch(reinterpret_cast<const char*>(r.data) + at);
      }
      bytes_ahead += bytes;
    }
    const Record& r = records[i];
    f(i, std::span<const uint16_t>(r.data, r.size),
      std::span<const uint16_t>(gathered.data() + r.logged_at, r.logged));
    bytes_ahead -= size_t{records[i].size} * sizeof(uint16_t);
  }
}

}  // namespace

void CountCompact(const HintRecords& records, const PendingHints::Snapshots& logs,
                  std::span<const uint32_t> slots, uint32_t* c,
                  std::vector<uint16_t>* touched, SeenSet& seen) {
  if (slots.size() > kTallySlots) {
    CountSeen(records, logs, slots, c, touched, seen);
  } else {
    CountTallied(records, logs, slots, c, touched, seen);
  }
}

}  // namespace mirvanta::memory
