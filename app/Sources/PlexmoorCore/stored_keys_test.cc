/*
 * Tests redactingKey with a table of texts and keys, and StoredKeys::push against a MemoryKeychain
 * and a recording push step. The push tests check the statuses, the order of the Keychain reads,
 * and which keys were pushed.
 */
#include "PlexmoorCore/stored_keys.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "PlexmoorTesting/memory_keychain.h"

namespace PlexmoorCore {
namespace {

using PlexmoorTesting::MemoryKeychain;

// "stored form" shows that the blanks around the key stay in the text, because only the trimmed
// key is matched. "key inside the marker text" shows that the "d" in "[redacted]" is not replaced
// again.
TEST(RedactingKeyTest, ReplacesTheKeyAsGivenAndAsTrimmed) {
  struct Case {
    const char* name;
    std::string text;
    std::string key;
    std::string want;
  } cases[] = {
      {"every occurrence", "sk-1 bad, sk-1 again", "sk-1", "[redacted] bad, [redacted] again"},
      {"trimmed form", "refused \"sk-1\"", " sk-1\n", "refused \"[redacted]\""},
      {"stored form", "got [ sk-1\n]", " sk-1\n", "got [ [redacted]\n]"},
      {"replacement is not searched again", "a e a", "a", "[redacted] e [redacted]"},
      {"key inside the marker text", "x d x", "d", "x [redacted] x"},
      {"empty key", "nothing", "", "nothing"},
      {"blank key", "a b", " ", "a b"},
      {"no occurrence", "timeout", "sk-1", "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redactingKey(c.text, c.key), c.want);
  }
}

// Records every push; slugs listed in `refuse` fail with their text.
struct RecordingPush {
  std::vector<std::string> calls;
  std::map<std::string, std::string> refuse;

  // The returned step captures `this`, so the RecordingPush must outlive every call to it.
  StoredKeys::PushStep step() {
    return [this](const std::string& key, const std::string& slug) {
      calls.push_back(slug + "=" + key);
      // The call is recorded before the throw, so a refused push still shows up in `calls`.
      if (auto it = refuse.find(slug); it != refuse.end()) throw std::runtime_error(it->second);
    };
  }
};

TEST(StoredKeysTest, AnEmptySlugListTouchesNothing) {
  MemoryKeychain keychain;
  RecordingPush push;
  EXPECT_TRUE(StoredKeys::push({}, keychain, push.step()).empty());
  EXPECT_TRUE(keychain.calls.empty());
  EXPECT_TRUE(push.calls.empty());
}

// anthropic fails on read, so it gets a failed status. openai has an empty key and xai has no key,
// so neither gets an entry. gemini is pushed. kimi is refused, and its message has the key removed
// in all three places, including the trimmed "k-key".
TEST(StoredKeysTest, ReportsEachSlugAndGoesOnAfterAFailure) {
  MemoryKeychain keychain;
  keychain.failReads["provider:anthropic"] = "keychain locked";
  keychain.setProviderKey("openai", "");
  keychain.setProviderKey("gemini", "g-key");
  keychain.setProviderKey("kimi", " k-key ");
  RecordingPush push;
  push.refuse["kimi"] = "bad key ' k-key ' (k-key)k-key";

  auto statuses =
      StoredKeys::push({"anthropic", "openai", "xai", "gemini", "kimi"}, keychain, push.step());

  std::map<std::string, KeyStatus> want = {
      {"anthropic", KeyStatus::failed("Keychain read failed (keychain locked)")},
      {"gemini", KeyStatus::pushed()},
      {"kimi", KeyStatus::savedPushFailed("bad key ' [redacted] ' ([redacted])[redacted]")},
  };
  EXPECT_EQ(statuses, want);
  // The key read is pushed as it was stored.
  EXPECT_EQ(push.calls, (std::vector<std::string>{"gemini=g-key", "kimi= k-key "}));
  // Every slug is read exactly once, in list order, including the slugs after a failure.
  EXPECT_EQ(keychain.calls,
            (std::vector<std::string>{"read provider:anthropic", "read provider:openai",
                                      "read provider:xai", "read provider:gemini",
                                      "read provider:kimi"}));
}

// The first push throws "busy" and the second succeeds. The map ends with the second status only.
TEST(StoredKeysTest, ALaterOccurrenceOfASlugReplacesTheEarlierStatus) {
  MemoryKeychain keychain;
  keychain.setProviderKey("xai", "x-key");
  int pushes = 0;
  auto statuses = StoredKeys::push({"xai", "xai"}, keychain, [&](const auto&, const auto&) {
    if (++pushes == 1) throw std::runtime_error("busy");
  });
  EXPECT_EQ(statuses, (std::map<std::string, KeyStatus>{{"xai", KeyStatus::pushed()}}));
}

TEST(StoredKeysTest, ANonStandardExceptionReadsAsUnknownError) {
  MemoryKeychain keychain;
  keychain.setProviderKey("xai", "x-key");
  // Throwing a non-exception value checks the fallback text that currentErrorText yields.
  auto statuses = StoredKeys::push({"xai"}, keychain, [](const auto&, const auto&) { throw 42; });
  EXPECT_EQ(statuses.at("xai"), KeyStatus::savedPushFailed("unknown error"));
}

}  // namespace
}  // namespace PlexmoorCore
