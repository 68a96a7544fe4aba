// The access log: one INFO "request" line per finished request.
#include <chrono>

#include "httpapi/httpapi.h"
#include "secrets/secrets.h"

namespace httpapi {

void statusWriter::WriteHeader(int status) {
  // Only the first status is recorded for the log, but every call is still passed on to the real
  // writer.
  if (!wroteHeader_) {
    status_ = status;
    wroteHeader_ = true;
  }
  w_.WriteHeader(status);
}

base::Error statusWriter::Write(std::string_view data) {
  // Writing a body fixes the status already held in status_, so a later WriteHeader no longer
  // changes what is logged.
  wroteHeader_ = true;
  return w_.Write(data);
}

Handler AccessLog(Logger& logger, std::string surface, Handler next) {
  return [&logger, surface = std::move(surface), next = std::move(next)](ResponseWriter& w,
                                                                         Request& r) {
    // A steady clock keeps wall-clock jumps out of the duration; duration_cast truncates, so 1.9ms
    // logs as 1.
    auto start = std::chrono::steady_clock::now();
    statusWriter sw(w);
    next(sw, r);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    // The path is passed through secrets::Redact before it reaches the log line.
    std::string path = secrets::Redact(r.path());
    logger.Info("request", {{"surface", surface},
                            {"method", r.method()},
                            {"path", path},
                            {"status", sw.status()},
                            {"ms", ms}});
  };
}

}  // namespace httpapi
