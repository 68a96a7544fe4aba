/*
 * Converts Fidelity to and from its stored text, and derives a window's eligibility, fraction,
 * rounded percent and title. The percent goes through roundedToInt64, so an infinite or huge
 * quotient cannot overflow the cast. The hash mixes every field of the window.
 */
#include "PlexmoorCore/plan_window.h"

#include <cmath>
#include <limits>

#include "PlexmoorCore/hashing.h"

namespace PlexmoorCore {

std::string_view rawValue(Fidelity fidelity) {
  switch (fidelity) {
    case Fidelity::exact:
      return "exact";
    case Fidelity::observed:
      return "observed";
    case Fidelity::estimated:
      return "estimated";
  }
  // Reached only if `fidelity` holds a value outside the enum's cases.
  return "exact";
}

std::optional<Fidelity> fidelityFromRaw(std::string_view text) {
  // Goes back through rawValue, so each stored text is defined in one place.
  for (Fidelity fidelity : allFidelities) {
    if (rawValue(fidelity) == text) return fidelity;
  }
  return std::nullopt;
}

std::int64_t roundedToInt64(double value) {
  if (std::isnan(value)) return 0;
  double rounded = std::round(value);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  constexpr double kTwo63 = 9223372036854775808.0;
  // std::round keeps infinities, so +inf saturates here; 1e19 also gives the int64 maximum.
  if (rounded >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  // -2^63 itself fits, hence a strict less-than here.
  if (rounded < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

bool PlanWindow::isEligible() const { return !absent && used && limit && *limit > 0; }

std::optional<double> PlanWindow::usedFraction() const {
  if (!isEligible()) return std::nullopt;
  return *used / *limit;
}

std::optional<std::int64_t> PlanWindow::percent() const {
  if (!isEligible()) return std::nullopt;
  // Used 3 and limit 4 give 75; used 1 and limit 3 give 33.33…, which rounds to 33; a limit of 0
  // is not eligible and gives none.
  return roundedToInt64(*used * 100 / *limit);
}

std::string PlanWindow::title() const { return accountLabel + " " + kind; }

}  // namespace PlexmoorCore

std::size_t std::hash<PlexmoorCore::PlanWindow>::operator()(
    const PlexmoorCore::PlanWindow& w) const noexcept {
  using PlexmoorCore::hashCombine;
  std::size_t seed = 0;
  hashCombine(seed, w.id);
  hashCombine(seed, w.accountLabel);
  hashCombine(seed, w.provider);
  hashCombine(seed, w.planID);
  hashCombine(seed, w.planName);
  hashCombine(seed, w.kind);
  hashCombine(seed, w.used);
  hashCombine(seed, w.limit);
  hashCombine(seed, w.unit);
  // Mixing presence first keeps a missing reset apart from one at the epoch.
  hashCombine(seed, w.resetsAt.has_value());
  if (w.resetsAt) hashCombine(seed, w.resetsAt->time_since_epoch().count());
  hashCombine(seed, PlexmoorCore::rawValue(w.fidelity));
  hashCombine(seed, w.absent);
  return seed;
}
