#include "ledger/ledger.h"

namespace ledger {

const base::Error ErrNotLedger = base::Error::New("file is not an intact plexmoor ledger");
const base::Error ErrExists = base::Error::New("backup path already exists");
const base::Error ErrInvalid = base::Error::New("invalid input");
const base::Error ErrNotFound = base::Error::New("not found");
const base::Error ErrConflict = base::Error::New("conflict");
const base::Error ErrRunLimit = base::Error::New("run limit reached");
const base::Error ErrAlreadyDecided = base::Error::New("approval already decided");

base::Error NewRunError(const base::Error& kind, std::string msg) {
  auto node = std::make_shared<RunError>();
  node->text = msg;
  node->msg = std::move(msg);
  node->kind = kind;
  // The node's cause is the kind itself, so Is(kind) holds; a wrapper made only to
  // reach the kind's shared node.
  node->cause = base::Error::Wrap(std::string(), kind).node()->cause;
  return base::Error(std::move(node));
}

}  // namespace ledger
