// Upstream provider keys, held in memory only, and the redaction of secrets in
// every text that leaves the gateway (log lines, error messages, ledger texts).
#ifndef PLEXMOOR_SECRETS_SECRETS_H_
#define PLEXMOOR_SECRETS_SECRETS_H_

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace secrets {

// Values shorter than this are never remembered for redaction.
inline constexpr std::size_t minKnownLen = 6;

// Upstream keys by provider slug. Safe for concurrent use: readers share the lock,
// Set is exclusive. A key lives until the process ends; there is no removal.
// Formatting a Store never shows its contents.
class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Remembers the key for redaction, then stores it under slug, replacing any
  // earlier key. The caller trims it and refuses an empty one.
  void Set(std::string_view slug, std::string_view key);
  // The key stored under slug, if any.
  std::optional<std::string> Get(std::string_view slug) const;
  // Whether a key is stored under slug (also an empty one).
  bool Has(std::string_view slug) const;

  // Both text forms of a store: "secrets.Store{redacted}".
  std::string String() const { return "secrets.Store{redacted}"; }
  std::string DebugString() const { return String(); }
  friend std::ostream& operator<<(std::ostream& os, const Store& s) { return os << s.String(); }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> keys_;
};

// Adds value to the process-wide set of remembered secrets when it is at least
// minKnownLen bytes long. Nothing is ever removed from the set.
void Remember(std::string_view value);

// text with every secret it recognises replaced by "[REDACTED]": remembered values,
// credential header values (the header name and a bearer/basic scheme word kept),
// JSON "key"/"api_key"/"apikey" string members, and key-like tokens (OpenRouter,
// OpenAI, xAI, this gateway's client keys, Google API keys). Never fails; runs in
// time linear in the text.
std::string Redact(std::string_view text);

// text with every remembered value masked by "[REDACTED]", and nothing else: no
// pattern runs. nullopt when text holds none. Cheap enough for every frame a
// stream relays: the values are searched for as they are, and each thread keeps
// its own copy of them, refreshed when one is added.
std::optional<std::string> MaskRemembered(std::string_view text);

namespace internal {
// Redact with every pattern run whatever the text holds, for checking that the
// literal pre-checks Redact uses never skip a match.
std::string RedactEveryPass(std::string_view text);
}  // namespace internal

// A byte sink that redacts everything written through it and passes the result to
// the wrapped sink W in one write.
class RedactingWriter {
 public:
  using Sink = std::function<base::Error(std::string_view data)>;

  explicit RedactingWriter(Sink w) : w_(std::move(w)) {}

  // The number of bytes given (not of the redacted text), or the error of W (and
  // so a count of 0).
  base::Result<std::size_t> Write(std::string_view p) const;
  // This writer as a sink of its own, e.g. for a logger.
  Sink AsSink() const;

 private:
  Sink w_;
};

}  // namespace secrets

#endif  // PLEXMOOR_SECRETS_SECRETS_H_
