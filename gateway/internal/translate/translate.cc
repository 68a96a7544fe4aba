// Entry points: head reading, dispatch by format, the same-format passthrough,
// usage of whole answers and the stream pipeline.
#include "translate/translate.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "translate/dialects.h"

namespace translate {
namespace {

using base::json::Writer;

std::string concat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string s;
  s.reserve(a.size() + b.size() + c.size());
  s.append(a).append(b).append(c);
  return s;
}

// ---- shallow reading of top-level members (the body must be valid JSON) ----

// Just past the string token that starts at s[i] == '"'.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Just past the value that starts at s[i].
std::size_t skipValue(std::string_view s, std::size_t i) {
  const char c = s[i];
  if (c == '"') return skipString(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char d = s[i];
      if (d == '"') {
        i = skipString(s, i);
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && !isJSONSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// The decoded name of a member from its string token.
std::string memberName(std::string_view token) {
  std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos && base::ValidUTF8(inner)) {
    return std::string(inner);
  }
  auto v = base::json::Parse(token);
  return v.ok() ? v->str() : std::string(inner);
}

using RawMember = ClientBody::Member;

// The top-level members in source order; nullopt when the body is not an object.
std::optional<std::vector<RawMember>> topMembers(std::string_view body) {
  std::size_t i = skipJSONSpace(body, 0);
  if (i >= body.size() || body[i] != '{') return std::nullopt;
  std::vector<RawMember> out;
  out.reserve(8);  // the usual request's members, without growing in steps
  i = skipJSONSpace(body, i + 1);
  while (i < body.size() && body[i] == '"') {
    const std::size_t name_end = skipString(body, i);
    std::string name = memberName(body.substr(i, name_end - i));
    i = skipJSONSpace(body, skipJSONSpace(body, name_end) + 1);  // past the colon
    const std::size_t value_end = skipValue(body, i);
    out.push_back(RawMember{std::move(name), body.substr(i, value_end - i)});
    i = skipJSONSpace(body, value_end);
    if (i < body.size() && body[i] == ',') i = skipJSONSpace(body, i + 1);
  }
  return out;
}

// The last member matching `name` without regard to case, as the tree's Find.
const RawMember* findFold(const std::vector<RawMember>& ms, std::string_view name) {
  const RawMember* found = nullptr;
  for (const RawMember& m : ms) {
    if (base::EqualFold(m.name, name)) found = &m;
  }
  return found;
}

// The members the head reads, as a small object of their own ("tools" reduced
// to its emptiness).
std::string headMembers(const std::vector<RawMember>& ms) {
  static constexpr std::string_view kNames[] = {
      "model", "stream", "tools", "previous_response_id", "plexmoor", "stream_options"};
  std::string out = "{";
  for (std::string_view name : kNames) {
    const RawMember* m = findFold(ms, name);
    if (m == nullptr) continue;
    std::string_view raw = m->raw;
    if (name == "tools" && raw.front() == '[')
      raw = raw[skipJSONSpace(raw, 1)] == ']' ? "[]" : "[0]";
    if (out.size() > 1) out += ',';
    out.append("\"").append(name).append("\":").append(raw);
  }
  out += '}';
  return out;
}

// ---- passthrough ----

struct Member {
  std::string_view name;
  std::string_view raw;  // a value of the parsed body, written compacted
  std::string owned;     // or a value built here, already compact
  bool built = false;
};

// Removes every member whose name matches `name` without regard to case, as the
// head reader and the upstreams that read case-insensitively would see it.
void eraseFold(std::vector<Member>* ms, std::string_view name) {
  std::erase_if(*ms, [&](const Member& m) { return base::EqualFold(m.name, name); });
}

void setBuilt(std::vector<Member>* ms, std::string_view name, std::string json) {
  eraseFold(ms, name);
  ms->push_back(Member{name, {}, std::move(json), true});
}

// Members sorted by name; of equal names the last wins, as a map would keep it.
// Every raw value comes from a body already checked whole.
std::string writeSorted(std::vector<Member> ms, std::size_t reserve = 0) {
  std::stable_sort(ms.begin(), ms.end(),
                   [](const Member& a, const Member& b) { return a.name < b.name; });
  Writer w;
  w.Reserve(reserve);
  w.BeginObject();
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (i + 1 < ms.size() && ms[i + 1].name == ms[i].name) continue;
    w.Key(ms[i].name);
    if (ms[i].built) {
      w.RawTrusted(ms[i].owned);
    } else {
      w.RawValid(ms[i].raw);
    }
  }
  w.EndObject();
  return w.Take();
}

std::vector<Member> membersOf(const Value& obj) {
  std::vector<Member> ms;
  ms.reserve(obj.members().size() + 1);
  for (const auto& [name, v] : obj.members()) ms.push_back(Member{name, v.raw(), {}, false});
  return ms;
}

base::Result<std::string> passthroughRequest(std::string_view format, const ClientBody& body,
                                             const RenderOptions& opts) {
  const std::vector<RawMember>* top = body.members();
  if (top == nullptr) return NewError("body must be a JSON object");
  std::vector<Member> ms;
  ms.reserve(top->size() + 2);
  for (const RawMember& m : *top) ms.push_back(Member{m.name, m.raw, {}, false});
  eraseFold(&ms, "plexmoor");
  if (!opts.Model.empty()) {
    std::string model;
    base::json::AppendQuoted(&model, opts.Model);
    std::erase_if(ms, [](const Member& m) { return m.name == "model"; });
    ms.push_back(Member{"model", {}, std::move(model), true});
  }
  if (format == kOpenAIChat) {
    // requestStreamUsage, on the members the head reader reads.
    const RawMember* stream = findFold(*top, "stream");
    if (stream != nullptr && stream->raw == "true") {
      const RawMember* so = findFold(*top, "stream_options");
      std::optional<Value> so_value = so != nullptr ? parseBody(so->raw) : std::nullopt;
      std::vector<Member> inner;
      if (so_value && so_value->is_object()) inner = membersOf(*so_value);
      setBuilt(&inner, "include_usage", "true");
      setBuilt(&ms, "stream_options", writeSorted(std::move(inner)));
    }
  }
  // The body compacted, give or take a replaced model: room for it at once.
  return writeSorted(std::move(ms), body.text().size() + opts.Model.size() + 64);
}

// ---- stream pipeline ----

// Follows a same-format stream for the usage it reports. A chat stream is
// followed from each chunk's facts, read once for this and for the frame's
// relay, as the chat decoder would take it: the usage of the last chunk taken
// before [DONE] or before a chunk the decoder fails on.
class usageTap {
 public:
  explicit usageTap(std::string_view format)
      : responses_(format == kOpenAIResponses), chat_(format == kOpenAIChat) {
    if (responses_ || chat_) return;
    auto dec = NewDecoder(format);
    if (dec.ok()) dec_ = std::move(dec).value();
  }

  // Whether chat chunks still matter to the usage.
  bool following() const { return chat_ && !stopped_; }

  // A chat stream's [DONE]: the chunks after it are not read.
  void observeDone() { stopped_ = true; }

  // The next chat chunk, by its facts.
  void observeChunk(const chatChunkFacts& facts) {
    if (stopped_) return;
    switch (facts.verdict) {
      case chatChunkFacts::kMalformed:
        stopped_ = true;
        break;
      case chatChunkFacts::kUpstreamError:
        break;
      case chatChunkFacts::kFine:
      case chatChunkFacts::kBadContent:
        if (facts.usage) usage_ = *facts.usage;
        stopped_ = facts.verdict == chatChunkFacts::kBadContent;
        break;
    }
  }

  void observe(const Frame& f) {
    if (responses_) {
      observeResponses(f.Data);
      return;
    }
    if (!dec_) return;
    auto evs = dec_->Decode(f);
    if (!evs.ok()) {
      // Keep what the upstream already reported before giving up on the stream.
      if (!finished_) usage_ = dec_->UsageSoFar();
      dec_.reset();
      return;
    }
    take(*evs);
  }

  Usage result() {
    if (dec_) {
      take(dec_->Close());
      dec_.reset();
    }
    return usage_;
  }

  // The number a Responses frame added after those seen must carry.
  std::int64_t nextSequence() const { return next_seq_; }

 private:
  void take(const std::vector<Event>& evs) {
    for (const Event& ev : evs) {
      if (ev.Kind == EventFinish) {
        usage_ = ev.Usage;
        finished_ = true;
      }
    }
  }

  void observeResponses(std::string_view data) {
    auto v = parseBody(data);
    if (!v) return;
    FieldReader sr(&*v);
    if (auto seq = sr.OptInt("sequence_number"); seq && sr.ok()) next_seq_ = *seq + 1;
    FieldReader r(&*v);
    FieldReader resp(r.Object("response"));
    const Value* u = resp.Object("usage");
    if (!r.ok() || !resp.ok() || u == nullptr) return;
    FieldReader ur(u);
    Usage got;
    got.InputTokens = ur.Int("input_tokens");
    got.OutputTokens = ur.Int("output_tokens");
    FieldReader details(ur.Object("input_tokens_details"));
    got.CachedTokens = details.Int("cached_tokens");
    if (!ur.ok() || !details.ok()) return;
    usage_ = got;
  }
  bool responses_;
  bool chat_;
  bool stopped_ = false;  // chat: [DONE] or a chunk the decoder fails on came
  std::unique_ptr<StreamDecoder> dec_;
  Usage usage_;
  bool finished_ = false;
  std::int64_t next_seq_ = 0;
};

// The client dialect's error event on a stream whose frames came through
// unchanged: the error frame alone, without the opening frames a fresh encoder
// adds; a Responses frame continues the upstream's numbering.
std::vector<Frame> sameFormatError(std::string_view format, const StreamOptions& opts,
                                   const usageTap& tap) {
  constexpr std::string_view kFailed = "upstream stream failed";
  if (format == kOpenAIResponses) return {responsesErrorFrame(kFailed, tap.nextSequence())};
  auto enc = NewEncoder(format, opts);
  if (!enc.ok()) return {};
  (void)(*enc)->Encode(Event{});
  Event failed;
  failed.Kind = EventError;
  failed.Message = std::string(kFailed);
  return (*enc)->Encode(failed);
}

// What a stream that ended before its dialect's closing event returns: it was
// cut, however cleanly its connection closed.
base::Error cutShort() { return NewError("upstream stream ended before its last event"); }

// Whether a relayed Messages or Responses frame is its dialect's closing event.
// (A Chat stream has none that counts: it may end without its [DONE].)
bool closesStream(std::string_view format, const Frame& f) {
  // Named frames (nearly all) are judged without a copy of their name.
  std::string from_data;
  if (f.Event.empty()) from_data = EventName(f);
  const std::string_view name = f.Event.empty() ? std::string_view(from_data) : f.Event;
  if (format == kAnthropicMessages) return name == "message_stop";
  return name == "response.completed" || name == "response.incomplete" || name == "response.failed";
}

base::Error sameFormatStream(std::string_view format, Reader& upstream, const StreamOptions& opts,
                             const EmitFunc& emit) {
  usageTap tap(format);
  const bool chat = format == kOpenAIChat;
  chatChunkReader chunks;
  bool emit_failed = false;
  // Only Messages and Responses streams have a closing event that must come.
  bool closed = format != kAnthropicMessages && format != kOpenAIResponses;
  base::Error err = ReadFrames(format, upstream, [&](const Frame& f) -> base::Error {
    if (!chat) {
      tap.observe(f);
      if (!closed) closed = closesStream(format, f);
      base::Error e = emit(f);
      emit_failed = !e.ok();
      return e;
    }
    if (base::TrimSpace(f.Data) == "[DONE]") {
      tap.observeDone();
      return {};
    }
    // Each chunk is read once, for the tap and for the usage-only check; when
    // every chunk is relayed it is read after it went out.
    std::optional<chatChunkFacts> facts;
    if (!opts.IncludeUsage) {
      facts = chunks.Read(f.Data);
      if (facts->usage_only) {
        tap.observeChunk(*facts);
        return {};
      }
    }
    base::Error e = emit(f);
    emit_failed = !e.ok();
    if (tap.following()) {
      if (!facts) facts = chunks.Read(f.Data);
      tap.observeChunk(*facts);
    }
    return e;
  });
  if (err.ok() && !closed) err = cutShort();
  // A cut stream must not look complete to the client.
  if (!err.ok() && !emit_failed) {
    for (const Frame& f : sameFormatError(format, opts, tap)) {
      if (!emit(f).ok()) break;
    }
  }
  if (opts.OnUsage) opts.OnUsage(tap.result());
  return err;
}

}  // namespace

ClientBody::ClientBody(std::string_view body) : text_(body) {
  if (!base::json::Valid(body)) return;
  null_ = body.substr(skipJSONSpace(body, 0), 4) == "null";
  members_ = topMembers(body);
}

base::Result<Head> ReadHead(std::string_view body) { return ReadHead(ClientBody(body)); }

base::Result<Head> ReadHead(const ClientBody& body) {
  static constexpr std::string_view kBad =
      "body must be a JSON object with string model and boolean stream";
  // Only six members matter: they are picked from the top level without building
  // the whole tree, then read from a small object of their own.
  std::string head_json = "{}";
  if (!body.null()) {
    if (body.members() == nullptr) return NewError(std::string(kBad));
    head_json = headMembers(*body.members());
  }
  auto root = parseBody(head_json);
  if (!root) return NewError(std::string(kBad));
  Head h;
  FieldReader r(&*root);
  h.Model = r.String("model");
  h.Stream = r.Bool("stream");
  if (const Value* tools = r.Array("tools")) h.HasTools = !tools->items().empty();
  h.PreviousResponseID = r.String("previous_response_id");
  FieldReader scope(r.Object("plexmoor"));
  h.Scope.RunID = scope.String("run_id");
  h.Scope.Project = scope.String("project");
  h.Scope.Workflow = scope.String("workflow");
  h.Scope.Role = scope.String("role");
  h.Scope.Request = scope.String("request");
  FieldReader so(r.Object("stream_options"));
  h.IncludeUsage = so.Bool("include_usage");
  if (!r.ok() || !scope.ok() || !so.ok()) return NewError(std::string(kBad));
  return h;
}

namespace {

base::Result<Request> parseRequest(std::string_view client_format, std::string_view body,
                                   const MessageFunc* each) {
  if (client_format == kOpenAIChat) return parseChatRequest(body, each);
  if (client_format == kOpenAIResponses) return parseResponsesRequest(body, each);
  if (client_format == kAnthropicMessages) return parseMessagesRequest(body, each);
  return NewError(concat(client_format, " is not a client format"));
}

base::Result<std::string> renderRequest(std::string_view upstream_format, const Request& req,
                                        const RenderOptions& opts, const MessageSource& msgs,
                                        std::size_t reserve) {
  if (upstream_format == kOpenAIChat) return renderChatRequest(req, opts, msgs, reserve);
  if (upstream_format == kAnthropicMessages) return renderMessagesRequest(req, opts, msgs, reserve);
  if (upstream_format == kGemini) return renderGeminiRequest(req, opts, msgs, reserve);
  return NewError(concat("cannot translate a request into ", upstream_format));
}

}  // namespace

base::Result<Request> ParseRequest(std::string_view client_format, std::string_view body) {
  return parseRequest(client_format, body, nullptr);
}

base::Result<std::string> RenderRequest(std::string_view upstream_format, const Request& req,
                                        const RenderOptions& opts) {
  return renderRequest(upstream_format, req, opts, messagesOf(req), 0);
}

base::Result<std::string> translateRequest(std::string_view client_format,
                                           std::string_view upstream_format, std::string_view body,
                                           const RenderOptions& opts, bool by_message) {
  if (client_format == upstream_format) {
    return passthroughRequest(client_format, ClientBody(body), opts);
  }
  if (!by_message) {
    auto req = ParseRequest(client_format, body);
    if (!req.ok()) return req.error();
    return RenderRequest(upstream_format, *req, opts);
  }
  // Read once whole to check it (every request error comes before any render
  // error, as above) and keep the small members; the messages are then read again
  // as the renderer writes them, one at a time.
  const MessageFunc skip = [](const Message&) { return base::Error(); };
  auto req = parseRequest(client_format, body, &skip);
  if (!req.ok()) return req.error();
  const MessageSource again = [&](const MessageFunc& fn) {
    auto read = parseRequest(client_format, body, &fn);
    return read.ok() ? base::Error() : read.error();
  };
  // Room for the output at once: growing it in steps would hold two copies.
  return renderRequest(upstream_format, *req, opts, again, 2 * body.size());
}

base::Result<std::string> TranslateRequest(std::string_view client_format,
                                           std::string_view upstream_format, std::string_view body,
                                           const RenderOptions& opts) {
  return translateRequest(client_format, upstream_format, body, opts,
                          body.size() > kLargeBodyBytes);
}

base::Result<std::string> TranslateRequest(std::string_view client_format,
                                           std::string_view upstream_format, const ClientBody& body,
                                           const RenderOptions& opts) {
  if (client_format == upstream_format) return passthroughRequest(client_format, body, opts);
  return TranslateRequest(client_format, upstream_format, body.text(), opts);
}

base::Result<Response> ParseResponse(std::string_view upstream_format, std::string_view body) {
  if (upstream_format == kOpenAIChat) return parseChatResponse(body);
  if (upstream_format == kAnthropicMessages) return parseMessagesResponse(body);
  if (upstream_format == kGemini) return parseGeminiResponse(body);
  return NewError(concat("cannot read a ", upstream_format, " response"));
}

base::Result<std::string> RenderResponse(std::string_view client_format, const Response& resp) {
  if (client_format == kOpenAIChat) return renderChatResponse(resp);
  if (client_format == kOpenAIResponses) return renderResponsesResponse(resp);
  if (client_format == kAnthropicMessages) return renderMessagesResponse(resp);
  return NewError(concat(client_format, " is not a client format"));
}

base::Result<std::string> TranslateResponse(std::string_view upstream_format,
                                            std::string_view client_format, std::string_view body,
                                            std::string_view model) {
  if (upstream_format == client_format) return std::string(body);
  auto resp = ParseResponse(upstream_format, body);
  if (!resp.ok()) return resp.error();
  if (resp->Model.empty()) resp->Model = model;
  return RenderResponse(client_format, *resp);
}

std::optional<Usage> ResponseUsage(std::string_view format, std::string_view body) {
  const bool chat = format == kOpenAIChat;
  const bool responses = format == kOpenAIResponses;
  const bool messages = format == kAnthropicMessages;
  const bool gemini = format == kGemini;
  if (!chat && !responses && !messages && !gemini) return std::nullopt;
  // Two levels are built: the usage member's own members; deeper containers (the
  // choices' contents, the token details) are just checked, the details read
  // when present.
  auto parsed = base::json::ParseShallow(body, 2);
  if (!parsed.ok()) return std::nullopt;
  FieldReader r(&*parsed);
  const Value* u = r.Object(gemini ? "usageMetadata" : "usage");
  if (!r.ok() || u == nullptr) return std::nullopt;
  FieldReader ur(u);
  Usage out;
  bool ok = true;
  if (chat || responses) {
    out.InputTokens = ur.Int(chat ? "prompt_tokens" : "input_tokens");
    out.OutputTokens = ur.Int(chat ? "completion_tokens" : "output_tokens");
    std::optional<Value> details_holder;
    FieldReader details(deepen(ur.Object(chat ? "prompt_tokens_details" : "input_tokens_details"),
                               &details_holder));
    out.CachedTokens = details.Int("cached_tokens");
    ok = details.ok();
  } else if (messages) {
    std::int64_t in = ur.Int("input_tokens");
    std::int64_t read = ur.Int("cache_read_input_tokens");
    std::int64_t created = ur.Int("cache_creation_input_tokens");
    out.InputTokens = in + read + created;
    out.OutputTokens = ur.Int("output_tokens");
    out.CachedTokens = read;
  } else {
    out.InputTokens = ur.Int("promptTokenCount");
    out.OutputTokens = ur.Int("candidatesTokenCount") + ur.Int("thoughtsTokenCount");
    out.CachedTokens = ur.Int("cachedContentTokenCount");
  }
  if (!ok || !ur.ok()) return std::nullopt;
  return out;
}

base::Result<std::unique_ptr<StreamDecoder>> NewDecoder(std::string_view upstream_format) {
  if (upstream_format == kOpenAIChat) return newChatDecoder();
  if (upstream_format == kAnthropicMessages) return newMessagesDecoder();
  if (upstream_format == kGemini) return newGeminiDecoder();
  return NewError(concat("cannot decode a ", upstream_format, " stream"));
}

base::Result<std::unique_ptr<StreamEncoder>> NewEncoder(std::string_view client_format,
                                                        const StreamOptions& opts) {
  if (client_format == kOpenAIChat) return newChatEncoder(opts);
  if (client_format == kOpenAIResponses) return newResponsesEncoder(opts);
  if (client_format == kAnthropicMessages) return newMessagesEncoder(opts);
  return NewError(concat(client_format, " is not a client format"));
}

base::Error TranslateStream(std::string_view upstream_format, std::string_view client_format,
                            Reader& upstream, const StreamOptions& opts, const EmitFunc& emit) {
  if (upstream_format == client_format) {
    return sameFormatStream(upstream_format, upstream, opts, emit);
  }
  auto dec = NewDecoder(upstream_format);
  if (!dec.ok()) return dec.error();
  auto enc = NewEncoder(client_format, opts);
  if (!enc.ok()) return enc.error();
  StreamDecoder& decoder = **dec;
  StreamEncoder& encoder = **enc;

  Usage running;
  bool finished = false;
  auto handle = [&](const std::vector<Event>& evs) -> base::Error {
    for (const Event& ev : evs) {
      if (ev.Kind == EventFinish) {
        running = ev.Usage;
        finished = true;
      }
      for (const Frame& f : encoder.Encode(ev)) {
        if (base::Error err = emit(f); !err.ok()) return err;
      }
    }
    return {};
  };
  base::Error err = ReadFrames(upstream_format, upstream, [&](const Frame& f) -> base::Error {
    auto evs = decoder.Decode(f);
    if (!evs.ok()) return evs.error();
    return handle(*evs);
  });
  if (err.ok() && decoder.AwaitsEnd()) err = cutShort();
  if (!err.ok()) {
    // Bill what the upstream reported before the break.
    if (!finished) running = decoder.UsageSoFar();
    Event failed;
    failed.Kind = EventError;
    failed.Message = "upstream stream failed";
    for (const Frame& f : encoder.Encode(failed)) {
      if (!emit(f).ok()) break;
    }
    if (opts.OnUsage) opts.OnUsage(running);
    return err;
  }
  err = handle(decoder.Close());
  if (opts.OnUsage) opts.OnUsage(running);
  return err;
}

}  // namespace translate
