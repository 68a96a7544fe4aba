/*
 * Tests Keychain item names and equality, the fixed and system clocks, and Observable
 * notifications through a small Counter subclass.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "PlexmoorCore/PlexmoorCore.h"

namespace PlexmoorCore {
namespace {

TEST(KeychainItemTest, ItemsNameTheCredentialsServiceAndAPrefixedAccount) {
  struct Case {
    const char* name;
    KeychainItem item;
    std::string account;
  } cases[] = {
      {"provider", KeychainItem::provider("openai"), "provider:openai"},
      {"empty provider slug", KeychainItem::provider(""), "provider:"},
      {"client kept verbatim", KeychainItem::client(" Ck_A/b "), "client: Ck_A/b "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every item shares one service; only the account prefix and the verbatim slug or client id
    // differ.
    EXPECT_EQ(c.item.service, "com.plexmoor.credentials");
    EXPECT_EQ(c.item.account, c.account);
  }
}

TEST(KeychainItemTest, EqualOnlyWhenServiceAndAccountAreEqual) {
  KeychainItem a("svc", "acct");
  EXPECT_EQ(a, KeychainItem("svc", "acct"));
  EXPECT_NE(a, KeychainItem("svc", "other"));
  EXPECT_NE(a, KeychainItem("other", "acct"));
  // Three inserts but only two distinct items, so hashing agrees with equality.
  std::unordered_set<KeychainItem> set = {a, KeychainItem("svc", "acct"),
                                          KeychainItem::client("x")};
  EXPECT_EQ(set.size(), 2u);
}

TEST(ClockTest, FixedClockReturnsTheSameInstantEveryTime) {
  Date date = *RFC3339::parse("2026-12-15T12:00:00Z");
  FixedClock clock(date);
  EXPECT_EQ(clock.now(), date);
  EXPECT_EQ(clock.now(), date);
  const ClockProviding& provider = clock;
  EXPECT_EQ(provider.now(), date);
}

TEST(ClockTest, SystemClockFollowsTheSystemTime) {
  SystemClock clock;
  auto before = std::chrono::system_clock::now();
  Date now = clock.now();
  // Only an upper bound of one second is checked, since truncation to microseconds may place now
  // slightly before before.
  EXPECT_LE(std::chrono::duration_cast<std::chrono::seconds>(now - before).count(), 1);
  EXPECT_GE(clock.now(), now);
}

class Counter : public Observable {
 public:
  // assign notifies only when the value changes; mutate notifies after every in-place edit.
  void setName(std::string name) { assign(name_, std::move(name), "name"); }
  void setTotal(double total) { assign(total_, total, "total"); }
  void appendItem(int item) {
    mutate(items_, "items", [&](std::vector<int>& items) { items.push_back(item); });
  }
  void replaceItem(int item) {
    // at(0) relies on appendItem having run first.
    mutate(items_, "items", [&](std::vector<int>& items) { items.at(0) = item; });
  }

 private:
  std::string name_;
  double total_ = 0;
  std::vector<int> items_;
};

TEST(ObservableTest, WholeValueSettersNotifyOnlyOnChangeInPlaceChangesAlways) {
  Counter counter;
  std::vector<std::string> heard;
  auto token = counter.addObserver([&](std::string_view p) { heard.emplace_back(p); });
  // The second setName("a") and setTotal(0) match the values already held, so they stay silent,
  // while both items edits notify.
  counter.setName("a");
  counter.setName("a");
  counter.setTotal(0);
  counter.setTotal(2);
  counter.appendItem(1);
  counter.replaceItem(1);  // same value, still a change made in place
  EXPECT_EQ(heard, (std::vector<std::string>{"name", "total", "items", "items"}));
  // After removal the observer hears nothing, so heard stays at four.
  counter.removeObserver(token);
  counter.setName("b");
  EXPECT_EQ(heard.size(), 4u);
}

}  // namespace
}  // namespace PlexmoorCore
