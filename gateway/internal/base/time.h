// Time as the gateway stores and sends it: UTC RFC 3339 text.
#ifndef PLEXMOOR_BASE_TIME_H_
#define PLEXMOOR_BASE_TIME_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Wall-clock time with nanosecond precision.
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

Time Now();
// A source of the current time; tests pass a fixed one.
using NowFunc = std::function<Time()>;

// "2026-12-15T19:14:29Z": UTC, whole seconds (fraction dropped, not rounded).
std::string FormatRFC3339(Time t);
// Go's RFC3339Nano in UTC: up to nine fractional digits, trailing zeros dropped,
// no fraction when it is zero: "2026-12-15T19:14:29.5Z".
std::string FormatRFC3339Nano(Time t);
// UTC with exactly three fractional digits: "2026-12-15T19:14:29.500Z".
std::string FormatRFC3339Millis(Time t);
// Local time with milliseconds and numeric offset: "2026-12-15T20:14:29.500+01:00"
// ("Z" in place of a zero offset).
std::string FormatLocalRFC3339Millis(Time t);

// Parses RFC 3339 ("Z" or a numeric offset, optional fraction up to nine digits),
// as Go's time.Parse(time.RFC3339, ...) accepts it. Error text:
// "parsing time %q as \"2006-01-02T15:04:05Z07:00\": cannot parse ...".
Result<Time> ParseRFC3339(std::string_view s);

// Seconds since the Unix epoch, fraction dropped toward minus infinity.
std::int64_t UnixSeconds(Time t);
Time FromUnixSeconds(std::int64_t s);

}  // namespace base

#endif  // PLEXMOOR_BASE_TIME_H_
