#ifndef PLEXMOOR_CORE_LEDGER_READ_ERROR_H_
#define PLEXMOOR_CORE_LEDGER_READ_ERROR_H_

#include <exception>
#include <string>
#include <string_view>

namespace PlexmoorCore {

// The failure of every desktop ledger reader. Its text (`what()` and `description()`)
// is the value's default description: open(path: "...", message: "...") or
// query(message: "..."), each text quoted and escaped as in a string literal.
class LedgerReadError : public std::exception {
 public:
  enum class Case { open, query };

  // The ledger could not be opened; `path` is the text handed to SQLite.
  static LedgerReadError open(std::string path, std::string message);
  // A statement could not be prepared or stepped.
  static LedgerReadError query(std::string message);

  Case kind() const { return kind_; }
  // Empty for a query error.
  const std::string& path() const { return path_; }
  const std::string& message() const { return message_; }

  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const LedgerReadError& other) const {
    return kind_ == other.kind_ && path_ == other.path_ && message_ == other.message_;
  }

 private:
  LedgerReadError(Case kind, std::string path, std::string message);

  Case kind_;
  std::string path_;
  std::string message_;
  std::string description_;
};

// `text` in double quotes with quote, backslash and control characters escaped as in a
// string literal.
std::string quotedLiteral(std::string_view text);

}  // namespace PlexmoorCore

#endif  // PLEXMOOR_CORE_LEDGER_READ_ERROR_H_
