// Helpers shared by the package's files; not part of its public interface.
#ifndef PLEXMOOR_PROVIDER_INTERNAL_H_
#define PLEXMOOR_PROVIDER_INTERNAL_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace provider::internal {

// A URL split as the gateway needs it. Scheme is lower-cased; Host keeps its
// letter case and, for IPv6, its brackets; Path keeps its percent escapes.
struct ParsedURL {
  std::string Scheme;
  bool HasUser = false;
  std::string Host;          // host without port
  std::string Port;          // digits, or empty
  std::string Path;          // escaped, "" or beginning with "/"
  bool HasQuery = false;     // a "?" was present, even with nothing after it
  bool HasFragment = false;  // a "#" was present
  std::string RawQuery;
  std::string Fragment;

  // host[:port], as written.
  std::string Authority() const;
  // The canonical text: scheme://authority + path, then "?query", "#fragment".
  std::string String() const;
};

// Parses an absolute or relative URL reference. Fails on control characters,
// bad percent escapes, a malformed port or host, or a scheme without "//" host.
base::Result<ParsedURL> ParseURL(std::string_view text);

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(std::string_view host);

// The per-provider base check: the canonical text without trailing "/", or a
// provider Error.
base::Result<std::string> CheckBase(std::string_view slug, const ParsedURL& url);

// body with the named top-level members removed (then written again, members
// sorted by name); byte for byte the same body when none was present or it is
// not a JSON object (then moved back, not copied).
std::string StripFields(std::string body, const std::vector<std::string_view>& names);

}  // namespace provider::internal

#endif  // PLEXMOOR_PROVIDER_INTERNAL_H_
