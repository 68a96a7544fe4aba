// A management server on a unix socket in a temporary folder, with a real ledger,
// and a minimal HTTP client for it. Shared by the package's tests.
#ifndef PLEXMOOR_MGMT_MGMT_TESTING_H_
#define PLEXMOOR_MGMT_MGMT_TESTING_H_

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "httpapi/httpapi.h"
#include "ledger/ledger.h"
#include "mgmt/mgmt.h"

namespace mgmt::testing {

// A zeroed Reply (status 0, empty header and body) comes back when the connection fails or the
// reply never reaches the blank line that ends its head, so a test sees status 0 rather than an
// error.
struct Reply {
  int status = 0;
  httpapi::Header header;
  std::string body;
};

// One request over a fresh connection (Connection: close), the reply read to its end.
inline Reply Call(const std::string& socket_path, const std::string& method,
                  const std::string& target, const std::string& body = "") {
  Reply out;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr was zero-initialised and at most sizeof(sun_path) - 1 bytes are copied, so sun_path
  // always ends in a NUL byte.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return out;
  }
  // "Connection: close" makes the server hang up after one reply; that hang-up is what ends the
  // read loop below at EOF.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: gateway\r\nConnection: close\r\n";
  // Content-Length goes out for any non-empty body, and for POST and PUT even when the body is
  // empty (as "Content-Length: 0"), so the server is never left waiting for a body that will not
  // come.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  // write may accept only part of the buffer, so the offset advances by what was written until all
  // of it is sent or write returns 0 or -1.
  for (std::size_t off = 0; off < req.size();) {
    ssize_t n = write(fd, req.data() + off, req.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[8192];
  // The whole reply is buffered, read until EOF (0) or an error (-1).
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return out;
  std::string head = raw.substr(0, head_end);
  std::string rest = raw.substr(head_end + 4);
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // In "HTTP/1.1 201 Created" the status code occupies characters 9 to 11, giving 201.
  out.status = std::atoi(status_line.substr(9, 3).c_str());
  // Header lines start after the first CRLF; when the head has no CRLF it is the status line
  // alone, and no headers are read.
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // The value starts at the first non-space character after the colon, so "Cache-Control:
      // no-store" adds "no-store"; a line with nothing after the colon adds an empty value.
      std::size_t v = line.find_first_not_of(' ', colon + 1);
      out.header.Add(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    pos = e + 2;
  }
  // Each chunk is a hex size line, then the data, then CRLF, and a size of 0 ends the body. For
  // "5\r\nhello\r\n0\r\n\r\n": p=0, e=1, n=5, the body gains "hello", p becomes 1+2+5+2=10, and
  // there the size line reads 0.
  if (out.header.Get("Transfer-Encoding") == "chunked") {
    std::size_t p = 0;
    while (p < rest.size()) {
      std::size_t e = rest.find("\r\n", p);
      if (e == std::string::npos) break;
      std::size_t n = std::strtoul(rest.substr(p, e - p).c_str(), nullptr, 16);
      if (n == 0) break;
      out.body += rest.substr(e + 2, n);
      p = e + 2 + n + 2;
    }
  } else {
    // Without chunking the body is everything after the head, which is complete because the server
    // closed the connection.
    out.body = rest;
  }
  return out;
}

// A temporary home with a ledger, the in-memory stores and a management server
// serving NewHandler on gateway.sock.
class Fixture {
 public:
  // With `with_runs`, the ledger also serves the run routes; with `with_backup`,
  // the backup routes too, reloading the saved configuration after a restore as
  // the gateway's start-up does (tests may replace backup.Store or backup.Reload).
  explicit Fixture(std::vector<Option> extra = {}, bool with_runs = false,
                   bool with_backup = false) {
    // mkdtemp fills in the XXXXXX in place, creates the folder and returns tmpl, which home then
    // copies.
    char tmpl[] = "/tmp/plexmoor-mgmt-XXXXXX";
    home = mkdtemp(tmpl);
    socket_path = home + "/gateway.sock";
    db = std::move(ledger::DB::Open(home + "/ledger.sqlite")).value();
    stores = std::make_unique<LedgerStores>(db.get());
    // Provider configs and routing profiles saved through the registry and store are written to
    // this ledger.
    registry.SetSaver(db.get());
    profiles.SetSaver(db.get());
    router = std::make_unique<routing::Router>(&registry, nullptr);
    router->Profiles = &profiles;
    // The check reads `keys` each time it runs, so keys a test adds after construction are seen by
    // route previews.
    router->HasCredential = [this](std::string_view slug) { return keys.Has(slug); };
    // Route preview and receipts are always enabled; runs and backup are added only by their
    // flags, and `extra` options go last.
    std::vector<Option> options = {WithRoutePreview(router.get()), WithReceipts(stores.get())};
    if (with_runs) options.push_back(WithRuns(stores.get()));
    if (with_backup) {
      backup.Home = home;
      backup.Ledger = home + "/ledger.sqlite";
      backup.Store = stores.get();
      // Reload reads provider configs, then routing profiles, and returns the first read error;
      // the results of the two Load calls are discarded.
      backup.Reload = [this](const base::Context& ctx) -> base::Error {
        auto configs = db->ProviderConfigs(ctx);
        if (!configs.ok()) return configs.error();
        (void)registry.Load(*configs);
        auto stored = db->RoutingProfiles(ctx);
        if (!stored.ok()) return stored.error();
        (void)profiles.Load(std::move(*stored));
        return base::Error();
      };
      options.push_back(WithBackup(&backup));
    }
    for (auto& o : extra) options.push_back(std::move(o));
    handler = NewHandler(stores.get(), &registry, &keys, &profiles, stores.get(), options);
    // The server gets the raw descriptor from `peer`, while accept_check still asks `peer` to
    // allow each accepted connection.
    auto listener = std::move(Listen(socket_path)).value();
    peer = std::make_unique<PeerListener>(std::move(listener));
    httpapi::ServerOptions so;
    so.accept_check = [this](int fd) { return peer->Allow(fd); };
    // The server's callback holds its own shared_ptr copy of the handler, not a pointer back into
    // the fixture.
    auto h = handler;
    server = std::make_unique<httpapi::Server>(
        [h](httpapi::ResponseWriter& w, httpapi::Request& r) { h->ServeHTTP(w, r); }, so);
    int fd = peer->ReleaseFD();
    // Serve blocks on this thread until the destructor calls server->Close().
    serving = std::thread([this, fd] { server->Serve(httpapi::Listener(fd, socket_path)); });
  }
  // The server closes and its thread joins before the peer listener and ledger shut down, because
  // handlers in flight use the ledger through `stores`; the temporary home is removed last.
  ~Fixture() {
    server->Close();
    serving.join();
    server.reset();
    peer->Close();
    db->Close();
    std::filesystem::remove_all(home);
  }

  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return testing::Call(socket_path, method, target, body);
  }

  // The temporary folder that holds the socket and the ledger file; the destructor deletes it.
  std::string home;
  std::string socket_path;
  std::unique_ptr<ledger::DB> db;
  // One LedgerStores serves as the receipt, run and backup store, and as both store arguments of
  // NewHandler.
  std::unique_ptr<LedgerStores> stores;
  provider::Registry registry;
  routing::Store profiles;
  secrets::Store keys;
  std::unique_ptr<routing::Router> router;
  BackupConfig backup;
  std::shared_ptr<const httpapi::Router> handler;
  std::unique_ptr<PeerListener> peer;
  std::unique_ptr<httpapi::Server> server;
  std::thread serving;
};

// The parsed JSON of a reply body; the text stays alive beside it.
struct JSONBody {
  // When the text does not parse, `value` stays default-constructed.
  explicit JSONBody(std::string s) : text(std::move(s)) {
    auto v = base::json::Parse(text);
    if (v.ok()) value = std::move(v).value();
  }
  std::string text;
  base::json::Value value;
};

// The "code" and "message" of an error reply body ("" when absent).
inline std::string ErrorCode(const std::string& body) {
  // Reads error.code; if the body does not parse or either level is missing, the result is "".
  JSONBody j(body);
  const base::json::Value* e = j.value.Find("error");
  const base::json::Value* c = e ? e->Find("code") : nullptr;
  return c ? c->str() : "";
}

// Reads error.message the same way, with "" when any level is missing.
inline std::string ErrorMessage(const std::string& body) {
  JSONBody j(body);
  const base::json::Value* e = j.value.Find("error");
  const base::json::Value* m = e ? e->Find("message") : nullptr;
  return m ? m->str() : "";
}

}  // namespace mgmt::testing

#endif  // PLEXMOOR_MGMT_MGMT_TESTING_H_
