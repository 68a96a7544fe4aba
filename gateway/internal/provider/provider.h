// Upstream providers: the built-in provider table, stored provider configuration
// and its rules, the registry that resolves providers and models into hops, the
// per-hop request checks, and the executor that sends one hop's body upstream.
//
// Failures that an API shows to its caller are base::Error values whose node is a
// provider::Error (find it with base::As<provider::Error>); transport failures of
// an upstream exchange are plain errors.
#ifndef PLEXMOOR_PROVIDER_PROVIDER_H_
#define PLEXMOOR_PROVIDER_PROVIDER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "provider/dialer.h"
#include "translate/translate.h"

namespace secrets {
class Store;
}

namespace provider {

// ---------------------------------------------------------------------------
// Built-in providers

// One built-in provider.
struct Spec {
  std::string_view Slug;
  std::string_view DefaultBase;  // empty when the provider has none
  bool Local = false;            // a model server on this machine
  bool TierA = false;            // a subscription sign-in provider, refused by this build
};

// The eleven built-in providers in slug order. Fixed for the life of the process.
const std::vector<Spec>& Specs();

// The built-in provider of this slug, or null.
const Spec* Lookup(std::string_view slug);

// The Tier A slug a model name is addressed to ("chatgpt/gpt-5" gives "chatgpt"),
// or nullopt.
std::optional<std::string_view> TierAFor(std::string_view model);

// The upstream wire format of a provider for a client format.
translate::Format UpstreamFormat(std::string_view slug, std::string_view client);

// ---------------------------------------------------------------------------
// Values

// One provider's stored configuration; also its JSON form (members in this order).
struct Config {
  std::string Slug;
  bool Enabled = false;
  std::string BaseURL;
  std::string Tier;                    // "included", "payg" or "local"
  std::int64_t DailyRequestCap = 0;    // requests per UTC day; 0 = no cap
  std::int64_t MonthlyRequestCap = 0;  // requests per UTC month; 0 = no cap
  std::vector<std::string> Models;     // in configured order
  friend bool operator==(const Config&, const Config&) = default;
};

// Writes the seven members of c (no braces), so that views can add their own.
void WriteConfigMembers(base::json::Writer& w, const Config& c);
// c as a JSON object, compact, without a trailing line feed.
std::string ConfigJSON(const Config& c);

// One resolved upstream target.
struct Hop {
  std::string Provider;
  std::string Model;
  translate::Format Format;  // the upstream wire format
  std::string BaseURL;
  std::string Tier;
  bool Local = false;
  bool AllowPaidFallback = false;
  std::int64_t DailyRequestCap = 0;
  std::int64_t MonthlyRequestCap = 0;
  friend bool operator==(const Hop&, const Hop&) = default;
};

// What is routed.
struct Route {
  translate::Format Client;
  std::string Model;
  translate::Head Head;
};

// The API error value. Its text is Code, ": ", Message.
struct Error : base::ErrorNode {
  int Status = 0;
  std::string Code;
  std::string Message;
  std::string Provider;  // slug, or empty
};
base::Error NewError(int status, std::string code, std::string message, std::string provider = {});

// The per-hop request checks the proxy runs before translating for a hop.
base::Error CheckRequest(const Hop& hop, const translate::Head& head);

// ---------------------------------------------------------------------------
// Registry

// Stores one configuration durably (the ledger).
class ConfigSaver {
 public:
  virtual ~ConfigSaver() = default;
  virtual base::Error SaveProviderConfig(const base::Context& ctx, const Config& cfg) = 0;
};

// The stored provider configurations. Safe for concurrent use: readers share a
// lock, Put/Load/SetSaver take it exclusively. Put holds it while the saver runs,
// so readers never see a configuration the saver does not hold.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The saver must outlive the registry (or be replaced). Null removes it.
  void SetSaver(ConfigSaver* saver);

  // Validates and normalises cfg under `slug` (a slug inside cfg is ignored),
  // saves it through the saver, and only then stores it in memory.
  base::Result<Config> Put(std::string_view slug, Config cfg);

  // Replaces every configuration with the valid ones of `configs` (validated under
  // their own Slug; a later one of a slug wins). The saver is not called. Returns
  // one error line per skipped configuration, or ok.
  base::Error Load(const std::vector<Config>& configs);

  std::optional<Config> Get(std::string_view slug) const;
  // One configuration per built-in provider (stored, else the default), by slug.
  std::vector<Config> List() const;
  // The stored configurations with Enabled set, by slug.
  std::vector<Config> Enabled() const;

  base::Result<Hop> HopFor(std::string_view slug, std::string_view model,
                           std::string_view client) const;
  // Model lookup: one hop from the first enabled provider (slug order) listing the model.
  base::Result<std::vector<Hop>> Resolve(const base::Context& ctx, const Route& route) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Config, std::less<>> configs_;
  ConfigSaver* saver_ = nullptr;
};

// ---------------------------------------------------------------------------
// Upstream answers

// Response header fields in arrival order; names compare without letter case.
class Header {
 public:
  void Add(std::string name, std::string value);
  // The first value of `name`, or empty.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The body of an upstream answer, read on the caller's thread as it arrives.
// Destroying it closes the exchange (a body not read to its end drops the
// connection; one read to its end leaves the connection for reuse).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The next bytes: at least one byte, an empty view at the clean end of the
  // body, or an error (transport failure, or ctx done: then the error is or
  // wraps ctx.Err()). The view stays valid until the next call.
  virtual base::Result<std::string_view> Read(const base::Context& ctx) = 0;
};

// A body held in memory, handed out whole or `piece` bytes at a time; for fakes.
std::unique_ptr<BodyReader> StringBody(std::string data, std::size_t piece = 0);

// Reads a body to its end, or up to `limit` bytes (more are left unread).
base::Result<std::string> ReadAll(const base::Context& ctx, BodyReader& body,
                                  std::size_t limit = SIZE_MAX);

// An upstream HTTP answer whose body is still unread.
struct Response {
  int Status = 0;
  std::string StatusLine;  // code and reason phrase, "503 Service Unavailable"
  provider::Header Header;
  std::unique_ptr<BodyReader> Body;
};

// Sends one hop's body upstream: the router's upstream sender. Any HTTP status
// is an answer; errors are failures to build or send the request.
class Sender {
 public:
  virtual ~Sender() = default;
  // The body is taken by value so that a caller done with it moves it on.
  virtual base::Result<Response> Send(const base::Context& ctx, const Hop& hop, std::string body,
                                      bool stream) = 0;
};

// ---------------------------------------------------------------------------
// Executor

// The endpoint URL of a hop, or a provider Error.
base::Result<std::string> URL(const Hop& hop, bool stream);

// Settings of the upstream HTTP client. The defaults are the gateway's; tests
// shorten them.
struct ClientOptions {
  std::chrono::milliseconds HeaderTimeout = std::chrono::seconds(120);
  std::chrono::milliseconds DialTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds TLSHandshakeTimeout = std::chrono::seconds(15);
  std::chrono::milliseconds IdleConnTimeout = std::chrono::seconds(90);
  std::size_t MaxIdleConns = 64;
};

// Sends translated bodies upstream over libcurl with the provider's key: no
// redirects followed, no proxy, HTTP/2 over TLS where offered, idle connections
// reused across requests. Send may be called from many threads at once; each
// body it returns is read by one thread and must be destroyed before the executor.
class Executor : public Sender {
 public:
  // `secrets` and `dialer` must outlive the executor. The dialer's map decides
  // which addresses may be reached and how; its OnDial is called once per new
  // upstream connection.
  Executor(const secrets::Store* secrets, const Dialer* dialer, ClientOptions opts = {});
  ~Executor() override;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  base::Result<Response> Send(const base::Context& ctx, const Hop& hop, std::string body,
                              bool stream) override;

  struct Pool;   // idle transfer handles with their connections
  struct Plans;  // what Send derives from a hop's shape, kept across requests

 private:
  const secrets::Store* secrets_;
  const Dialer* dialer_;
  ClientOptions opts_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Plans> plans_;
};

}  // namespace provider

#endif  // PLEXMOOR_PROVIDER_PROVIDER_H_
