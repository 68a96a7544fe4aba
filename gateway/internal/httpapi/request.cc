// Headers, requests and listeners: the values handlers see.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "httpapi/server.h"

namespace httpapi {

// Errors are shared values so that callers can test for them by identity. FlushResponse does this
// with kErrNotSupported, and ReadBody returns kErrBodyTooLarge.
const base::Error kErrBodyTooLarge = base::Error::New("http: request body too large");
const base::Error kErrConnectionGone = base::Error::New("http: connection gone");
const base::Error kErrBodyNotAllowed =
    base::Error::New("http: request method or response status code does not allow body");
const base::Error kErrNotSupported = base::Error::New("feature not supported");
const base::Error kErrServerClosed = base::Error::New("http: Server closed");

namespace {

// The body buffer's first size: most bodies fit at once, and a client that
// declares a large body holds no more than this until its bytes come. A body of
// unknown length starts smaller.
constexpr std::size_t kFirstBodyRoom = 64 << 10;
// Also the floor when the body buffer grows, so a buffer that starts tiny (for example a limit of
// 10 gives 11 bytes) doubles to at least this size once it is full.
constexpr std::size_t kFirstChunkedRoom = 4096;

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds an ASCII upper-case letter to lower case, so one range check covers
  // both cases.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also matches the terminating NUL, so c == 0 would count as found without the explicit
  // check.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // Bytes that differ only in bit 0x20 are equal only when both are letters. '@' and '`' differ
    // in that bit too, but they fail the letter range check.
    if ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z') return false;
  }
  return true;
}

// Resolves %XX escapes; with `plus_space` a "+" is a space (query form). False on a
// "%" not followed by two hexadecimal digits.
bool Unescape(std::string_view s, bool plus_space, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the '%'. "%4" at the end fails, while "%2F" yields '/'.
      if (i + 2 >= s.size()) return false;
      int hi = base::HexDigitValue(s[i + 1]);
      int lo = base::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plus_space) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// Calls fn(key, value) for every well-formed pair of a query, decoded, in order;
// fn returns false to stop.
template <class Fn>
void ForEachQuery(std::string_view q, Fn fn) {
  std::string key, value;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty pairs (as in "a=1&&b") and pairs containing ';' are skipped rather than ending the
    // loop.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    // A key with no '=' gets an empty value, so "b" decodes as b → "".
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // A pair with a bad escape in either half is dropped. Later pairs are still visited.
    if (!Unescape(k, true, &key) || !Unescape(v, true, &value)) continue;
    if (!fn(key, value)) return;
  }
}

}  // namespace

// Upper-cases the first letter and each letter after '-', and lower-cases the rest: "content-type"
// becomes "Content-Type". Any non-token byte, such as a space, returns the name untouched.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    auto c = static_cast<unsigned char>(ch);
    if (!IsTokenChar(c)) return std::string(name);
    if (upper && c >= 'a' && c <= 'z') {
      ch = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      ch = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

// Matching ignores case, and the kept entry keeps its stored spelling of the name. A name not
// found is appended through Append and so canonicalized.
void Header::Set(std::string_view name, std::string_view value) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!EqualFoldASCII(it->first, name)) continue;
    it->second.assign(value);
    // Later duplicates go; the first keeps its place.
    for (auto j = entries_.end(); j != it + 1;) {
      --j;
      if (EqualFoldASCII(j->first, name)) j = entries_.erase(j);
    }
    return;
  }
  Append(name, value);
}

void Header::Add(std::string_view name, std::string_view value) { Append(name, value); }

void Header::Append(std::string_view name, std::string_view value) {
  // A response carries a handful of headers: room for them at once.
  if (entries_.capacity() == 0) entries_.reserve(8);
  // Stored names are canonical, but lookups never rely on that because every lookup folds case.
  entries_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return EqualFoldASCII(e.first, name); });
}

// The view points into entries_, so it is only good until the header is next changed. An absent
// name and an empty value both give an empty view; Has tells them apart.
std::string_view Header::Get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (EqualFoldASCII(e.first, name)) return e.second;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  for (const auto& e : entries_) {
    if (EqualFoldASCII(e.first, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_) {
    if (EqualFoldASCII(e.first, name)) out.push_back(e.second);
  }
  return out;
}

// The body and headers of a request made in a test.
class Request::OwnSource final : public Request::Source {
 public:
  OwnSource(httpapi::Header h, std::string body) : h_(std::move(h)), body_(std::move(body)) {}
  std::string_view HeaderValue(std::string_view name) const override { return h_.Get(name); }
  void HeaderValues(std::string_view name, std::vector<std::string_view>* out) const override {
    *out = h_.Values(name);
  }
  base::Result<std::size_t> ReadBody(char* buf, std::size_t n) override {
    // Once the whole body has been handed out, k is 0, which callers such as Request::ReadBody
    // take as end of body.
    std::size_t k = std::min(n, body_.size() - pos_);
    std::memcpy(buf, body_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  std::optional<std::uint64_t> ContentLength() const override { return body_.size(); }
  void CloseAfterReply() override {}

 private:
  httpapi::Header h_;
  std::string body_;
  std::size_t pos_ = 0;
};

Request::Request(std::string method, std::string target, httpapi::Header header, std::string body)
    : method_(std::move(method)),
      target_(std::move(target)),
      own_(std::make_unique<OwnSource>(std::move(header), std::move(body))),
      remote_addr_("127.0.0.1:1"),
      ctx_(base::Context::WithCancel(base::Context::Background())) {
  // source_ points into own_, so this request owns its source. The other constructor borrows one.
  source_ = own_.get();
  // Runs after target_ is set because the parsed views come from it. A malformed target leaves ok_
  // false instead of throwing.
  ParseTarget();
}

Request::Request(std::string method, std::string target, Source* source, std::string remote_addr,
                 base::Context ctx)
    : method_(std::move(method)),
      target_(std::move(target)),
      source_(source),
      remote_addr_(std::move(remote_addr)),
      ctx_(std::move(ctx)) {
  ParseTarget();
}

Request::~Request() = default;

void Request::ParseTarget() {
  std::string_view t = target_;
  if (t == "*") {
    raw_path_ = t;
    path_ = "*";
    return;
  }
  if (!t.empty() && t[0] != '/') {
    // Absolute form: scheme "://" authority, then the path.
    std::size_t scheme = t.find("://");
    // Rejects targets with no "://" and a bare "://x" with an empty scheme.
    if (scheme == std::string_view::npos || scheme == 0) {
      ok_ = false;
      return;
    }
    std::size_t slash = t.find_first_of("/?", scheme + 3);
    t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
  }
  std::size_t q = t.find('?');
  raw_path_ = t.substr(0, q);
  if (q != std::string_view::npos) raw_query_ = t.substr(q + 1);
  // The path is decoded without plus_space, so '+' stays literal here, unlike in the query.
  ok_ = Unescape(raw_path_, false, &path_);
}

// Rescans and decodes the query on every call and returns the first match. An absent key and an
// empty value both give ""; HasQuery separates them.
std::string Request::Query(std::string_view key) const {
  std::string found;
  ForEachQuery(raw_query_, [&](const std::string& k, const std::string& v) {
    if (k != key) return true;
    found = v;
    return false;
  });
  return found;
}

bool Request::HasQuery(std::string_view key) const {
  bool found = false;
  ForEachQuery(raw_query_, [&](const std::string& k, const std::string&) {
    // Returning !found stops the scan at the first match, so found stays true.
    found = k == key;
    return !found;
  });
  return found;
}

std::string_view Request::Header(std::string_view name) const { return source_->HeaderValue(name); }

std::vector<std::string_view> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> out;
  source_->HeaderValues(name, &out);
  return out;
}

std::optional<std::uint64_t> Request::content_length() const { return source_->ContentLength(); }

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

// Replaces the value of an existing name in place, otherwise appends, so names stay unique and in
// first-set order.
void Request::SetPathValue(std::string_view name, std::string_view value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = value;
      return;
    }
  }
  path_values_.emplace_back(name, value);
}

void Request::SetValue(std::string_view key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::string(key), std::move(value));
}

const std::any* Request::Value(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

base::Result<std::size_t> Request::Read(char* buf, std::size_t n) {
  return source_->ReadBody(buf, n);
}

base::Result<std::string> Request::ReadBody(std::size_t limit) {
  std::optional<std::uint64_t> declared = source_->ContentLength();
  // A declared length over the limit is refused before any byte is read.
  if (declared && *declared > limit) {
    // Refused unread: the rest of the body is never drained, so the reply closes.
    source_->CloseAfterReply();
    return kErrBodyTooLarge;
  }
  // The buffer grows with what arrives, not with what the head declares: a client
  // that declares a large body and sends little holds little memory. One byte past
  // the limit (or the declared length) tells a longer body.
  const std::size_t cap = limit + 1;
  // Because of the check above, the declared length is at most limit here, so the cast and +1
  // cannot overflow past cap.
  const std::size_t expect = declared ? static_cast<std::size_t>(*declared) + 1 : cap;
  std::string body;
  // Start at the declared length plus one, capped at kFirstBodyRoom. With no declared length,
  // start at kFirstChunkedRoom. Either way the start is never over cap.
  body.resize(std::min(declared ? std::min(expect, kFirstBodyRoom) : kFirstChunkedRoom, cap));
  std::size_t have = 0;
  for (;;) {
    if (have == body.size()) {
      // A full buffer of cap bytes means at least limit + 1 bytes arrived, so reading stops early.
      if (have > limit) break;
      std::size_t next = std::min(std::max(body.size() * 2, kFirstChunkedRoom), cap);
      // With a declared length of 100000 and a limit of 1 MiB, the 65536-byte buffer fills and
      // would double to 131072. This caps it at 100001, which is just enough to notice a 100001st
      // byte.
      if (have < expect) next = std::min(next, expect);
      body.resize(next);
    }
    auto got = source_->ReadBody(body.data() + have, body.size() - have);
    if (!got.ok()) {
      // After a failed read, the connection's remaining bytes are in an unknown state, so it is
      // marked to close after the reply.
      source_->CloseAfterReply();
      return got.error();
    }
    if (*got == 0) break;
    have += *got;
  }
  if (have > limit) {
    source_->CloseAfterReply();
    return kErrBodyTooLarge;
  }
  // Shrinks the buffer back to the bytes actually received, dropping the spare room from growth.
  body.resize(have);
  return body;
}

base::Error FlushResponse(ResponseWriter& w) {
  // Walks the wrapper chain through Unwrap. The first writer whose Flush returns anything other
  // than kErrNotSupported, success included, decides the result.
  for (ResponseWriter* cur = &w; cur != nullptr; cur = cur->Unwrap()) {
    base::Error err = cur->Flush();
    if (!err.Is(kErrNotSupported)) return err;
  }
  return kErrNotSupported;
}

Listener::Listener(Listener&& other) noexcept : fd_(other.fd_), addr_(std::move(other.addr_)) {
  // The source gives up its descriptor so that its destructor or Close does not close this one
  // too.
  other.fd_ = -1;
}

Listener& Listener::operator=(Listener&& other) noexcept {
  // Guards self-move, which would otherwise close the descriptor and then copy back -1.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    addr_ = std::move(other.addr_);
    other.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() { Close(); }

// Hands the descriptor to the caller without closing it. The listener then owns nothing.
int Listener::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// Safe to call repeatedly: fd_ is -1 afterwards, so the destructor's Close does nothing.
void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace httpapi
