/*
 * Tests price tables: rounding and clamping in Cost, the contents of the built-in table, the
 * errors and looseness of ParsePrices, how LoadPrices reports file failures, and that swapping a
 * ledger's table affects only records made afterwards.
 */
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "ledger/ledger.h"
#include "ledger/ledger_testing.h"

namespace ledger {
namespace {

TEST(PricesTest, CostRounding) {
  const Prices& p = DefaultPrices();
  struct Case {
    const char* name;
    const char* provider;
    const char* model;
    std::int64_t input, output, cached;
    std::int64_t want;
  };
  // Tracing two cases through Cost: "negative cached with input" clamps cached to 0, so 1000 input
  // at 2000000 gives (2000000000 + 500000) / 1000000 = 2000. "unknown model" bills 1000000 output
  // at the default 4000000, giving 4000000.
  const Case cases[] = {
      {"worked example", "openai", "gpt-4.1", 1000, 500, 200, 5700},
      {"one token at the default rounds up to 1", "x", "y", 1, 0, 0, 1},
      {"one token at 400000 rounds down to 0", "openai", "gpt-4.1-mini", 1, 0, 0, 0},
      {"half a micro rounds up", "openai", "gpt-4.1-nano", 5, 0, 0, 1},
      {"cached above input is charged only up to input", "openai", "gpt-4.1", 100, 0, 500, 50},
      {"negative counts are zero", "openai", "gpt-4.1", -5, -7, -9, 0},
      {"negative cached with input", "openai", "gpt-4.1", 1000, 0, -1, 2000},
      {"model in another case uses the default", "openai", "GPT-4.1", 1000000, 0, 0, 1000000},
      {"unknown model uses the default", "openai", "gpt-9", 0, 1000000, 0, 4000000},
      {"local model is free", "ollama", "gemma3:27b", 123456, 654321, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p.Cost(c.provider, c.model, c.input, c.output, c.cached), c.want);
  }
}

TEST(PricesTest, CostSaturatesInsteadOfOverflowing) {
  Prices p;
  p.Default = {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
               0};
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  // Each product is near 2^126, far past int64 but inside 128 bits, so the total clamps to the
  // int64 maximum instead of wrapping.
  EXPECT_EQ(p.Cost("a", "b", big, big, 0), std::numeric_limits<std::int64_t>::max());
  // Large but representable: exact.
  p.Default = {1000000, 0, 0};
  // 9e18 times 1000000 does not fit in 64 bits, but the quotient does, so the 128-bit path returns
  // it exactly.
  EXPECT_EQ(p.Cost("a", "b", 9000000000000000000, 0, 0), 9000000000000000000);
}

TEST(PricesTest, BuiltInTable) {
  const Prices& p = DefaultPrices();
  EXPECT_EQ(p.Default.Input, 1000000);
  EXPECT_EQ(p.Default.Output, 4000000);
  EXPECT_EQ(p.Default.Cached, 250000);
  // The count pins the size of the built-in table, so adding or removing a row there must update
  // this test.
  EXPECT_EQ(p.Models.size(), 12u);
  const Price opus = p.Lookup("anthropic", "claude-opus-4-1");
  EXPECT_EQ(opus.Input, 15000000);
  EXPECT_EQ(opus.Output, 75000000);
  EXPECT_EQ(opus.Cached, 1500000);
  const Price pro = p.Lookup("gemini", "gemini-2.5-pro");
  EXPECT_EQ(pro.Cached, 310000);
  EXPECT_EQ(p.Lookup("ollama", "qwen2.5:14b-instruct").Output, 0);
  EXPECT_EQ(p.Lookup("xai", "grok-4").Cached, 750000);
}

TEST(PricesTest, ParseErrors) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;
  };
  // Structure errors come before sign checks, and absent and null defaults give the same message.
  // A text that fails to parse keeps the parser's own message after the "price table: " prefix.
  const Case cases[] = {
      {"missing default", R"({"models":{}})", "price table: missing default row"},
      {"null default", R"({"default":null})", "price table: missing default row"},
      {"negative default", R"({"default":{"input":-1}})",
       "price table: default: prices must not be negative"},
      {"negative model row", R"({"default":{},"models":{"a/b":{"cached":-3}}})",
       "price table: a/b: prices must not be negative"},
      {"not JSON", "{", "price table: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Prices> p = ParsePrices(c.json);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().text(), c.want);
  }
  base::Result<Prices> wrong_type = ParsePrices(R"({"default":{"input":"1"}})");
  ASSERT_FALSE(wrong_type.ok());
  // Only the prefix is pinned, which leaves the wording of the type error to the JSON reader.
  EXPECT_EQ(wrong_type.error().text().rfind("price table: ", 0), 0u);
}

TEST(PricesTest, ParseAcceptsLooseTables) {
  // No models, keys in another case, unknown keys, missing row members.
  base::Result<Prices> p = ParsePrices(
      R"({"unit":"whatever","Default":{"INPUT":7},"extra":[1],"MODELS":{"a/b":{"output":3},"c/d":null}})");
  // This table shows that member names match regardless of case ("Default", "INPUT", "MODELS"),
  // that unknown members are skipped, and that a null model row decodes to all zeros.
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->Default.Input, 7);
  EXPECT_EQ(p->Default.Output, 0);
  EXPECT_EQ(p->Lookup("a", "b").Output, 3);
  EXPECT_EQ(p->Lookup("c", "d").Input, 0);
  base::Result<Prices> no_models = ParsePrices(R"({"default":{"input":2,"output":4,"cached":1}})");
  ASSERT_TRUE(no_models.ok());
  EXPECT_TRUE(no_models->Models.empty());
  EXPECT_EQ(no_models->Lookup("openai", "gpt-4.1").Input, 2);
}

TEST(PricesTest, LoadPrices) {
  testing::TempDir dir;
  // A missing file fails at open, with the system's message after the path.
  base::Result<Prices> missing = LoadPrices(dir.File("none.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "price table: open " + dir.File("none.json") + ": no such file or directory");
  // A directory opens but does not read; its read error is reported, not a parse error.
  const std::string folder_path = dir.File("folder");
  ASSERT_TRUE(std::filesystem::create_directory(folder_path));
  base::Result<Prices> folder = LoadPrices(folder_path);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().text(), "price table: read " + folder_path + ": is a directory");
  const std::string path = dir.File("prices.json");
  // The ofstream temporary is flushed and closed at the end of this statement, before LoadPrices
  // reads the file.
  std::ofstream(path) << R"({"default":{"input":3,"output":5,"cached":1}})";
  base::Result<Prices> p = LoadPrices(path);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->Default.Output, 5);
}

class PricesDBTest : public testing::LedgerTest {};

TEST_F(PricesDBTest, SetPricesSwapsTheTableForNewRecords) {
  ProxiedRequest req;
  req.Provider = "openai";
  req.Model = "gpt-4.1";
  req.Input = 1000;
  req.Output = 500;
  req.Cached = 200;
  base::Result<ProxiedRecord> first = db_->RecordProxied(ctx_, req);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Usage.ListPriceMicros, 5700);
  // Prices() hands out a shared pointer, so this snapshot outlives the SetPrices call below.
  std::shared_ptr<const Prices> old = db_->Prices();
  base::Result<Prices> table =
      ParsePrices(R"({"default":{"input":1000000,"output":0,"cached":0}})");
  ASSERT_TRUE(table.ok());
  db_->SetPrices(std::move(*table));
  base::Result<ProxiedRecord> second = db_->RecordProxied(ctx_, req);
  ASSERT_TRUE(second.ok());
  // With input at 1000000 and the other rates at zero, the 800 uncached input tokens give
  // (800000000 + 500000) / 1000000 = 800.
  EXPECT_EQ(second->Usage.ListPriceMicros, 800);  // cached tokens now cost nothing
  // A reader holding the old table still sees it whole.
  EXPECT_EQ(old->Lookup("openai", "gpt-4.1").Input, 2000000);
}

}  // namespace
}  // namespace ledger
