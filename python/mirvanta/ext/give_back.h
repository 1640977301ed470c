// Gives the allocator's free pages back to the system once large frees
// have stopped for a while.
//
// The allocator keeps what is freed for the process's next allocations and
// returns to the system only the top of its heap, which anything allocated
// beside a large result may hold; asked to, it returns every free page
// instead. Pages given back cost a fault each when they are used again, so
// this waits for a quiet moment: a program that reads and drops large
// results one after another keeps reusing the same memory, and one that
// drops a large result and then idles has it back in the system's hands
// within kGiveBackAfter.
#ifndef MIRVANTA_EXT_GIVE_BACK_H_
#define MIRVANTA_EXT_GIVE_BACK_H_

#include <chrono>

namespace mirvanta::ext {

inline constexpr std::chrono::milliseconds kGiveBackAfter{500};

// Notes that a large free has just happened: once no other one has come for
// kGiveBackAfter, a task of its own (started at the first such note, and
// waiting without cost between them) gives the free pages back.
void GiveBackSoon();

// `release` (null: none) runs in each give-back before the pages go: it
// hands the allocator memory kept aside for reuse (the chunk memory each
// thread keeps), so that its pages go back too.
void GiveBackAlso(void (*release)());

// The number of times the free pages were given back.
int GiveBacks();

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_GIVE_BACK_H_
