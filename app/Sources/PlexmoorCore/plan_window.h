#ifndef PLEXMOOR_CORE_PLAN_WINDOW_H_
#define PLEXMOOR_CORE_PLAN_WINDOW_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "PlexmoorCore/clocks.h"

namespace PlexmoorCore {

// How a usage figure was obtained.
enum class Fidelity { exact, observed, estimated };

// Every case, in declaration order.
inline constexpr std::array<Fidelity, 3> allFidelities = {Fidelity::exact, Fidelity::observed,
                                                          Fidelity::estimated};

// The stored text of a fidelity.
std::string_view rawValue(Fidelity fidelity);
// Exactly "exact", "observed" or "estimated" (case-sensitive); none for anything else.
std::optional<Fidelity> fidelityFromRaw(std::string_view text);

// One allowance window of an account's plan as the ledger holds it.
struct PlanWindow {
  std::string id;
  std::string accountLabel;
  std::string provider;
  std::optional<std::string> planID;
  std::string planName;
  std::string kind;
  std::optional<double> used;
  std::optional<double> limit;
  std::string unit;
  std::optional<Date> resetsAt;
  Fidelity fidelity = Fidelity::exact;
  bool absent = false;

  bool operator==(const PlanWindow&) const = default;

  // Not absent, used and limit present, limit above 0. Only eligible windows are
  // measured, ranked or shown with a percent.
  bool isEligible() const;
  // used / limit for an eligible window, not clamped.
  std::optional<double> usedFraction() const;
  // used × 100 / limit rounded half away from zero, not clamped. A quotient that is
  // not a number reads 0; one beyond the 64-bit range saturates at its bound.
  std::optional<std::int64_t> percent() const;
  // accountLabel, a space, kind.
  std::string title() const;
};

// Rounds half away from zero into 64 bits without undefined behaviour: not a number
// gives 0, values past either end give that end.
std::int64_t roundedToInt64(double value);

}  // namespace PlexmoorCore

template <>
struct std::hash<PlexmoorCore::PlanWindow> {
  std::size_t operator()(const PlexmoorCore::PlanWindow& window) const noexcept;
};

#endif  // PLEXMOOR_CORE_PLAN_WINDOW_H_
