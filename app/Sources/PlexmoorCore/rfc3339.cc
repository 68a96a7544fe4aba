/*
 * Parses an internet date-time by hand into a Date. digits and literal advance a shared position
 * through the date and time fields, which are then range-checked. A fraction is cut to
 * microseconds and the zone offset is applied. daysFromCivil turns the date into days since
 * 1970-01-01, and any deviation from the format gives nothing.
 */
#include "PlexmoorCore/rfc3339.h"

#include <cstdint>

namespace PlexmoorCore {
namespace {

// Reads exactly `width` digits at `pos`.
bool digits(std::string_view text, std::size_t& pos, int width, int& value) {
  // A field with too few characters left fails before any is read, so reading never runs past the
  // end.
  if (pos + width > text.size()) return false;
  value = 0;
  for (int i = 0; i < width; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += width;
  return true;
}

bool literal(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12; parse range-checks the month before calling this.
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day at the end of a year, so January and February
  // belong to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 makes the division round down for
  // negative years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The day of the year is counted from March 1: March 1 gives 0, and January 1 (m=1, so 153*10+2
  // = 1532, /5 = 306) gives 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. Tracing 1970-01-01: y=1969, era=4,
  // yoe=369, doe=135080, and 584388+135080-719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<Date> RFC3339::parse(std::string_view text) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!digits(text, pos, 4, year) || !literal(text, pos, '-') || !digits(text, pos, 2, month) ||
      !literal(text, pos, '-') || !digits(text, pos, 2, day) || !literal(text, pos, 'T') ||
      !digits(text, pos, 2, hour) || !literal(text, pos, ':') || !digits(text, pos, 2, minute) ||
      !literal(text, pos, ':') || !digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  // Second 60 is refused, so a leap second does not parse.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::int64_t micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Fraction digits are weighted from 100000 down. Digits past the sixth get weight 0 and are
    // dropped, so ".1234567" gives 123456 and ".5" gives 500000.
    std::int64_t scale = 100000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      micros += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A dot with no digit after it fails.
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset_minutes = 0;
  if (literal(text, pos, 'Z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int off_h, off_m;
    if (!digits(text, pos, 2, off_h) || !literal(text, pos, ':') || !digits(text, pos, 2, off_m) ||
        off_h > 23 || off_m > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below: "+02:00" gives 120 minutes, so 12:00+02:00 becomes 10:00
    // UTC.
    offset_minutes = sign * (off_h * 60 + off_m);
  } else {
    return std::nullopt;
  }
  // Any text left after the zone fails the whole parse.
  if (pos != text.size()) return std::nullopt;
  std::int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                         second - offset_minutes * 60;
  return Date(std::chrono::microseconds(seconds * 1000000 + micros));
}

}  // namespace PlexmoorCore
