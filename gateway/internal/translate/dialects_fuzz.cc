// libFuzzer target: the Anthropic and Gemini stream decoders, the Messages and
// Responses request readers and the whole-answer readers must take any bytes
// without crashing, and whatever they accept must render again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "translate/translate.h"

namespace {

void decodeStream(std::string_view format, std::string_view in, std::size_t piece) {
  auto dec = translate::NewDecoder(format);
  if (!dec.ok()) return;
  translate::StringReader r(in, piece);
  (void)translate::ReadFrames(
      format, r,
      [&](const translate::Frame& f) {
        auto evs = (*dec)->Decode(f);
        return evs.ok() ? base::Error() : evs.error();
      },
      1 << 16);
  (void)(*dec)->UsageSoFar();
  (void)(*dec)->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t piece = size == 0 ? 1 : 1 + data[0] % 13;

  decodeStream(translate::kAnthropicMessages, in, piece);
  decodeStream(translate::kGemini, in, piece);

  // A single frame's data straight into each decoder, without the framing.
  for (std::string_view format : {translate::kAnthropicMessages, translate::kGemini}) {
    auto dec = translate::NewDecoder(format);
    if (dec.ok()) (void)(*dec)->Decode(translate::Frame{"", std::string(in)});
  }

  for (std::string_view client : {translate::kAnthropicMessages, translate::kOpenAIResponses}) {
    auto req = translate::ParseRequest(client, in);
    if (!req.ok()) continue;
    for (std::string_view upstream :
         {translate::kAnthropicMessages, translate::kGemini, translate::kOpenAIChat}) {
      (void)translate::RenderRequest(upstream, *req, {});
    }
  }
  for (std::string_view upstream : {translate::kAnthropicMessages, translate::kGemini}) {
    auto resp = translate::ParseResponse(upstream, in);
    (void)translate::ResponseUsage(upstream, in);
    if (!resp.ok()) continue;
    for (std::string_view client :
         {translate::kAnthropicMessages, translate::kOpenAIResponses, translate::kOpenAIChat}) {
      (void)translate::RenderResponse(client, *resp);
    }
  }

  // Cross-dialect pipelines into the two encoders of this family.
  translate::StringReader a(in, piece);
  (void)translate::TranslateStream(translate::kAnthropicMessages, translate::kOpenAIResponses, a,
                                   translate::StreamOptions{"m", true, {}},
                                   [](const translate::Frame&) { return base::Error(); });
  translate::StringReader g(in, piece);
  (void)translate::TranslateStream(translate::kGemini, translate::kAnthropicMessages, g,
                                   translate::StreamOptions{"m", false, {}},
                                   [](const translate::Frame&) { return base::Error(); });
  return 0;
}
