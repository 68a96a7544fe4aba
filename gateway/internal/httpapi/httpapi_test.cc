#include "httpapi/httpapi.h"

#include <regex>

#include "base/json.h"
#include "httpapi/testing_test.h"
#include "secrets/secrets.h"

namespace httpapi {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::RecordingLog;
using testing::Response;
using testing::TempDir;
using testing::TestServer;

// A response writer that records what a handler did, for tests without sockets.
class FakeWriter : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    ++write_header_calls;
    if (status_ == 0) status_ = status;
  }
  base::Error Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body += data;
    ++writes;
    return fail_writes ? kErrConnectionGone : base::Error();
  }
  base::Error Flush() override {
    ++flushes;
    return {};
  }
  int status() const { return status_; }

  std::string body;
  int writes = 0;
  int flushes = 0;
  int write_header_calls = 0;
  bool fail_writes = false;

 private:
  Header header_;
  int status_ = 0;
};

Handler Tag(std::string tag) {
  return [tag](ResponseWriter& w, Request& r) {
    std::string out = tag;
    for (const char* name : {"id", "slug"}) {
      if (!r.PathValue(name).empty())
        out += " " + std::string(name) + "=" + std::string(r.PathValue(name));
    }
    w.Write(out);
  };
}

Router TestRouter() {
  Router rt;
  rt.Handle("GET", "/health", Health);
  rt.Handle("GET", "/v1/models", Tag("models"));
  rt.Handle("GET", "/v1/runs/{id}", Tag("get run"));
  rt.Handle("PUT", "/v1/runs/{id}", Tag("put run"));
  rt.Handle("GET", "/v1/runs/{id}", Tag("shadowed"));
  rt.Handle("POST", "/v1/runs/{id}/status", Tag("status"));
  rt.Handle("POST", "/v1/providers/{slug}/secret", Tag("secret"));
  rt.Handle("DELETE", "/v1/runs/latest", Tag("delete latest"));
  return rt;
}

TEST(SplitPathTest, Segments) {
  struct Case {
    const char* path;
    std::vector<std::string_view> segs;
  };
  const Case cases[] = {
      {"/v1/runs/{id}", {"v1", "runs", "{id}"}},
      {"/health/", {"health", ""}},
      {"", {""}},
      {"/", {""}},
      {"//a", {"", "a"}},
      {"a/b", {"a", "b"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    EXPECT_EQ(splitPath(tc.path), tc.segs);
  }
}

TEST(MatchTest, PlaceholdersBindNonEmptySegments) {
  std::vector<std::string> pattern = {"v1", "runs", "{id}"};
  std::vector<std::pair<std::string_view, std::string_view>> bound;
  EXPECT_TRUE(match(pattern, splitPath("/v1/runs/r1"), &bound));
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].first, "id");
  EXPECT_EQ(bound[0].second, "r1");
  bound.clear();
  EXPECT_FALSE(match(pattern, splitPath("/v1/runs/"), &bound));
  EXPECT_FALSE(match(pattern, splitPath("/v1/Runs/r1"), &bound));
  EXPECT_TRUE(bound.empty());
  // "{x" is no placeholder: it must appear literally.
  EXPECT_FALSE(match({"{x"}, splitPath("/y"), &bound));
  EXPECT_TRUE(match({"{x"}, splitPath("/{x"), &bound));
  EXPECT_TRUE(bound.empty());
}

TEST(RouterTest, Dispatch) {
  Router rt = TestRouter();
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
    const char* body;  // prefix of the body
    const char* allow;
  };
  const Case cases[] = {
      {"placeholder bound", "GET", "/v1/runs/r-1", 200, "get run id=r-1", ""},
      {"first registered wins", "GET", "/v1/runs/x", 200, "get run id=x", ""},
      {"second method", "PUT", "/v1/runs/x", 200, "put run id=x", ""},
      {"head on a GET route", "HEAD", "/v1/models", 200, "models", ""},
      {"query ignored", "GET", "/v1/models?limit=3", 200, "models", ""},
      {"encoded slash is an extra segment", "GET", "/v1/runs/a%2Fb", 404,
       "{\"error\":{\"code\":\"NOT_FOUND\"", ""},
      {"slug", "POST", "/v1/providers/openai/secret", 200, "secret slug=openai", ""},
      {"literal beside placeholder", "DELETE", "/v1/runs/latest", 200, "delete latest", ""},
      {"405 lists methods in order once", "DELETE", "/v1/runs/x", 405,
       "{\"error\":{\"code\":\"METHOD_NOT_ALLOWED\",\"message\":\"method not allowed on this "
       "route\"}}",
       "GET, PUT"},
      {"405 on the literal path lists every match", "PATCH", "/v1/runs/latest", 405,
       "{\"error\":{\"code\":\"METHOD_NOT_ALLOWED\"", "GET, PUT, DELETE"},
      {"post health", "POST", "/health", 405, "{\"error\"", "GET"},
      {"unknown path", "GET", "/v2/nothing", 404,
       "{\"error\":{\"code\":\"NOT_FOUND\",\"message\":\"no such route\"}}\n", ""},
      {"unknown path any method", "DELETE", "/nothing", 404, "{\"error\":{\"code\":\"NOT_FOUND\"",
       ""},
      {"trailing slash", "GET", "/health/", 404, "{\"error\":{\"code\":\"NOT_FOUND\"", ""},
      {"empty placeholder segment", "GET", "/v1/runs/", 404, "{\"error\":{\"code\":\"NOT_FOUND\"",
       ""},
      {"empty placeholder in the middle", "POST", "/v1/runs//status", 404, "{\"error\"", ""},
      {"case counts", "GET", "/V1/models", 404, "{\"error\":{\"code\":\"NOT_FOUND\"", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Request r(tc.method, tc.target);
    ASSERT_TRUE(r.ok());
    FakeWriter w;
    rt.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), tc.status);
    EXPECT_EQ(w.body.rfind(tc.body, 0), 0u) << w.body;
    EXPECT_EQ(w.header().Get("Allow"), tc.allow);
  }
}

TEST(RouterTest, HealthOnAUnixSocket) {
  TempDir dir;
  TestServer s(TestRouter(), {}, dir.path() + "/mgmt.sock");
  struct Case {
    const char* method;
    int status;
    const char* body;
    const char* allow;
  };
  const Case cases[] = {
      {"GET", 200, "{\"ok\":true}\n", ""},
      {"HEAD", 200, "", ""},
      {"POST", 405, nullptr, "GET"},
  };
  Client c = Client::To(s);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method);
    Response resp = c.Do(tc.method, "/health");
    EXPECT_EQ(resp.status, tc.status);
    if (tc.body != nullptr) {
      EXPECT_EQ(resp.body, tc.body);
    }
    EXPECT_EQ(resp.Header("Allow"), tc.allow);
    EXPECT_EQ(resp.Header("Content-Type"), "application/json");
    EXPECT_EQ(resp.Header("X-Content-Type-Options"), "nosniff");
  }
}

struct Sample {
  std::string name;
  std::vector<std::string> tags;
  std::map<std::string, int> counts;
  std::optional<std::string> note;
};

void ToJSON(base::json::Writer& w, const Sample& s) {
  w.BeginObject();
  w.Key("name");
  w.String(s.name);
  w.Key("tags");
  w.BeginArray();
  for (const auto& t : s.tags) w.String(t);
  w.EndArray();
  w.Key("counts");
  w.BeginObject();
  for (const auto& [k, v] : s.counts) {
    w.Key(k);
    w.Int(v);
  }
  w.EndObject();
  w.Key("note");
  w.OptString(s.note);
  w.EndObject();
}

TEST(WriteJSONTest, HeadersConventionsAndLineFeed) {
  FakeWriter w;
  WriteJSON(w, 201, Sample{"<a&b>", {"x"}, {{"b", 2}, {"a", 1}}, std::nullopt});
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.body,
            "{\"name\":\"\\u003ca\\u0026b\\u003e\",\"tags\":[\"x\"],\"counts\":{\"a\":1,\"b\":2},"
            "\"note\":null}\n");

  FakeWriter w2;
  WriteJSON(w2, 200, [](base::json::Writer& jw) {
    jw.BeginObject();
    jw.Key("bad");
    jw.String("\xff");
    jw.EndObject();
  });
  EXPECT_EQ(w2.body, "{\"bad\":\"\\ufffd\"}\n");
}

TEST(WriteErrorTest, BodiesAndRedaction) {
  secrets::Remember("upstream-key-123456");
  struct Case {
    const char* name;
    int status;
    const char* code;
    std::string message;
    const char* provider;
    const char* body;
  };
  const Case cases[] = {
      {"code and message", 404, "NOT_FOUND", "no such route", "",
       "{\"error\":{\"code\":\"NOT_FOUND\",\"message\":\"no such route\"}}\n"},
      {"remembered key redacted", 502, "UPSTREAM_ERROR", "bad key upstream-key-123456 sent",
       "openai",
       "{\"error\":{\"code\":\"UPSTREAM_ERROR\",\"message\":\"bad key [REDACTED] sent\","
       "\"provider\":\"openai\"}}\n"},
      {"empty message left out", 401, "UNAUTHORIZED", "", "",
       "{\"error\":{\"code\":\"UNAUTHORIZED\"}}\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeWriter w;
    WriteErrorFor(w, tc.status, tc.code, tc.message, tc.provider);
    EXPECT_EQ(w.status(), tc.status);
    EXPECT_EQ(w.body, tc.body);
    EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST(HandlersTest, NotImplementedAndHealth) {
  Request r("GET", "/x");
  FakeWriter w;
  NotImplemented(w, r);
  EXPECT_EQ(w.status(), 501);
  EXPECT_EQ(
      w.body,
      "{\"error\":{\"code\":\"NOT_IMPLEMENTED\",\"message\":\"this route is documented but not "
      "implemented yet\"}}\n");
  FakeWriter h;
  Health(h, r);
  EXPECT_EQ(h.status(), 200);
  EXPECT_EQ(h.body, "{\"ok\":true}\n");
}

TEST(ListenLoopbackTest, Errors) {
  struct Case {
    const char* addr;
    const char* text;
  };
  const Case cases[] = {
      {"localhost:8420", "listen \"localhost:8420\": host must be 127.0.0.1"},
      {"0.0.0.0:8420", "listen \"0.0.0.0:8420\": host must be 127.0.0.1"},
      {"[::1]:8420", "listen \"[::1]:8420\": host must be 127.0.0.1"},
      {"127.0.0.1", "listen \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {"1:2:3", "listen \"1:2:3\": address 1:2:3: too many colons in address"},
      {"[127.0.0.1:80", "listen \"[127.0.0.1:80\": address [127.0.0.1:80: missing ']' in address"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.addr);
    auto l = ListenLoopback(tc.addr);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().text(), tc.text);
  }
}

TEST(ListenLoopbackTest, PortZeroBindsAFreePortAndAPortInUseFails) {
  auto l = ListenLoopback("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_TRUE(std::regex_match(l->Addr(), std::regex(R"(127\.0\.0\.1:[1-9][0-9]*)"))) << l->Addr();
  auto again = ListenLoopback(l->Addr());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "listen tcp4 " + l->Addr() + ": bind: address already in use");
}

TEST(AccessLogTest, LogsTheFirstStatusOnce) {
  secrets::Remember("pathsecret-98765");
  struct Case {
    const char* name;
    Handler h;
    const char* method;
    const char* target;
    std::string want;
  };
  const Case cases[] = {
      {"body without status", [](ResponseWriter& w, Request&) { w.Write("x"); }, "GET",
       "/v1/models?limit=2", "surface=mgmt method=GET path=/v1/models status=200 ms="},
      {"201 then 500",
       [](ResponseWriter& w, Request&) {
         w.WriteHeader(201);
         w.WriteHeader(500);
       },
       "POST", "/v1/runs", "method=POST path=/v1/runs status=201 ms="},
      {"status after body ignored",
       [](ResponseWriter& w, Request&) {
         w.Write("x");
         w.WriteHeader(404);
       },
       "GET", "/a", "status=200"},
      {"nothing written", [](ResponseWriter&, Request&) {}, "GET", "/a", "status=200"},
      {"redacted path", [](ResponseWriter& w, Request&) { w.WriteHeader(404); }, "GET",
       "/v1/pathsecret-98765", "path=/v1/[REDACTED] status=404"},
      {"decoded path quoted", [](ResponseWriter&, Request&) {}, "GET", "/a%20b",
       "path=\"/a b\" status=200"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecordingLog log;
    Handler h = AccessLog(log.logger(), "mgmt", tc.h);
    Request r(tc.method, tc.target);
    FakeWriter w;
    h(w, r);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" level=INFO msg=request surface=mgmt method="), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(tc.want), std::string::npos) << lines[0];
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(" ms=[0-9]+\n$"))) << lines[0];
  }
}

TEST(AccessLogTest, StatusWriterForwardsEverything) {
  FakeWriter inner;
  statusWriter sw(inner);
  EXPECT_EQ(sw.Unwrap(), &inner);
  sw.header().Set("X-A", "1");
  EXPECT_EQ(inner.header().Get("x-a"), "1");
  sw.WriteHeader(202);
  sw.WriteHeader(500);
  EXPECT_EQ(inner.write_header_calls, 2);  // always forwarded
  EXPECT_EQ(sw.status(), 202);
  EXPECT_TRUE(sw.Flush().ok());
  EXPECT_EQ(inner.flushes, 1);
  EXPECT_TRUE(FlushResponse(sw).ok());
  EXPECT_EQ(inner.flushes, 2);
}

TEST(AccessLogTest, CanFlushOnlyWhatCanFlush) {
  class NoFlush : public ResponseWriter {
   public:
    Header& header() override { return h_; }
    void WriteHeader(int) override {}
    base::Error Write(std::string_view) override { return {}; }

   private:
    Header h_;
  };
  NoFlush nf;
  statusWriter sw(nf);
  EXPECT_TRUE(FlushResponse(sw).Is(kErrNotSupported));
}

TEST(HeaderTest, CanonicalNames) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"x-plexmoor-receipt-id", "X-Plexmoor-Receipt-Id"},
      {"X-PLEXMOOR-RECEIPT-ID", "X-Plexmoor-Receipt-Id"},
      {"www-authenticate", "Www-Authenticate"},
      {"content-type", "Content-Type"},
      {"retry-after", "Retry-After"},
      {"has space", "has space"},
      {"x--y", "X--Y"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(CanonicalHeaderKey(tc.in), tc.out);
  }
  Header h;
  h.Add("x-a", "1");
  h.Add("X-A", "2");
  h.Set("x-b", "b");
  EXPECT_EQ(h.Values("X-a"), (std::vector<std::string_view>{"1", "2"}));
  h.Set("x-A", "3");
  EXPECT_EQ(h.Values("x-a"), (std::vector<std::string_view>{"3"}));
  EXPECT_EQ(h.entries()[0].first, "X-A");
  h.Del("X-B");
  EXPECT_FALSE(h.Has("x-b"));
}

}  // namespace
}  // namespace httpapi
