/*
 * Computes second differences between dates and reads the system clock, truncated to the
 * microsecond precision of Date.
 */
#include "PlexmoorCore/clocks.h"

namespace PlexmoorCore {

double secondsBetween(Date from, Date to) {
  return (static_cast<double>(to.time_since_epoch().count()) -
          static_cast<double>(from.time_since_epoch().count())) /
         1e6;
}

Date SystemClock::now() const {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace PlexmoorCore
