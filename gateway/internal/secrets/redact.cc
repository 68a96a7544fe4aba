#include <re2/re2.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

#include "secrets/secrets.h"

namespace secrets {
namespace {

constexpr std::string_view kMask = "[REDACTED]";

// Longer values first, so a remembered value that contains a shorter one is
// masked whole rather than leaving its tail in the text.
struct LongestFirst {
  bool operator()(const std::string& a, const std::string& b) const {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  }
};

// The process-wide set of remembered secrets.
struct Known {
  std::shared_mutex mu;
  std::set<std::string, LongestFirst> values;
  std::atomic<std::uint64_t> version{0};  // raised, under mu, by each value added
};

Known& known() {
  static Known* k = new Known();  // lives until the process ends
  return *k;
}

// The patterns work byte by byte (Latin-1), so a token holding bytes that are not
// valid UTF-8 is still matched whole; every character they test is ASCII.
struct Patterns {
  RE2 headerValue;
  RE2 jsonField;
  RE2 tokenLike;

  static RE2::Options Opts(bool case_sensitive) {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_case_sensitive(case_sensitive);
    o.set_log_errors(false);
    return o;
  }

  Patterns()
      : headerValue(R"re(((?:authorization|x-api-key|x-goog-api-key)["']?[\t\n\f\r ]*)re"
                    R"re([:=][\t\n\f\r ]*["']?)(?:(bearer|basic)[\t\n\f\r ]+)?)re"
                    R"re([^\t\n\f\r "',;]+)re",
                    Opts(false)),
        jsonField(R"re(("(?:key|api_key|apikey)"[\t\n\f\r ]*:[\t\n\f\r ]*)"(?:[^"\\]|\\.)*")re",
                  Opts(false)),
        tokenLike(R"re((^|[^A-Za-z0-9])(?:sk-or-|sk-|xai-|pmr-|AIza)[A-Za-z0-9_.\-]{6,})re",
                  Opts(true)) {}
};

const Patterns& patterns() {
  static const Patterns* p = new Patterns();
  return *p;
}

// Replaces every non-overlapping match of re in text, left to right, with what
// rewrite appends for the match's groups (group 0 is the whole match). A text
// without a match is handed back as it came, not copied.
template <int kGroups, class Rewrite>
std::string ReplaceAll(const RE2& re, std::string&& owned, Rewrite rewrite) {
  std::string_view text = owned;
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece groups[kGroups + 1];
  std::size_t pos = 0;
  std::string out;
  bool any = false;
  while (pos < text.size() &&
         re.Match(in, pos, text.size(), RE2::UNANCHORED, groups, kGroups + 1)) {
    if (!any) {
      out.reserve(text.size() + 16);
      any = true;
    }
    std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    rewrite(&out, groups);
    pos = start + groups[0].size();
    if (groups[0].empty()) {  // never for these patterns; keeps the loop finite
      if (pos < text.size()) out.push_back(text[pos]);
      ++pos;
    }
  }
  if (!any) return std::move(owned);
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string_view View(const re2::StringPiece& s) { return std::string_view(s.data(), s.size()); }

// Masks every value of `values` (longest first) in text. False, with out
// untouched, when text holds none of them.
template <class Values>
bool MaskValues(const Values& values, std::string_view text, std::string* out) {
  std::string_view cur = text;  // *out once a value was masked, else text
  bool any = false;
  for (const std::string& v : values) {
    std::size_t at = cur.find(v);
    if (at == std::string_view::npos) continue;
    std::string next;
    next.reserve(cur.size());
    std::size_t from = 0;
    for (; at != std::string_view::npos; at = cur.find(v, from)) {
      next.append(cur, from, at - from);
      next.append(kMask);
      from = at + v.size();
    }
    next.append(cur.substr(from));
    *out = std::move(next);
    cur = *out;
    any = true;
  }
  return any;
}

std::string ReplaceKnown(std::string_view text) {
  Known& k = known();
  std::shared_lock lock(k.mu);
  std::string out;
  if (!MaskValues(k.values, text, &out)) out.assign(text);
  return out;
}

// This thread's copy of the remembered values, longest first: a relay masks
// every frame with it without touching the set's lock, which many threads would
// otherwise fight over.
const std::vector<std::string>& RememberedHere() {
  thread_local std::vector<std::string> values;
  thread_local std::uint64_t seen = 0;  // the set's version the copy holds
  Known& k = known();
  if (k.version.load(std::memory_order_acquire) != seen) {
    std::shared_lock lock(k.mu);
    values.assign(k.values.begin(), k.values.end());
    seen = k.version.load(std::memory_order_relaxed);
  }
  return values;
}

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool EqualFoldASCII(std::string_view text, std::string_view word) {
  for (std::size_t j = 0; j < word.size(); ++j) {
    if (LowerASCII(text[j]) != word[j]) return false;
  }
  return true;
}

// Whether text holds word (lower case ASCII) with ASCII letters in any case. The
// patterns run on Latin-1, where no byte outside ASCII folds to an ASCII letter,
// so this is exactly their case-insensitive literal match. The search runs on
// word[k], a byte picked to be rare in log lines, in each of its cases.
bool ContainsFold(std::string_view text, std::string_view word, std::size_t k) {
  if (word.size() > text.size()) return false;
  const char lower = word[k];
  const char upper = lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - ('a' - 'A')) : lower;
  for (char c : {lower, upper}) {
    for (std::size_t at = text.find(c, k); at != std::string_view::npos;
         at = text.find(c, at + 1)) {
      const std::size_t i = at - k;
      if (i + word.size() > text.size()) break;
      if (EqualFoldASCII(text.substr(i, word.size()), word)) return true;
    }
    if (upper == lower) break;
  }
  return false;
}

// Cheap tests for a literal every match of a pattern holds; false means the
// pattern cannot match, so its pass is skipped.
bool MayHoldHeaderValue(std::string_view s) {
  // "x-api-key" and "x-goog-api-key" both hold "api-key".
  return ContainsFold(s, "api-key", 3) || ContainsFold(s, "authorization", 9);
}

bool MayHoldJSONField(std::string_view s) {
  // "key", "api_key" and "apikey" all end in key".
  return ContainsFold(s, "key\"", 3);
}

bool MayHoldToken(std::string_view s) {
  // Each prefix but "AIza" ends in "-" ("sk-or-" holds "sk-").
  for (std::size_t at = s.find('-'); at != std::string_view::npos; at = s.find('-', at + 1)) {
    const std::string_view before = s.substr(0, at);
    if (before.ends_with("sk") || before.ends_with("xai") || before.ends_with("pmr")) return true;
  }
  return s.find("AIza") != std::string_view::npos;
}

std::string RedactText(std::string_view text, bool precheck) {
  const Patterns& p = patterns();
  std::string s = ReplaceKnown(text);
  if (!precheck || MayHoldHeaderValue(s)) {
    s = ReplaceAll<2>(p.headerValue, std::move(s), [](std::string* out, const re2::StringPiece* g) {
      out->append(View(g[1]));
      if (g[2].data() != nullptr) {
        out->append(View(g[2]));
        out->push_back(' ');
      }
      out->append(kMask);
    });
  }
  if (!precheck || MayHoldJSONField(s)) {
    s = ReplaceAll<1>(p.jsonField, std::move(s), [](std::string* out, const re2::StringPiece* g) {
      out->append(View(g[1]));
      out->push_back('"');
      out->append(kMask);
      out->push_back('"');
    });
  }
  if (!precheck || MayHoldToken(s)) {
    s = ReplaceAll<1>(p.tokenLike, std::move(s), [](std::string* out, const re2::StringPiece* g) {
      out->append(View(g[1]));
      out->append(kMask);
    });
  }
  return s;
}

}  // namespace

void Remember(std::string_view value) {
  if (value.size() < minKnownLen) return;
  Known& k = known();
  std::unique_lock lock(k.mu);
  if (k.values.emplace(std::string(value)).second) {
    k.version.fetch_add(1, std::memory_order_release);
  }
}

std::string Redact(std::string_view text) { return RedactText(text, true); }

std::optional<std::string> MaskRemembered(std::string_view text) {
  std::string out;
  if (!MaskValues(RememberedHere(), text, &out)) return std::nullopt;
  return out;
}

namespace internal {
std::string RedactEveryPass(std::string_view text) { return RedactText(text, false); }
}  // namespace internal

base::Result<std::size_t> RedactingWriter::Write(std::string_view p) const {
  std::string redacted = Redact(p);
  base::Error err = w_(redacted);
  if (!err.ok()) return err;
  return p.size();
}

RedactingWriter::Sink RedactingWriter::AsSink() const {
  Sink w = w_;
  return [w](std::string_view data) { return w(Redact(data)); };
}

}  // namespace secrets
