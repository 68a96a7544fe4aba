/*
 * Sends HTTP/1.1 to the gateway over its unix socket with Boost.Beast, using a fresh connection
 * for each exchange. `send` does the raw exchange and throws std::runtime_error when the connect,
 * write or read fails. `call` builds on it: it serializes the JSON body, parses the answer, and
 * turns any non-2xx status into a ManagementError carrying the gateway's code and message. `data`
 * and `pathSegment` keep no state; the route wrappers use them to unwrap list replies and to build
 * targets.
 */
#include "PlexmoorTesting/management_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>

namespace PlexmoorTesting {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Without these limits, a gateway that accepts the connection but never answers would block the
// read or write forever. With them, the call fails after 10 seconds and `send` throws.
void setTimeouts(int fd) {
  timeval limit{};
  limit.tv_sec = 10;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

ManagementClient::ManagementClient(std::string socketPath) : socket_path_(std::move(socketPath)) {}

HTTPReply ManagementClient::send(std::string_view method, std::string_view target,
                                 std::string_view body) const {
  asio::io_context io;
  asio::local::stream_protocol::socket socket(io);
  boost::system::error_code ec;
  socket.connect(asio::local::stream_protocol::endpoint(socket_path_), ec);
  if (ec) throw std::runtime_error("connect " + socket_path_ + ": " + ec.message());
  setTimeouts(socket.native_handle());

  // 11 is Beast's encoding of HTTP/1.1.
  http::request<http::string_body> request(http::string_to_verb(method), target, 11);
  request.set(http::field::host, "gateway");
  // Asking for close lets the server end the stream after one answer, which fits opening a new
  // socket per call.
  request.set(http::field::connection, "close");
  if (!body.empty()) {
    request.set(http::field::content_type, "application/json");
    request.body() = std::string(body);
  }
  request.prepare_payload();
  http::write(socket, request, ec);
  if (ec) throw std::runtime_error("write request: " + ec.message());

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises the body limit to 64 MiB, so a large list reply is read whole instead of failing at the
  // parser's default limit.
  parser.body_limit(64 * 1024 * 1024);
  http::read(socket, buffer, parser, ec);
  if (ec) throw std::runtime_error("read answer: " + ec.message());
  HTTPReply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  reply.body = std::move(parser.get().body());
  return reply;
}

boost::json::value ManagementClient::call(std::string_view method, std::string_view target,
                                          const boost::json::value* body) const {
  const std::string text = body != nullptr ? boost::json::serialize(*body) : std::string();
  HTTPReply reply = send(method, target, text);
  boost::system::error_code ec;
  boost::json::value parsed;
  // An empty body leaves `parsed` null and `ec` clear, so a 2xx answer with no content returns
  // null.
  if (!reply.body.empty()) parsed = boost::json::parse(reply.body, ec);
  if (reply.status / 100 == 2) {
    if (ec) throw std::runtime_error("answer is not JSON: " + reply.body);
    return parsed;
  }
  // These are the fallbacks when the refusal has no error envelope. For example, a 503 with a
  // plain-text body gives code "HTTP 503" and the raw body as the message.
  std::string code = "HTTP " + std::to_string(reply.status);
  std::string message = reply.body;
  if (!ec && parsed.is_object()) {
    if (const auto* error = parsed.get_object().if_contains("error");
        error != nullptr && error->is_object()) {
      const auto& detail = error->get_object();
      if (const auto* c = detail.if_contains("code"); c && c->is_string())
        code = std::string(c->get_string());
      if (const auto* m = detail.if_contains("message"); m && m->is_string())
        message = std::string(m->get_string());
    }
  }
  throw ManagementError(reply.status, std::move(code), message);
}

const boost::json::value& ManagementClient::data(const boost::json::value& reply) {
  if (const auto* object = reply.if_object()) {
    if (const auto* d = object->if_contains("data")) return *d;
  }
  throw std::runtime_error("list reply without \"data\": " + boost::json::serialize(reply));
}

// Keeps letters, digits and -._~ and writes every other byte as %XX in upper-case hex. For
// example, "a b/c" becomes "a%20b%2Fc", so a slash inside an id cannot split the route.
std::string ManagementClient::pathSegment(std::string_view segment) {
  std::string out;
  for (unsigned char c : segment) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace PlexmoorTesting
