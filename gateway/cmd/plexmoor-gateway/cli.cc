/*
 * Turns the program's arguments and environment into one serve run and an exit status. run
 * dispatches on the first argument and hands everything after "serve" to loadConfig. loadConfig
 * parses flags with FlagSet, takes each setting from its flag or else its environment variable,
 * and checks them in a fixed order: HTTP address, then test dial map, then home directory, with
 * the socket and ledger paths derived last. The helpers in the anonymous namespace reproduce Go
 * library behaviour (flag parsing, path cleaning, host:port splitting, integer parsing), including
 * the error texts the tests compare.
 */
#include "cli.h"

#include <cstdint>
#include <map>

#include "signals.h"

namespace gateway {

// run matches this with Error::Is to tell a help request from a real configuration error, so help
// exits 0 and prints kServeUsage on standard output.
const base::Error kErrHelp = base::Error::New("flag: help requested");

// Printed on standard output for a help request, and on standard error (after any unknown-command
// line) when the command is missing or unknown.
const std::string_view kUsage =
    "plexmoor-gateway: local AI gateway for Plexmoor\n"
    "\n"
    "Usage:\n"
    "  plexmoor-gateway serve [flags]   run the gateway\n"
    "  plexmoor-gateway --help          show this help\n"
    "\n"
    "The client API listens on 127.0.0.1 only (default 127.0.0.1:8420). The\n"
    "management API is HTTP on a private unix socket (mode 0600, peer uid checked).\n"
    "Run \"plexmoor-gateway serve --help\" for flags and environment variables.\n";

// Printed by run only when serve's flags ask for help; the test rebuilds this text column by
// column, so a new flag means editing both.
const std::string_view kServeUsage =
    "Usage: plexmoor-gateway serve [flags]\n"
    "\n"
    "Flags override environment variables.\n"
    "\n"
    "  --home PATH        PLEXMOOR_HOME       default ~/Library/Application Support/Plexmoor\n"
    "  --http-addr ADDR   PLEXMOOR_HTTP_ADDR  default 127.0.0.1:8420 (host must be 127.0.0.1)\n"
    "  --socket PATH      PLEXMOOR_SOCKET     default $PLEXMOOR_HOME/gateway.sock\n"
    "  --ledger PATH      PLEXMOOR_LEDGER     default $PLEXMOOR_HOME/ledger.sqlite\n"
    "  --price-table PATH PLEXMOOR_PRICE_TABLE default: gateway/prices.json built into the binary\n"
    "\n"
    "Test only: PLEXMOOR_TEST_DIAL_MAP=\"host:port=127.0.0.1:port,...\" sends\n"
    "those upstream addresses to a local mock without TLS and refuses every other\n"
    "non-loopback dial. Never set it for real use.\n"
    "\n"
    "No flag or environment variable accepts a secret. Upstream keys arrive over\n"
    "the management socket and stay in memory.\n";

namespace {

// Prefix of every error line run prints, as in "plexmoor-gateway: <error>\n".
constexpr std::string_view kProgram = "plexmoor-gateway";

// Text flags with the syntax of Go's flag package: -name or --name, the value after
// "=" or as the next argument; parsing stops at the first non-flag and after "--".
class FlagSet {
 public:
  // The pointer must outlive every Parse call, which writes through it; registering a name again
  // replaces the earlier target.
  void String(std::string name, std::string* value) { flags_[std::move(name)] = value; }

  // On success, the arguments left after the flags.
  base::Result<std::vector<std::string>> Parse(const std::vector<std::string>& args) const {
    // i counts the consumed arguments, so the remainder returned is args[i..].
    std::size_t i = 0;
    while (i < args.size()) {
      const std::string& s = args[i];
      // A lone "-" or any word not starting with '-' is the first positional argument and stays in
      // the remainder.
      if (s.size() < 2 || s[0] != '-') break;
      std::size_t minuses = 1;
      if (s[1] == '-') {
        minuses = 2;
        // A bare "--" ends the flags and is itself consumed, so "--home /h --" leaves nothing
        // behind.
        if (s.size() == 2) {
          ++i;
          break;
        }
      }
      std::string name = s.substr(minuses);
      // Three leading hyphens, or a name starting with '=', is a syntax error: "---home" gives
      // name "-home".
      if (name.empty() || name[0] == '-' || name[0] == '=') {
        return base::Error::New("bad flag syntax: " + s);
      }
      ++i;
      bool has_value = false;
      std::string value;
      // The search starts at 1 because a leading '=' was rejected above; "-home=/h" splits into
      // "home" and "/h", and "-home=" sets an empty value.
      if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        has_value = true;
      }
      auto it = flags_.find(name);
      if (it == flags_.end()) {
        // help and h are recognised only while unregistered, so "-help" anywhere among the flags,
        // even after valid ones, yields kErrHelp.
        if (name == "help" || name == "h") return kErrHelp;
        // The name is reported without its "=value" part, so "-port=1" gives "-port".
        return base::Error::New("flag provided but not defined: -" + name);
      }
      // Without "=", the next argument is the value even when it starts with '-', so "--home
      // -weird" sets home to "-weird".
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      // Only a flag that ends the list, like a trailing "--home", gets here, because any following
      // argument would have been taken as its value.
      if (!has_value) return base::Error::New("flag needs an argument: -" + name);
      *it->second = std::move(value);
    }
    return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  }

 private:
  // The transparent comparator lets find take the name directly; a flag given twice keeps its last
  // value.
  std::map<std::string, std::string*, std::less<>> flags_;
};

// Go's path.Clean: the shortest equivalent slash-separated path.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    // Empty parts, from repeated or trailing slashes, and "." parts are dropped.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels the previous real part; above the root it is dropped, and in a relative path
      // it is kept, so "/a/../../b" gives "/b" while "../a" stays "../a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // A path that cancels out entirely, like "a/..", becomes ".".
  return out.empty() ? "." : out;
}

// Go's filepath.Join: the non-empty elements joined by "/" and cleaned.
std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    // Skipping empty elements keeps an empty element from adding a stray slash.
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  // Cleaning removes doubled slashes: {"rel/dir/", "gateway.sock"} joins to
  // "rel/dir//gateway.sock" and cleans to "rel/dir/gateway.sock"; all-empty input gives "" rather
  // than ".".
  return joined.empty() ? "" : CleanPath(joined);
}

// Go's net.SplitHostPort, with its error texts.
base::Error SplitHostPort(std::string_view hostport, std::string_view* host,
                          std::string_view* port) {
  // Errors name the address unless it is empty, so "" yields just "missing port in address".
  auto addr_err = [&](std::string_view why) {
    std::string text;
    if (!hostport.empty()) {
      text = "address ";
      text.append(hostport);
      text.append(": ");
    }
    text.append(why);
    return base::Error::New(std::move(text));
  };
  // The port follows the last colon; colons before it are allowed only inside brackets.
  std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addr_err("missing port in address");
  std::size_t j = 0, k = 0;
  // For "[::1]:8420", ']' at 4 sits right before the last colon at 5, giving host "::1" and port
  // "8420"; j and k mark where a stray bracket would be an error.
  if (hostport[0] == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addr_err("missing ']' in address");
    if (end + 1 == hostport.size()) return addr_err("missing port in address");
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addr_err("too many colons in address");
      return addr_err("missing port in address");
    }
    *host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    *host = hostport.substr(0, i);
    // "::1:80" splits at its last colon into host "::1", which still holds a colon.
    if (host->find(':') != std::string_view::npos) return addr_err("too many colons in address");
  }
  if (hostport.find('[', j) != std::string_view::npos) {
    return addr_err("unexpected '[' in address");
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return addr_err("unexpected ']' in address");
  }
  *port = hostport.substr(i + 1);
  return base::Error();
}

// Go's strconv.Atoi on a port: an optional sign and decimal digits.
std::optional<std::int64_t> Atoi(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // The check comes before multiplying, so v*10 + digit never passes INT64_MAX; an over-long
    // port returns nullopt.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  // A sign is accepted, so "+80" parses as 80 and "-80" as -80, which the caller's range check
  // then rejects.
  return neg ? -v : v;
}

// The flag's value when set, else the variable's.
std::string Setting(const std::string& flag, const LookupEnv& env, std::string_view var) {
  // An empty flag value counts as unset, so "--home=" falls back to PLEXMOOR_HOME; a null env
  // gives an empty setting.
  if (!flag.empty()) return flag;
  return env ? env(var) : std::string();
}

void Print(const Output& out, std::string_view text) {
  // Output errors are ignored, and a null destination drops the text.
  if (out) (void)out(text);
}

}  // namespace

base::Error validateHTTPAddr(std::string_view addr) {
  // The prefix names PLEXMOOR_HTTP_ADDR even when the value came from --http-addr.
  const std::string prefix = "PLEXMOOR_HTTP_ADDR " + base::Quote(addr) + ": ";
  std::string_view host, port;
  if (base::Error e = SplitHostPort(addr, &host, &port); !e.ok()) {
    return base::Error::Wrap(prefix + e.text(), e);
  }
  if (host != "127.0.0.1") return base::Error::New(prefix + "host must be 127.0.0.1 (loopback only)");
  auto p = Atoi(port);
  // Non-numeric, empty and overflowing ports reach here as nullopt and share the range message.
  if (!p || *p < 1 || *p > 65535) return base::Error::New(prefix + "port must be 1-65535");
  return base::Error();
}

base::Result<Config> loadConfig(const std::vector<std::string>& args, const LookupEnv& env,
                                const LookupHome& home) {
  std::string home_flag, addr_flag, socket_flag, ledger_flag, prices_flag;
  FlagSet flags;
  flags.String("home", &home_flag);
  flags.String("http-addr", &addr_flag);
  flags.String("socket", &socket_flag);
  flags.String("ledger", &ledger_flag);
  flags.String("price-table", &prices_flag);
  // Flags are parsed first, so a help request or a flag error wins over any bad setting.
  auto rest = flags.Parse(args);
  if (!rest.ok()) return rest.error();
  // Any positional argument is an error, including one after "--".
  if (!rest->empty()) return base::Error::New("unexpected argument " + base::Quote(rest->front()));

  Config cfg;
  cfg.Home = Setting(home_flag, env, "PLEXMOOR_HOME");
  cfg.HTTPAddr = Setting(addr_flag, env, "PLEXMOOR_HTTP_ADDR");
  // Only the address gets its default here; socket and ledger wait until the home is known.
  if (cfg.HTTPAddr.empty()) cfg.HTTPAddr = kDefaultHTTPAddr;
  cfg.Socket = Setting(socket_flag, env, "PLEXMOOR_SOCKET");
  cfg.Ledger = Setting(ledger_flag, env, "PLEXMOOR_LEDGER");
  cfg.PriceTable = Setting(prices_flag, env, "PLEXMOOR_PRICE_TABLE");

  // The address is checked before the dial map and the home, so a bad address is reported even
  // when those are broken too.
  if (base::Error e = validateHTTPAddr(cfg.HTTPAddr); !e.ok()) return e;

  // When this variable is unset or empty, DialMap stays absent.
  if (std::string dial = env ? env("PLEXMOOR_TEST_DIAL_MAP") : ""; !dial.empty()) {
    auto map = provider::ParseDialMap(dial);
    if (!map.ok()) return base::Error::New("PLEXMOOR_TEST_DIAL_MAP: " + map.error().text());
    cfg.DialMap = std::move(*map);
  }

  // home is called only when neither the flag nor the variable gave a home, so a configured home
  // never triggers the lookup.
  if (cfg.Home.empty()) {
    if (!home) return base::Error::New("cannot resolve the user home directory");
    auto dir = home();
    if (!dir.ok()) return base::Error::Wrap("resolve user home: " + dir.error().text(), dir.error());
    // For example, "/Users/u" becomes "/Users/u/Library/Application Support/Plexmoor".
    cfg.Home = JoinPath({*dir, "Library", "Application Support", "Plexmoor"});
  }
  // These paths derive from the final home, so --home or PLEXMOOR_HOME moves both files unless
  // each one is set itself.
  if (cfg.Socket.empty()) cfg.Socket = JoinPath({cfg.Home, "gateway.sock"});
  if (cfg.Ledger.empty()) cfg.Ledger = JoinPath({cfg.Home, "ledger.sqlite"});
  return cfg;
}

int run(const std::vector<std::string>& args, const LookupEnv& env, const Output& out,
        const Output& err, const ServeFunc& serve_fn) {
  // A missing command prints the usage on standard error and exits 2.
  if (args.empty()) {
    Print(err, kUsage);
    return 2;
  }
  const std::string& cmd = args[0];
  if (cmd == "-h" || cmd == "help" || cmd == "-help" || cmd == "--help") {
    Print(out, kUsage);
    return 0;
  }
  // Quote escapes control characters, so a tab shows as \t in the message.
  if (cmd != "serve") {
    std::string text(kProgram);
    text += ": unknown command " + base::Quote(cmd) + "\n\n";
    text.append(kUsage);
    Print(err, text);
    return 2;
  }

  // Like os.UserHomeDir: $HOME, as the environment given to run holds it.
  LookupHome home = [&env]() -> base::Result<std::string> {
    // Captures env by reference, which holds because the lambda is called only inside loadConfig
    // while run's env is alive.
    std::string h = env ? env("HOME") : "";
    // An empty $HOME counts as undefined and surfaces as "resolve user home: $HOME is not
    // defined".
    if (h.empty()) return base::Error::New("$HOME is not defined");
    return h;
  };
  // args[0] is "serve", so loadConfig sees only the flags after it.
  auto cfg = loadConfig(std::vector<std::string>(args.begin() + 1, args.end()), env, home);
  if (!cfg.ok()) {
    if (cfg.error().Is(kErrHelp)) {
      Print(out, kServeUsage);
      return 0;
    }
    Print(err, std::string(kProgram) + ": " + cfg.error().text() + "\n");
    return 2;
  }

  // A cancellable child of Background, so it can be ended both by the signal watch and by the
  // Cancel below.
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  base::Error serve_err;
  {
    SignalWatch signals(ctx);  // released when serving ends
    // No ready callback is passed, and a null serve_fn counts as a clean serve.
    serve_err = serve_fn ? serve_fn(ctx, *cfg, err, ReadyFunc()) : base::Error();
  }
  // Runs on every path after the watch is gone, ending the context for anything still holding it.
  ctx.Cancel();
  if (!serve_err.ok()) {
    Print(err, std::string(kProgram) + ": " + serve_err.text() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace gateway
