/*
 * Formats and parses RFC 3339 timestamps for a nanosecond system_clock time point. Each formatter
 * writes the date and time of day with AppendCivil, then adds the fraction with AppendFraction and
 * then the zone suffix. The local formatter first shifts the time by the offset that localtime_r
 * reports. ParseRFC3339 reads the fixed layout field by field and reports syntax errors in Go's
 * wording. It checks value ranges only after the whole text has been read.
 */
#include "base/time.h"

#include <ctime>

namespace base {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Used only inside parse error messages.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Writes exactly two digits. For a value of 100 or more, only the last two digits are kept.
void Append2(std::string* out, unsigned v) {
  out->push_back(static_cast<char>('0' + v / 10 % 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

// Appends "YYYY-MM-DDTHH:MM:SS" for the civil time t (offset already applied) and
// returns the nanoseconds within the second.
std::int64_t AppendCivil(std::string* out, Time t) {
  // floor rounds toward earlier days, so a time before the epoch falls on the right day and in_day
  // is never negative.
  auto day = floor<days>(t);
  std::chrono::year_month_day ymd{std::chrono::sys_days(day)};
  auto in_day = t - day;
  auto secs = floor<seconds>(in_day);
  std::int64_t s = secs.count();
  int y = static_cast<int>(ymd.year());
  // A negative year gets a leading minus and is then padded like a positive one to at least four
  // digits; for example, year 5 gives 0005.
  if (y < 0) {
    out->push_back('-');
    y = -y;
  }
  std::string year = std::to_string(y);
  if (year.size() < 4) out->append(4 - year.size(), '0');
  out->append(year);
  out->push_back('-');
  Append2(out, static_cast<unsigned>(ymd.month()));
  out->push_back('-');
  Append2(out, static_cast<unsigned>(ymd.day()));
  out->push_back('T');
  Append2(out, static_cast<unsigned>(s / 3600));
  out->push_back(':');
  Append2(out, static_cast<unsigned>(s / 60 % 60));
  out->push_back(':');
  Append2(out, static_cast<unsigned>(s % 60));
  // The part below whole seconds, from 0 to 999999999 nanoseconds.
  return (in_day - secs).count();
}

// Writes ns as nine digits with leading zeros, then keeps the first digits, which must not exceed
// 9. With trim set, trailing zeros are dropped and a zero fraction writes nothing. For example,
// 500000000 gives ".5" trimmed, or ".500" with digits 3 untrimmed. Extra digits are cut off, not
// rounded.
void AppendFraction(std::string* out, std::int64_t ns, int digits, bool trim) {
  char buf[10];
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + ns % 10);
    ns /= 10;
  }
  int n = digits;
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
    if (n == 0) return;
  }
  out->push_back('.');
  out->append(buf, static_cast<std::size_t>(n));
}

// value is the whole input, rest is the unparsed text from the failing position, and elem is the
// layout element expected there.
Error ParseError(std::string_view value, std::string_view rest, std::string_view elem) {
  std::string text = "parsing time " + Quote(value) + " as " + Quote(kLayout) + ": cannot parse " +
                     Quote(rest) + " as " + Quote(elem);
  return Error::New(std::move(text));
}

Error RangeError(std::string_view value, std::string_view what) {
  return Error::New("parsing time " + Quote(value) + ": " + std::string(what) + " out of range");
}

// Reads exactly n decimal digits at pos. It fails without writing *out when the text is too short
// or any character is not a digit.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

// Casts the clock reading to nanoseconds, the precision of Time.
Time Now() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

std::string FormatRFC3339(Time t) {
  std::string out;
  // 20 is the exact length for a four-digit year: 19 characters for date and time plus 'Z'.
  out.reserve(20);
  AppendCivil(&out, t);
  out.push_back('Z');
  return out;
}

std::string FormatRFC3339Nano(Time t) {
  std::string out;
  out.reserve(30);
  std::int64_t ns = AppendCivil(&out, t);
  AppendFraction(&out, ns, 9, true);
  out.push_back('Z');
  return out;
}

std::string FormatRFC3339Millis(Time t) {
  std::string out;
  out.reserve(24);
  std::int64_t ns = AppendCivil(&out, t);
  AppendFraction(&out, ns, 3, false);
  out.push_back('Z');
  return out;
}

// The offset for this instant comes from tm_gmtoff. If localtime_r fails, the offset stays 0 and
// the output is UTC with 'Z'.
std::string FormatLocalRFC3339Millis(Time t) {
  std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  long offset = 0;
  if (localtime_r(&secs, &tm) != nullptr) offset = tm.tm_gmtoff;
  std::string out;
  out.reserve(30);
  // Adding the offset before AppendCivil prints local wall time. For example, an offset of 3600
  // turns 19:14:29 UTC into 20:14:29 with "+01:00".
  std::int64_t ns = AppendCivil(&out, t + seconds(offset));
  AppendFraction(&out, ns, 3, false);
  if (offset == 0) {
    out.push_back('Z');
    return out;
  }
  out.push_back(offset < 0 ? '-' : '+');
  // The offset is written as hours and minutes; any leftover seconds are dropped.
  long a = offset < 0 ? -offset : offset;
  Append2(&out, static_cast<unsigned>(a / 3600));
  out.push_back(':');
  Append2(&out, static_cast<unsigned>(a / 60 % 60));
  return out;
}

// The layout is fixed: a four-digit year, then '-', month, '-', day, 'T', hour, ':', minute, ':'
// and second, each field exactly two digits. Any other separator, such as a lower-case 't', fails.
Result<Time> ParseRFC3339(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Each step: the digits or separator expected at pos, and the layout element it stands for.
  if (!Digits(s, 0, 4, &year)) return ParseError(s, s, "2006");
  std::size_t pos = 4;
  auto sep = [&](char c, std::string_view elem) -> Error {
    if (pos >= s.size() || s[pos] != c) return ParseError(s, s.substr(std::min(pos, s.size())), elem);
    ++pos;
    return Error();
  };
  auto two = [&](int* out, std::string_view elem) -> Error {
    if (!Digits(s, pos, 2, out)) return ParseError(s, s.substr(std::min(pos, s.size())), elem);
    pos += 2;
    return Error();
  };
  if (auto e = sep('-', "-"); !e.ok()) return e;
  if (auto e = two(&month, "01"); !e.ok()) return e;
  if (auto e = sep('-', "-"); !e.ok()) return e;
  if (auto e = two(&day, "02"); !e.ok()) return e;
  if (auto e = sep('T', "T"); !e.ok()) return e;
  if (auto e = two(&hour, "15"); !e.ok()) return e;
  if (auto e = sep(':', ":"); !e.ok()) return e;
  if (auto e = two(&minute, "04"); !e.ok()) return e;
  if (auto e = sep(':', ":"); !e.ok()) return e;
  if (auto e = two(&second, "05"); !e.ok()) return e;
  std::int64_t nanos = 0;
  // A fraction is read only when '.' or ',' is followed by a digit. Otherwise the separator falls
  // through to the zone check and fails there.
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',') && pos + 1 < s.size() &&
      s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    ++pos;
    int ndigits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but ignored, so the value is truncated to nanoseconds.
      if (ndigits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++ndigits;
      }
      ++pos;
    }
    // Scales to nanoseconds; for example, ".5" gives one digit and 500000000.
    for (; ndigits < 9; ++ndigits) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    // A numeric offset must be exactly a sign, two digits, ':' and two digits, six characters in
    // all.
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om)) {
      return ParseError(s, s.substr(pos), "Z07:00");
    }
    if (oh > 23 || om > 59) return RangeError(s, "time zone offset");
    offset = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return ParseError(s, s.substr(std::min(pos, s.size())), "Z07:00");
  }
  // Anything after the zone is reported as extra text rather than as a layout mismatch.
  if (pos != s.size()) {
    return Error::New("parsing time " + Quote(s) + ": extra text: " + Quote(s.substr(pos)));
  }
  // Ranges are checked only after the syntax is complete. The month is checked before ymd is
  // built, and ymd.ok() then rejects day 0 and days past the end of the month, such as February
  // 30.
  if (month < 1 || month > 12) return RangeError(s, "month");
  std::chrono::year_month_day ymd{std::chrono::year(year),
                                  std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  if (day < 1 || !ymd.ok()) return RangeError(s, "day");
  if (hour > 23) return RangeError(s, "hour");
  if (minute > 59) return RangeError(s, "minute");
  // A second of 60 is rejected along with anything larger.
  if (second > 59) return RangeError(s, "second");
  // Subtracting the offset gives UTC: 20:00 at +01:00 becomes 19:00.
  Time t = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           seconds(second) + nanoseconds(nanos) - seconds(offset);
  return t;
}

// Rounds toward minus infinity, so -0.5 s gives -1 rather than 0.
std::int64_t UnixSeconds(Time t) { return floor<seconds>(t.time_since_epoch()).count(); }

Time FromUnixSeconds(std::int64_t s) { return Time(seconds(s)); }

}  // namespace base
