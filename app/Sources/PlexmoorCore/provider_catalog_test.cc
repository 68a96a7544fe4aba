/*
 * Checks the fixed provider catalog against its own lists. The editable rows line up with the
 * API-key providers and end with the local row. Lookups and titles match slugs exactly and fall
 * back to the slug itself. Sign-in providers stay disabled, and each KeyStatus case gives its own
 * message and compares by case and reason.
 */
#include "PlexmoorCore/provider_catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace PlexmoorCore {
namespace {

TEST(ProviderCatalogTest, EditableRows) {
  const std::vector<CatalogProvider>& rows = ProviderCatalog::editable();
  // Nine rows: the eight API-key providers followed by exactly one local row.
  ASSERT_EQ(rows.size(), 9u);
  const std::vector<TierCProvider>& tierC = TierCProvider::all();
  ASSERT_EQ(tierC.size(), 8u);
  // Rows and API-key providers share an index for the first eight, so the editable list keeps menu
  // order and the same titles.
  for (std::size_t i = 0; i < tierC.size(); ++i) {
    SCOPED_TRACE(tierC[i].slug);
    EXPECT_EQ(rows[i].slug, tierC[i].slug);
    EXPECT_EQ(rows[i].title, tierC[i].title);
    EXPECT_FALSE(rows[i].isLocal);
    EXPECT_TRUE(rows[i].needsKey());
    EXPECT_EQ(rows[i].defaultTier(), "payg");
    if (rows[i].slug == "dashscope") {
      EXPECT_EQ(rows[i].defaultBaseURL, "");
    } else {
      EXPECT_EQ(rows[i].defaultBaseURL.rfind("https://", 0), 0u) << rows[i].defaultBaseURL;
    }
  }
  EXPECT_EQ(rows[8],
            (CatalogProvider{"ollama", "Ollama (local)", "http://127.0.0.1:11434/v1", true}));
  EXPECT_FALSE(rows[8].needsKey());
  EXPECT_EQ(rows[8].defaultTier(), "local");
  EXPECT_EQ(rows[1].defaultBaseURL, "https://api.openai.com/v1");
  EXPECT_EQ(rows[7].defaultBaseURL, "https://openrouter.ai/api/v1");
  // The same rows on every call.
  EXPECT_EQ(&ProviderCatalog::editable(), &rows);
  EXPECT_EQ(ProviderTier::all, (std::array<std::string_view, 3>{"included", "payg", "local"}));
}

TEST(ProviderCatalogTest, Unconfigured) {
  // A local row's unconfigured configuration carries its base, the "local" tier and local=true,
  // yet stays disabled.
  EXPECT_EQ(ProviderCatalog::provider("ollama")->unconfigured(),
            (ProviderConfig{.slug = "ollama",
                            .enabled = false,
                            .baseURL = "http://127.0.0.1:11434/v1",
                            .tier = "local",
                            .local = true}));
  // For a non-local row with no default base, every remaining field reads as its zero value: no
  // caps, no models, no key, not a sign-in provider.
  const ProviderConfig dashscope = ProviderCatalog::provider("dashscope")->unconfigured();
  EXPECT_EQ(dashscope.baseURL, "");
  EXPECT_EQ(dashscope.tier, "payg");
  EXPECT_FALSE(dashscope.local);
  EXPECT_FALSE(dashscope.tierA);
  EXPECT_FALSE(dashscope.hasKey);
  EXPECT_TRUE(dashscope.models.empty());
  EXPECT_EQ(dashscope.dailyRequestCap, 0);
  EXPECT_EQ(dashscope.monthlyRequestCap, 0);
  EXPECT_EQ(ProviderCatalog::provider("openai")->unconfigured().baseURL,
            "https://api.openai.com/v1");
}

TEST(ProviderCatalogTest, LookupAndTitles) {
  EXPECT_EQ(ProviderCatalog::provider("kimi")->defaultBaseURL, "https://api.moonshot.ai/v1");
  // Lookup is case-sensitive and covers only editable rows, so a sign-in provider's slug finds
  // nothing here.
  EXPECT_EQ(ProviderCatalog::provider("OpenAI"), std::nullopt);
  EXPECT_EQ(ProviderCatalog::provider("chatgpt"), std::nullopt);
  // Each slug is paired with the title it should read as: catalog rows first, then sign-in
  // providers, then the slug itself for anything unknown, including a wrong-case slug and the
  // empty text.
  struct Case {
    const char* slug;
    const char* title;
  } cases[] = {
      {"kimi", "Kimi (Moonshot)"},
      {"ollama", "Ollama (local)"},
      {"xai-oauth", "xAI (Grok) sign-in"},
      {"chatgpt", "ChatGPT"},
      {"dashscope", "DashScope (Qwen)"},
      {"acme", "acme"},
      {"OpenAI", "OpenAI"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug);
    EXPECT_EQ(ProviderCatalog::title(c.slug), c.title);
  }
}

TEST(ProviderCatalogTest, TierAIsNeverEnabled) {
  ASSERT_EQ(TierAProvider::all().size(), 2u);
  EXPECT_EQ(TierAProvider::all()[0], (TierAProvider{"chatgpt", "ChatGPT"}));
  EXPECT_EQ(TierAProvider::all()[1], (TierAProvider{"xai-oauth", "xAI (Grok) sign-in"}));
  // The reason text begins with disabledCode followed by a colon.
  EXPECT_EQ(TierAProvider::disabledReason(),
            "TIER_A_DISABLED: subscription sign-in is not available in this version, and the "
            "gateway answers 501 for it.");
  // Every sign-in provider gives the one shared reason rather than a text of its own.
  for (const TierAProvider& p : TierAProvider::all()) {
    EXPECT_FALSE(p.isEnabled());
    EXPECT_EQ(p.reason(), TierAProvider::disabledReason());
  }
  // The std::hash specialization is what lets TierCProvider go in an unordered_set. Equality
  // covers the title too, so an entry that differs only in the title's case is not found.
  std::unordered_set<TierCProvider> set(TierCProvider::all().begin(), TierCProvider::all().end());
  EXPECT_EQ(set.size(), 8u);
  EXPECT_EQ(set.count(TierCProvider{"xai", "xAI"}), 1u);
  EXPECT_EQ(set.count(TierCProvider{"xai", "XAI"}), 0u);
}

// The message depends on the case, and the stored reason is appended for the two cases that carry
// one. Equality compares case and reason together, so the same reason under different cases is
// unequal.
TEST(KeyStatusTest, MessagesAndEquality) {
  EXPECT_EQ(KeyStatus::savedPushFailed("gateway said no").message(),
            "Saved, but the gateway did not take it: gateway said no");
  EXPECT_EQ(KeyStatus::failed("[redacted] refused").message(), "Not saved: [redacted] refused");
  EXPECT_EQ(KeyStatus::pushed().message(), "Saved and sent to the gateway");
  EXPECT_EQ(KeyStatus::savedGatewayStopped().message(), "Saved. Sent when the gateway starts");
  EXPECT_NE(KeyStatus::pushed(), KeyStatus::savedGatewayStopped());
  EXPECT_EQ(KeyStatus::failed("a"), KeyStatus::failed("a"));
  EXPECT_NE(KeyStatus::failed("a"), KeyStatus::failed("b"));
  EXPECT_NE(KeyStatus::failed("a"), KeyStatus::savedPushFailed("a"));
  EXPECT_EQ(KeyStatus::failed("a").kind(), KeyStatus::Case::failed);
  EXPECT_EQ(KeyStatus::failed("a").reason(), "a");
}

}  // namespace
}  // namespace PlexmoorCore
