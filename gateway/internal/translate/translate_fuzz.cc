// libFuzzer target: the frame reader (both framings, in odd piece sizes), the head
// reader and the chat stream decoder must take any bytes without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "translate/translate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t piece = size == 0 ? 1 : 1 + data[0] % 13;

  (void)translate::ReadHead(in);

  auto dec = translate::NewDecoder(translate::kOpenAIChat);
  for (std::string_view format : {translate::kOpenAIChat, translate::kGemini}) {
    translate::StringReader r(in, piece);
    (void)translate::ReadFrames(
        format, r,
        [&](const translate::Frame& f) {
          (void)translate::EventName(f);
          if (format == translate::kOpenAIChat && dec.ok()) (void)(*dec)->Decode(f);
          return base::Error();
        },
        1 << 16);
  }
  if (dec.ok()) (void)(*dec)->Close();

  // The request passthrough and the cross-format stream pipeline end to end.
  translate::StringReader r(in, piece);
  (void)translate::TranslateRequest(translate::kOpenAIChat, translate::kOpenAIChat, in, {});
  (void)translate::TranslateStream(translate::kOpenAIChat, translate::kAnthropicMessages, r,
                                   translate::StreamOptions{"m", true, {}},
                                   [](const translate::Frame&) { return base::Error(); });
  return 0;
}
