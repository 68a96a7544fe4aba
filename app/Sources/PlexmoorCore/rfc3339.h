#ifndef PLEXMOOR_CORE_RFC3339_H_
#define PLEXMOOR_CORE_RFC3339_H_

#include <optional>
#include <string_view>

#include "PlexmoorCore/clocks.h"

namespace PlexmoorCore {

// The one parser of ledger and API timestamps on the desktop side.
struct RFC3339 {
  // An internet date-time: full date, "T", full time with whole seconds and optionally
  // a fraction, and "Z" or a numeric offset with a colon. None when it does not parse.
  static std::optional<Date> parse(std::string_view text);
};

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_RFC3339_H_
