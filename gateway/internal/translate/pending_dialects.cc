// Conversions of the dialects that are not built yet; each answers with an error
// until its dialect's file defines it (remove the entry then).
#include "translate/dialects.h"

namespace translate {
namespace {

// Builds the shared error: what = "reading a messages request" gives "reading a messages request
// is not available yet".
base::Error notBuilt(std::string_view what) {
  return NewError(std::string(what) + " is not available yet");
}

}  // namespace

// Each conversion below ignores its arguments and returns only that error, so no caller gets a
// value from any of them.
base::Result<Request> parseMessagesRequest(std::string_view) {
  return notBuilt("reading a messages request");
}
base::Result<std::string> renderMessagesRequest(const Request&, const RenderOptions&) {
  return notBuilt("writing a messages request");
}
base::Result<Response> parseMessagesResponse(std::string_view) {
  return notBuilt("reading a messages response");
}
base::Result<std::string> renderMessagesResponse(const Response&) {
  return notBuilt("writing a messages response");
}
// The stream factories likewise return the error instead of a decoder or an encoder.
base::Result<std::unique_ptr<StreamDecoder>> newMessagesDecoder() {
  return notBuilt("decoding a messages stream");
}
base::Result<std::unique_ptr<StreamEncoder>> newMessagesEncoder(const StreamOptions&) {
  return notBuilt("encoding a messages stream");
}

base::Result<Request> parseResponsesRequest(std::string_view) {
  return notBuilt("reading a responses request");
}
base::Result<std::string> renderResponsesResponse(const Response&) {
  return notBuilt("writing a responses response");
}
base::Result<std::unique_ptr<StreamEncoder>> newResponsesEncoder(const StreamOptions&) {
  return notBuilt("encoding a responses stream");
}

// The gemini entries cover writing requests and reading answers and streams.
base::Result<std::string> renderGeminiRequest(const Request&, const RenderOptions&) {
  return notBuilt("writing a gemini request");
}
base::Result<Response> parseGeminiResponse(std::string_view) {
  return notBuilt("reading a gemini response");
}
base::Result<std::unique_ptr<StreamDecoder>> newGeminiDecoder() {
  return notBuilt("decoding a gemini stream");
}

}  // namespace translate
