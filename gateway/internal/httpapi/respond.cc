// JSON replies, the one error body, and the two fixed handlers.
#include "httpapi/httpapi.h"
#include "secrets/secrets.h"

namespace httpapi {

void WriteJSONText(ResponseWriter& w, int status, std::string json) {
  Header& h = w.header();
  h.Set("Content-Type", "application/json");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  // A client that went away makes the write fail; nothing more can be said to it.
  if (json.size() < json.capacity()) {
    json.push_back('\n');
    (void)w.Write(json);
    return;
  }
  // Growing a large body only to append one byte would copy all of it.
  if (w.Write(json).ok()) (void)w.Write("\n");
}

void ToJSON(base::json::Writer& w, const ErrorDetail& d) {
  w.BeginObject();
  w.Key("code");
  w.String(d.code);
  if (!d.message.empty()) {
    w.Key("message");
    w.String(d.message);
  }
  if (!d.provider.empty()) {
    w.Key("provider");
    w.String(d.provider);
  }
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const ErrorBody& b) {
  w.BeginObject();
  w.Key("error");
  ToJSON(w, b.error);
  w.EndObject();
}

void WriteErrorFor(ResponseWriter& w, int status, std::string_view code, std::string_view message,
                   std::string_view provider) {
  ErrorBody body{ErrorDetail{std::string(code), secrets::Redact(message), std::string(provider)}};
  WriteJSON(w, status, body);
}

void WriteError(ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  WriteErrorFor(w, status, code, message, {});
}

void NotImplemented(ResponseWriter& w, Request&) {
  WriteError(w, 501, "NOT_IMPLEMENTED", "this route is documented but not implemented yet");
}

void Health(ResponseWriter& w, Request&) { WriteJSONText(w, 200, R"({"ok":true})"); }

}  // namespace httpapi
