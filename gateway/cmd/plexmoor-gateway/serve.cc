#include "serve.h"

namespace gateway {

// Until the servers are built, a valid configuration starts nothing.
base::Error serve(const base::Context&, const Config&, const Output&, const ReadyFunc&) {
  return base::Error();
}

}  // namespace gateway
