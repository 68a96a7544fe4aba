/*
 * Tests scope and profile validation and the Store with GoogleTest. Table tests pin exact error
 * texts and the order in which checks fail. Replace tests cover refusals that leave the store as
 * it was, order kept as given, the saver being called only for valid input, and readers that wait
 * for a running save. Load tests cover partial restores and their per-line errors. Match tests
 * cover scope specificity and the copies handed out.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "gtest/gtest.h"
#include "routing/routing.h"

namespace routing {
namespace {

// By default this builds a valid hop: model "m", tier "payg" and no capacity plan.
Hop H(std::string provider, std::string model = "m", std::string tier = "payg") {
  Hop h;
  h.Provider = std::move(provider);
  h.Model = std::move(model);
  h.Tier = std::move(tier);
  return h;
}

// By default the profile has one valid openai hop.
Profile P(std::string scope, std::vector<Hop> hops = {H("openai")}) {
  return Profile{std::move(scope), std::move(hops)};
}

std::vector<std::string> Scopes(const std::vector<Profile>& ps) {
  std::vector<std::string> out;
  for (const Profile& p : ps) out.push_back(p.Scope);
  return out;
}

// Expects err to be a provider::Error with this status and text.
void ExpectAPIError(const base::Error& err, int status, const std::string& text) {
  // A failing ASSERT here returns only from this helper; the calling test goes on.
  ASSERT_FALSE(err.ok());
  const provider::Error* pe = base::As<provider::Error>(err);
  ASSERT_NE(pe, nullptr) << err.text();
  EXPECT_EQ(pe->Status, status);
  EXPECT_EQ(err.text(), text);
}

// A provider::Error's text is its code, a colon and a space, then the message.
constexpr char kScopeMsg[] =
    "BAD_REQUEST: scope must be global, project:<id>, workflow:<id>, role:<id>, or request:<id>";

// The boundary cases: an id of 128 bytes passes and one of 129 fails. A colon inside the id is
// allowed. Kinds and "global" match only in lower case.
TEST(ValidScope, Table) {
  struct Case {
    const char* name;
    std::string scope;
    bool ok;
  } cases[] = {
      {"global", "global", true},
      {"project id", "project:p1", true},
      {"workflow id", "workflow:w", true},
      {"role id", "role:reviewer", true},
      {"request id", "request:r-1", true},
      {"id holding a colon", "project:/work/app:main", true},
      {"id of 128 bytes", "role:" + std::string(128, 'x'), true},
      {"id of 129 bytes", "role:" + std::string(129, 'x'), false},
      {"kind and colon, no id", "project:", false},
      {"other kind", "team:a", false},
      {"global with id", "global:x", false},
      {"kind without colon", "project", false},
      {"empty", "", false},
      {"upper-case kind", "Project:p", false},
      {"upper-case global", "GLOBAL", false},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE names the case in any failure message.
    SCOPED_TRACE(c.name);
    base::Error err = ValidScope(c.scope);
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << err.text();
    } else {
      ExpectAPIError(err, 400, kScopeMsg);
    }
  }
}

// These cases pin the order of checks: scope before hops, provider before model, model before
// tier. Hop indexes in messages start at zero, and a capacity plan may hold any text.
TEST(ValidProfile, Table) {
  Hop no_tier = H("openai");
  no_tier.Tier = "";
  Hop with_plan = H("anthropic", "claude", "included");
  with_plan.CapacityPlan = "any-text is fine";
  struct Case {
    const char* name;
    Profile profile;
    std::string want;  // empty: valid
  } cases[] = {
      {"one hop", P("global"), ""},
      {"sixteen hops", P("global", std::vector<Hop>(16, H("openai"))), ""},
      {"tier A provider passes the store", P("global", {H("chatgpt")}), ""},
      {"plan is not checked", P("global", {with_plan}), ""},
      {"local tier", P("global", {H("ollama", "llama3", "local")}), ""},
      {"model of 256 bytes", P("global", {H("openai", std::string(256, 'm'))}), ""},
      {"scope error comes first", P("nope", {}), kScopeMsg},
      {"no hops", P("project:p", {}), "BAD_REQUEST: profile \"project:p\" needs 1 to 16 hops"},
      {"seventeen hops", P("global", std::vector<Hop>(17, H("openai"))),
       "BAD_REQUEST: profile \"global\" needs 1 to 16 hops"},
      {"unknown provider", P("global", {H("openai"), H("foo")}),
       "BAD_REQUEST: profile \"global\" hop 1: unknown provider \"foo\""},
      {"empty provider", P("global", {H("")}),
       "BAD_REQUEST: profile \"global\" hop 0: unknown provider \"\""},
      {"empty model", P("global", {H("openai", "")}),
       "BAD_REQUEST: profile \"global\" hop 0: model is required"},
      {"model of 257 bytes", P("global", {H("openai", std::string(257, 'm'))}),
       "BAD_REQUEST: profile \"global\" hop 0: model is required"},
      {"empty tier", P("global", {no_tier}),
       "BAD_REQUEST: profile \"global\" hop 0: tier must be included, payg, or local"},
      {"upper-case tier", P("global", {H("openai", "m", "PAYG")}),
       "BAD_REQUEST: profile \"global\" hop 0: tier must be included, payg, or local"},
      {"provider checked before model", P("global", {H("foo", "", "")}),
       "BAD_REQUEST: profile \"global\" hop 0: unknown provider \"foo\""},
      {"model checked before tier", P("global", {H("openai", "", "")}),
       "BAD_REQUEST: profile \"global\" hop 0: model is required"},
      {"scope quoted with escapes", P("role:a\"b", {H("foo")}),
       "BAD_REQUEST: profile \"role:a\\\"b\" hop 0: unknown provider \"foo\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = ValidProfile(c.profile);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.text();
    } else {
      ExpectAPIError(err, 400, c.want);
    }
  }
}

// Each case starts from a store holding only "project:keep", and that store must still hold only
// it after the refused Replace.
TEST(StoreReplace, RefusalsLeaveStoreUnchanged) {
  std::vector<Profile> too_many;
  // 257 profiles is one over kMaxProfiles.
  for (int i = 0; i < 257; ++i) too_many.push_back(P("request:" + std::to_string(i)));
  struct Case {
    const char* name;
    std::vector<Profile> profiles;
    std::string want;
  } cases[] = {
      {"257 profiles", too_many, "BAD_REQUEST: at most 256 profiles"},
      {"duplicate global",
       {P("global"), P("project:p"), P("global")},
       "BAD_REQUEST: scope \"global\" appears more than once"},
      {"first invalid profile wins",
       {P("global"), P("role:r", {}), P("bad")},
       "BAD_REQUEST: profile \"role:r\" needs 1 to 16 hops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    ASSERT_TRUE(store.Replace({P("project:keep")}).ok());
    base::Result<std::vector<Profile>> r = store.Replace(c.profiles);
    ExpectAPIError(r.error(), 400, c.want);
    EXPECT_EQ(Scopes(store.List()), std::vector<std::string>{"project:keep"});
  }
}

// 256 profiles is exactly the limit. Their scopes run from "request:255" down to "request:0",
// which shows the store keeps input order rather than sorting.
TEST(StoreReplace, ReturnsAndKeepsOrderAndEmptyListClears) {
  Store store;
  std::vector<Profile> in(256, P("global"));
  for (int i = 0; i < 256; ++i) in[i].Scope = "request:" + std::to_string(255 - i);
  base::Result<std::vector<Profile>> r = store.Replace(in);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, in);
  EXPECT_EQ(store.List(), in);

  // An empty list clears the store, so Match then finds nothing, not even a global profile.
  r = store.Replace({});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(store.List().empty());
  translate::Scope s;
  s.Request = "3";
  EXPECT_FALSE(store.Match(s).has_value());
}

// Records the number of calls, the last saved list and whether the context carried a deadline.
// Setting fail makes it return an error.
class FakeSaver : public ProfileSaver {
 public:
  base::Error SaveRoutingProfiles(const base::Context& ctx,
                                  const std::vector<Profile>& profiles) override {
    ++calls;
    had_deadline = ctx.Deadline().has_value();
    saved = profiles;
    return fail ? base::Error::New("disk full") : base::Error();
  }
  int calls = 0;
  bool fail = false;
  bool had_deadline = false;
  std::vector<Profile> saved;
};

TEST(StoreReplace, WritesThroughSaverFirst) {
  Store store;
  FakeSaver saver;
  // This first Replace happens before any saver is set, so it does not reach the saver.
  ASSERT_TRUE(store.Replace({P("global")}).ok());  // no saver yet: memory only
  store.SetSaver(&saver);

  std::vector<Profile> next = {P("project:p"), P("global")};
  ASSERT_TRUE(store.Replace(next).ok());
  EXPECT_EQ(saver.calls, 1);
  EXPECT_FALSE(saver.had_deadline);
  EXPECT_EQ(saver.saved, next);

  // A failed save maps to a 500 error, and the list stays `next`.
  saver.fail = true;
  base::Result<std::vector<Profile>> r = store.Replace({P("role:r")});
  ExpectAPIError(r.error(), 500, "INTERNAL: could not store routing profiles");
  EXPECT_EQ(store.List(), next);

  // Invalid input never reaches the saver.
  saver.fail = false;
  // calls stays at 2, because validation refuses the list before the saver is reached.
  ASSERT_FALSE(store.Replace({P("bad")}).ok());
  EXPECT_EQ(saver.calls, 2);
}

// A reader that arrives while the saver runs waits for the save and then sees the
// new profiles, never the old ones after the ledger already holds the new.
class ReadingSaver : public ProfileSaver {
 public:
  explicit ReadingSaver(Store* store) : store_(store) {}
  base::Error SaveRoutingProfiles(const base::Context&, const std::vector<Profile>&) override {
    // The reader thread starts while Replace holds the exclusive lock, so its List blocks until
    // Replace has swapped in the new profiles.
    reader_ = std::thread([this] {
      started_ = true;
      seen_ = store_->List();
    });
    // The saver waits up to two seconds for the thread to start, then sleeps 10 ms so the reader
    // is likely blocked in List before the save returns.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!started_ && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return base::Error();
  }
  std::vector<Profile> Join() {
    reader_.join();
    return seen_;
  }

 private:
  Store* store_;
  std::thread reader_;
  std::atomic<bool> started_{false};
  std::vector<Profile> seen_;
};

TEST(StoreReplace, ReadersWaitForTheSave) {
  Store store;
  ASSERT_TRUE(store.Replace({P("global")}).ok());
  ReadingSaver saver(&store);
  store.SetSaver(&saver);
  ASSERT_TRUE(store.Replace({P("role:new")}).ok());
  // Only "role:new" may be seen; seeing "global" would mean a reader ran between the save and the
  // swap.
  EXPECT_EQ(Scopes(saver.Join()), std::vector<std::string>{"role:new"});
}

// Three readers keep calling Match and List while the main thread alternates the store between
// lists a and b. With list a, role "r" matches a[1]. With list b it falls back to b[0]'s global
// profile. Anything else, such as a's index paired with b's list, counts as bad.
TEST(Store, ConcurrentMatchSeesWholeLists) {
  Store store;
  const std::vector<Profile> a = {P("global", {H("openai", "a")}), P("role:r", {H("xai", "a")})};
  const std::vector<Profile> b = {P("global", {H("gemini", "b")})};
  ASSERT_TRUE(store.Replace(a).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      translate::Scope s;
      s.Role = "r";
      while (!stop) {
        std::optional<Profile> got = store.Match(s);
        if (!got.has_value() || !(got == a[1] || got == b[0])) ++bad;
        std::vector<Profile> listed = store.List();
        if (listed != a && listed != b) ++bad;
      }
    });
  }
  // Even i stores b and odd i stores a, so the loop ends on a.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(store.Replace(i % 2 ? a : b).ok());
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad, 0);
}

// The input has 302 rows: "role:bad", then "request:0" twice, then "request:1" to "request:299".
// Loading keeps "request:0" to "request:255". It reports 46 lines: one for the invalid row, one
// for the duplicate and 44 for "request:256" to "request:299".
TEST(StoreLoad, KeepsValidRowsUpToLimitAndReportsTheRest) {
  std::vector<Profile> in;
  in.push_back(P("role:bad", {}));  // invalid: takes no place
  for (int i = 0; i < 300; ++i) in.push_back(P("request:" + std::to_string(i)));
  // Inserting at index 2 puts the duplicate right after the first "request:0".
  in.insert(in.begin() + 2, P("request:0"));  // duplicate of a kept scope

  Store store;
  FakeSaver saver;
  store.SetSaver(&saver);
  base::Error err = store.Load(in);
  EXPECT_EQ(saver.calls, 0);

  std::vector<Profile> kept = store.List();
  ASSERT_EQ(kept.size(), 256u);
  EXPECT_EQ(kept.front().Scope, "request:0");
  EXPECT_EQ(kept.back().Scope, "request:255");

  ASSERT_FALSE(err.ok());
  std::vector<std::string> lines = [&] {
    std::vector<std::string> out;
    for (std::string_view l : base::Split(err.text(), '\n')) out.emplace_back(l);
    return out;
  }();
  ASSERT_EQ(lines.size(), 1u + 1u + 44u);
  // The Load prefix comes before the wrapped validation text, so the scope appears twice.
  EXPECT_EQ(lines[0], "profile \"role:bad\": BAD_REQUEST: profile \"role:bad\" needs 1 to 16 hops");
  EXPECT_EQ(lines[1], "profile \"request:0\": scope appears more than once");
  EXPECT_EQ(lines[2], "profile \"request:256\": more than 256 profiles");
  EXPECT_EQ(lines.back(), "profile \"request:299\": more than 256 profiles");
}

TEST(StoreLoad, AllValidReturnsNoErrorAndReplacesEverything) {
  Store store;
  ASSERT_TRUE(store.Replace({P("global"), P("role:r")}).ok());
  // Load replaces the whole list rather than merging, so "global" and "role:r" are gone.
  EXPECT_TRUE(store.Load({P("project:p")}).ok());
  EXPECT_EQ(Scopes(store.List()), std::vector<std::string>{"project:p"});

  // A single failure comes back as its wrapped error, which still finds the provider::Error. The
  // store ends empty because no row was valid.
  base::Error one = store.Load({P("x")});
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.text(), std::string("profile \"x\": ") + kScopeMsg);
  EXPECT_NE(base::As<provider::Error>(one), nullptr);
  EXPECT_TRUE(store.List().empty());
}

TEST(StoreMatch, MostSpecificScopeWins) {
  Store store;
  // Each profile's model names its scope, so a match can be told apart by its hop.
  ASSERT_TRUE(store
                  .Replace({P("global", {H("openai", "g")}), P("project:p", {H("openai", "p")}),
                            P("role:r", {H("openai", "r")}), P("workflow:w", {H("openai", "w")}),
                            P("request:q", {H("openai", "q")})})
                  .ok());
  // The arguments are taken in the order run, project, workflow, role, request.
  auto scope = [](std::string run, std::string project, std::string workflow, std::string role,
                  std::string request) {
    translate::Scope s;
    s.RunID = std::move(run);
    s.Project = std::move(project);
    s.Workflow = std::move(workflow);
    s.Role = std::move(role);
    s.Request = std::move(request);
    return s;
  };
  struct Case {
    const char* name;
    translate::Scope scope;
    std::string want;  // matched scope
  } cases[] = {
      {"project and role: role", scope("", "p", "", "r", ""), "role:r"},
      {"everything: request", scope("x", "p", "w", "r", "q"), "request:q"},
      {"workflow beats project", scope("", "p", "w", "", ""), "workflow:w"},
      {"project only", scope("", "p", "", "", ""), "project:p"},
      {"unknown workflow: global", scope("", "", "other", "", ""), "global"},
      {"unknown role falls to project", scope("", "p", "", "nobody", ""), "project:p"},
      {"run id only: global", scope("run:1", "", "", "", ""), "global"},
      {"empty scope: global", scope("", "", "", "", ""), "global"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Profile> got = store.Match(c.scope);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Scope, c.want);
  }

  ASSERT_TRUE(store.Replace({P("project:p")}).ok());
  // With only "project:p" stored and no global profile, a scope naming only a workflow matches
  // nothing.
  EXPECT_FALSE(store.Match(scope("", "", "w", "", "")).has_value());
  // The run id is never a key, even when a profile's id equals it.
  ASSERT_TRUE(store.Replace({P("request:run1")}).ok());
  EXPECT_FALSE(store.Match(scope("run1", "", "", "", "")).has_value());
}

// Changing what Match or List returned must leave the stored hop's model as "m".
TEST(StoreMatch, HandsOutCopies) {
  Store store;
  ASSERT_TRUE(store.Replace({P("global")}).ok());
  std::optional<Profile> got = store.Match(translate::Scope{});
  ASSERT_TRUE(got.has_value());
  got->Hops[0].Model = "changed";
  std::vector<Profile> listed = store.List();
  listed[0].Hops.clear();
  EXPECT_EQ(store.List()[0].Hops[0].Model, "m");
}

}  // namespace
}  // namespace routing
