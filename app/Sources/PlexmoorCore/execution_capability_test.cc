/*
 * Tests decoding of capability entries and the texts derived from them. Helpers build entries
 * either from JSON text through decodeText or directly through capability, which fills only the
 * fields that the route and funding rules read. Table-driven tests loop over named cases under
 * SCOPED_TRACE, so a failure names its case. PinnedLocale sets ICU's process-wide default locale
 * and time zone for the summary test and restores the earlier ones in its destructor, so the date
 * text is fixed wherever the tests run and in any order.
 */
#include "PlexmoorCore/execution_capability.h"

#include <gtest/gtest.h>
#include <unicode/ucal.h>
#include <unicode/uloc.h>

#include <string>

#include "PlexmoorCore/json_coding.h"

namespace PlexmoorCore {
namespace {

// Parses, then decodes, so both a parse error and a DecodingError reach the caller.
ExecutionCapability decodeText(const std::string& text) {
  return ExecutionCapability::decode(json::parse(text));
}

// id and provider are fixed. identity defaults to "none", which keeps canRunOnPlan false unless a
// case passes "verified".
ExecutionCapability capability(std::string surface, std::string status,
                               std::optional<std::string> billing, bool included = false,
                               std::string identity = "none") {
  ExecutionCapability c;
  c.id = "x";
  c.provider = "anthropic";
  c.surface = std::move(surface);
  c.status = std::move(status);
  c.identity = std::move(identity);
  c.billing = std::move(billing);
  c.includedExecution = included;
  return c;
}

// ICU's defaults are process-wide; pin them for the summary's date and put back the
// previous ones, so no other test depends on the order.
class PinnedLocale {
 public:
  PinnedLocale(const char* locale, const char* zone) {
    UErrorCode status = U_ZERO_ERROR;
    // Kept as a copy of the current default locale name so the destructor can put it back.
    saved_locale_ = uloc_getDefault();
    UChar buf[128];
    // The zone comes back as UTF-16 with its length; assigning buf to buf + n copies exactly those
    // n units.
    const int32_t n = ucal_getDefaultTimeZone(buf, 128, &status);
    saved_zone_.assign(buf, buf + n);
    uloc_setDefault(locale, &status);
    // Widens each byte to one UTF-16 unit, which gives the right zone id only for ASCII names such
    // as "America/New_York".
    std::u16string z(zone, zone + std::char_traits<char>::length(zone));
    ucal_setDefaultTimeZone(reinterpret_cast<const UChar*>(z.c_str()), &status);
    // One check covers all three calls, since an ICU call leaves an earlier failure status in
    // place.
    EXPECT_TRUE(U_SUCCESS(status));
  }
  ~PinnedLocale() {
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault(saved_locale_.c_str(), &status);
    // ucal_setDefaultTimeZone takes a NUL-terminated string, and the saved copy holds none, so a 0
    // unit is appended first.
    saved_zone_.push_back(0);
    ucal_setDefaultTimeZone(saved_zone_.data(), &status);
  }

 private:
  std::string saved_locale_;
  std::basic_string<UChar> saved_zone_;
};

TEST(ExecutionCapabilityTest, DecodesWhatTheGatewayWrites) {
  // The JSON carries an unknown top-level member and an unknown account_id inside the plan; both
  // must be skipped without error.
  const ExecutionCapability c = decodeText(R"({
    "id":"ledger:claude-code","provider":"anthropic","label":"Claude","surface":"ledger",
    "status":"usage_only","identity":"unverified","billing":"included",
    "included_execution":false,"models":["m1","m2"],"tools":"model_dependent",
    "plans":[{"id":"claude-statusline","account_id":"claude-code","name":"Claude Code"}],
    "usage":[{"plan_id":"claude-statusline","kind":"5h","source":"claude-statusline",
              "fidelity":"exact","observed_at":"2026-01-05T15:04:00Z","freshness":"current"}],
    "future_member":{"ignored":true}})");
  EXPECT_EQ(c.id, "ledger:claude-code");
  EXPECT_EQ(c.label, "Claude");
  EXPECT_EQ(c.billing, "included");
  EXPECT_FALSE(c.includedExecution);
  EXPECT_EQ(c.models, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(c.tools, "model_dependent");
  ASSERT_TRUE(c.plans.has_value());
  ASSERT_EQ(c.plans->size(), 1u);
  EXPECT_EQ((*c.plans)[0].id, "claude-statusline");
  EXPECT_EQ((*c.plans)[0].name, "Claude Code");
  ASSERT_TRUE(c.usage.has_value());
  ASSERT_EQ(c.usage->size(), 1u);
  const ExecutionCapability::Reading& r = (*c.usage)[0];
  EXPECT_EQ(r.planID, "claude-statusline");
  EXPECT_EQ(r.kind, "5h");
  EXPECT_EQ(r.source, "claude-statusline");
  EXPECT_EQ(r.fidelity, "exact");
  EXPECT_EQ(r.observedAt, "2026-01-05T15:04:00Z");
  EXPECT_EQ(r.freshness, "current");

  // Explicit nulls for label and models decode like absent members; billing, tools, plans and
  // usage are simply left out.
  const ExecutionCapability bare = decodeText(
      R"({"id":"gateway:xai","provider":"xai","surface":"gateway","status":"disabled",
          "identity":"none","included_execution":false,"label":null,"models":null})");
  EXPECT_EQ(bare.label, std::nullopt);
  EXPECT_EQ(bare.billing, std::nullopt);
  EXPECT_EQ(bare.models, std::nullopt);
  EXPECT_EQ(bare.tools, std::nullopt);
  EXPECT_EQ(bare.plans, std::nullopt);
  EXPECT_EQ(bare.usage, std::nullopt);
}

TEST(ExecutionCapabilityTest, RefusesMissingRequiredAndWrongTypes) {
  // Every required member except included_execution. Cases append to it, except "no identity" and
  // "not an object", which spell out their own text.
  const char* kEntry =
      R"("id":"a","provider":"p","surface":"gateway","status":"disabled","identity":"none")";
  struct Case {
    const char* name;
    std::string text;
    const char* mentions;
  } cases[] = {
      {"no included_execution", std::string("{") + kEntry + "}", "included_execution"},
      {"no identity",
       R"({"id":"a","provider":"p","surface":"s","status":"t","included_execution":false})",
       "identity"},
      {"null id", std::string("{") + kEntry + R"(,"included_execution":false,"id":null})", "id"},
      {"string for a boolean", std::string("{") + kEntry + R"(,"included_execution":"false"})",
       "included_execution"},
      {"number in models",
       std::string("{") + kEntry + R"(,"included_execution":false,"models":[1]})", "models"},
      {"plan without name",
       std::string("{") + kEntry + R"(,"included_execution":false,"plans":[{"id":"p"}]})", "name"},
      {"reading without observed_at",
       std::string("{") + kEntry +
           R"(,"included_execution":false,"usage":[{"plan_id":"p","kind":"5h","source":"manual",
              "fidelity":"estimated","freshness":"recorded"}]})",
       "observed_at"},
      {"not an object", "[]", "ExecutionCapability"},
  };
  // Each case must throw DecodingError whose text names the offending member, or the type for a
  // non-object; decoding without a throw counts as a failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decodeText(c.text);
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
  // One bad entry fails the whole list.
  EXPECT_THROW(ExecutionCapability::decodeList(
                   json::parse(std::string("[{") + kEntry + R"(,"included_execution":false},{}])")),
               DecodingError);
  // An empty array is a valid, empty list.
  EXPECT_EQ(ExecutionCapability::decodeList(json::parse("[]")).size(), 0u);
}

TEST(ExecutionCapabilityTest, AListKeepsAnEntryWithADeepUnknownMember) {
  // An unknown member nested 40 arrays deep, e.g. [[[...]]]; it must not stop entry a, nor entry b
  // after it, from decoding.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  const std::vector<ExecutionCapability> list = ExecutionCapability::decodeList(json::parse(
      R"([{"id":"a","provider":"p","surface":"gateway","status":"disabled","identity":"none",
           "included_execution":false,"future_member":)" +
      deep +
      R"(},{"id":"b","provider":"p","surface":"gateway","status":"disabled","identity":"none",
           "included_execution":false}])"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[1].id, "b");
}

// Failing any one condition of canRunOnPlan, as in "identity not verified" or "without included
// execution", drops a subscription to "Plan execution unavailable". The last case shows that
// "Gateway" and "Configured" match nothing, because comparisons are case-sensitive.
TEST(ExecutionCapabilityTest, FundingAndRoute) {
  struct Case {
    const char* name;
    ExecutionCapability c;
    bool onPlan;
    const char* funding;
    const char* route;
  } cases[] = {
      {"verified subscription",
       capability("subscription", "configured", "included", true, "verified"), true,
       "Runs on your plan", "Provider verified this account for included execution."},
      {"subscription without included execution",
       capability("subscription", "configured", "included", false, "verified"), false,
       "Plan execution unavailable", "API key loaded. Requests can incur provider charges."},
      {"identity not verified",
       capability("subscription", "configured", "included", true, "unverified"), false,
       "Plan execution unavailable", "API key loaded. Requests can incur provider charges."},
      {"ledger payg", capability("ledger", "usage_only", "payg"), false,
       "API budget \u00b7 Usage only", "Reports allowances for this account."},
      {"ledger included", capability("ledger", "usage_only", "included"), false, "Usage only",
       "Reports allowances for this account."},
      {"ledger no billing", capability("ledger", "usage_only", std::nullopt), false, "Usage only",
       "Reports allowances for this account."},
      {"gateway no billing", capability("gateway", "credential_required", std::nullopt), false,
       "Separate API billing", "Add an API key in Connections."},
      {"gateway payg configured", capability("gateway", "configured", "payg"), false,
       "Separate API billing", "API key loaded. Requests can incur provider charges."},
      {"gateway local configured", capability("gateway", "configured", "local"), false,
       "Local model", "Configured on this Mac."},
      {"gateway disabled", capability("gateway", "disabled", "payg"), false, "Separate API billing",
       "Enable the route in Connections."},
      {"subscription unavailable", capability("subscription", "unavailable", std::nullopt), false,
       "Plan execution unavailable", "Plan sign-in and execution are unavailable in this version."},
      {"unknown status and case", capability("Gateway", "Configured", "local"), false,
       "Plan execution unavailable", "Execution availability could not be verified."},
  };
  // canRunOnPlan, fundingLabel and routeDetail are checked together, since the last two both
  // branch on canRunOnPlan.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.c.canRunOnPlan(), c.onPlan);
    EXPECT_EQ(c.c.fundingLabel(), c.funding);
    EXPECT_EQ(c.c.routeDetail(), c.route);
  }
}

// Fixed names cover only anthropic, xai-oauth and muse on the subscription surface. Other cases
// reach ProviderCatalog::title, which here gives "Gemini", "ChatGPT", "Kimi (Moonshot)" and
// "Anthropic" and returns "muse" and "acme" unchanged.
TEST(ExecutionCapabilityTest, Title) {
  // Status stays "disabled" with no billing, since title reads only label, surface and provider.
  auto entry = [](std::string surface, std::string provider, std::optional<std::string> label) {
    ExecutionCapability c = capability(std::move(surface), "disabled", std::nullopt);
    c.provider = std::move(provider);
    c.label = std::move(label);
    return c;
  };
  struct Case {
    const char* name;
    ExecutionCapability c;
    const char* title;
  } cases[] = {
      {"label wins", entry("ledger", "anthropic", "Claude Max"), "Claude Max"},
      {"empty label wins", entry("subscription", "anthropic", ""), ""},
      {"subscription anthropic", entry("subscription", "anthropic", std::nullopt), "Claude"},
      {"subscription xai-oauth", entry("subscription", "xai-oauth", std::nullopt), "Grok"},
      {"subscription muse", entry("subscription", "muse", std::nullopt), "Muse"},
      {"subscription gemini from the catalog", entry("subscription", "gemini", std::nullopt),
       "Gemini"},
      {"subscription chatgpt", entry("subscription", "chatgpt", std::nullopt), "ChatGPT"},
      {"gateway anthropic", entry("gateway", "anthropic", std::nullopt), "Anthropic"},
      {"gateway kimi", entry("gateway", "kimi", std::nullopt), "Kimi (Moonshot)"},
      {"gateway muse", entry("gateway", "muse", std::nullopt), "muse"},
      {"unlisted provider", entry("ledger", "acme", std::nullopt), "acme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.c.title(), c.title);
  }
}

TEST(ExecutionCapabilityTest, ModelAndToolNotes) {
  // Starts with neither models nor tools set, so both notes are none.
  ExecutionCapability c = capability("gateway", "disabled", "payg");
  EXPECT_EQ(c.modelDetail(), std::nullopt);
  c.models = std::vector<std::string>{};
  EXPECT_EQ(c.modelDetail(), std::nullopt);
  c.models = std::vector<std::string>{"a", "b"};
  EXPECT_EQ(c.modelDetail(), "a, b");
  // An empty model name is still joined, giving a leading ", ".
  c.models = std::vector<std::string>{"", "b"};
  EXPECT_EQ(c.modelDetail(), ", b");

  EXPECT_EQ(c.toolDetail(), std::nullopt);
  c.tools = "non_streaming_only";
  EXPECT_EQ(c.toolDetail(), "Tool calls require non-streaming requests.");
  c.tools = "model_dependent";
  EXPECT_EQ(c.toolDetail(), "Tool support depends on the selected model.");
  // Letter case matters: this near match gives none.
  c.tools = "Model_Dependent";
  EXPECT_EQ(c.toolDetail(), std::nullopt);
}

TEST(ExecutionCapabilityTest, ReadingSummary) {
  // en_US and New York fix the expected wording and the five-hour shift behind UTC in January.
  PinnedLocale pinned("en_US", "America/New_York");
  auto reading = [](std::string source, std::string freshness, std::string observedAt) {
    ExecutionCapability::Reading r;
    r.planID = "p";
    r.kind = "5h";
    r.source = std::move(source);
    r.fidelity = "exact";
    r.observedAt = std::move(observedAt);
    r.freshness = std::move(freshness);
    return r;
  };
  // 20:04 UTC is 15:04 in New York in January; ICU puts a narrow no-break space before PM.
  const std::string kRead = " \u00b7 read Jan 5, 2026, 3:04\u202fPM";
  struct Case {
    const char* name;
    ExecutionCapability::Reading r;
    std::string summary;
  } cases[] = {
      {"missing has no date", reading("claude-statusline", "missing", "2026-01-05T20:04:00Z"),
       "5h \u00b7 Claude Code status line \u00b7 no reading"},
      {"expired", reading("manual", "expired", "2026-01-05T20:04:00Z"),
       "5h \u00b7 Manual estimate \u00b7 past reset" + kRead},
      {"current shows fidelity", reading("gateway", "current", "2026-01-05T20:04:00Z"),
       "5h \u00b7 Gateway request count \u00b7 exact" + kRead},
      {"fractional seconds and offset",
       reading("gateway", "recorded", "2026-01-05T21:04:00.5+01:00"),
       "5h \u00b7 Gateway request count \u00b7 exact" + kRead},
      {"unknown source and freshness kept", reading("acme", "fresh", "2026-01-05T20:04:00Z"),
       "5h \u00b7 acme \u00b7 exact" + kRead},
      {"unparseable time drops only the date", reading("manual", "recorded", "yesterday"),
       "5h \u00b7 Manual estimate \u00b7 exact"},
  };
  // "fractional seconds and offset" is 20:04:00.5 UTC, so it shows the same 3:04 PM; the half
  // second does not appear at the short time style. "yesterday" fails to parse and loses only the
  // time part.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.r.summary(), c.summary);
  }
  // The zone is read at each call, not cached.
  {
    // UTC holds only inside this block. When the block ends, the inner destructor puts New York
    // back, and the outer one restores the original defaults after that.
    PinnedLocale utc("en_US", "UTC");
    EXPECT_EQ(reading("manual", "recorded", "2026-01-05T20:04:00Z").summary(),
              "5h \u00b7 Manual estimate \u00b7 exact \u00b7 read Jan 5, 2026, 8:04\u202fPM");
  }
}

}  // namespace
}  // namespace PlexmoorCore
