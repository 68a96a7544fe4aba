// libFuzzer target: the frame reader (both framings, in odd piece sizes), the head
// reader and the chat stream decoder must take any bytes without crashing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "translate/translate.h"

namespace {

// The head read from the whole parsed tree: the shallow reader must agree with it.
std::optional<translate::Head> treeHead(std::string_view body) {
  auto root = base::json::Parse(body);
  if (!root.ok() || !(root->is_object() || root->is_null())) return std::nullopt;
  translate::Head h;
  if (root->is_null()) return h;
  auto str = [](const base::json::Value* v, std::string* out) {
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    *out = v->str();
    return true;
  };
  auto obj = [](const base::json::Value* v) {
    return v == nullptr || v->is_null() || v->is_object();
  };
  const base::json::Value* stream = root->Find("stream");
  const base::json::Value* tools = root->Find("tools");
  const base::json::Value* scope = root->Find("plexmoor");
  const base::json::Value* so = root->Find("stream_options");
  if (!str(root->Find("model"), &h.Model) ||
      !str(root->Find("previous_response_id"), &h.PreviousResponseID) || !obj(scope) || !obj(so)) {
    return std::nullopt;
  }
  if (stream != nullptr && !stream->is_null()) {
    if (!stream->is_bool()) return std::nullopt;
    h.Stream = stream->boolean();
  }
  if (tools != nullptr && !tools->is_null()) {
    if (!tools->is_array()) return std::nullopt;
    h.HasTools = !tools->items().empty();
  }
  if (scope != nullptr && scope->is_object() &&
      !(str(scope->Find("run_id"), &h.Scope.RunID) &&
        str(scope->Find("project"), &h.Scope.Project) &&
        str(scope->Find("workflow"), &h.Scope.Workflow) &&
        str(scope->Find("role"), &h.Scope.Role) && str(scope->Find("request"), &h.Scope.Request))) {
    return std::nullopt;
  }
  if (so != nullptr && so->is_object()) {
    const base::json::Value* iu = so->Find("include_usage");
    if (iu != nullptr && !iu->is_null()) {
      if (!iu->is_bool()) return std::nullopt;
      h.IncludeUsage = iu->boolean();
    }
  }
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t piece = size == 0 ? 1 : 1 + data[0] % 13;

  auto head = translate::ReadHead(in);
  auto want = treeHead(in);
  if (head.ok() != want.has_value() || (want && !(*head == *want))) __builtin_trap();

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
  auto passed =
      translate::TranslateRequest(translate::kOpenAIChat, translate::kOpenAIChat, in, {"m", ""});
  auto tree = base::json::Parse(in);
  if (passed.ok() != (tree.ok() && tree->is_object())) __builtin_trap();
  if (passed.ok()) {
    auto out = base::json::Parse(*passed);
    if (!out.ok() || out->Find("plexmoor") != nullptr) __builtin_trap();
  }
  (void)translate::TranslateStream(translate::kOpenAIChat, translate::kAnthropicMessages, r,
                                   translate::StreamOptions{"m", true, {}},
                                   [](const translate::Frame&) { return base::Error(); });
  return 0;
}
