/*
 * Benchmarks the three hot paths of routing: profile matching, whole routing decisions over 1, 4
 * and 16 hops, and counter increments. Fixture fills a registry with six enabled providers and a
 * store with 64 project profiles plus one global profile. It also gives the router stub credential
 * and headroom functions, so Decide runs without I/O. The route's project and role match no stored
 * profile, so each Match tries both keys and then falls back to "global".
 */
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "routing/routing.h"

namespace routing {
namespace {

// A router whose global profile has `hops` hops over enabled providers, each with
// a plan, so every hop is resolved and measured.
struct Fixture {
  explicit Fixture(int hops) {
    const char* slugs[] = {"openai", "gemini", "xai", "nvidia", "openrouter", "kimi"};
    for (const char* slug : slugs) {
      provider::Config c;
      c.Enabled = true;
      c.DailyRequestCap = 1000;
      (void)registry.Put(slug, c);
    }
    Profile p{"global", {}};
    for (int i = 0; i < hops; ++i) {
      // Hop i uses provider slugs[i % 6], so with 16 hops hop 6 wraps back to "openai"; each hop's
      // plan is "plan-" plus its index.
      p.Hops.push_back(Hop{"plan-" + std::to_string(i), slugs[i % 6], "model", "payg", true});
    }
    for (int i = 0; i < 64; ++i) {
      profiles.push_back(Profile{"project:p" + std::to_string(i), {p.Hops[0]}});
    }
    profiles.push_back(p);
    (void)store.Replace(profiles);
    router.Profiles = &store;
    router.HasCredential = [](std::string_view) { return true; };
    router.Headroom = [](const base::Context&, std::string_view, std::string_view,
                         std::string_view plan, base::Time) -> std::optional<double> {
      // The score is the plan name's length over ten: "plan-3" scores 0.6 and "plan-12" scores
      // 0.7, so hops from index 10 onward score higher than the first.
      return static_cast<double>(plan.size()) / 10;
    };
    route.Client = "openai-chat";
    route.Model = "model";
    route.Head.Scope.Project = "elsewhere";
    route.Head.Scope.Role = "coder";
  }
  provider::Registry registry;
  Store store;
  std::vector<Profile> profiles;
  // No sender is given; none of these benchmarks call Send.
  Router router{&registry, nullptr};
  provider::Route route;
};

void BM_Match(benchmark::State& state) {
  Fixture f(16);
  for (auto _ : state) benchmark::DoNotOptimize(f.store.Match(f.route.Head.Scope));
}
BENCHMARK(BM_Match);

void BM_Decide(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(f.router.Decide(ctx, f.route));
}
BENCHMARK(BM_Decide)->Arg(1)->Arg(4)->Arg(16);

void BM_CounterAdd(benchmark::State& state) {
  Counter c;
  const base::Time t = base::Now();
  // A fixed time keeps every Add in one day and month.
  for (auto _ : state) c.Add("openai", t);
}
BENCHMARK(BM_CounterAdd);

}  // namespace
}  // namespace routing
