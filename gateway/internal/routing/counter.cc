/*
 * Keeps per-provider request counts for the current UTC day and month under one mutex. Add and
 * Count both go through roll. roll creates a slug's entry on first use and zeroes a count whenever
 * the period label for the given time differs from the stored one. As a result, a read after a
 * period ends already sees zero.
 */
#include <chrono>
#include <cstdio>

#include "routing/routing.h"

namespace routing {
namespace {

struct Periods {
  std::string day;
  std::string month;
};

// The UTC day ("2026-03-07") and month ("2026-03") that t falls in.
Periods periods(base::Time t) {
  const auto day_start = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day_start};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  Periods p;
  p.day = buf;
  // Dropping the last three characters ("-DD") of the day label gives the month label, so the two
  // labels always agree.
  p.month = p.day.substr(0, p.day.size() - 3);
  return p;
}

}  // namespace

// Must run with mu_ held; both public methods take the lock before calling it.
Counter::periodCount& Counter::roll(std::string_view slug, base::Time t) {
  Periods now = periods(t);
  auto it = counts_.find(slug);
  if (it == counts_.end()) {
    periodCount fresh;
    fresh.day = now.day;
    fresh.month = now.month;
    it = counts_.emplace(std::string(slug), std::move(fresh)).first;
  }
  periodCount& pc = it->second;
  if (pc.day != now.day) {
    pc.day = std::move(now.day);
    pc.daily = 0;
  }
  if (pc.month != now.month) {
    pc.month = std::move(now.month);
    pc.monthly = 0;
  }
  return pc;
}

void Counter::Add(std::string_view slug, base::Time t) {
  std::lock_guard lock(mu_);
  periodCount& pc = roll(slug, t);
  ++pc.daily;
  ++pc.monthly;
}

RequestCounts Counter::Count(std::string_view slug, base::Time t) {
  std::lock_guard lock(mu_);
  const periodCount& pc = roll(slug, t);
  return RequestCounts{pc.daily, pc.monthly};
}

}  // namespace routing
