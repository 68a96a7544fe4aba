#include <mutex>

#include "secrets/secrets.h"

namespace secrets {

void Store::Set(std::string_view slug, std::string_view key) {
  // The remembered set's lock is taken and released before the store's.
  Remember(key);
  std::unique_lock lock(mu_);
  keys_.insert_or_assign(std::string(slug), std::string(key));
}

std::optional<std::string> Store::Get(std::string_view slug) const {
  std::shared_lock lock(mu_);
  auto it = keys_.find(slug);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

bool Store::Has(std::string_view slug) const {
  std::shared_lock lock(mu_);
  return keys_.find(slug) != keys_.end();
}

}  // namespace secrets
