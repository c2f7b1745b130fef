// The service frame through a real socket: open routes, the local-only rule
// (with its Host and Origin checks), the header rule, the body limit for
// every framing, connection handling, and the shared payload helpers.

#include <gtest/gtest.h>

#include <thread>

#include "http/client.h"
#include "http/service.h"
#include "velqor/web/frame.h"

namespace {

using vqtest::Connection;
using vqtest::HttpResponse;
using vqtest::Request;
using vqtest::TestService;
using velqor::web::Json;

// The frame's body limit; the limit cases probe it at exactly LIMIT bytes and at LIMIT + 1.
constexpr std::size_t LIMIT = velqor::web::MAX_CONTENT_LENGTH;
// Exact error text of every local-only refusal; expect_error compares it against the whole JSON
// body, so any change to the wording must be made here too.
const std::string LOCAL_ONLY = "Chỉ cho phép truy cập từ máy tính";
// Exact error text of every 413 reply, whatever the framing that went over the limit.
const std::string TOO_LARGE = "Ảnh quá lớn (giới hạn 50 MB)";

// Counting the headers as well as reading them catches a header sent twice, which header() alone
// would miss because it returns only the first match. nosniff is required on every reply; exactly
// one no-store Cache-Control is required only when api is true.
void expect_header_rule(const HttpResponse& res, bool api) {
  EXPECT_EQ(res.header("X-Content-Type-Options").value_or(""), "nosniff");
  EXPECT_EQ(res.header_count("X-Content-Type-Options"), 1u);
  if (api) {
    EXPECT_EQ(res.header("Cache-Control").value_or(""), "no-store");
    EXPECT_EQ(res.header_count("Cache-Control"), 1u);
  }
}

// Checks the status and that the body is exactly {"ok": false, "error": message}.
void expect_error(const HttpResponse& res, int status, const std::string& message) {
  EXPECT_EQ(res.status, status);
  // ASSERT rather than EXPECT, so a reply that is not JSON stops here instead of reaching json(),
  // where the parse would throw.
  ASSERT_EQ(res.header("Content-Type").value_or(""), "application/json");
  Json body = res.json();
  EXPECT_EQ(body, (Json{{"ok", false}, {"error", message}}));
}

// A concrete path for a route pattern.
std::string concrete(std::string pattern) {
  // Each <...> placeholder is replaced, brackets included. For example, "/api/pages/<id>/thumb"
  // has p at the '<', and the length find('>') - p + 1 covers "<id>", giving
  // "/api/pages/abc123/thumb".
  for (std::size_t p; (p = pattern.find('<')) != std::string::npos;) {
    pattern.replace(p, pattern.find('>', p) - p + 1, "abc123");
  }
  return pattern;
}

// A fresh TestService for each test, so pages, link state and revision never carry over from one
// test to the next.
class FrameTest : public ::testing::Test {
 protected:
  TestService svc;
  int port() { return svc.port(); }
};

TEST_F(FrameTest, OpenRoutesAnswerEveryPeer) {
  for (std::string from : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(from);
    HttpResponse health = vqtest::get(port(), "/api/health", from);
    ASSERT_EQ(health.status, 200);
    // Compared whole, so any added or missing key fails. The expected values are those of an empty
    // store with no linked device, and port must echo the listening port.
    EXPECT_EQ(health.json(), (Json{{"ok", true}, {"app", "Quorlin PC"}, {"pages", 0},
                                   {"port", port()}, {"linked", false}, {"mode", "Wi-Fi LAN"}}));
    expect_header_rule(health, true);

    HttpResponse index = vqtest::get(port(), "/", from);
    ASSERT_EQ(index.status, 200);
    EXPECT_EQ(index.header("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_NE(index.body.find("Quorlin PC"), std::string::npos);
    // The index page must have the session label and the port filled into its template.
    EXPECT_NE(index.body.find(svc.store().session_label()), std::string::npos);
    EXPECT_NE(index.body.find(std::to_string(port())), std::string::npos);
    expect_header_rule(index, false);
    // Only API replies carry Cache-Control; pages and static files must have none.
    EXPECT_FALSE(index.header("Cache-Control").has_value());

    HttpResponse icon = vqtest::get(port(), "/favicon.ico", from);
    // For a 204, read_response returns without waiting for a body, so an empty body here means the
    // server sent none before the next read.
    EXPECT_EQ(icon.status, 204);
    EXPECT_TRUE(icon.body.empty());
    expect_header_rule(icon, false);

    HttpResponse script = vqtest::get(port(), "/static/app.js", from);
    EXPECT_EQ(script.status, 200);
    EXPECT_FALSE(script.body.empty());
    expect_header_rule(script, false);
  }
}

// Renders without a socket. The label's <, >, & and quotes must all come out as entities, and no
// raw "<b>" may appear anywhere in the page.
TEST_F(FrameTest, TemplatesEscapeTheirValues) {
  std::string html = svc.app().context().render(
      "index.html", Json{{"app_name", "Quorlin PC"}, {"session_label", "~/a<b>&\"c\""}, {"port", 1}});
  EXPECT_NE(html.find("~/a&lt;b&gt;&amp;&quot;c&quot;"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  // An unknown template name must throw, not render as an empty page.
  EXPECT_THROW(svc.app().context().render("missing.html", Json::object()), std::runtime_error);
}

TEST_F(FrameTest, HealthCountsPagesAndShowsTheModeLabel) {
  // One stored page and USB as the preferred mode; health must reflect both.
  svc.store().add(vqtest::sample_jpeg());
  svc.link().set_preferred("usb");
  Json health = vqtest::get(port(), "/api/health").json();
  EXPECT_EQ(health["pages"], 1);
  EXPECT_EQ(health["mode"], "USB-C");
}

TEST_F(FrameTest, EveryLocalRouteRefusesAnotherComputerBeforeRunning) {
  svc.store().add(vqtest::sample_jpeg());
  const auto& table = velqor::web::route_table();
  int checked = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Routes the app never registered are skipped, because they would only give the plain 404.
    if (table[i].access != velqor::web::Access::local || !svc.app().registered(i)) continue;
    SCOPED_TRACE(std::string(table[i].method) + " " + table[i].pattern);
    // An empty body with no_length false still gets Content-Length: 0 for POST and DELETE from
    // request_text, so the server never waits for a body.
    Request r{table[i].method, concrete(table[i].pattern), {}, "", false, false, "127.0.0.2"};
    HttpResponse res = vqtest::send(port(), r);
    expect_error(res, 403, LOCAL_ONLY);
    expect_header_rule(res, true);
    ++checked;
  }
  // A lower bound on the count, so a loop that skipped every route (for example if registered()
  // were false throughout) cannot pass quietly.
  EXPECT_GE(checked, 9);
  // In particular the reset did not run.
  EXPECT_EQ(svc.store().count(), 1u);
}

// Reads go to GET /api/pages and changes to POST /api/session/reset. Every POST case is refused,
// so the one stored page must survive each case.
TEST_F(FrameTest, LocalRoutesRefuseForeignHostsAndOrigins) {
  svc.store().add(vqtest::sample_jpeg());
  std::string p = std::to_string(port());
  struct Case {
    std::string method, host, origin;
    int status;
  };
  // Host must be a loopback name with the service's exact port: a missing or different port is
  // refused. Origin is checked only for changes, and there "null" or a loopback origin on another
  // port is refused too.
  const Case cases[] = {
      {"GET", "127.0.0.1:" + p, "", 200},
      {"GET", "localhost:" + p, "", 200},
      {"GET", "LOCALHOST:" + p, "", 200},
      {"GET", "[::1]:" + p, "", 200},
      {"GET", "evil.example:" + p, "", 403},  // DNS rebinding
      {"GET", "127.0.0.1:1", "", 403},
      {"GET", "127.0.0.1", "", 403},
      {"GET", "127.0.0.1:" + p, "http://evil.example", 200},  // reads need Host only
      {"POST", "127.0.0.1:" + p, "http://evil.example", 403},  // cross-site form post
      {"POST", "127.0.0.1:" + p, "null", 403},
      {"POST", "127.0.0.1:" + p, "http://127.0.0.1:1", 403},
      {"POST", "evil.example:" + p, "", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " Host=" + c.host + " Origin=" + c.origin);
    Request r;
    r.method = c.method;
    r.path = c.method == "GET" ? "/api/pages" : "/api/session/reset";
    // Host is given here, so request_text adds no Host of its own and this value is the only one
    // sent.
    r.headers = {{"Host", c.host}};
    if (!c.origin.empty()) r.headers.emplace_back("Origin", c.origin);
    HttpResponse res = vqtest::send(port(), r);
    if (c.status == 403) {
      expect_error(res, 403, LOCAL_ONLY);
    } else {
      EXPECT_EQ(res.status, c.status);
    }
    // After every case, refused or a plain read, the store still holds its one page.
    EXPECT_EQ(svc.store().count(), 1u);
  }
  // The window's own origin may change things.
  Request own{"POST", "/api/session/reset", {{"Origin", "http://127.0.0.1:" + p}}, "", false, false};
  EXPECT_EQ(vqtest::send(port(), own).status, 200);
  EXPECT_EQ(svc.store().count(), 0u);
  // Open routes do not care about either header.
  Request health{"GET", "/api/health", {{"Host", "evil.example"}}, "", false, false};
  // Health is open, so a foreign Host still gets its 200.
  EXPECT_EQ(vqtest::send(port(), health).status, 200);
}

// Unknown paths and wrong methods get the framework's empty-bodied replies, yet the header rule
// still applies, with no-store only under /api.
TEST_F(FrameTest, UnknownPathsAndMethodsGetTheFrameworksPlainReplies) {
  HttpResponse nothing = vqtest::get(port(), "/api/nothing");
  EXPECT_EQ(nothing.status, 404);
  EXPECT_TRUE(nothing.body.empty());
  expect_header_rule(nothing, true);

  HttpResponse elsewhere = vqtest::get(port(), "/nothing", "127.0.0.2");
  EXPECT_EQ(elsewhere.status, 404);
  expect_header_rule(elsewhere, false);

  // A POST to a GET-only route gives 405, and its Allow header must list GET.
  HttpResponse wrong = vqtest::post_json(port(), "/api/health", Json::object());
  EXPECT_EQ(wrong.status, 405);
  EXPECT_TRUE(wrong.body.empty());
  EXPECT_NE(wrong.header("Allow").value_or("").find("GET"), std::string::npos);
  expect_header_rule(wrong, true);

  // The reverse case: GET on the POST-only reset route is also a 405.
  EXPECT_EQ(vqtest::get(port(), "/api/session/reset").status, 405);
  // Path segments: a page id cannot contain a slash.
  EXPECT_EQ(vqtest::get(port(), "/api/pages/a/b/thumb").status, 404);
  // Static files stay inside the static folder.
  EXPECT_EQ(vqtest::get(port(), "/static/../CMakeLists.txt").status, 404);
  // Percent-encoded dots must not escape the static folder either.
  EXPECT_EQ(vqtest::get(port(), "/static/%2e%2e/CMakeLists.txt").status, 404);
}

// Sends only the headers of a large request and expects the reply before
// any body byte, then the connection to be closed.
void expect_refused_unread(int port, const std::string& from, const std::string& path,
                           vqtest::Headers headers, int status, const std::string& message) {
  // no_length is set, so request_text adds no Content-Length of its own; the hand-added one
  // declares 60,000,000 bytes, far over LIMIT, and no body byte follows. read_response can only
  // succeed if the server replies from the headers alone.
  Connection c(port, from);
  Request r{"POST", path, std::move(headers), "", false, true, from};
  r.headers.emplace_back("Content-Length", std::to_string(60'000'000));
  ASSERT_TRUE(c.send_all(vqtest::request_text(port, r)));
  auto res = c.read_response();
  ASSERT_TRUE(res.has_value()) << "no reply before the body";
  expect_error(*res, status, message);
  expect_header_rule(*res, true);
  // The refusal must announce Connection: close, since the unread body can never be told apart
  // from a next request on the same connection.
  EXPECT_EQ(res->header("Connection").value_or(""), "close");
  // Whatever the client goes on sending is not taken as a request.
  c.send_filler(1 << 20);
  // Reads and discards anything still arriving, and passes only if EOF or a reset comes within 10
  // seconds.
  EXPECT_TRUE(c.closed_by_peer());
}

// The same refusal-before-reading holds both for the size limit and for the local-only rule.
TEST_F(FrameTest, OversizedDeclaredBodyIsRefusedBeforeItIsRead) {
  expect_refused_unread(port(), "127.0.0.1", "/api/reorder", {{"Content-Type", "application/json"}},
                        413, TOO_LARGE);
  // The local-only rule comes first: another computer gets its 403.
  expect_refused_unread(port(), "127.0.0.2", "/api/reorder", {{"Content-Type", "application/json"}},
                        403, LOCAL_ONLY);
}

// A JSON body of exactly `size` bytes: {"order": []} padded with blanks.
std::string padded_order(std::size_t size) {
  // resize pads with blanks, which a JSON parser takes as trailing whitespace, so the body length
  // can be set exactly. The object is 13 bytes, so a size of 20 gives it plus 7 blanks.
  std::string body = "{\"order\": []}";
  body.resize(size, ' ');
  return body;
}

// With chunked set, request_text cuts the body into 64 KiB chunks, so the server has to add up the
// chunk sizes to apply the limit.
TEST_F(FrameTest, LimitHoldsForEveryFraming) {
  struct Case {
    std::size_t size;
    bool chunked;
    int status;
  };
  // LIMIT passes and LIMIT + 1 fails in both framings. The 60 MB chunked case must be cut off at
  // the limit rather than read whole.
  const Case cases[] = {
      {LIMIT, false, 200},
      {LIMIT + 1, false, 413},
      {LIMIT, true, 200},
      {LIMIT + 1, true, 413},
      {60'000'000, true, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : " with length"));
    Request r{"POST", "/api/reorder", {{"Content-Type", "application/json"}}, padded_order(c.size),
              c.chunked, false};
    HttpResponse res = vqtest::send(port(), r);
    if (c.status == 413) {
      expect_error(res, 413, TOO_LARGE);
      expect_header_rule(res, true);
    } else {
      EXPECT_EQ(res.status, 200);
      // An empty order on an empty store is accepted with count 0, which shows the padded body was
      // read and parsed.
      EXPECT_EQ(res.json()["count"], 0);
    }
  }
}

TEST_F(FrameTest, CompressedBodyIsCountedAfterDecompression) {
  // 60 MB of blanks gzip to a few kilobytes; the limit still applies.
  std::string plain = padded_order(60'000'000);
  std::string packed;
  {
    // The compressor of the HTTP library the service uses. The true argument ends the stream, and
    // the callback appends each piece of output and returns true to go on.
    httplib::detail::gzip_compressor gz;
    ASSERT_TRUE(gz.compress(plain.data(), plain.size(), true, [&](const char* d, size_t n) {
      packed.append(d, n);
      return true;
    }));
  }
  // The packed body is under LIMIT, so a 413 can only come from counting the size after
  // decompression.
  ASSERT_LT(packed.size(), LIMIT);
  Request r{"POST", "/api/reorder",
            {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, packed, false,
            false};
  expect_error(vqtest::send(port(), r), 413, TOO_LARGE);
}

TEST_F(FrameTest, RequestsWithoutBodyFramingHaveAnEmptyBody) {
  svc.store().add(vqtest::sample_jpeg());
  // No Content-Length and no chunking: answered at once, not after the
  // client gives up.
  Request r{"POST", "/api/session/reset", {}, "", false, true};
  // The store is emptied, so the framing-less POST was handled as a request with an empty body.
  HttpResponse res = vqtest::send(port(), r);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(svc.store().count(), 0u);
}

// Twelve connections held open in three kinds, by i % 3: 0 sends nothing, 1 stops in the middle of
// a header, and 2 sends complete headers but only 1 of its 100 declared body bytes.
TEST_F(FrameTest, IdleConnectionsDoNotStopOthersFromBeingServed) {
  // Held through unique_ptr because Connection cannot be copied, and they stay open until the test
  // ends.
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 12; ++i) {
    idle.push_back(std::make_unique<Connection>(port()));
    if (i % 3 == 1) idle.back()->send_all("GET /api/health HTTP/1.1\r\nHo");  // stalled mid-header
    if (i % 3 == 2) idle.back()->send_all("POST /api/reorder HTTP/1.1\r\nContent-Length: 100\r\n\r\n{");
  }
  // Five fresh requests must each get 200 while all the idle connections are still open.
  for (int i = 0; i < 5; ++i) {
    HttpResponse health = vqtest::get(port(), "/api/health");
    EXPECT_EQ(health.status, 200);
  }
}

TEST_F(FrameTest, KeepAliveServesSeveralRequestsAndPipelining) {
  Connection c(port());
  // The same health request text is reused for the first send and for the pipelined pair.
  std::string one = vqtest::request_text(port(), Request{"GET", "/api/health", {}, "", false, false, "127.0.0.1"});
  ASSERT_TRUE(c.send_all(one));
  auto first = c.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // Two requests in one write.
  ASSERT_TRUE(c.send_all(one + vqtest::request_text(port(), Request{"GET", "/api/pages", {}, "", false, false, "127.0.0.1"})));
  auto second = c.read_response();
  auto third = c.read_response();
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(third->status, 200);
  // The third reply is the page list, not a second health reply, so the replies came back in
  // request order.
  EXPECT_EQ(third->json()["count"], 0);
}

// The refused POST's body is itself a complete reset request. If it were parsed after the 403, the
// store would be emptied.
TEST_F(FrameTest, UnreadBodyOfARefusedRequestIsNeverParsedAsARequest) {
  svc.store().add(vqtest::sample_jpeg());
  Connection c(port(), "127.0.0.2");
  std::string smuggled = vqtest::request_text(port(), Request{"POST", "/api/session/reset", {}, "", false, false, "127.0.0.1"});
  Request r{"POST", "/api/session/reset", {}, smuggled, false, false, "127.0.0.2"};
  ASSERT_TRUE(c.send_all(vqtest::request_text(port(), r)));
  auto res = c.read_response();
  ASSERT_TRUE(res);
  expect_error(*res, 403, LOCAL_ONLY);
  // No second reply may arrive within 3 seconds, and the page must still be there.
  EXPECT_FALSE(c.read_response(std::chrono::seconds(3)).has_value());
  EXPECT_EQ(svc.store().count(), 1u);
}

// The declared 20-byte body is never sent. read_response skips interim 1xx replies, so the test
// passes only if the final 403 comes without any body.
TEST_F(FrameTest, ExpectContinueLearnsOfTheRefusalBeforeSending) {
  Connection c(port(), "127.0.0.2");
  std::string head = "POST /api/reorder HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                     "\r\nContent-Type: application/json\r\nContent-Length: 20\r\n"
                     "Expect: 100-continue\r\n\r\n";
  ASSERT_TRUE(c.send_all(head));
  auto res = c.read_response();
  ASSERT_TRUE(res);
  expect_error(*res, 403, LOCAL_ONLY);
}

TEST(FrameDualStack, MappedLoopbackCountsAsLocal) {
  std::unique_ptr<TestService> svc;
  try {
    // Listens on "::". Failure to construct is taken as a host without IPv6, and the test is
    // skipped rather than failed.
    svc = std::make_unique<TestService>(velqor::NetworkLister{}, velqor::wall_clock_seconds, "::");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 here: " << e.what();
  }
  // An IPv4 client of a server on "::" is seen as ::ffff:127.0.0.x.
  EXPECT_EQ(vqtest::get(svc->port(), "/api/pages", "127.0.0.1").status, 200);
  expect_error(vqtest::get(svc->port(), "/api/pages", "127.0.0.2"), 403, LOCAL_ONLY);
}

// --- Helpers of the frame, without a socket.

TEST(FrameHelpers, IsLocalCountsExactlyThreeAddresses) {
  using velqor::web::is_local;
  // Exactly these three forms count as local.
  EXPECT_TRUE(is_local("127.0.0.1"));
  EXPECT_TRUE(is_local("::1"));
  EXPECT_TRUE(is_local("::ffff:127.0.0.1"));
  // Other loopback addresses, their mapped form, a name, the empty string and a missing address
  // (nullopt, checked below) are all not local.
  for (const char* other : {"127.0.0.2", "192.168.1.5", "", "::ffff:127.0.0.2", "localhost"}) {
    EXPECT_FALSE(is_local(other)) << other;
  }
  EXPECT_FALSE(is_local(std::nullopt));
}

TEST(FrameHelpers, LooseFlags) {
  using velqor::web::loose_flag;
  // Nonzero numbers, including negatives and fractions, any non-empty string, array or object are
  // set. false, zero, empty values and null are not.
  for (const char* set : {"true", "1", "-2", "0.5", "\"x\"", "[0]", "{\"a\":0}"}) {
    EXPECT_TRUE(loose_flag(Json::parse(set))) << set;
  }
  for (const char* unset : {"false", "0", "0.0", "\"\"", "[]", "{}", "null"}) {
    EXPECT_FALSE(loose_flag(Json::parse(unset))) << unset;
  }
}

TEST(FrameHelpers, PagePayload) {
  using velqor::web::_page_payload;
  nlohmann::ordered_json page = {{"id", "abc123def456"}, {"file", "page_abc123def456.jpg"},
                                 {"width", 1000},        {"height", 1400},
                                 {"rotation", 270},      {"bytes", 123456},
                                 {"layout", "half"},     {"source", "desktop"},
                                 {"processed", true},    {"auto_crop", true},
                                 {"process_mode", "quad"}, {"added", 1700000000.5},
                                 {"name", "x.jpg"},      {"raw_file", "raw_abc123def456.jpg"}};
  // Index 2 gives number 3. file, name and raw_file are left out of the payload, and the thumb and
  // preview URLs carry the rotation as r and the byte count as v.
  Json p = _page_payload(page, 2);
  EXPECT_EQ(p, (Json{{"id", "abc123def456"},
                     {"index", 2},
                     {"number", 3},
                     {"width", 1000},
                     {"height", 1400},
                     {"rotation", 270},
                     {"bytes", 123456},
                     {"added", 1700000000.5},
                     {"source", "desktop"},
                     {"processed", true},
                     {"layout", "half"},
                     {"auto_crop", true},
                     {"process_mode", "quad"},
                     {"thumb", "/api/pages/abc123def456/thumb?r=270&v=123456"},
                     {"preview", "/api/pages/abc123def456/preview?r=270&v=123456"}}));

  // A bare record: every default, and a rotation of -90 reads 270.
  Json bare = _page_payload({{"id", "0123456789ab"}, {"file", "f.jpg"}, {"rotation", -90}}, 0);
  // A rotation of -90 is brought into 0..359 as 270.
  EXPECT_EQ(bare["rotation"], 270);
  EXPECT_TRUE(bare["width"].is_null());
  EXPECT_TRUE(bare["height"].is_null());
  EXPECT_TRUE(bare["added"].is_null());
  EXPECT_EQ(bare["bytes"], 0);
  EXPECT_EQ(bare["source"], "phone");
  EXPECT_EQ(bare["processed"], false);
  EXPECT_EQ(bare["layout"], "full");
  EXPECT_EQ(bare["auto_crop"], false);
  EXPECT_EQ(bare["process_mode"], "none");
  // Index 0 gives number 1, and a missing byte count gives v=0 in the URLs.
  EXPECT_EQ(bare["number"], 1);
  EXPECT_EQ(bare["thumb"], "/api/pages/0123456789ab/thumb?r=270&v=0");
}

TEST(FrameHelpers, RouteTableIsComplete) {
  const auto& table = velqor::web::route_table();
  // Exactly 33 routes, and every route that is not open must name a non-empty refusal message.
  EXPECT_EQ(table.size(), 33u);
  for (const auto& r : table) {
    if (r.access != velqor::web::Access::open) {
      EXPECT_NE(std::string(r.refusal), "") << r.pattern;
    }
  }
}

}  // namespace
