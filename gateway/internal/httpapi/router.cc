// The path router with placeholders.
#include "httpapi/httpapi.h"

namespace httpapi {

namespace {

// A segment counts as a placeholder when it is wrapped in braces, as in "{id}"; "{}" also
// qualifies and binds under an empty name.
bool IsPlaceholder(std::string_view seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

// Small enough for the route tables of both APIs to stay on the stack.
constexpr std::size_t kInlineSegments = 16;

}  // namespace

// Only one leading slash is dropped, so "/a/b/" gives "a", "b", "" and an empty path gives one
// empty segment; the views point into the caller's string.
std::vector<std::string_view> splitPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> segs;
  for (;;) {
    std::size_t slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

bool match(const std::vector<std::string>& pattern, const std::vector<std::string_view>& path,
           std::vector<std::pair<std::string_view, std::string_view>>* bound) {
  // Patterns and paths must have equal segment counts, so a placeholder never spans several
  // segments.
  if (pattern.size() != path.size()) return false;
  // On any failure `bound` is cut back to its size at entry, keeping bindings added before this
  // call; `bound` must not be null.
  std::size_t start = bound->size();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const std::string& p = pattern[i];
    if (IsPlaceholder(p)) {
      if (path[i].empty()) {
        bound->resize(start);
        return false;
      }
      bound->emplace_back(std::string_view(p).substr(1, p.size() - 2), path[i]);
    } else if (p != path[i]) {
      bound->resize(start);
      return false;
    }
  }
  return true;
}

// Routes are kept in registration order, and ServeHTTP serves the first one whose path and method
// both fit.
void Router::Handle(std::string method, std::string_view pattern, Handler handler) {
  std::vector<std::string> segs;
  for (std::string_view s : splitPath(pattern)) segs.emplace_back(s);
  routes_.push_back(route{std::move(method), std::move(segs), std::move(handler)});
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  // Split into a fixed array: this runs on every request.
  std::string_view path = r.path();
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string_view inline_segs[kInlineSegments];
  std::vector<std::string_view> more;
  std::size_t n = 0;
  for (;;) {
    std::size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    if (n < kInlineSegments) {
      inline_segs[n] = seg;
    } else {
      // On the 17th segment the first 16 are copied into `more`, so from then on all segments sit
      // contiguously there.
      if (more.empty()) more.assign(inline_segs, inline_segs + kInlineSegments);
      more.push_back(seg);
    }
    ++n;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  const std::string_view* segs = n <= kInlineSegments ? inline_segs : more.data();

  std::string_view allowed[16];
  std::vector<std::string_view> allowed_more;
  std::size_t n_allowed = 0;
  bool any = false;
  for (const route& rt : routes_) {
    if (rt.segs.size() != n) continue;
    bool ok = true;
    for (std::size_t i = 0; i < n && ok; ++i) {
      const std::string& p = rt.segs[i];
      // A placeholder accepts any non-empty segment, so "/users/" never matches "/users/{id}".
      ok = IsPlaceholder(p) ? !segs[i].empty() : p == segs[i];
    }
    if (!ok) continue;
    any = true;
    // A GET route also answers HEAD, so an earlier GET route wins over a later HEAD route for the
    // same path.
    if (rt.method == r.method() || (rt.method == "GET" && r.method() == "HEAD")) {
      for (std::size_t i = 0; i < n; ++i) {
        const std::string& p = rt.segs[i];
        if (IsPlaceholder(p)) {
          r.SetPathValue(std::string_view(p).substr(1, p.size() - 2), segs[i]);
        }
      }
      rt.h(w, r);
      return;
    }
    bool seen = false;
    for (std::size_t i = 0; i < n_allowed && !seen; ++i) {
      seen = (i < 16 ? allowed[i] : allowed_more[i - 16]) == rt.method;
    }
    // HEAD is never listed in Allow, and each method appears only once.
    if (seen || rt.method == "HEAD") continue;
    if (n_allowed < 16) {
      allowed[n_allowed] = rt.method;
    } else {
      allowed_more.push_back(rt.method);
    }
    ++n_allowed;
  }
  // 404 is sent only when no route's path fits; otherwise the reply is 405 with an Allow header
  // such as "GET, POST".
  if (!any) {
    WriteError(w, 404, "NOT_FOUND", "no such route");
    return;
  }
  std::string allow;
  for (std::size_t i = 0; i < n_allowed; ++i) {
    if (i > 0) allow += ", ";
    allow += i < 16 ? allowed[i] : allowed_more[i - 16];
  }
  w.header().Set("Allow", allow);
  WriteError(w, 405, "METHOD_NOT_ALLOWED", "method not allowed on this route");
}

}  // namespace httpapi
