/*
 * Exercises http_send against real local servers. The fixture runs an httplib server on a thread
 * for ordinary routes, ShapedReplyServer gives replies whose head and body timing is controlled,
 * and raw sockets stand in for a closed port and for a listener that never answers. The tests
 * cover status, body and header reporting, the order of the streaming callbacks, bearer tokens and
 * file bodies, and redirect policy. They also cover the error kind and text for each failure, body
 * size bounds, and the wants_body cut-off. The last tests check proxy-variable handling for
 * loopback hosts and the names given by status_with_reason.
 */
#include "platform/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/shaped_reply_server.h"
#include "support/test_support.h"

namespace qm::platform {
namespace {

// Each test gets a fresh server on a free loopback port. SetUp registers every route before the
// listener thread starts, and TearDown undoes the setup in reverse order.
class HttpSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Thing", "Value");
      res.set_content("hi there", "text/plain");
    });
    server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    server.Get("/sized", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(10000, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Each 1000-byte part is one letter chosen by its offset: offset
                                 // 0 gives 'a' and offset 3000 gives 'd'. Ten parts fill the 10000
                                 // bytes declared as the length.
                                 std::string part(1000, static_cast<char>('a' + offset / 1000));
                                 return sink.write(part.data(), part.size());
                               });
    });
    server.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        // Sends three 1000-byte parts and then calls done, so the client sees 3000 bytes and no
        // declared length.
        if (offset >= 3000) {
          sink.done();
          return true;
        }
        std::string part(1000, 'c');
        return sink.write(part.data(), part.size());
      });
    });
    server.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      // Declares 1000 bytes but writes only 100 before the provider fails. The client therefore
      // sees the body end short of its declared length.
      res.set_content_provider(1000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;  // hang up after the first part
        std::string part(100, 'x');
        return sink.write(part.data(), part.size());
      });
    });
    server.Get("/auth", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Authorization"), "text/plain");
    });
    server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      // Echoes the request's length and type headers back as response headers, so a test can see
      // what http_send sent with a file body.
      res.set_header("Got-Length", req.get_header_value("Content-Length"));
      res.set_header("Got-Type", req.get_header_value("Content-Type"));
      res.set_content(req.body, "application/octet-stream");
    });
    server.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(m);
      // Blocks until TearDown sets released, or for up to 20 seconds. This gives the timeout tests
      // a reply that never comes in time.
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
      res.set_content("late", "text/plain");
    });
    // Binding to any port lets the OS pick a free one. A failed bind returns a value that is not
    // positive, and ASSERT_GT stops SetUp on it.
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server.listen_after_bind(); });
    // Requests are sent only once the listen loop reports running, so the first request of a test
    // is not refused.
    ASSERT_TRUE(test::wait_until([&] { return server.is_running(); }));
  }

  // released is set under the lock before notify_all, so a /stall handler waiting on cv wakes at
  // once. Without this, the handler would run out its 20-second wait while stop and join wait on
  // it.
  void TearDown() override {
    {
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
    server.stop();
    thread.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
};

// content_length is 8 because "hi there" has eight bytes.
TEST_F(HttpSendTest, ReturnsStatusBodyAndLowerCasedHeaders) {
  auto r = http_send({.url = url("/hello")});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi there");
  EXPECT_EQ(r->content_length, 8u);
  bool found = false;
  // Header names are expected in lower case while values keep their case, so "X-Thing" must be
  // found as "x-thing".
  for (const auto& [k, v] : r->headers) found |= k == "x-thing" && v == "Value";
  EXPECT_TRUE(found);

  // A 404 is still a successful send: the status comes back in the response, not as an error.
  auto missing = http_send({.url = url("/missing")});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nope");
}

// With on_chunk set, the body goes only to the callback and r->body stays empty. on_headers fires
// exactly once, before any chunk, and reports the declared length or nullopt.
TEST_F(HttpSendTest, StreamsChunksAfterReportingTheHeadersOnce) {
  struct Case {
    std::string path;
    std::optional<std::uint64_t> declared;
    size_t total;
  } cases[] = {{"/sized", 10000, 10000}, {"/chunked", std::nullopt, 3000}};
  for (const auto& c : cases) {
    std::vector<std::string> order;
    std::string body;
    // Starts at 12345 so the test proves that on_headers overwrote it, including with nullopt for
    // the chunked reply.
    std::optional<std::uint64_t> declared = 12345;
    HttpRequest req{.url = url(c.path)};
    req.on_headers = [&](long status, std::optional<std::uint64_t> len) {
      order.push_back("headers " + std::to_string(status));
      declared = len;
    };
    req.on_chunk = [&](std::string_view chunk) {
      // Consecutive chunks collapse into one "chunk" entry, so the expected order checks only that
      // the headers come first and come once.
      if (order.empty() || order.back() != "chunk") order.push_back("chunk");
      body.append(chunk);
      // Returning true keeps the transfer going. ClassifiesFailures shows that returning false
      // ends it as a Body error.
      return true;
    };
    auto r = http_send(req);
    ASSERT_TRUE(r) << c.path << ": " << r.error().text;
    EXPECT_EQ(order, (std::vector<std::string>{"headers 200", "chunk"})) << c.path;
    EXPECT_EQ(declared, c.declared) << c.path;
    EXPECT_EQ(body.size(), c.total) << c.path;
    EXPECT_TRUE(r->body.empty()) << c.path;
  }
}

TEST_F(HttpSendTest, SendsTheBearerTokenAndStreamsABodyFile) {
  // The token goes verbatim after "Bearer ", with its inner space kept.
  auto auth = http_send({.url = url("/auth"), .bearer = "tok en"});
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->body, "Bearer tok en");

  test::TempDir dir;
  std::string bytes(300000, '\0');
  // Each byte is i * 7 truncated to a char. The pattern repeats and includes zero bytes, so the
  // echo proves that binary data passes through unchanged.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  test::write_file(dir / "works.zip", bytes);
  auto r = http_send({.method = "POST", .url = url("/echo"), .body_file = dir / "works.zip"});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, bytes);
  std::string length, type;
  for (const auto& [k, v] : r->headers) {
    if (k == "got-length") length = v;
    if (k == "got-type") type = v;
  }
  // The file's size, 300000, is sent as Content-Length, and no Content-Type header is added for a
  // body file.
  EXPECT_EQ(length, "300000");
  EXPECT_EQ(type, "") << "no content type unless asked";
}

TEST_F(HttpSendTest, FollowsRedirectsOnlyWhenAsked) {
  // By default the 302 itself is returned and no second request is made.
  auto kept = http_send({.url = url("/redirect")});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);
  // With follow_redirects set, the client fetches /hello and returns its body.
  auto followed = http_send({.url = url("/redirect"), .follow_redirects = true});
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->body, "hi there");
}

TEST_F(HttpSendTest, ClassifiesFailures) {
  // A port nobody listens on: bound once, then released.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in addr lets the kernel choose a free port, and getsockname reads the chosen one back
  // before the socket is closed.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  std::string refused_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  // The 5-second connect bound keeps the test short even if the connection attempt hangs instead
  // of being refused.
  auto refused = http_send({.url = refused_url, .connect_timeout = std::chrono::seconds(5)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Connect);
  // A Connect error's text starts with a fixed prefix that names the URL that failed.
  EXPECT_TRUE(refused.error().text.starts_with("error sending request for url (" + refused_url + "): "))
      << refused.error().text;

  // The 200 ms total bound ends the call long before /stall answers, and the failure is classed as
  // Timeout.
  auto slow = http_send({.url = url("/stall"), .total_timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, HttpErrorKind::Timeout);

  // /cut fails after its headers have arrived, so the failure is a Body error with a decoding
  // prefix, not a Connect error.
  auto cut = http_send({.url = url("/cut")});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, HttpErrorKind::Body);
  EXPECT_TRUE(cut.error().text.starts_with("error decoding response body: ")) << cut.error().text;

  HttpRequest stop{.url = url("/sized")};
  // A chunk callback that returns false aborts the read, and that abort is also classed as Body.
  stop.on_chunk = [](std::string_view) { return false; };
  auto stopped = http_send(stop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HttpErrorKind::Body);

  // A URL whose scheme is not http is refused. Only the failure is checked here, not its kind.
  auto bad_scheme = http_send({.url = "file:///etc/passwd"});
  ASSERT_FALSE(bad_scheme);
}


using test::BodyShape;
using test::ShapedReply;
using test::ShapedReplyServer;

// Short enough that a held body ends quickly, long enough for a loaded machine.
constexpr auto kShortStall = std::chrono::milliseconds(1000);

// Bytes of the head count as moving: a head that trickles in, no line of it
// complete within the stall limit, is no stall.
TEST(HttpBodyShapes, HeaderBytesArrivingSlowerThanALineAStallLimitKeepTheCallGoing) {
  // "Content-Type: application/json" alone takes 32 gaps, longer than the limit.
  constexpr auto kStall = std::chrono::milliseconds(300);
  // The last argument is the gap between head bytes: a 31-byte header line takes about 32 × 25 ms
  // = 800 ms, above the 300 ms stall limit. The call succeeds only if single bytes, rather than
  // whole lines, reset the stall clock.
  ShapedReplyServer server({200, "{}", BodyShape::TrickleHead, "application/json", std::chrono::milliseconds(25)});
  HttpRequest req{.url = server.base_url() + "/x"};
  req.stall_timeout = kStall;
  auto r = http_send(req);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{}");
}

// Every shape replies 401. The status must reach on_headers before any body byte, and a body
// failure must keep that status in the error.
TEST(HttpBodyShapes, AFailureAfterTheStatusCarriesTheStatusAndIsABodyError) {
  struct Case {
    const char* name;
    BodyShape shape;
    bool ok;
    HttpErrorKind kind;  // when not ok
  } cases[] = {
      {"whole body", BodyShape::Whole, true, {}},
      {"trickled body", BodyShape::Trickle, true, {}},
      {"no body", BodyShape::None, true, {}},
      {"cut body", BodyShape::Cut, false, HttpErrorKind::Body},
      {"cut before its first byte", BodyShape::CutAtStart, false, HttpErrorKind::Body},
      {"late body", BodyShape::Late, false, HttpErrorKind::Body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Using 401 shows that a status outside 2xx still comes back as an ordinary response when its
    // body arrives whole.
    ShapedReplyServer server({401, R"({"error":"late"})", c.shape});
    long seen = 0;
    HttpRequest req{.url = server.base_url() + "/x"};
    req.on_headers = [&](long status, std::optional<std::uint64_t>) { seen = status; };
    // With a stall limit set, Late, Cut and CutAtStart are expected to end as Body errors rather
    // than Timeout, because a status had already been seen.
    req.stall_timeout = kShortStall;
    auto r = http_send(req);
    EXPECT_EQ(seen, 401) << "the status is reported before any body byte";
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->status, 401);
      // The None shape sends no body, so an empty string is expected.
      EXPECT_EQ(r->body, c.shape == BodyShape::None ? "" : R"({"error":"late"})");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    // Body errors carry the status seen before the failure, so callers can still report it.
    EXPECT_EQ(r.error().status, 401);
    EXPECT_TRUE(r.error().text.starts_with("error decoding response body: ")) << r.error().text;
  }
}

// The kernel completes the handshake from the listen backlog, so the connect succeeds and only the
// stall limit can end the call. Because no status arrives, error().status stays empty.
TEST(HttpBodyShapes, AServiceThatAcceptsAndNeverAnswersEndsAtTheStallLimitWithoutAStatus) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 4), 0);  // the kernel accepts; nobody reads or answers
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  // The listening socket stays open until http_send returns; closing it earlier would turn this
  // case into a refused connection.
  auto r = http_send({.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", .stall_timeout = kShortStall});
  ::close(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout);
  EXPECT_EQ(r.error().status, std::nullopt);
  // The message gives the stall limit in milliseconds, here 1000 from kShortStall.
  EXPECT_NE(r.error().text.find("no data received for 1000 ms"), std::string::npos) << r.error().text;
}

// max_body is inclusive: a 1000-byte body fits a bound of 1000 but fails at 999 with TooLarge, and
// the error carries the 200 status.
TEST(HttpBodyShapes, AKeptBodyIsBoundedAndNothingIsReservedFromTheDeclaredLength) {
  const std::string body(1000, 'b');
  ShapedReplyServer server({200, body});
  auto at = http_send({.url = server.base_url() + "/", .max_body = 1000});
  ASSERT_TRUE(at) << at.error().text;
  EXPECT_EQ(at->body, body);
  auto past = http_send({.url = server.base_url() + "/", .max_body = 999});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, HttpErrorKind::TooLarge);
  EXPECT_EQ(past.error().status, 200);

  // An endless body must stop with TooLarge at 1u << 20 = 1048576 bytes rather than grow without
  // end.
  ShapedReplyServer endless({200, "x", BodyShape::Endless});
  auto r = http_send({.url = endless.base_url() + "/", .max_body = 1u << 20});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::TooLarge);
}

// For each shape, wants_body(201) returns false, so the call ends at the headers with success and
// body_read false. Late and CutAtStart, which would otherwise fail, also succeed because their
// bodies are never read.
TEST(HttpBodyShapes, ADeclinedBodyEndsTheCallAtTheHeadersWithTheStatus) {
  for (BodyShape shape : {BodyShape::Whole, BodyShape::Late, BodyShape::CutAtStart}) {
    ShapedReplyServer server({201, "stored", shape});
    HttpRequest req{.url = server.base_url() + "/"};
    req.wants_body = [](long status) { return status >= 300; };
    auto r = http_send(req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 201);
    EXPECT_FALSE(r->body_read);
    EXPECT_EQ(r->body, "");
  }
}

// Sets one environment variable for the life of the value.
struct EnvVar {
  std::string name;
  // Holds the value before construction, or nullopt when the variable was unset, so the destructor
  // can restore it or remove it.
  std::optional<std::string> before;
  EnvVar(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) before = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvVar() {
    if (before) ::setenv(name.c_str(), before->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

TEST(HttpProxy, CallsToThisMachineBypassEveryProxyVariableWhileOtherHostsUseIt) {
  ShapedReplyServer service({200, "service"});
  ShapedReplyServer proxy({200, "proxy"});
  // Takes the port after the last colon of the service URL, to build a localhost URL that reaches
  // the same server.
  const std::string port = service.base_url().substr(service.base_url().rfind(':') + 1);
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    bool via_proxy;
  } cases[] = {
      {{{"http_proxy", proxy.base_url()}}, service.base_url() + "/a", false},
      {{{"all_proxy", proxy.base_url()}}, service.base_url() + "/a", false},
      {{{"ALL_PROXY", proxy.base_url()}}, service.base_url() + "/a", false},
      {{{"http_proxy", proxy.base_url()}, {"no_proxy", "localhost"}}, service.base_url() + "/a", false},
      {{{"http_proxy", proxy.base_url()}}, "http://localhost:" + port + "/a", false},
      {{{"http_proxy", proxy.base_url()}}, "http://quillmoth-elsewhere.invalid/a", true},
      {{{"all_proxy", proxy.base_url()}}, "http://quillmoth-elsewhere.invalid/a", true},
  };
  for (const auto& c : cases) {
    std::string title = c.url;
    for (const auto& [k, v] : c.env) title += " " + k + "=" + v;
    SCOPED_TRACE(title);
    // EnvVars are held by pointer so that growing the vector never copies or moves one. A copy's
    // destructor would restore the variable while the case still needs it. All of them are
    // destroyed at the end of the iteration, before the next case.
    std::vector<std::unique_ptr<EnvVar>> env;
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<EnvVar>(k, v));
    // Both servers live across all cases, so counts are compared before and after each send.
    const int service_before = service.requests(), proxy_before = proxy.requests();
    auto r = http_send({.url = c.url, .bearer = "secret", .total_timeout = std::chrono::seconds(30)});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, c.via_proxy ? "proxy" : "service");
    EXPECT_EQ(service.requests() - service_before, c.via_proxy ? 0 : 1);
    EXPECT_EQ(proxy.requests() - proxy_before, c.via_proxy ? 1 : 0);
  }
}

// Known codes print with their reason phrase, and unknown ones get a marker. The second half lists
// every code expected to have a name: 100–103, 200–208, 226, 300–308 without 306, 400–418,
// 421–426, 428, 429, 431, 451, 500–508, 510 and 511.
TEST(StatusWithReason, NamesEveryStandardCodeAndMarksOthersUnknown) {
  struct Case {
    long code;
    const char* text;
  } cases[] = {{200, "200 OK"},
               {404, "404 Not Found"},
               {418, "418 I'm a teapot"},
               {429, "429 Too Many Requests"},
               {503, "503 Service Unavailable"},
               {209, "209 <unknown status code>"},
               {599, "599 <unknown status code>"}};
  for (const auto& c : cases) EXPECT_EQ(status_with_reason(c.code), c.text);

  std::vector<long> standard = {100, 101, 102, 103, 226, 421, 422, 423, 424, 425, 426, 428, 429, 431, 451, 510, 511};
  for (long c = 200; c <= 208; ++c) standard.push_back(c);
  // 306 is left out of the list, so its name is not checked either way.
  for (long c = 300; c <= 308; ++c)
    if (c != 306) standard.push_back(c);
  for (long c = 400; c <= 418; ++c) standard.push_back(c);
  for (long c = 500; c <= 508; ++c) standard.push_back(c);
  for (long c : standard)
    EXPECT_EQ(status_with_reason(c).find("<unknown"), std::string::npos) << c;
}

}  // namespace
}  // namespace qm::platform
