// Parse, Valid and Compact must agree on every input and never crash; a compacted
// document parses to the same shape and quoting round-trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = base::json::Parse(text);
  if (v.ok() != base::json::Valid(text)) std::abort();
  auto c = base::json::Compact(text);
  if (c.ok() != v.ok()) std::abort();
  if (c.ok()) {
    auto again = base::json::Parse(*c);
    if (!again.ok() || again->kind() != v->kind()) std::abort();
    if (base::json::Compact(*c).value() != *c) std::abort();
  }
  // Any bytes quote to a string that reads back as their valid-UTF-8 form.
  std::string quoted;
  base::json::AppendQuoted(&quoted, text);
  auto back = base::json::Parse(quoted);
  if (!back.ok() || back->str() != base::ToValidUTF8(text)) std::abort();
  return 0;
}
