/*
 * Exercises MenuBarModel against scripted collaborators: a ledger reader driven by a shared
 * LedgerScript, a FakeGateway and a FakeLoginItem that record calls and throw on demand, and an
 * in-memory keychain. Every test builds the model through make(), which also registers an observer
 * that appends each notified property name to `heard`. Tests can therefore assert both the
 * resulting state and exactly which notifications fired, in order. Fixture members are shared
 * pointers, so a test can change a collaborator's behaviour after the model holds it, then call
 * refresh, startGateway or addKey and check the outcome.
 */
#include "PlexmoorCore/menu_bar_model.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "PlexmoorCore/ledger_read_error.h"
#include "PlexmoorCore/rfc3339.h"
#include "PlexmoorCore/white_space.h"
#include "PlexmoorTesting/memory_keychain.h"
#include "PlexmoorTesting/plan_windows.h"

namespace PlexmoorCore {
namespace {

using PlexmoorTesting::MemoryKeychain;

// Fixed instant for FixedClock; windows are built relative to it, so a reset at exactly kNow
// counts as passed while one an hour later does not.
const Date kNow = *RFC3339::parse("2026-12-15T12:00:00Z");

// Every window shares the account label "Claude", which is why each status label asserted below
// starts with it.
PlanWindow window(std::string id, double used, double limit, std::optional<Date> resets) {
  return PlexmoorTesting::planWindow(std::move(id), "Claude", used, limit, resets);
}

// What the ledger reader returns; the test keeps a handle after the model owns the reader.
struct LedgerScript {
  // Returned as-is by every read unless `fail` is set.
  std::vector<PlanWindow> windows;
  // When true, each read throws a LedgerReadError for an open failure, which the model turns into
  // ledgerError text.
  bool fail = false;
  // Counts every windows() call, failing ones included, so tests can prove whether a refresh read
  // the ledger.
  int reads = 0;
};

// windows() is const yet still bumps the counter, because the count lives in the shared script
// rather than in the reader.
class ScriptedLedger : public LedgerReading {
 public:
  explicit ScriptedLedger(std::shared_ptr<LedgerScript> script) : script_(std::move(script)) {}
  std::vector<PlanWindow> windows() const override {
    ++script_->reads;
    // The formatted text of this error is exactly what the failing-refresh test expects in
    // ledgerError.
    if (script_->fail) throw LedgerReadError::open("/x/ledger.sqlite", "unable to open");
    return script_->windows;
  }

 private:
  std::shared_ptr<LedgerScript> script_;
};

// Logs each call as text in `calls`, in order, so tests compare the exact sequence of starts,
// stops and pushes.
class FakeGateway : public GatewayControlling {
 public:
  bool isRunning() const override { return running; }
  void start() override {
    calls.push_back("start");
    // The call is logged before the throw, so a failed start still shows as "start"; `running`
    // keeps its old value, which lets a test model a start that fails while the gateway already
    // runs.
    if (startError) throw std::runtime_error(*startError);
    running = true;
  }
  void stop() noexcept override {
    calls.push_back("stop");
    running = false;
  }
  void pushKey(const std::string& key, const std::string& slug) override {
    calls.push_back("push " + slug + "=" + key);
    // A slug listed in `refuse` throws its text after the call is logged; those texts contain the
    // key so the model's redaction can be checked.
    if (auto it = refuse.find(slug); it != refuse.end()) throw std::runtime_error(it->second);
  }

  bool running = false;
  std::optional<std::string> startError;
  std::map<std::string, std::string> refuse;
  std::vector<std::string> calls;
};

// setEnabled throws `error` when set and leaves `enabled` unchanged, so the model's read-back
// after a failed attempt can be checked.
class FakeLoginItem : public LoginItemControlling {
 public:
  bool isEnabled() const override { return enabled; }
  void setEnabled(bool on) override {
    if (error) throw std::runtime_error(*error);
    enabled = on;
  }
  bool enabled = false;
  std::optional<std::string> error;
};

class MenuBarModelTest : public ::testing::Test {
 protected:
  // Builds a fresh model from the current fixture members, so a test that replaces `keychain` or
  // `gateway` first gets a model using the new ones; available models are gpt-5 and claude-4, with
  // gpt-5 as the default.
  std::unique_ptr<MenuBarModel> make() {
    auto model = std::make_unique<MenuBarModel>(
        std::make_unique<ScriptedLedger>(ledger), keychain, gateway, loginItem,
        std::make_unique<FixedClock>(kNow), std::vector<std::string>{"gpt-5", "claude-4"},
        std::optional<std::string>("gpt-5"));
    // Registered after construction, so notifications from the constructor's own refresh are never
    // recorded and `heard` starts empty.
    model->addObserver([this](std::string_view p) { heard.emplace_back(p); });
    return model;
  }

  // Shared with the reader the model owns, so the test can still edit windows or force failures.
  std::shared_ptr<LedgerScript> ledger = std::make_shared<LedgerScript>();
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>();
  std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
  std::vector<std::string> heard;
};

// Construction alone should read the ledger once, mirror the login item and gateway states, make
// no gateway calls and leave no key statuses; it should also show two visible but disabled sign-in
// buttons and eight API-key providers, from anthropic to openrouter.
TEST_F(MenuBarModelTest, ConstructionReadsTheCollaboratorsAndRefreshes) {
  loginItem->enabled = true;
  gateway->running = true;
  ledger->windows = {window("w1", 3, 4, kNow + std::chrono::hours(1))};
  auto model = make();
  EXPECT_EQ(ledger->reads, 1);
  EXPECT_TRUE(model->launchAtLogin());
  EXPECT_TRUE(model->gatewayRunning());
  // 3 used of a limit of 4 gives 75 percent; the reset lies an hour ahead, so the window stays.
  EXPECT_EQ(model->statusLabel(), "Claude 5h 75%");
  ASSERT_EQ(model->rows().size(), 1u);
  EXPECT_EQ(model->widgetSnapshot().label, "Claude 5h 75%");
  EXPECT_EQ(model->ledgerError(), std::nullopt);
  EXPECT_EQ(model->globalDefaultModel(), "gpt-5");
  EXPECT_FALSE(model->tierAOAuth());
  EXPECT_EQ(model->tierAConnectButtons(),
            (std::vector<TierAConnectButton>{{"chatgpt", "ChatGPT", true, false},
                                             {"xai-oauth", "xAI (Grok)", true, false}}));
  ASSERT_EQ(model->tierCProviders().size(), 8u);
  EXPECT_EQ(model->tierCProviders().front().slug, "anthropic");
  EXPECT_EQ(model->tierCProviders().back().slug, "openrouter");
  EXPECT_TRUE(model->keyStatus().empty());
  EXPECT_TRUE(gateway->calls.empty());
}

// A failing read empties the rows, falls back to the plain label and an empty snapshot, and
// records the error text, which stays until the next successful read.
TEST_F(MenuBarModelTest, RefreshDropsPassedResetsAndKeepsTheLedgerErrorUntilAGoodRead) {
  ledger->windows = {window("gone", 9, 10, kNow), window("stays", 1, 10, std::nullopt)};
  auto model = make();
  ASSERT_EQ(model->rows().size(), 1u);
  EXPECT_EQ(model->rows()[0].id, "stays");
  // 1 used of 10 gives 10 percent, from the only row left after "gone" is dropped.
  EXPECT_EQ(model->statusLabel(), "Claude 5h 10%");

  ledger->fail = true;
  model->refresh();
  EXPECT_TRUE(model->rows().empty());
  // With no rows, the label falls back to "Plexmoor".
  EXPECT_EQ(model->statusLabel(), "Plexmoor");
  EXPECT_EQ(model->widgetSnapshot(), WidgetSnapshot::make({}, kNow));
  EXPECT_EQ(model->ledgerError(), "open(path: \"/x/ledger.sqlite\", message: \"unable to open\")");

  ledger->fail = false;
  model->refresh();
  EXPECT_EQ(model->ledgerError(), std::nullopt);
  EXPECT_EQ(model->rows().size(), 1u);
}

// Properties set through assign notify only on change, so a refresh yielding the same state is
// silent; replaceLedger notifies "ledger" even for identical windows and reads the new ledger
// once.
TEST_F(MenuBarModelTest, AnUnchangedRefreshNotifiesNobodyButANewLedgerAlwaysNotifies) {
  ledger->windows = {window("stays", 1, 10, std::nullopt)};
  auto model = make();
  model->refresh();
  EXPECT_TRUE(heard.empty());

  auto other = std::make_shared<LedgerScript>();
  other->windows = ledger->windows;
  model->replaceLedger(std::make_unique<ScriptedLedger>(other));
  EXPECT_EQ(heard, std::vector<std::string>{"ledger"});
  EXPECT_EQ(other->reads, 1);

  heard.clear();
  gateway->running = true;
  other->windows.clear();
  model->refresh();
  // The order is asserted too: gatewayRunning, then widgetSnapshot, rows and statusLabel, so
  // reordering the model's refresh steps breaks this test.
  EXPECT_EQ(heard,
            (std::vector<std::string>{"gatewayRunning", "widgetSnapshot", "rows", "statusLabel"}));
}

TEST_F(MenuBarModelTest, AddKeyStoresTrimmedKeysAndReportsEachOutcome) {
  // An empty failWrite or refusePush injects no failure; a missing status means addKey must ignore
  // the slug and notify nothing.
  struct Case {
    const char* name;
    std::string slug;
    std::string key;
    bool running;
    std::string failWrite;
    std::string refusePush;
    // Expected failure texts show the key replaced by [redacted] both trimmed and as typed, and
    // that a blank key fails before any keychain write.
    std::optional<KeyStatus> status;
    std::vector<std::string> keychainCalls;
    std::vector<std::string> gatewayCalls;
  } cases[] = {
      {"local provider takes no key", "ollama", "k", true, "", "", std::nullopt, {}, {}},
      {"sign-in provider takes no key", "chatgpt", "k", true, "", "", std::nullopt, {}, {}},
      {"unknown slug", "OpenAI", "k", true, "", "", std::nullopt, {}, {}},
      {"blank key",
       "openai",
       " \n\t ",
       true,
       "",
       "",
       KeyStatus::failed("the key is empty"),
       {},
       {}},
      {"trimmed, stored and pushed",
       "openai",
       "  sk-1\n",
       true,
       "",
       "",
       KeyStatus::pushed(),
       {"write provider:openai"},
       {"push openai=sk-1"}},
      {"gateway stopped",
       "xai",
       "x-1",
       false,
       "",
       "",
       KeyStatus::savedGatewayStopped(),
       {"write provider:xai"},
       {}},
      {"keychain write fails",
       "xai",
       " x-1 ",
       true,
       "cannot store x-1 or ' x-1 '",
       "",
       KeyStatus::failed("Keychain write failed (cannot store [redacted] or ' [redacted] ')"),
       {"write provider:xai"},
       {}},
      {"gateway refuses the key",
       "gemini",
       "g-1",
       true,
       "",
       "key g-1 rejected, g-1",
       KeyStatus::savedPushFailed("key [redacted] rejected, [redacted]"),
       {"write provider:gemini"},
       {"push gemini=g-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh collaborators for each case; make() picks them up because it reads the fixture
    // members.
    keychain = std::make_shared<MemoryKeychain>();
    gateway = std::make_shared<FakeGateway>();
    gateway->running = c.running;
    // Failures are keyed by the keychain account name "provider:<slug>", the same name the logged
    // write uses.
    if (!c.failWrite.empty()) keychain->failWrites["provider:" + c.slug] = c.failWrite;
    if (!c.refusePush.empty()) gateway->refuse[c.slug] = c.refusePush;
    auto model = make();
    model->addKey(c.key, c.slug);
    if (c.status) {
      ASSERT_EQ(model->keyStatus().size(), 1u);
      // Comparing message() as well gives a readable diff when two statuses differ.
      EXPECT_EQ(model->keyStatus().at(c.slug).message(), c.status->message());
      EXPECT_EQ(model->keyStatus().at(c.slug), *c.status);
      EXPECT_EQ(heard, std::vector<std::string>{"keyStatus"});
    } else {
      EXPECT_TRUE(model->keyStatus().empty());
      EXPECT_TRUE(heard.empty());
    }
    EXPECT_EQ(keychain->calls, c.keychainCalls);
    EXPECT_EQ(gateway->calls, c.gatewayCalls);
    // The stored key is checked only after a successful write, and it must equal the trimmed
    // input.
    if (c.keychainCalls.size() == 1 && c.failWrite.empty()) {
      EXPECT_EQ(keychain->providerKey(c.slug), std::string(trimmingWhiteSpace(c.key)));
    }
    // Clearing keeps the next case's notifications apart from this one's.
    heard.clear();
  }
}

// Start throws and the gateway still reports stopped: the error is kept, reads stays at 1 from
// construction, and the keychain is neither read nor pushed from.
TEST_F(MenuBarModelTest, AFailedStartThatLeavesTheGatewayStoppedNeitherRefreshesNorPushes) {
  gateway->startError = "gateway binary missing";
  keychain->setProviderKey("openai", "sk-1");
  auto model = make();
  model->startGateway();
  EXPECT_EQ(model->gatewayError(), "gateway binary missing");
  EXPECT_FALSE(model->gatewayRunning());
  EXPECT_EQ(ledger->reads, 1);
  EXPECT_TRUE(keychain->calls.empty());
  EXPECT_EQ(gateway->calls, std::vector<std::string>{"start"});
}

// Three keys are added while stopped: anthropic is saved, kimi is saved and later emptied in the
// keychain, and nvidia is blank and never saved. The start with anthropic refused should refresh
// once more and make eight keychain calls (the catalog lists eight API-key providers). It should
// push only non-empty stored keys and replace anthropic's status, while kimi and nvidia keep their
// earlier ones.
TEST_F(MenuBarModelTest, AStartRefreshesAndPushesStoredKeysReplacingOlderStatuses) {
  auto model = make();
  model->addKey("a-1", "anthropic");  // gateway stopped: waits
  model->addKey("k-1", "kimi");
  model->addKey(" ", "nvidia");
  // An empty stored key is not pushed, so kimi keeps savedGatewayStopped.
  keychain->setProviderKey("kimi", "");  // emptied since
  keychain->calls.clear();
  // The refusal text holds the key, so the resulting status shows it redacted.
  gateway->refuse["anthropic"] = "bad a-1";

  model->startGateway();
  EXPECT_EQ(model->gatewayError(), std::nullopt);
  EXPECT_TRUE(model->gatewayRunning());
  EXPECT_EQ(ledger->reads, 2);
  EXPECT_EQ(keychain->calls.size(), 8u);
  EXPECT_EQ(gateway->calls, (std::vector<std::string>{"start", "push anthropic=a-1"}));
  std::map<std::string, KeyStatus> want = {
      {"anthropic", KeyStatus::savedPushFailed("bad [redacted]")},
      {"kimi", KeyStatus::savedGatewayStopped()},
      {"nvidia", KeyStatus::failed("the key is empty")},
  };
  EXPECT_EQ(model->keyStatus(), want);

  // A start that fails while the gateway runs anyway still refreshes and pushes, and a
  // good start clears the old error.
  gateway->startError = "already running";
  gateway->refuse.clear();
  // Start throws while `running` is already true, so the model still refreshes and pushes; with
  // the refusal cleared, anthropic now reads pushed.
  model->startGateway();
  EXPECT_EQ(model->gatewayError(), "already running");
  EXPECT_EQ(ledger->reads, 3);
  EXPECT_EQ(model->keyStatus().at("anthropic"), KeyStatus::pushed());
  gateway->startError.reset();
  // A start that succeeds clears gatewayError.
  model->startGateway();
  EXPECT_EQ(model->gatewayError(), std::nullopt);
}

// stopGateway reads the running state again but leaves gatewayError from the earlier failed start
// untouched.
TEST_F(MenuBarModelTest, StopReadsTheStateAgainAndLeavesTheStartError) {
  gateway->running = true;
  auto model = make();
  gateway->startError = "port taken";
  model->startGateway();
  model->stopGateway();
  EXPECT_FALSE(model->gatewayRunning());
  EXPECT_EQ(model->gatewayError(), "port taken");
}

// After each attempt the model shows the login item's actual state: a failed attempt keeps true
// and records the error, and the next success clears it.
TEST_F(MenuBarModelTest, LaunchAtLoginFollowsTheLoginItemAfterEveryAttempt) {
  auto model = make();
  model->setLaunchAtLogin(true);
  EXPECT_TRUE(model->launchAtLogin());
  EXPECT_EQ(model->launchAtLoginError(), std::nullopt);

  loginItem->error = "not permitted";
  model->setLaunchAtLogin(false);
  EXPECT_TRUE(model->launchAtLogin());
  EXPECT_EQ(model->launchAtLoginError(), "not permitted");

  loginItem->error.reset();
  model->setLaunchAtLogin(false);
  EXPECT_FALSE(model->launchAtLogin());
  EXPECT_EQ(model->launchAtLoginError(), std::nullopt);
}

// Matching is exact and case-sensitive: "Claude-4" and "gpt-4" are rejected without a
// notification, and connectTierA leaves the sign-in flag false.
TEST_F(MenuBarModelTest, TheGlobalDefaultModelTakesOnlyAnAvailableModelExactly) {
  auto model = make();
  model->selectGlobalDefaultModel("Claude-4");
  model->selectGlobalDefaultModel("gpt-4");
  EXPECT_EQ(model->globalDefaultModel(), "gpt-5");
  EXPECT_TRUE(heard.empty());
  model->selectGlobalDefaultModel("claude-4");
  EXPECT_EQ(model->globalDefaultModel(), "claude-4");
  EXPECT_EQ(heard, std::vector<std::string>{"globalDefaultModel"});

  model->connectTierA("chatgpt");
  EXPECT_FALSE(model->tierAOAuth());
}

}  // namespace
}  // namespace PlexmoorCore
