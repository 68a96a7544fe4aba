// The SQLite file layer the ledger's connections open with. Private to ledger.
#ifndef PLEXMOOR_LEDGER_VFS_H_
#define PLEXMOOR_LEDGER_VFS_H_

#include <cstdint>

namespace ledger::internal {

// The name to open connections with: the process's default file layer, except
// that the frames a transaction appends to the write-ahead log reach the file
// together at its commit frame (two writes for a usual transaction) instead of
// in two writes a frame. Registered on first use; the files it writes are the
// default layer's, byte for byte, except that frames of a transaction that ends
// without a commit are dropped when it gives up the write lock, never written
// after it (where they could land on frames another connection committed).
const char* LedgerVFS();

// The most a log is cut back at once; SQLite's larger cuts are made in steps.
inline constexpr std::int64_t kMaxLogCut = std::int64_t{32} << 20;

// Writes to write-ahead logs through LedgerVFS since the process started: those
// SQLite made, and those passed on to the file; and the most one cut of a log
// took off.
struct LogWrites {
  std::int64_t received = 0;
  std::int64_t issued = 0;
  std::int64_t largest_cut = 0;
};
LogWrites CountLogWrites();

}  // namespace ledger::internal

#endif  // PLEXMOOR_LEDGER_VFS_H_
