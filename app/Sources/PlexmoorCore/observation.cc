/*
 * Keeps observers in registration order under increasing tokens, removes them by token, and calls
 * each one with the property name.
 */
#include "PlexmoorCore/observation.h"

#include <algorithm>

namespace PlexmoorCore {

Observable::Token Observable::addObserver(Observer observer) {
  // Tokens start at 1 and are never reused.
  Token token = next_token_++;
  observers_.emplace_back(token, std::move(observer));
  return token;
}

void Observable::removeObserver(Token token) {
  std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
}

void Observable::notify(std::string_view property) {
  for (const auto& [token, observer] : observers_) observer(property);
}

}  // namespace PlexmoorCore
