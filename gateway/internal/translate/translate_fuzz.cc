// libFuzzer target: the frame reader (both framings, in odd piece sizes), the head
// reader and the chat stream decoder must take any bytes without crashing; the
// chat decoder must give the events of the tree-reading one, and a chat stream
// passed through must relay and bill as that one reads it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "translate/translate.h"
#include "translate/tree_decoder_test_util.h"

namespace {

// The head read from the whole parsed tree: the shallow reader must agree with it.
std::optional<translate::Head> treeHead(std::string_view body) {
  // Accepts only an object or a null root, and a null root gives a default head. Each field read
  // must be absent, null or of its expected type, or the whole read fails. The shallow reader must
  // therefore reject exactly these bodies.
  auto root = base::json::Parse(body);
  if (!root.ok() || !(root->is_object() || root->is_null())) return std::nullopt;
  translate::Head h;
  if (root->is_null()) return h;
  // An absent or null value leaves the field at its default and succeeds; any non-string value
  // fails.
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
    // An empty array counts as having no tools.
    h.HasTools = !tools->items().empty();
  }
  // The scope is checked only when it is an object. Any one of its five fields holding a
  // non-string value fails the whole head.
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

// A same-format chat stream as the full tree and the chat decoder read it: the
// frames relayed and the usage billed.
struct Relayed {
  // The data text of each relayed frame, in order.
  std::vector<std::string> datas;
  translate::Usage usage;
};

// True for an object chunk with a non-null usage and no choices to deliver, meaning choices is
// absent, null or an empty array. A choices value of any other type gives false. E.g. the
// benchmark stream's final chunk, with choices [], is usage-only.
bool usageOnly(std::string_view data) {
  auto v = base::json::Parse(data);
  if (!v.ok() || !v->is_object()) return false;
  const base::json::Value* choices = v->Find("choices");
  const base::json::Value* usage = v->Find("usage");
  if (choices != nullptr && !choices->is_null() && !choices->is_array()) return false;
  return (choices == nullptr || choices->is_null() || choices->items().empty()) &&
         usage != nullptr && !usage->is_null();
}

// Reference relay. Frames are read in pieces of the given size, and each goes to the tree decoder
// until its first failure. Usage comes from the finish event, or from the usage seen so far when
// decoding fails before any finish. [DONE] is never relayed, and usage-only chunks are dropped
// unless include_usage is set.
Relayed treeRelay(std::string_view in, std::size_t piece, bool include_usage) {
  Relayed out;
  auto dec = std::make_unique<translate::testing::treeChatDecoder>();
  bool alive = true;
  bool finished = false;
  auto take = [&](const std::vector<translate::Event>& evs) {
    for (const translate::Event& ev : evs) {
      if (ev.Kind == translate::EventFinish) {
        out.usage = ev.Usage;
        finished = true;
      }
    }
  };
  translate::StringReader r(in, piece);
  (void)translate::ReadFrames(translate::kOpenAIChat, r, [&](const translate::Frame& f) {
    if (alive) {
      auto evs = dec->Decode(f);
      if (evs.ok()) {
        take(*evs);
      } else {
        // After a finish, the usage already taken stays. After a failure the decoder is neither
        // fed again nor closed, while frames keep being relayed.
        if (!finished) out.usage = dec->UsageSoFar();
        alive = false;
      }
    }
    if (base::TrimSpace(f.Data) == "[DONE]") return base::Error();
    if (!include_usage && usageOnly(f.Data)) return base::Error();
    out.datas.push_back(f.Data);
    return base::Error();
  });
  // Closing may emit the finish event that sets the usage.
  if (alive) take(dec->Close());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte picks a piece size from 1 to 13 so that frames split at varied points, and an
  // empty input uses 1; e.g. a first byte of 40 gives 1 + 40 % 13 = 2.
  std::size_t piece = size == 0 ? 1 : 1 + data[0] % 13;

  auto head = translate::ReadHead(in);
  auto want = treeHead(in);
  // The head reader must fail exactly when the tree read does, and must agree field by field when
  // both succeed.
  if (head.ok() != want.has_value() || (want && !(*head == *want))) __builtin_trap();

  auto dec = translate::NewDecoder(translate::kOpenAIChat);
  translate::testing::treeChatDecoder tree_dec;
  // Both framings run over the same bytes and must not crash. Only the chat pass also compares the
  // two decoders.
  for (std::string_view format : {translate::kOpenAIChat, translate::kGemini}) {
    translate::StringReader r(in, piece);
    (void)translate::ReadFrames(
        format, r,
        [&](const translate::Frame& f) {
          (void)translate::EventName(f);
          // Both decoders see the same frames in the same order. After every frame, their decoded
          // text and their running usage must match.
          if (format == translate::kOpenAIChat && dec.ok()) {
            if (translate::testing::decodedText((*dec)->Decode(f)) !=
                    translate::testing::decodedText(tree_dec.Decode(f)) ||
                !((*dec)->UsageSoFar() == tree_dec.UsageSoFar())) {
              __builtin_trap();
            }
          }
          return base::Error();
        },
        1 << 16);
  }
  // The events flushed by closing must match too.
  if (dec.ok() && translate::testing::decodedText((*dec)->Close()) !=
                      translate::testing::decodedText(tree_dec.Close())) {
    __builtin_trap();
  }

  // The request passthrough and the cross-format stream pipeline end to end.
  translate::StringReader r(in, piece);
  // Passthrough must succeed exactly when the input parses as an object. Its output must parse
  // again and must no longer hold the top-level scope key.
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

  // For both include_usage settings, the real same-format pipeline must relay the same frames and
  // bill the same usage as treeRelay.
  for (bool include_usage : {false, true}) {
    const Relayed want = treeRelay(in, piece, include_usage);
    Relayed got;
    translate::StreamOptions opts{"m", include_usage, {}};
    // Keeps the last usage the pipeline reports, to compare with the reference.
    opts.OnUsage = [&](const translate::Usage& u) { got.usage = u; };
    translate::StringReader s(in, piece);
    base::Error err = translate::TranslateStream(translate::kOpenAIChat, translate::kOpenAIChat, s,
                                                 opts, [&](const translate::Frame& f) {
                                                   got.datas.push_back(f.Data);
                                                   return base::Error();
                                                 });
    // treeRelay has no counterpart for that frame, so it is removed before the comparison.
    if (!err.ok() && !got.datas.empty()) got.datas.pop_back();  // the error event
    if (got.datas != want.datas || !(got.usage == want.usage)) __builtin_trap();
  }
  return 0;
}
