/*
 * Linux futexes put the caller to sleep and wake it; the private operations stay within this
 * process.
 */
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ledger/wait.h"

namespace ledger::internal::platform {

void WaitOnWord(std::atomic<int>* word, int expected) {
  // The kernel returns at once when the word no longer holds expected.
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr,
          0);
}

void WakeOneOnWord(std::atomic<int>* word) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace ledger::internal::platform
