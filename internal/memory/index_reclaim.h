// Reclamation of what the session index's writers replace while readers may
// still be reading it: the process's reads of published records are
// counted by epoch, and a buffer a writer took out of the records is freed
// only once every read that may have seen it has ended.
//
// What a caller may rely on:
//  - A ReadSection never waits: it notes the epoch it began in, on a record
//    of the thread's own (made at the thread's first read and reused by
//    later threads once it ends), and gives it back when it ends. Sections
//    nest; the outermost one counts.
//  - Inside a section, a thread sees every buffer that was published before
//    the section began, and none that it loaded is freed until the section
//    ends.
//  - A writer that took buffers out of the records (after its last release
//    store of their replacements) calls AdvanceEpoch and tags them with the
//    epoch it returns; a buffer whose tag is at most OldestReadEpoch() may
//    be freed. OldestReadEpoch reads every thread's record (a cost that
//    follows the number of threads that ever read at once), so writers call
//    it only once enough has been retired.
#ifndef MIRVANTA_MEMORY_INDEX_RECLAIM_H_
#define MIRVANTA_MEMORY_INDEX_RECLAIM_H_

#include <cstdint>

namespace mirvanta::memory {

class ReadSection {
 public:
  // Fails with std::bad_alloc only at a thread's first read, when its
  // record cannot be made.
  ReadSection();
  ~ReadSection();
  ReadSection(const ReadSection&) = delete;
  ReadSection& operator=(const ReadSection&) = delete;
};

// The tag of buffers unpublished before this call.
uint64_t AdvanceEpoch();

// Buffers tagged with this epoch or an earlier one are no longer reachable
// by any read under way.
uint64_t OldestReadEpoch();

// The steady clock in microseconds, for the rate limits of the writers'
// scans of the readers and the like.
int64_t NowMicros();

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_INDEX_RECLAIM_H_
