/*
 * Hands the provider keys stored in the Keychain to the gateway, one slug at a time, and gathers
 * one status per slug. Failures of the Keychain read or of the push are caught per slug, so later
 * slugs are still tried. Any failure text that could quote a key is passed through redactingKey
 * first.
 */
#include "PlexmoorCore/stored_keys.h"

#include <optional>

#include "PlexmoorCore/error_text.h"
#include "PlexmoorCore/keychain_item.h"
#include "PlexmoorCore/white_space.h"

namespace PlexmoorCore {

std::string redactingKey(std::string_view text, std::string_view key) {
  // Every occurrence of the key as stored holds the trimmed key, so one form covers both.
  const std::string_view secret = trimmingWhiteSpace(key);
  // An empty or all-blank key returns the text unchanged. This also matters for termination: find
  // of an empty view matches at `from` every time, and `from` would never advance.
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  // One pass, so that the replacement text itself is never searched again.
  for (std::size_t hit = text.find(secret); hit != std::string_view::npos;
       hit = text.find(secret, from)) {
    out.append(text.substr(from, hit - from));
    out += "[redacted]";
    // The search resumes after the match, inside the original text. For "a e a" with key "a", the
    // hits are at 0 and 4.
    from = hit + secret.size();
  }
  out.append(text.substr(from));
  return out;
}

std::map<std::string, KeyStatus> StoredKeys::push(const std::vector<std::string>& slugs,
                                                  KeychainStoring& keychain, const PushStep& push) {
  std::map<std::string, KeyStatus> statuses;
  for (const std::string& slug : slugs) {
    const KeychainItem item = KeychainItem::provider(slug);
    std::optional<std::string> key;
    try {
      key = keychain.read(item.service, item.account);
    } catch (...) {
      // A failed read records a failed status and skips the push for this slug.
      statuses.insert_or_assign(
          slug, KeyStatus::failed("Keychain read failed (" + currentErrorText() + ")"));
      continue;
    }
    // A missing or empty key adds no entry, and nothing is pushed.
    if (!key || key->empty()) continue;
    try {
      push(*key, slug);
      statuses.insert_or_assign(slug, KeyStatus::pushed());
    } catch (...) {
      // insert_or_assign means that when a slug appears twice, the later outcome replaces the
      // earlier one. The error text is scrubbed of the key exactly as it was read.
      statuses.insert_or_assign(slug,
                                KeyStatus::savedPushFailed(redactingKey(currentErrorText(), *key)));
    }
  }
  return statuses;
}

}  // namespace PlexmoorCore
