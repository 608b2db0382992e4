/*
 * Tests account_send and its helpers against a local httplib server. The server answers every GET
 * and POST with status 403 and a JSON error body, and records what it received. The fixture binds
 * the server to a free loopback port and runs it in a thread in SetUp, then stops and joins it in
 * TearDown. Seen and requests are shared with the server thread and guarded by mu. Tests send an
 * AccountCall through loopback_settings pointed at the server, then check the method, the path
 * under /api/v1, the body, the headers and the query that arrived, or that no request was made.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "core/account_api.h"
#include "support/test_support.h"

namespace qm::core {
namespace {

// Last request as the server saw it. has_authorization separates a missing header from an empty
// one.
struct Seen {
  std::string method, path, body, content_type, authorization, query_machine;
  bool has_authorization = false;
};

class AccountApi : public ::testing::Test {
 protected:
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  Seen seen;
  int requests = 0;

  void SetUp() override {
    // Runs on the server thread, so every write to seen and requests happens under mu.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      ++requests;
      seen.method = req.method;
      seen.path = req.path;
      seen.body = req.body;
      seen.content_type = req.get_header_value("Content-Type");
      seen.has_authorization = req.has_header("Authorization");
      seen.authorization = req.get_header_value("Authorization");
      seen.query_machine = req.get_param_value("machine_id");
      // Every reply is 403. The tests thereby show that a non-2xx reply still arrives as a value
      // with status and body, not as an error.
      res.status = 403;
      res.set_content(R"({"error":"不允许"})", "application/json");
    };
    server.Post(".*", record);
    server.Get(".*", record);
    // bind_to_any_port picks a free port. A result that is not positive means the bind failed,
    // which the assert checks.
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server.listen_after_bind(); });
    // Waits until the listen loop is running, so the first request does not race the server start.
    ASSERT_TRUE(test::wait_until([this] { return server.is_running(); }));
  }
  void TearDown() override {
    // stop must come before join: listen_after_bind only returns once the server is stopped.
    server.stop();
    if (thread.joinable()) thread.join();
  }
  BuildSettings settings() { return test::loopback_settings("http://127.0.0.1:" + std::to_string(port)); }
};

TEST_F(AccountApi, PostsAByteOrderedJsonBodyWithoutABearer) {
  AccountCall call;
  call.method = "POST";
  call.path = "pin-login";
  call.body = Json{{"pin", "1234"}, {"machine_id", "m"}, {"child_id", 5}};
  auto r = account_send(settings(), call);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(reply_error_text(r->body), "不允许");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/api/v1/pin-login");
  // Keys arrive sorted, with child_id before machine_id before pin, whatever order the Json was
  // built in.
  EXPECT_EQ(seen.body, R"({"child_id":5,"machine_id":"m","pin":"1234"})");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_FALSE(seen.has_authorization);
}

TEST_F(AccountApi, SendsTheBearerOnlyWhenGivenAndAppendsTheQuery) {
  AccountCall call;
  call.path = "status";
  // The space, the slash and the non-ASCII letter are all percent-encoded, and the server decodes
  // the query back to the original.
  call.query = "machine_id=" + url_encode_component("a b/ü");
  auto r = account_send(settings(), call);
  ASSERT_TRUE(r) << r.error().text;
  {
    // Locked in an inner scope so mu is released before the next request. The handler takes mu
    // too, so it would otherwise block and the second send would wait on it.
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.path, "/api/v1/status");
    EXPECT_EQ(seen.query_machine, "a b/ü");
    EXPECT_FALSE(seen.has_authorization);
    EXPECT_EQ(seen.body, "");
  }
  AccountCall works;
  works.path = "works/meta";
  works.bearer = "tok-1";
  ASSERT_TRUE(account_send(settings(), works));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.path, "/api/v1/works/meta");
  EXPECT_EQ(seen.authorization, "Bearer tok-1");
}

TEST_F(AccountApi, RefusesPlainHttpToAnotherHostBeforeSendingAnything) {
  // The bases use plain http to non-loopback hosts (including names that only start like a
  // loopback name), embed a user part, use another scheme, or have no scheme. Each must be
  // refused.
  for (const char* base : {"http://account.example", "http://127.0.0.1.example.com", "http://localhost.evil",
                           "http://user@127.0.0.1", "ftp://127.0.0.1", "127.0.0.1"}) {
    AccountCall call;
    call.path = "roster";
    call.bearer = "secret";
    auto r = account_send(test::loopback_settings(base), call);
    ASSERT_FALSE(r) << base;
    // The bearer must not leak into the error text.
    EXPECT_EQ(r.error().text.find("secret"), std::string::npos);
  }
  // The server saw no request for any of the refused bases.
  EXPECT_EQ(requests, 0);
}

TEST(AccountUrl, JoinsTheBaseAndThePath) {
  BuildSettings s;
  s.account_base_url = "https://acc.example";
  // The base, then /api/v1/, then the path.
  EXPECT_EQ(account_url(s, "session-login"), "https://acc.example/api/v1/session-login");
}

TEST(UrlEncode, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(url_encode_component("Az09-._~"), "Az09-._~");
  // Every byte outside A-Z, a-z, 0-9 and -._~ becomes %XX in uppercase hex, including each UTF-8
  // byte of é.
  EXPECT_EQ(url_encode_component("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(url_encode_component(""), "");
}

TEST(ReplyErrorText, TakesAStringErrorMemberOnly) {
  // An empty string error is still a value, distinct from nullopt.
  EXPECT_EQ(reply_error_text(R"({"error":""})"), "");
  EXPECT_EQ(reply_error_text(R"({"error":"PIN 错误"})"), "PIN 错误");
  // A non-string error member, a non-object body or a body that is not JSON each give nullopt.
  EXPECT_EQ(reply_error_text(R"({"error":5})"), std::nullopt);
  EXPECT_EQ(reply_error_text(R"(["error"])"), std::nullopt);
  EXPECT_EQ(reply_error_text("<html>"), std::nullopt);
}

}  // namespace
}  // namespace qm::core
