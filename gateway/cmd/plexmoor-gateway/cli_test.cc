/*
 * Tests the command line end to end through run, using a map-backed environment and capturing
 * outputs, and tests loadConfig and validateHTTPAddr directly. RunCommand puts in a serve stub
 * that records its calls and the Config it got, so tables can compare exit status, both outputs
 * and whether serving started. The usage test rebuilds the serve help column by column. The signal
 * test raises SIGINT and SIGTERM inside serve to see the context end, and the home tests inject
 * LookupHome functions to check when the home is asked for.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>

namespace gateway {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The map is captured by value, so the lookup stays valid after a temporary Env such as
// EnvOf({{"HOME", "/u"}}) is gone; missing names read as empty, as LookupEnv requires.
LookupEnv EnvOf(const Env& env) {
  return [env](std::string_view name) -> std::string {
    auto it = env.find(name);
    return it == env.end() ? "" : it->second;
  };
}

// What one run produced; cfg holds the Config serve last received, and serve_calls shows whether
// configuration succeeded.
struct Captured {
  std::string out, err;
  // Stays -1 until run's status is stored.
  int status = -1;
  int serve_calls = 0;
  Config cfg;
};

// serve_result becomes the stub's return value, which lets a test drive the exit-1 path.
Captured RunCommand(const std::vector<std::string>& args, const Env& env,
             base::Error serve_result = base::Error()) {
  Captured c;
  Output out = [&c](std::string_view s) {
    c.out.append(s);
    return base::Error();
  };
  Output err = [&c](std::string_view s) {
    c.err.append(s);
    return base::Error();
  };
  // Captures c by reference, which holds because run returns before c does.
  ServeFunc serve = [&](const base::Context& ctx, const Config& cfg, const Output& log,
                        const ReadyFunc& ready) {
    ++c.serve_calls;
    c.cfg = cfg;
    // Serving must start with a live context, with run's err output as the log and no ready
    // callback.
    EXPECT_FALSE(ctx.Done());
    EXPECT_TRUE(log != nullptr);
    EXPECT_TRUE(ready == nullptr);
    return serve_result;
  };
  c.status = run(args, EnvOf(env), out, err, serve);
  return c;
}

TEST(Usage, TextsAreExact) {
  EXPECT_EQ(kUsage,
            "plexmoor-gateway: local AI gateway for Plexmoor\n"
            "\n"
            "Usage:\n"
            "  plexmoor-gateway serve [flags]   run the gateway\n"
            "  plexmoor-gateway --help          show this help\n"
            "\n"
            "The client API listens on 127.0.0.1 only (default 127.0.0.1:8420). The\n"
            "management API is HTTP on a private unix socket (mode 0600, peer uid checked).\n"
            "Run \"plexmoor-gateway serve --help\" for flags and environment variables.\n");
  // Columns: two spaces, the flag padded to 19, the variable padded to the longest
  // name's 20 (which takes a single space instead), then the default.
  std::string want =
      "Usage: plexmoor-gateway serve [flags]\n\nFlags override environment variables.\n\n";
  // Each row holds one flag and its variable; defaults follows in the same order.
  const std::pair<std::string, std::string> rows[][1] = {
      {{"--home PATH", "PLEXMOOR_HOME"}},
      {{"--http-addr ADDR", "PLEXMOOR_HTTP_ADDR"}},
      {{"--socket PATH", "PLEXMOOR_SOCKET"}},
      {{"--ledger PATH", "PLEXMOOR_LEDGER"}},
      {{"--price-table PATH", "PLEXMOOR_PRICE_TABLE"}},
  };
  const char* defaults[] = {
      "default ~/Library/Application Support/Plexmoor",
      "default 127.0.0.1:8420 (host must be 127.0.0.1)",
      "default $PLEXMOOR_HOME/gateway.sock",
      "default $PLEXMOOR_HOME/ledger.sqlite",
      "default: gateway/prices.json built into the binary",
  };
  // Five matches the length of both arrays.
  for (int i = 0; i < 5; ++i) {
    std::string flag = rows[i][0].first, var = rows[i][0].second;
    // "--home PATH" (11 characters) gets eight spaces; "--price-table PATH" (18) gets one.
    flag.resize(19, ' ');
    // "PLEXMOOR_HOME" (13 characters) gets seven spaces to reach 20.
    var = var.size() < 20 ? var.append(20 - var.size(), ' ') : var + " ";
    want += "  " + flag + var + defaults[i] + "\n";
  }
  want +=
      "\n"
      "Test only: PLEXMOOR_TEST_DIAL_MAP=\"host:port=127.0.0.1:port,...\" sends\n"
      "those upstream addresses to a local mock without TLS and refuses every other\n"
      "non-loopback dial. Never set it for real use.\n"
      "\n"
      "No flag or environment variable accepts a secret. Upstream keys arrive over\n"
      "the management socket and stay in memory.\n";
  EXPECT_EQ(kServeUsage, want);
}

// Every case runs through run with a serve stub that returns ok; status, both outputs and the
// serve call count must all match.
TEST(Run, CommandsFlagsAndStatuses) {
  const std::string usage(kUsage);
  const std::string serve_usage(kServeUsage);
  // Most cases set HOME so that failures come from the flag or setting under test, not from the
  // home lookup.
  const Env home = {{"HOME", "/Users/u"}};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    int status;
    std::string out;
    std::string err;
    int serve_calls;
  };
  // Cases follow run's order of checks: command, flags, positional arguments, address, dial map,
  // home. The two ordering cases leave HOME unset and give a bad dial map, yet expect the earlier
  // check's message.
  const Case cases[] = {
      {"no argument", {}, home, 2, "", usage, 0},
      {"--help", {"--help"}, home, 0, usage, "", 0},
      {"-h", {"-h"}, home, 0, usage, "", 0},
      {"help", {"help"}, home, 0, usage, "", 0},
      {"-help", {"-help"}, home, 0, usage, "", 0},
      {"unknown command", {"version"}, home, 2, "",
       "plexmoor-gateway: unknown command \"version\"\n\n" + usage, 0},
      {"unknown command is quoted", {"se\trve"}, home, 2, "",
       "plexmoor-gateway: unknown command \"se\\trve\"\n\n" + usage, 0},
      {"serve --help", {"serve", "--help"}, home, 0, serve_usage, "", 0},
      {"serve -h", {"serve", "-h"}, home, 0, serve_usage, "", 0},
      {"serve -help after a flag", {"serve", "--home", "/h", "-help"}, home, 0, serve_usage, "",
       0},
      {"undefined flag", {"serve", "--verbose"}, home, 2, "",
       "plexmoor-gateway: flag provided but not defined: -verbose\n", 0},
      {"undefined flag with value", {"serve", "-port=1"}, home, 2, "",
       "plexmoor-gateway: flag provided but not defined: -port\n", 0},
      {"flag without its argument", {"serve", "--home"}, home, 2, "",
       "plexmoor-gateway: flag needs an argument: -home\n", 0},
      {"bad flag syntax", {"serve", "---home"}, home, 2, "",
       "plexmoor-gateway: bad flag syntax: ---home\n", 0},
      {"stray argument", {"serve", "now"}, home, 2, "",
       "plexmoor-gateway: unexpected argument \"now\"\n", 0},
      {"stray argument after flags", {"serve", "--home=/h", "x", "--socket", "/s"}, home, 2, "",
       "plexmoor-gateway: unexpected argument \"x\"\n", 0},
      {"argument after --", {"serve", "--", "--home"}, home, 2, "",
       "plexmoor-gateway: unexpected argument \"--home\"\n", 0},
      {"lone hyphen is an argument", {"serve", "-"}, home, 2, "",
       "plexmoor-gateway: unexpected argument \"-\"\n", 0},
      {"bad host", {"serve"}, {{"HOME", "/Users/u"}, {"PLEXMOOR_HTTP_ADDR", "localhost:8420"}}, 2,
       "",
       "plexmoor-gateway: PLEXMOOR_HTTP_ADDR \"localhost:8420\": host must be 127.0.0.1 "
       "(loopback only)\n",
       0},
      {"bad host from the flag", {"serve", "--http-addr", "[::1]:8420"}, home, 2, "",
       "plexmoor-gateway: PLEXMOOR_HTTP_ADDR \"[::1]:8420\": host must be 127.0.0.1 "
       "(loopback only)\n",
       0},
      {"port 0", {"serve", "--http-addr=127.0.0.1:0"}, home, 2, "",
       "plexmoor-gateway: PLEXMOOR_HTTP_ADDR \"127.0.0.1:0\": port must be 1-65535\n", 0},
      {"port 65536", {"serve"}, {{"HOME", "/u"}, {"PLEXMOOR_HTTP_ADDR", "127.0.0.1:65536"}}, 2, "",
       "plexmoor-gateway: PLEXMOOR_HTTP_ADDR \"127.0.0.1:65536\": port must be 1-65535\n", 0},
      {"missing port", {"serve", "--http-addr", "127.0.0.1"}, home, 2, "",
       "plexmoor-gateway: PLEXMOOR_HTTP_ADDR \"127.0.0.1\": address 127.0.0.1: missing port in "
       "address\n",
       0},
      {"malformed dial map", {"serve"}, {{"HOME", "/u"}, {"PLEXMOOR_TEST_DIAL_MAP", "api.x.com"}},
       2, "",
       "plexmoor-gateway: PLEXMOOR_TEST_DIAL_MAP: dial map entry \"api.x.com\": want "
       "host:port=127.0.0.1:port\n",
       0},
      {"off-limits dial target", {"serve"},
       {{"HOME", "/u"}, {"PLEXMOOR_TEST_DIAL_MAP", "api.x.com:443=127.0.0.1:8318"}}, 2, "",
       "plexmoor-gateway: PLEXMOOR_TEST_DIAL_MAP: dial map entry "
       "\"api.x.com:443=127.0.0.1:8318\": target port 8318 is off limits\n",
       0},
      {"address checked before dial map", {"serve"},
       {{"PLEXMOOR_HTTP_ADDR", "127.0.0.1:0"}, {"PLEXMOOR_TEST_DIAL_MAP", "bad"}}, 2, "",
       "plexmoor-gateway: PLEXMOOR_HTTP_ADDR \"127.0.0.1:0\": port must be 1-65535\n", 0},
      {"dial map checked before home", {"serve"}, {{"PLEXMOOR_TEST_DIAL_MAP", "bad"}}, 2, "",
       "plexmoor-gateway: PLEXMOOR_TEST_DIAL_MAP: dial map entry \"bad\": want "
       "host:port=127.0.0.1:port\n",
       0},
      {"no home", {"serve"}, {}, 2, "",
       "plexmoor-gateway: resolve user home: $HOME is not defined\n", 0},
      {"valid serve", {"serve"}, home, 0, "", "", 1},
      {"valid serve with home variable only", {"serve"}, {{"PLEXMOOR_HOME", "/h"}}, 0, "", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Captured got = RunCommand(c.args, c.env);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.serve_calls, c.serve_calls);
  }
}

// A serve error is printed after the program name and exits 1, leaving standard output empty.
TEST(Run, ServeFailureExitsOne) {
  Captured got = RunCommand({"serve"}, {{"HOME", "/u"}}, base::Error::New("open ledger: disk full"));
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "plexmoor-gateway: open ledger: disk full\n");
}

// The same check runs for SIGINT and SIGTERM, each raised from inside serve while run's signal
// watch is in scope.
TEST(Run, StopSignalEndsServeContext) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    bool stopped = false;
    ServeFunc serve = [&](const base::Context& ctx, const Config&, const Output&,
                          const ReadyFunc&) {
      std::raise(sig);
      // stopped expects SleepFor to return false, that is, the context ended before ten seconds
      // passed rather than after a full wait.
      stopped = !ctx.SleepFor(std::chrono::seconds(10));
      return base::Error();
    };
    Output sink = [](std::string_view) { return base::Error(); };
    // A serve that was ended by a signal and returns ok still exits 0.
    EXPECT_EQ(run({"serve"}, EnvOf({{"HOME", "/u"}}), sink, sink, serve), 0);
    EXPECT_TRUE(stopped);
  }
}

// Calls loadConfig directly with a fixed home, so the expected paths can be written out in full.
TEST(LoadConfig, SettingsFlagsAndDefaults) {
  LookupHome home = [] { return base::Result<std::string>(std::string("/Users/u")); };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    Config want;
  };
  // Each want lists Config's fields in order: Home, HTTPAddr, Socket, Ledger, PriceTable, DialMap.
  // A relative home keeps its trailing slash while the derived paths are cleaned, and the dial map
  // case expects ParseDialMap to drop the spaces, the empty trailing entry and the host's
  // capitals.
  const Case cases[] = {
      {"defaults under the user home",
       {},
       {},
       {"/Users/u/Library/Application Support/Plexmoor", "127.0.0.1:8420",
        "/Users/u/Library/Application Support/Plexmoor/gateway.sock",
        "/Users/u/Library/Application Support/Plexmoor/ledger.sqlite", "", std::nullopt}},
      {"home flag moves socket and ledger",
       {"--home", "/data/pm"},
       {},
       {"/data/pm", "127.0.0.1:8420", "/data/pm/gateway.sock", "/data/pm/ledger.sqlite", "",
        std::nullopt}},
      {"relative home stays relative",
       {"-home=rel/dir/"},
       {},
       {"rel/dir/", "127.0.0.1:8420", "rel/dir/gateway.sock", "rel/dir/ledger.sqlite", "",
        std::nullopt}},
      {"variables",
       {},
       {{"PLEXMOOR_HOME", "/h"},
        {"PLEXMOOR_HTTP_ADDR", "127.0.0.1:9000"},
        {"PLEXMOOR_SOCKET", "/s.sock"},
        {"PLEXMOOR_LEDGER", "/l.sqlite"},
        {"PLEXMOOR_PRICE_TABLE", "/p.json"}},
       {"/h", "127.0.0.1:9000", "/s.sock", "/l.sqlite", "/p.json", std::nullopt}},
      {"flags win over variables",
       {"--home=/fh", "--http-addr", "127.0.0.1:9001", "-socket", "/fs", "--ledger=/fl",
        "--price-table", "/fp"},
       {{"PLEXMOOR_HOME", "/h"},
        {"PLEXMOOR_HTTP_ADDR", "127.0.0.1:9000"},
        {"PLEXMOOR_SOCKET", "/s.sock"},
        {"PLEXMOOR_LEDGER", "/l.sqlite"},
        {"PLEXMOOR_PRICE_TABLE", "/p.json"}},
       {"/fh", "127.0.0.1:9001", "/fs", "/fl", "/fp", std::nullopt}},
      {"empty flag value falls back to the variable",
       {"--home="},
       {{"PLEXMOOR_HOME", "/h"}},
       {"/h", "127.0.0.1:8420", "/h/gateway.sock", "/h/ledger.sqlite", "", std::nullopt}},
      {"flags end at --",
       {"--home", "/h", "--"},
       {},
       {"/h", "127.0.0.1:8420", "/h/gateway.sock", "/h/ledger.sqlite", "", std::nullopt}},
      {"value may look like a flag",
       {"--home", "-weird"},
       {},
       {"-weird", "127.0.0.1:8420", "-weird/gateway.sock", "-weird/ledger.sqlite", "",
        std::nullopt}},
      {"dial map",
       {"--home", "/h"},
       {{"PLEXMOOR_TEST_DIAL_MAP", " API.example.com:443=127.0.0.1:9100 , "}},
       {"/h", "127.0.0.1:8420", "/h/gateway.sock", "/h/ledger.sqlite", "",
        provider::DialMap{{"api.example.com:443", "127.0.0.1:9100"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = loadConfig(c.args, EnvOf(c.env), home);
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    EXPECT_EQ(cfg->Home, c.want.Home);
    EXPECT_EQ(cfg->HTTPAddr, c.want.HTTPAddr);
    EXPECT_EQ(cfg->Socket, c.want.Socket);
    EXPECT_EQ(cfg->Ledger, c.want.Ledger);
    EXPECT_EQ(cfg->PriceTable, c.want.PriceTable);
    // DialMap is compared as an optional, so an absent map must stay absent.
    EXPECT_EQ(cfg->DialMap, c.want.DialMap);
  }
}

TEST(LoadConfig, HomeLookupErrors) {
  // A null LookupHome with no home configured fails with its own message.
  auto none = loadConfig({}, EnvOf({}), nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "cannot resolve the user home directory");

  const base::Error kNoUser = base::Error::New("user: unknown userid 501");
  // The failing lookup's error gets a prefix yet still matches the original through Is.
  auto failed = loadConfig({}, EnvOf({}), [&] { return base::Result<std::string>(kNoUser); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "resolve user home: user: unknown userid 501");
  EXPECT_TRUE(failed.error().Is(kNoUser));

  // The home is not asked for when it is configured.
  bool asked = false;
  auto given = loadConfig({"--home", "/h"}, EnvOf({}), [&] {
    asked = true;
    return base::Result<std::string>(kNoUser);
  });
  EXPECT_TRUE(given.ok());
  EXPECT_FALSE(asked);

  // Help is reported before any home is needed, so even a null LookupHome works.
  auto help = loadConfig({"--help"}, EnvOf({}), nullptr);
  ASSERT_FALSE(help.ok());
  EXPECT_TRUE(help.error().Is(kErrHelp));
}

// Error texts carry the PLEXMOOR_HTTP_ADDR prefix, and split errors also carry the part that names
// the address.
TEST(ValidateHTTPAddr, HostAndPort) {
  struct Case {
    const char* addr;
    const char* error;  // empty: valid
  };
  const Case cases[] = {
      {"127.0.0.1:8420", ""},
      {"127.0.0.1:1", ""},
      {"127.0.0.1:65535", ""},
      {"localhost:8420", "PLEXMOOR_HTTP_ADDR \"localhost:8420\": host must be 127.0.0.1 (loopback only)"},
      {":8420", "PLEXMOOR_HTTP_ADDR \":8420\": host must be 127.0.0.1 (loopback only)"},
      {"[127.0.0.1]:8420", ""},
      {"127.0.0.1:0", "PLEXMOOR_HTTP_ADDR \"127.0.0.1:0\": port must be 1-65535"},
      {"127.0.0.1:65536", "PLEXMOOR_HTTP_ADDR \"127.0.0.1:65536\": port must be 1-65535"},
      {"127.0.0.1:http", "PLEXMOOR_HTTP_ADDR \"127.0.0.1:http\": port must be 1-65535"},
      {"127.0.0.1:", "PLEXMOOR_HTTP_ADDR \"127.0.0.1:\": port must be 1-65535"},
      {"", "PLEXMOOR_HTTP_ADDR \"\": missing port in address"},
      {"::1:80", "PLEXMOOR_HTTP_ADDR \"::1:80\": address ::1:80: too many colons in address"},
      {"[::1:80", "PLEXMOOR_HTTP_ADDR \"[::1:80\": address [::1:80: missing ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(validateHTTPAddr(c.addr).text(), c.error);
  }
}

}  // namespace
}  // namespace gateway
