/*
 * Provides string helpers that follow Go's text rules, plus byte encoders, secure random values
 * and SHA-256 hex digests. DecodeRune is the single forward UTF-8 decoder. DecodeLastRune,
 * TrimSpace, EqualFold, ValidUTF8 and ToValidUTF8 all step through text with it, and its
 * {kRuneError, 1} result marks one bad byte. Random bytes flow from RAND_bytes into a 512-byte
 * block per thread, and a counter bumped in a forked child makes inherited blocks stale.
 * RandomBase32 and RandomHexID turn those bytes into text. If the random source or SHA-256 fails,
 * the process aborts.
 */
#include "base/text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <unicode/uchar.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace base {
namespace {

// Sixteen digits indexed by a nibble value from 0 to 15. The trailing NUL is never read.
constexpr char kLowerHex[] = "0123456789abcdef";

// Go's unicode.IsSpace.
bool IsUnicodeSpace(char32_t r) {
  // Outside the listed cases, a code point counts as space only in U+2000..U+200A. kRuneError is
  // not space, so a bad byte ends trimming.
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The rune that ends at s's last byte, as Go's utf8.DecodeLastRuneInString finds it.
DecodedRune DecodeLastRune(std::string_view s) {
  // Empty input gives {kRuneError, 0}, the same result DecodeRune gives.
  if (s.empty()) return {kRuneError, 0};
  std::size_t end = s.size();
  unsigned char last = static_cast<unsigned char>(s[end - 1]);
  // A last byte below 0x80 is a whole rune on its own.
  if (last < 0x80) return {last, 1};
  // A rune has at most four bytes, so the backward search for a lead byte goes no further than end
  // - 4. For example, size 10 gives lim 6, so at most bytes 9 down to 6 are examined.
  std::size_t lim = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  DecodedRune d = DecodeRune(s.substr(start));
  // The forward decode from the candidate lead byte must end exactly at end. For example, the
  // truncated pair E2 82 decodes as an error of size 1 from index 0, and 0 + 1 != 2, so only the
  // last byte is reported as one error byte.
  if (start + static_cast<std::size_t>(d.size) != end) return {kRuneError, 1};
  return d;
}

}  // namespace

// Each lead byte range has its own length: 0xC2..0xDF takes two bytes, 0xE0..0xEF three, and
// 0xF0..0xF4 four. Stray continuation bytes 0x80..0xBF, the overlong leads 0xC0 and 0xC1, and
// 0xF5..0xFF all reach the error at the end.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  // True only when byte i exists and has the form 10xxxxxx. Short input therefore fails the check
  // instead of being read past its end.
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 2) return {kRuneError, 1};
    unsigned char c1 = p[1];
    // The limits on the second byte reject overlong forms (E0 needs A0..BF) and surrogates (ED
    // allows only 80..9F, which stays below U+D800).
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 2) return {kRuneError, 1};
    unsigned char c1 = p[1];
    // F0 needs 90..BF to exclude overlong forms, and F4 allows only 80..8F, which keeps the value
    // at or below U+10FFFF.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2) || !cont(3)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) |
                                  ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

void AppendRune(std::string* out, char32_t r) {
  // Surrogates and values past U+10FFFF are written as U+FFFD, so the output is always valid
  // UTF-8.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  // The value picks the byte count: below 0x80 one byte, below 0x800 two, below 0x10000 three,
  // otherwise four. For example, U+20AC gives E2 82 AC.
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // Trimming stops at the first rune that is not space. An invalid byte decodes to U+FFFD, which
    // is not space, so it ends trimming on that side.
    if (!IsUnicodeSpace(d.rune) || (d.rune == kRuneError && d.size == 1)) break;
    s.remove_prefix(static_cast<std::size_t>(d.size));
  }
  // The end is walked with DecodeLastRune, so a multi-byte space such as U+3000 is removed as a
  // whole.
  while (!s.empty()) {
    DecodedRune d = DecodeLastRune(s);
    if (!IsUnicodeSpace(d.rune) || (d.rune == kRuneError && d.size == 1)) break;
    s.remove_suffix(static_cast<std::size_t>(d.size));
  }
  return s;
}

// Works byte by byte, so vertical tab and every non-ASCII space stay in place.
std::string_view TrimASCIISpace(std::string_view s) {
  auto space = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Walks both strings in step. ASCII pairs are compared after A-Z is folded to a-z. Any pair with a
// byte at or above 0x80 is decoded and compared under ICU's default simple case folding.
bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[j]);
    // The OR of the two bytes is below 0x80 only when both bytes are ASCII.
    if ((ca | cb) < 0x80) {
      if (ca != cb) {
        // Only letters are shifted, so '@' and '`', which differ by 32, stay unequal.
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca + 32);
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb + 32);
        if (ca != cb) return false;
      }
      ++i;
      ++j;
      continue;
    }
    // Invalid bytes on either side decode to U+FFFD of size 1, so two different bad bytes compare
    // equal here.
    DecodedRune ra = DecodeRune(a.substr(i));
    DecodedRune rb = DecodeRune(b.substr(j));
    // The two sides may advance by different byte counts, such as one byte for 'k' against three
    // for the Kelvin sign.
    i += static_cast<std::size_t>(ra.size);
    j += static_cast<std::size_t>(rb.size);
    if (ra.rune == rb.rune) continue;
    if (u_foldCase(static_cast<UChar32>(ra.rune), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb.rune), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  // The strings match only if both ends are reached together, so "model" against "models" gives
  // false.
  return i == a.size() && j == b.size();
}

// Bytes outside A-Z are copied unchanged, including every byte of a multi-byte sequence.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Text is valid when no non-ASCII position decodes to a one-byte error. An encoded U+FFFD decodes
// with size 3 and passes, and empty input is valid.
bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) return false;
    i += static_cast<std::size_t>(d.size);
  }
  return true;
}

// Each invalid byte becomes its own U+FFFD, so two bad bytes in a row give two replacements. Valid
// sequences are copied byte for byte.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(d.size)));
    }
    i += static_cast<std::size_t>(d.size);
  }
  return out;
}

// The result always has one more part than s has separators. Empty input gives one empty part, and
// adjacent separators give an empty part between them. The parts are views into s, so s must
// outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size check keeps s.size() - suffix.size() from wrapping around, which would make substr
  // throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  // The output is sized up front at two characters per byte and then filled by index.
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kLowerHex[c >> 4];
    out[2 * i + 1] = kLowerHex[c & 0xF];
  }
  return out;
}

namespace {

// Packs each three bytes into a 24-bit value and emits four 6-bit indices. A tail of one or two
// bytes gives two or three characters, followed by "==" or "=" when pad is set. For example, "f"
// (0x66) gives v = 0x660000, indices 25 and 32, and so "Zg".
std::string Base64(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Reserves the padded length, which is also an upper bound for the unpadded form.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Bytes are read as unsigned so that a high byte does not sign-extend into the packed value.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

}  // namespace

std::string Base64URLEncode(std::string_view bytes) {
  // This alphabet uses '-' and '_' for indices 62 and 63, and no padding is added.
  return Base64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

std::string Base64Encode(std::string_view bytes) {
  // This alphabet uses '+' and '/' for indices 62 and 63, and '=' padding is added.
  return Base64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

namespace {

// Called when secure bytes cannot be produced; the process stops instead of going on without them.
[[noreturn]] void RandomFailed() {
  std::fputs("fatal: the secure random source failed\n", stderr);
  std::abort();
}

// A fork copies the forking thread's buffer into the child; bumping the
// generation there makes every buffer filled before the fork stale, so parent
// and child never hand out the same bytes.
std::atomic<unsigned> g_random_generation{0};

// Registered with pthread_atfork in Refill as the child handler, so it runs only in the child
// after a fork.
void OnForkChild() { g_random_generation.fetch_add(1, std::memory_order_relaxed); }

// Each thread draws from the secure generator a block at a time: one call to
// RAND_bytes (with its locking and fork check) serves many short ids. Bytes are
// wiped as they are handed out, so a secret made from them leaves no copy here.
class RandomBuffer {
 public:
  // A request of half the block (256 bytes) or more goes straight to RAND_bytes and never touches
  // the block. A smaller request is served from the unused tail of the block.
  void Take(unsigned char* out, std::size_t n) {
    if (n >= sizeof block_ / 2) {
      if (RAND_bytes(out, static_cast<int>(n)) != 1) RandomFailed();
      return;
    }
    // A generation that differs from the one stored means a fork has happened since the block was
    // filled. The inherited bytes are then wiped and discarded.
    const unsigned gen = g_random_generation.load(std::memory_order_relaxed);
    if (gen != generation_) {
      OPENSSL_cleanse(block_, sizeof block_);
      left_ = 0;
      generation_ = gen;
    }
    // Bytes left over when a request does not fit are overwritten by the refill. For example, with
    // 10 bytes left, a 16-byte request fills all 512 bytes again and takes the first 16.
    if (left_ < n) Refill();
    // The unused bytes are the last left_ bytes of the block, so successive draws move from the
    // front toward the back.
    unsigned char* from = block_ + (sizeof block_ - left_);
    std::memcpy(out, from, n);
    // Each byte handed out is wiped at once, so the block holds only bytes not yet given out.
    OPENSSL_cleanse(from, n);
    left_ -= n;
  }

  ~RandomBuffer() { OPENSSL_cleanse(block_, sizeof block_); }

 private:
  // The fork handler is registered once per process, on the first refill by any thread, before any
  // bytes are buffered. If registration fails, the process aborts, since a child could then reuse
  // its parent's block.
  void Refill() {
    static const bool registered = [] {
      return ::pthread_atfork(nullptr, nullptr, OnForkChild) == 0;
    }();
    if (!registered) RandomFailed();
    if (RAND_bytes(block_, static_cast<int>(sizeof block_)) != 1) RandomFailed();
    left_ = sizeof block_;
  }

  // Holds the buffered random bytes, which are filled only by Refill.
  unsigned char block_[512];
  // Counts the unused bytes at the end of block_.
  std::size_t left_ = 0;
  // The fork generation seen when block_ was last known valid.
  unsigned generation_ = 0;
};

// Each thread has its own buffer, so Take needs no lock. The destructor wipes the block when the
// thread ends.
thread_local RandomBuffer t_random;

// Uses an explicitly fetched SHA-256 from the default library context, falling back to EVP_sha256
// when the fetch returns null. The result is kept for the life of the process.
const EVP_MD* SHA256Digest() {
  // Fetched once: an implicit fetch on every call looks the algorithm up again.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

// n = 0 returns an empty string without touching the thread's buffer.
std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0) t_random.Take(reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

// Each random byte maps to exactly one character, so the result has n characters.
std::string RandomBase32(std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out = RandomBytes(n);
  // 256 is a multiple of 32, so the low five bits of a uniform byte are uniform.
  for (char& c : out) c = kAlphabet[static_cast<unsigned char>(c) & 31];
  return out;
}

// The hex part has 2 * nbytes characters. For example, prefix "run_" with 8 bytes gives 20
// characters.
std::string RandomHexID(std::string_view prefix, std::size_t nbytes) {
  std::string out(prefix);
  out += HexEncode(RandomBytes(nbytes));
  return out;
}

std::string SHA256Hex(std::string_view s) {
  // EVP_MAX_MD_SIZE leaves room for any digest; EVP_Digest reports the real length in len, which
  // is 32 bytes for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const EVP_MD* md = SHA256Digest();
  // A missing algorithm or a failed digest aborts the process, like a failing random source.
  if (md == nullptr || EVP_Digest(s.data(), s.size(), digest, &len, md, nullptr) != 1) {
    std::fputs("fatal: SHA-256 is unavailable\n", stderr);
    std::abort();
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace base
