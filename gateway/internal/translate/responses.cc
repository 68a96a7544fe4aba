// OpenAI Responses, client side: requests read, answers and event streams written.
// A Responses upstream is only reached by the same-format passthrough.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "translate/dialects.h"
#include "translate/translate.h"

namespace translate {
namespace {

using base::json::Writer;

// The response object as the client sees it, whole or while it streams.
struct ResponseObject {
  std::string id;
  std::int64_t created_at = 0;
  // Starts as in_progress; finishResponse moves it to completed or incomplete.
  std::string_view status = "in_progress";
  std::string model;
  std::vector<std::string> output;  // compact JSON of each finished item
  std::optional<Usage> usage;       // null until known
  // Set only by a length stop; it makes incomplete_details carry the reason max_output_tokens.
  bool incomplete = false;
};

// Writes members in a fixed order and inserts each output item as already-compact JSON. When usage
// is known, total_tokens is input plus output (100 and 20 give 120), reasoning_tokens is always 0,
// and error is always null.
void writeResponseObject(Writer& w, const ResponseObject& r) {
  w.BeginObject();
  w.Key("id");
  w.String(r.id);
  w.Key("object");
  w.String("response");
  w.Key("created_at");
  w.Int(r.created_at);
  w.Key("status");
  w.String(r.status);
  w.Key("model");
  w.String(r.model);
  w.Key("output");
  w.BeginArray();
  for (const std::string& item : r.output) w.RawTrusted(item);
  w.EndArray();
  w.Key("usage");
  if (r.usage) {
    const Usage& u = *r.usage;
    w.BeginObject();
    w.Key("input_tokens");
    w.Int(u.InputTokens);
    w.Key("input_tokens_details");
    w.BeginObject();
    w.Key("cached_tokens");
    w.Int(u.CachedTokens);
    w.EndObject();
    w.Key("output_tokens");
    w.Int(u.OutputTokens);
    w.Key("output_tokens_details");
    w.BeginObject();
    w.Key("reasoning_tokens");
    w.Int(0);
    w.EndObject();
    w.Key("total_tokens");
    w.Int(u.InputTokens + u.OutputTokens);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("incomplete_details");
  if (r.incomplete) {
    w.BeginObject();
    w.Key("reason");
    w.String("max_output_tokens");
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("error");
  w.Null();
  w.EndObject();
}

std::string responseJSON(const ResponseObject& r) {
  Writer w;
  writeResponseObject(w, r);
  return w.Take();
}

// Sets the final status and usage from the stop reason.
void finishResponse(ResponseObject* r, std::string_view stop, const Usage& usage) {
  // Only the length stop counts as incomplete; any other reason, including an empty one, completes
  // the response.
  r->incomplete = stop == "length";
  r->status = r->incomplete ? "incomplete" : "completed";
  r->usage = usage;
}

std::string textPartJSON(std::string_view text) {
  Writer w;
  w.BeginObject();
  w.Key("type");
  w.String("output_text");
  w.Key("text");
  w.String(text);
  w.Key("annotations");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
  return w.Take();
}

// A message item; `text` absent gives the empty content of an item still open.
std::string messageItemJSON(std::string_view id, std::string_view status, const std::string* text) {
  Writer w;
  w.BeginObject();
  w.Key("id");
  w.String(id);
  w.Key("type");
  w.String("message");
  w.Key("status");
  w.String(status);
  w.Key("role");
  w.String("assistant");
  w.Key("content");
  w.BeginArray();
  // An open item gets an empty content array; its text part is announced by a frame of its own.
  if (text != nullptr) w.RawTrusted(textPartJSON(*text));
  w.EndArray();
  w.EndObject();
  return w.Take();
}

// Arguments as a finished call shows them: blank ones read as an empty object.
std::string_view completedArgs(const std::string& args) {
  return base::TrimSpace(args).empty() ? std::string_view("{}") : std::string_view(args);
}

// The arguments are written as a JSON string, not as an object, and the caller picks them; the
// in-progress item passes empty ones.
std::string functionCallItem(std::string_view id, std::string_view status, const ToolCall& call,
                             std::string_view arguments) {
  Writer w;
  w.BeginObject();
  w.Key("id");
  w.String(id);
  w.Key("type");
  w.String("function_call");
  w.Key("status");
  w.String(status);
  w.Key("call_id");
  w.String(call.ID);
  w.Key("name");
  w.String(call.Name);
  w.Key("arguments");
  w.String(arguments);
  w.EndObject();
  return w.Take();
}

// Quotes s as a JSON string literal, ready to be used as a compact member value in numberedFrame.
std::string jsonString(std::string_view s) {
  std::string out;
  base::json::AppendQuoted(&out, s);
  return out;
}

}  // namespace

// Reads the top-level members first, then checks every input item's fields before converting any
// of them, so a malformed later item fails the request before earlier items reach the sink.
// Converted messages go through MessageSink in input order, and the sink is finished once at the
// end.
base::Result<Request> parseResponsesRequest(std::string_view body, const MessageFunc* each) {
  const auto invalid = [] { return NewError("body is not a valid responses request"); };
  // A large body's input items are read one at a time (see parseRequestBody).
  std::optional<Value> root = parseRequestBody(body);
  if (!root) return invalid();
  FieldReader r(&*root);
  Request req;
  req.Model = r.String("model");
  std::string instructions = r.String("instructions");
  std::optional<Value> tools_tree, choice_tree;
  const Value* input = r.Any("input");
  const Value* tools = deepen(r.Array("tools"), &tools_tree);
  const Value* tool_choice = deepen(r.Any("tool_choice"), &choice_tree);
  req.MaxTokens = r.Int("max_output_tokens");
  req.Temperature = r.OptDouble("temperature");
  req.TopP = r.OptDouble("top_p");
  req.Stream = r.Bool("stream");
  req.PreviousResponseID = r.String("previous_response_id");
  // A member of the wrong type fails here with the one generic message.
  if (!r.ok()) return invalid();

  // Tools are checked before any input is converted; parameters stays a pointer into the parsed
  // values until the tool list is built at the end.
  struct RawTool {
    std::string type, name, description;
    const Value* parameters;
  };
  std::vector<RawTool> raw_tools;
  if (tools != nullptr) {
    for (const Value& t : tools->items()) {
      FieldReader tr(&t);
      RawTool rt{tr.String("type"), tr.String("name"), tr.String("description"),
                 tr.Any("parameters")};
      if (!tr.ok()) return invalid();
      raw_tools.push_back(std::move(rt));
    }
  }

  std::vector<std::string> system;
  // instructions comes first; system and developer messages from the input are appended after it,
  // in order.
  if (!instructions.empty()) system.push_back(std::move(instructions));

  struct Item {
    std::string type, role;
    const Value* content = nullptr;
    std::string call_id, name, arguments;
    const Value* output = nullptr;
  };
  const auto bad_input = [] { return NewError("input must be a string or an array of items"); };
  const auto read_item = [](const Value& el, Item* it) {
    FieldReader ir(&el);
    it->type = ir.String("type");
    it->role = ir.String("role");
    it->content = ir.Any("content");
    it->call_id = ir.String("call_id");
    it->name = ir.String("name");
    it->arguments = ir.String("arguments");
    it->output = ir.Any("output");
    return ir.ok();
  };
  // A null or string input needs no item check; anything else that is not an array is refused.
  if (input != nullptr && !input->is_null() && !input->is_string()) {
    if (!input->is_array()) return bad_input();
    // Item types are checked for the whole input before any content is judged.
    Item it;
    // One Item is reused for every element; only read_item's ok result matters in this pass.
    base::Error bad = eachItem(
        *input, [&](const Value& el) { return read_item(el, &it) ? base::Error() : bad_input(); });
    if (!bad.ok()) return bad;
  }

  MessageSink sink(&req.Messages, each);
  auto item = [&](Item& it) -> base::Error {
    // An item with a role but no type is taken as a message, so {"role":"user","content":"hi"}
    // works without a type.
    if (it.type.empty() && !it.role.empty()) it.type = "message";
    if (it.type == "message") {
      auto texts = textParts(it.content);
      if (!texts.ok()) return texts.error();
      if (it.role == "user" || it.role == "assistant") {
        return sink.Append(it.role, textPartsOf(std::move(texts).value()));
      }
      if (it.role == "system" || it.role == "developer") {
        for (std::string& t : *texts) system.push_back(std::move(t));
        return {};
      }
      // A role other than user, assistant, system or developer fails, and the message names that
      // role quoted.
      return NewError("unsupported input role " + base::Quote(it.role));
    }
    // Each function_call becomes an assistant message holding one call part, with its arguments
    // passed on as written.
    if (it.type == "function_call") {
      std::vector<Part> parts;
      parts.push_back(
          Part{{},
               ToolCall{std::move(it.call_id), std::move(it.name), std::move(it.arguments)},
               std::nullopt});
      return sink.Append("assistant", std::move(parts));
    }
    // The output's text becomes a tool result, never marked as an error.
    if (it.type == "function_call_output") {
      auto content = joinText(it.output);
      if (!content.ok()) return content.error();
      std::vector<Part> parts;
      parts.push_back(Part{
          {}, std::nullopt, ToolResult{std::move(it.call_id), std::move(content).value(), false}});
      return sink.Append("tool", std::move(parts));
    }
    // Reasoning items, references and other kinds carry nothing over.
    return {};
  };
  // A string input is a single user message with that string as its content.
  if (input != nullptr && input->is_string()) {
    Item it{"message", "user", input, {}, {}, {}, nullptr};
    if (base::Error err = item(it); !err.ok()) return err;
  } else if (input != nullptr && input->is_array()) {
    base::Error err = eachItem(*input, [&](const Value& el) {
      Item it;
      (void)read_item(el, &it);  // read above
      return item(it);
    });
    if (!err.ok()) return err;
  }
  // Finish runs once, after every item; its error fails the whole request.
  if (base::Error err = sink.Finish(); !err.ok()) return err;

  req.System = joinSystem(system);

  // Only function tools are kept. Their parameters keep their raw JSON text, and a tool without
  // parameters gets an empty schema string.
  for (RawTool& t : raw_tools) {
    if (t.type != "function") continue;
    req.Tools.push_back(
        Tool{std::move(t.name), std::move(t.description),
             t.parameters == nullptr ? std::string() : std::string(t.parameters->raw())});
  }

  // tool_choice is read by parseChatToolChoice; a bad choice fails the request.
  auto choice = parseChatToolChoice(tool_choice);
  if (!choice.ok()) return choice.error();
  req.ToolChoice = std::move(choice).value();
  return req;
}

// Collects adjacent texts and writes them as one completed message item whenever a tool call or
// the end is reached, and skips tool results. For example, texts a and b, then a call, then c give
// a message ab, a function_call and a message c. Empty texts never make an item, because
// flush_text skips an empty buffer.
base::Result<std::string> renderResponsesResponse(const Response& resp) {
  ResponseObject obj;
  // A missing ID gets a fresh resp_ id; created_at is the current time.
  obj.id = resp.ID.empty() ? newID("resp_") : resp.ID;
  obj.created_at = nowUnix();
  obj.model = resp.Model;
  std::string pending;
  const auto flush_text = [&] {
    if (pending.empty()) return;
    obj.output.push_back(messageItemJSON(newID("msg_"), "completed", &pending));
    pending.clear();
  };
  for (const Part& p : resp.Parts) {
    if (p.ToolCall) {
      flush_text();
      obj.output.push_back(functionCallItem(newID("fc_"), "completed", *p.ToolCall,
                                            completedArgs(p.ToolCall->Arguments)));
    } else if (!p.ToolResult) {
      pending += p.Text;
    }
  }
  flush_text();
  finishResponse(&obj, resp.StopReason, resp.Usage);
  return responseJSON(obj);
}

namespace {

// A frame member: its name and its value as compact JSON.
using Member = std::pair<std::string_view, std::string>;

// A frame of the event `name` numbered `seq`: its members sorted by name.
Frame numberedFrame(std::string_view name, std::vector<Member> members, std::int64_t seq) {
  std::string type = jsonString(name);
  // sequence_number and type join the members before sorting, so item and output_index come out as
  // item, output_index, sequence_number, type.
  members.emplace_back("sequence_number", std::to_string(seq));
  members.emplace_back("type", std::move(type));
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.first < b.first; });
  // Each member costs its name and value plus two quotes, a colon and a comma; the 2 covers the
  // braces.
  std::size_t size = 2;
  for (const Member& m : members) size += m.first.size() + m.second.size() + 4;
  std::string data;
  data.reserve(size);
  data += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) data += ',';
    data += '"';
    data += members[i].first;  // plain ASCII names
    data += "\":";
    data += members[i].second;
  }
  data += '}';
  return Frame{std::string(name), std::move(data)};
}

// The code is always upstream_error; only the message varies.
std::vector<Member> errorMembers(std::string_view message) {
  return {{"code", jsonString("upstream_error")}, {"message", jsonString(message)}};
}

// Writes events as a Responses event stream: every frame numbered, its members
// sorted by name, while the response object and its items keep their own order.
class responsesEncoder final : public StreamEncoder {
 public:
  explicit responsesEncoder(StreamOptions opts) : opts_(std::move(opts)) {}

  // The first call always emits response.created and response.in_progress. If the first event is a
  // start, its id and model are used and only those two frames are returned. Any other first event
  // starts with a generated id and the options' model, and is then handled as usual.
  std::vector<Frame> Encode(const Event& event) override {
    std::vector<Frame> out;
    if (!started_) {
      if (event.Kind == EventStart) {
        start(&out, event.ID, event.Model);
        return out;
      }
      start(&out, "", "");
    }
    switch (event.Kind) {
      case EventStart:
        // A start after the first event changes nothing.
        break;
      case EventText: {
        // The first text after the start or after a tool call opens a message item at the next
        // output index, announcing the item and an empty text part before the delta.
        if (!open_) {
          open_ = true;
          item_id_ = newID("msg_");
          item_index_ = static_cast<std::int64_t>(resp_.output.size());
          text_.clear();
          push(&out, "response.output_item.added",
               {{"item", messageItemJSON(item_id_, "in_progress", nullptr)},
                {"output_index", std::to_string(item_index_)}});
          push(&out, "response.content_part.added",
               {{"content_index", "0"},
                {"item_id", jsonString(item_id_)},
                {"output_index", std::to_string(item_index_)},
                {"part", textPartJSON("")}});
        }
        text_ += event.Text;
        push(&out, "response.output_text.delta",
             {{"content_index", "0"},
              {"delta", jsonString(event.Text)},
              {"item_id", jsonString(item_id_)},
              {"output_index", std::to_string(item_index_)}});
        break;
      }
      case EventToolCall: {
        // Closing open text first keeps output indexes in the order items finish; n is the index
        // this call's item will take.
        closeText(&out);
        const ToolCall& call = event.ToolCall;
        std::string id = newID("fc_");
        std::string n = std::to_string(resp_.output.size());
        // The full arguments go out as a single delta and again in the done frame, and blank ones
        // are sent as {}.
        std::string args = jsonString(completedArgs(call.Arguments));
        std::string done_item =
            functionCallItem(id, "completed", call, completedArgs(call.Arguments));
        push(&out, "response.output_item.added",
             {{"item", functionCallItem(id, "in_progress", call, "")}, {"output_index", n}});
        push(&out, "response.function_call_arguments.delta",
             {{"delta", args}, {"item_id", jsonString(id)}, {"output_index", n}});
        push(&out, "response.function_call_arguments.done",
             {{"arguments", args},
              {"item_id", jsonString(id)},
              {"name", jsonString(call.Name)},
              {"output_index", n}});
        push(&out, "response.output_item.done", {{"item", done_item}, {"output_index", n}});
        // The completed item is kept so the final response lists it.
        resp_.output.push_back(std::move(done_item));
        break;
      }
      case EventFinish: {
        // An open message is closed first so the final response holds every item. A length stop
        // sends response.incomplete; any other stop sends response.completed.
        closeText(&out);
        finishResponse(&resp_, event.StopReason, event.Usage);
        push(&out, resp_.incomplete ? "response.incomplete" : "response.completed",
             {{"response", responseJSON(resp_)}});
        break;
      }
      case EventError:
        // An error frame leaves any open message item open.
        push(&out, "error", errorMembers(event.Message));
        break;
    }
    return out;
  }

 private:
  void push(std::vector<Frame>* out, std::string_view name, std::vector<Member> members) {
    // seq_ counts every frame of the stream from 0, so response.created is 0 and
    // response.in_progress is 1.
    out->push_back(numberedFrame(name, std::move(members), seq_++));
  }

  void start(std::vector<Frame>* out, std::string_view id, std::string_view model) {
    started_ = true;
    resp_.id = id.empty() ? newID("resp_") : std::string(id);
    resp_.model = model.empty() ? opts_.Model : std::string(model);
    resp_.created_at = nowUnix();
    std::string obj = responseJSON(resp_);
    // Both frames carry the same snapshot: status in_progress, no output yet and null usage.
    push(out, "response.created", {{"response", obj}});
    push(out, "response.in_progress", {{"response", std::move(obj)}});
  }

  // Emits output_text.done, content_part.done and output_item.done for the open message, each
  // repeating the full text. It then stores the completed item and clears the text state for the
  // next message.
  void closeText(std::vector<Frame>* out) {
    if (!open_) return;
    std::string n = std::to_string(item_index_);
    std::string item_id = jsonString(item_id_);
    std::string item = messageItemJSON(item_id_, "completed", &text_);
    push(out, "response.output_text.done",
         {{"content_index", "0"},
          {"item_id", item_id},
          {"output_index", n},
          {"text", jsonString(text_)}});
    push(out, "response.content_part.done",
         {{"content_index", "0"},
          {"item_id", item_id},
          {"output_index", n},
          {"part", textPartJSON(text_)}});
    push(out, "response.output_item.done", {{"item", item}, {"output_index", n}});
    resp_.output.push_back(std::move(item));
    open_ = false;
    item_id_.clear();
    text_.clear();
  }

  StreamOptions opts_;
  bool started_ = false;
  std::int64_t seq_ = 0;
  ResponseObject resp_;
  bool open_ = false;  // a message item is streaming
  std::string item_id_;
  // Output index of the open message item, taken when the item opens.
  std::int64_t item_index_ = 0;
  // All text of the open message so far, repeated in its done frames.
  std::string text_;
};

}  // namespace

// Builds the same error frame the encoder writes, numbered with a sequence the caller supplies.
Frame responsesErrorFrame(std::string_view message, std::int64_t seq) {
  return numberedFrame("error", errorMembers(message), seq);
}

// Always succeeds, returning a fresh encoder that holds its own copy of opts.
base::Result<std::unique_ptr<StreamEncoder>> newResponsesEncoder(const StreamOptions& opts) {
  return std::unique_ptr<StreamEncoder>(std::make_unique<responsesEncoder>(opts));
}

}  // namespace translate
