// Sleeping on a word of memory until another thread changes it: the one call of
// the ledger that differs by operating system. Private to ledger.
#ifndef PLEXMOOR_LEDGER_WAIT_H_
#define PLEXMOOR_LEDGER_WAIT_H_

#include <atomic>

namespace ledger::internal::platform {

// Sleeps while *word still holds expected; may return early, so callers check
// the word again. Touches only the address, never the object, so a wake that
// reaches a word whose owner already returned is at worst a spurious wake.
void WaitOnWord(std::atomic<int>* word, int expected);
// Wakes one thread sleeping on word.
void WakeOneOnWord(std::atomic<int>* word);

}  // namespace ledger::internal::platform

#endif  // PLEXMOOR_LEDGER_WAIT_H_
