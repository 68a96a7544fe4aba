// Endpoint URLs, request body edits and the answer types.
#include <algorithm>
#include <map>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "provider/internal.h"
#include "provider/provider.h"

namespace provider {
namespace {

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Go's url.PathEscape: one path segment, so "/" becomes %2F.
std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Letters, digits and -_.~$&+:=@ stay literal; every other byte, '/' and '?' included, is
    // percent-encoded.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
                c == ':' || c == '=' || c == '@';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High nibble, then low nibble: a space (0x20) becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Hands out one fixed string in chunks of at most piece_ bytes, where piece_ 0 means the whole
// rest at once; an empty view marks the end.
class StringBodyReader final : public BodyReader {
 public:
  StringBodyReader(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  base::Result<std::string_view> Read(const base::Context& ctx) override {
    // A done context fails the read before any bytes move, even partway through the string.
    if (!ctx.Err().ok()) return ctx.Err();
    // Once off_ reaches the end, n is 0 and every later Read returns an empty view.
    std::size_t n = data_.size() - off_;
    if (piece_ != 0) n = std::min(n, piece_);
    std::string_view out(data_.data() + off_, n);
    off_ += n;
    return out;
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t off_ = 0;
};

}  // namespace

base::Result<std::string> URL(const Hop& hop, bool stream) {
  std::string base(TrimTrailingSlashes(hop.BaseURL));
  if (hop.Format == translate::kGemini) {
    if (!base::HasSuffix(base, "/v1beta")) base += "/v1beta";
    std::string_view model = hop.Model;
    constexpr std::string_view kPrefix = "models/";
    // The strict size check keeps a model of exactly "models/" whole, so the escaped segment is
    // never empty; "models/m1" becomes "m1".
    if (model.size() > kPrefix.size() && base::HasPrefix(model, kPrefix)) {
      model.remove_prefix(kPrefix.size());
    }
    return base + "/models/" + PathEscape(model) +
           (stream ? ":streamGenerateContent" : ":generateContent");
  }
  if (hop.Format == translate::kOpenAIChat) return base + "/chat/completions";
  if (hop.Format == translate::kOpenAIResponses) return base + "/responses";
  if (hop.Format == translate::kAnthropicMessages) {
    return base + (base::HasSuffix(base, "/v1") ? "/messages" : "/v1/messages");
  }
  return NewError(500, "INTERNAL", "hop has no wire format");
}

namespace internal {

std::string StripFields(std::string body, const std::vector<std::string_view>& names) {
  // Only the top level is read: a large body never becomes one JSON tree.
  auto parsed = base::json::ParseShallow(body, 1);
  // A body that does not parse or is not a JSON object passes through unchanged.
  if (!parsed.ok() || !parsed->is_object()) return body;
  // Map semantics: a repeated member name keeps its last value.
  std::map<std::string_view, std::string_view> members;
  for (const auto& [name, value] : parsed->members()) members[name] = value.raw();
  bool removed = false;
  for (std::string_view n : names) removed |= members.erase(n) > 0;
  // When no listed name is present, the original text is returned byte for byte.
  if (!removed) return body;
  base::json::Writer w;
  w.BeginObject();
  // Members come out in std::map key order, so a rewritten body loses its original member order
  // and whitespace.
  for (const auto& [name, raw] : members) {
    w.Key(name);
    w.Raw(raw);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace internal

void Header::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Names match case-insensitively and the first match wins; a missing name and an empty value both
// yield an empty view, so use Has to tell them apart.
std::string_view Header::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (base::EqualFold(n, name)) return v;
  }
  return {};
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (base::EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return base::EqualFold(f.first, name); });
}

std::unique_ptr<BodyReader> StringBody(std::string data, std::size_t piece) {
  return std::make_unique<StringBodyReader>(std::move(data), piece);
}

// Stops at the body's end or at limit bytes; the last piece is cut to fit, so later bytes stay
// unread, and a read error drops everything collected so far.
base::Result<std::string> ReadAll(const base::Context& ctx, BodyReader& body, std::size_t limit) {
  std::string out;
  while (out.size() < limit) {
    auto piece = body.Read(ctx);
    if (!piece.ok()) return piece.error();
    if (piece->empty()) break;
    out.append(piece->substr(0, limit - out.size()));
  }
  return out;
}

}  // namespace provider
