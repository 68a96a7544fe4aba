#ifndef PLEXMOOR_CORE_OBSERVATION_H_
#define PLEXMOOR_CORE_OBSERVATION_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace PlexmoorCore {

// Base of the observable desktop models. Observers hear the name of each property that
// changed. A whole-value assignment through `assign` notifies only when the new value
// differs from the old one; a change made in place through `mutate` (one map entry, one
// list element, one draft field) always notifies. Models live on the main thread, so
// there is no locking; observers must not add or remove observers while being notified.
class Observable {
 public:
  using Observer = std::function<void(std::string_view property)>;
  using Token = std::uint64_t;

  Observable() = default;
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;
  virtual ~Observable() = default;

  // Registers an observer; the token removes it again.
  Token addObserver(Observer observer);
  void removeObserver(Token token);

 protected:
  // Stores `value` in `storage` and notifies when it changed. Returns whether it did.
  template <typename T, typename U>
  bool assign(T& storage, U&& value, std::string_view property) {
    if (storage == value) return false;
    storage = std::forward<U>(value);
    notify(property);
    return true;
  }

  // Stores `value` and notifies whatever it was (for properties that notify on every
  // assignment).
  template <typename T, typename U>
  void assignAlways(T& storage, U&& value, std::string_view property) {
    storage = std::forward<U>(value);
    notify(property);
  }

  // Runs `change` on the property in place and notifies.
  template <typename T, typename F>
  void mutate(T& storage, std::string_view property, F&& change) {
    std::forward<F>(change)(storage);
    notify(property);
  }

  void notify(std::string_view property);

 private:
  std::vector<std::pair<Token, Observer>> observers_;
  Token next_token_ = 1;
};

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_OBSERVATION_H_
