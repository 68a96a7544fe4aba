// Errors as values: a chain of error nodes, each with its whole message text and an
// optional wrapped cause, so a caller can test any error for a sentinel it wraps.
#ifndef PLEXMOOR_BASE_ERROR_H_
#define PLEXMOOR_BASE_ERROR_H_

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

class Error;

// One link of an error chain. Packages derive from it for errors that carry fields
// (an HTTP status, a kind); As<T> finds such a node anywhere in the chain.
struct ErrorNode {
  virtual ~ErrorNode() = default;
  std::string text;                  // the whole message, cause included
  std::shared_ptr<const ErrorNode> cause;  // the %w-wrapped error, or null
};

// A possibly-absent error. A default-constructed Error is "no error" (ok()).
// Copies share the node, so a sentinel compares by identity.
class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // A new error with this text and no cause (errors.New). Declare sentinels as
  //   inline const base::Error kErrFoo = base::Error::New("foo");
  static Error New(std::string text);
  // An error whose text is `text` and which wraps `cause` (fmt.Errorf with %w).
  // The caller composes `text`, usually ending in cause.text().
  static Error Wrap(std::string text, const Error& cause);
  // A node of a derived type, for errors that carry fields.
  template <class T, class... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  bool ok() const { return node_ == nullptr; }
  // The message; empty when ok().
  const std::string& text() const;
  // The wrapped cause; ok() when there is none.
  Error cause() const { return ok() ? Error() : Error(node_->cause); }
  const ErrorNode* node() const { return node_.get(); }

  // True when this error or any error it wraps is `target` (by identity).
  bool Is(const Error& target) const;

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// The first node of type T in err's chain, or null.
template <class T>
const T* As(const Error& err) {
  for (const ErrorNode* n = err.node(); n != nullptr; n = n->cause.get()) {
    if (auto* t = dynamic_cast<const T*>(n)) return t;
  }
  return nullptr;
}

// A value or an error. Never holds both; an ok() Error is not a valid error state.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>);

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<1>(v_);
  }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

// Go's %q: the text in double quotes, with \" \\ \a \b \f \n \r \t \v, \xNN for bytes
// that are not valid UTF-8, \uNNNN or \UNNNNNNNN for runes that are not printable,
// and printable runes (Unicode letters, marks, numbers, punctuation, symbols, and
// the ASCII space) kept as they are.
std::string Quote(std::string_view s);

}  // namespace base

#endif  // PLEXMOOR_BASE_ERROR_H_
