// The gateway's structured text logger: one line per event,
//
//   time=2026-12-15T20:14:29.500+01:00 level=INFO msg=request surface=http status=200
//
// time (local RFC 3339 with milliseconds), level (INFO or WARN), msg, then the
// event's attributes in the order given. A key or value that is empty or holds a
// space, "=", a double quote or a control character is written quoted with escapes.
// Every line passes through the secret redactor and goes out whole, in one write per
// sink, to every sink in order; lines from concurrent threads never interleave.
#ifndef PLEXMOOR_HTTPAPI_LOG_H_
#define PLEXMOOR_HTTPAPI_LOG_H_

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace httpapi {

// One attribute of a log line. Text values are viewed, not copied: the attribute
// lives only for the logging call.
class Attr {
 public:
  Attr(std::string_view key, std::string_view value) : key_(key), text_(value) {}
  Attr(std::string_view key, const char* value) : key_(key), text_(value) {}
  Attr(std::string_view key, const std::string& value) : key_(key), text_(value) {}
  Attr(std::string_view key, const base::Error& err) : key_(key), text_(err.text()) {}
  Attr(std::string_view key, bool value) : key_(key), kind_(kBool), int_(value ? 1 : 0) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Attr(std::string_view key, T value)
      : key_(key), kind_(kInt), int_(static_cast<std::int64_t>(value)) {}

  std::string_view key() const { return key_; }
  // Appends key=value as the line format writes it.
  void AppendTo(std::string* line) const;

 private:
  enum Kind { kText, kInt, kBool };
  std::string_view key_;
  Kind kind_ = kText;
  std::string_view text_;
  std::int64_t int_ = 0;
};

// Appends s to line as a key or value of the line format (quoted when needed).
void AppendLogText(std::string* line, std::string_view s);

class Logger {
 public:
  // A destination of whole lines; an error is ignored (a log line is never retried).
  using Sink = std::function<base::Error(std::string_view line)>;

  explicit Logger(std::vector<Sink> sinks, base::NowFunc now = base::Now);
  // Lines to each descriptor in order, e.g. {STDERR_FILENO, log_fd}.
  static Logger ToFiles(std::vector<int> fds);
  // A sink writing whole lines to a descriptor, retrying short writes.
  static Sink FileSink(int fd);

  Logger(Logger&& other) noexcept;
  Logger& operator=(Logger&&) = delete;
  Logger(const Logger&) = delete;

  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log("INFO", msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log("WARN", msg, attrs);
  }
  void Log(std::string_view level, std::string_view msg, std::initializer_list<Attr> attrs);

  // The line Log writes, before redaction and without locking (for tests and benches).
  std::string Format(base::Time t, std::string_view level, std::string_view msg,
                     std::initializer_list<Attr> attrs) const;

 private:
  std::vector<Sink> sinks_;
  base::NowFunc now_;
  std::mutex mu_;
};

// The process's fallback logger over standard error, for servers given none.
Logger& StderrLogger();

}  // namespace httpapi

#endif  // PLEXMOOR_HTTPAPI_LOG_H_
