#include <charconv>

#include "mgmt/internal.h"

namespace mgmt::internal {

std::optional<std::string> ReadBody(httpapi::ResponseWriter& w, httpapi::Request& r,
                                    std::size_t limit) {
  auto body = r.ReadBody(limit);
  if (!body.ok()) {
    WriteBadRequest(w, "request body too large or unreadable");
    return std::nullopt;
  }
  return std::move(body).value();
}

void WriteBadRequest(httpapi::ResponseWriter& w, std::string_view message) {
  httpapi::WriteError(w, 400, "BAD_REQUEST", message);
}

void WriteInternal(httpapi::ResponseWriter& w, std::string_view message) {
  httpapi::WriteError(w, 500, "INTERNAL", message);
}

void writeProviderErr(httpapi::ResponseWriter& w, const base::Error& err) {
  if (const auto* pe = base::As<provider::Error>(err)) {
    httpapi::WriteErrorFor(w, pe->Status, pe->Code, pe->Message, pe->Provider);
    return;
  }
  WriteInternal(w, "could not store provider configuration");
}

std::optional<std::int64_t> ReadLimit(httpapi::ResponseWriter& w, httpapi::Request& r,
                                      std::int64_t def) {
  std::string s = r.Query("limit");
  if (s.empty()) return def;
  std::string_view digits = s;
  if (digits.front() == '+') digits.remove_prefix(1);  // as a decimal parse accepts it
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 1 || n > maxRequestRows) {
    WriteBadRequest(w, "limit must be an integer from 1 to 1000");
    return std::nullopt;
  }
  return n;
}

}  // namespace mgmt::internal
