#ifndef PLEXMOOR_CORE_CLOCKS_H_
#define PLEXMOOR_CORE_CLOCKS_H_

#include <chrono>

namespace PlexmoorCore {

// A point in time. Microseconds keep every date of the years 0000 to 9999 (the range a
// timestamp text can name) well inside 64 bits.
using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// Seconds from `from` to `to`, computed in floating point so that no pair of dates can
// overflow.
double secondsBetween(Date from, Date to);

// The source of the current time handed to models and the widget snapshot.
class ClockProviding {
 public:
  virtual ~ClockProviding() = default;
  // Never fails.
  virtual Date now() const = 0;
};

// The current system time at each call.
class SystemClock final : public ClockProviding {
 public:
  SystemClock() = default;
  Date now() const override;
};

// The same instant at every call.
class FixedClock final : public ClockProviding {
 public:
  explicit FixedClock(Date date) : date(date) {}
  Date now() const override { return date; }

  Date date;
};

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_CLOCKS_H_
