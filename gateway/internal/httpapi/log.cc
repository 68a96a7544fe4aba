// The structured text logger.
#include "httpapi/log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>

#include "base/error.h"
#include "secrets/secrets.h"

namespace httpapi {

namespace {

// True for the ASCII bytes a value may hold unquoted: everything but control
// characters, space, "=" and the double quote.
bool SafeASCII(unsigned char b) { return b > 0x20 && b != '=' && b != '"'; }

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  bool ascii = true;
  for (unsigned char b : s) {
    if (b >= 0x80) {
      ascii = false;
      continue;
    }
    if (!SafeASCII(b)) return true;
  }
  if (ascii) return false;
  // Beyond ASCII: quote when some character is not printable, is a space, or is not
  // valid UTF-8, which is exactly where Quote escapes it. Backslashes stay unquoted.
  std::string plain = "\"";
  for (char c : s) {
    if (c == '\\') plain.push_back('\\');
    plain.push_back(c);
  }
  plain.push_back('"');
  return base::Quote(s) != plain;
}

// Appends the local time of a line. Local time is worked out once per second on
// each thread (glibc's localtime_r reads the zone rules once per process anyway,
// and an offset changes only on a whole second); the milliseconds are written
// into the text of that second.
void AppendLocalTime(std::string* line, base::Time t) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const auto since = t.time_since_epoch();
  if (since.count() < 0) {
    line->append(base::FormatLocalRFC3339Millis(t));
    return;
  }
  thread_local std::int64_t cached_second = -1;
  thread_local std::string cached;
  thread_local std::size_t dot = std::string::npos;
  const auto second = duration_cast<seconds>(since);
  if (second.count() != cached_second) {
    cached = base::FormatLocalRFC3339Millis(base::Time(second));
    dot = cached.find('.');
    cached_second = second.count();
  }
  const std::size_t at = line->size();
  line->append(cached);
  if (dot == std::string::npos || dot + 3 >= cached.size()) {
    line->replace(at, cached.size(), base::FormatLocalRFC3339Millis(t));
    return;
  }
  auto ms = static_cast<unsigned>(duration_cast<milliseconds>(since - second).count());
  char* digits = line->data() + at + dot + 1;
  digits[0] = static_cast<char>('0' + ms / 100);
  digits[1] = static_cast<char>('0' + ms / 10 % 10);
  digits[2] = static_cast<char>('0' + ms % 10);
}

}  // namespace

void AppendLogText(std::string* line, std::string_view s) {
  if (NeedsQuoting(s)) {
    line->append(base::Quote(s));
  } else {
    line->append(s);
  }
}

void Attr::AppendTo(std::string* line) const {
  AppendLogText(line, key_);
  line->push_back('=');
  switch (kind_) {
    case kText:
      AppendLogText(line, text_);
      break;
    case kInt: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, int_);
      line->append(buf, r.ptr);
      break;
    }
    case kBool:
      line->append(int_ != 0 ? "true" : "false");
      break;
  }
}

Logger::Logger(std::vector<Sink> sinks, base::NowFunc now)
    : sinks_(std::move(sinks)), now_(std::move(now)) {}

Logger::Logger(Logger&& other) noexcept
    : sinks_(std::move(other.sinks_)), now_(std::move(other.now_)) {}

Logger::Sink Logger::FileSink(int fd) {
  return [fd](std::string_view line) -> base::Error {
    while (!line.empty()) {
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Error::New("write log: " + std::to_string(errno));
      }
      line.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };
}

Logger Logger::ToFiles(std::vector<int> fds) {
  std::vector<Sink> sinks;
  sinks.reserve(fds.size());
  for (int fd : fds) sinks.push_back(FileSink(fd));
  return Logger(std::move(sinks));
}

std::string Logger::Format(base::Time t, std::string_view level, std::string_view msg,
                           std::initializer_list<Attr> attrs) const {
  std::string line;
  line.reserve(128);
  line += "time=";
  AppendLocalTime(&line, t);
  line += " level=";
  line += level;
  line += " msg=";
  AppendLogText(&line, msg);
  for (const Attr& a : attrs) {
    line.push_back(' ');
    a.AppendTo(&line);
  }
  line.push_back('\n');
  return line;
}

void Logger::Log(std::string_view level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line = secrets::Redact(Format(now_(), level, msg, attrs));
  std::lock_guard<std::mutex> lock(mu_);
  for (const Sink& sink : sinks_) {
    if (sink) (void)sink(line);
  }
}

Logger& StderrLogger() {
  static Logger* logger = new Logger(Logger::ToFiles({STDERR_FILENO}));
  return *logger;
}

}  // namespace httpapi
