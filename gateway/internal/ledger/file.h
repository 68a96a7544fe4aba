// File-system helpers of the ledger. Private to ledger.
#ifndef PLEXMOOR_LEDGER_FILE_H_
#define PLEXMOOR_LEDGER_FILE_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace ledger::internal {

// Opens path read-write, creating it with mode 0600 when missing, and closes it
// again; an existing file keeps its mode.
base::Error EnsurePrivateFile(const std::string& path);

// The whole content of a file; a failure is FileError of "open" or "read" (a
// directory fails to read).
base::Result<std::string> ReadWholeFile(const std::string& path);

// "<op> <path>: <reason>", the form of a failed file operation.
base::Error FileError(std::string_view op, std::string_view path, int errnum);

// A new name for a restore's staged copy: ".restore-", the lower-case hex of eight
// random bytes, ".sqlite". RemoveStagedRestores matches these names exactly.
std::string StagedRestoreName();

}  // namespace ledger::internal

#endif  // PLEXMOOR_LEDGER_FILE_H_
