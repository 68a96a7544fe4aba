#include "PlexmoorCore/stored_keys.h"

#include <optional>

#include "PlexmoorCore/error_text.h"
#include "PlexmoorCore/keychain_item.h"
#include "PlexmoorCore/white_space.h"

namespace PlexmoorCore {

std::string redactingKey(std::string_view text, std::string_view key) {
  const std::string_view trimmed = trimmingWhiteSpace(key);
  if (trimmed.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  // One pass, so that the replacement text itself is never searched again.
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    if (rest.starts_with(key)) {
      out += "[redacted]";
      i += key.size();
    } else if (rest.starts_with(trimmed)) {
      out += "[redacted]";
      i += trimmed.size();
    } else {
      out += text[i++];
    }
  }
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
      statuses.insert_or_assign(
          slug, KeyStatus::failed("Keychain read failed (" + currentErrorText() + ")"));
      continue;
    }
    if (!key || key->empty()) continue;
    try {
      push(*key, slug);
      statuses.insert_or_assign(slug, KeyStatus::pushed());
    } catch (...) {
      statuses.insert_or_assign(slug,
                                KeyStatus::savedPushFailed(redactingKey(currentErrorText(), *key)));
    }
  }
  return statuses;
}

}  // namespace PlexmoorCore
