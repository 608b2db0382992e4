// A recording stand-in of the account service (and of the model relay) on
// 127.0.0.1. Every request is recorded; replies come from the test's table,
// keyed by method and path; unknown paths answer 404 {"error":"not found"}.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qm::test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // raw, without "?"
  std::map<std::string, std::string> params;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& name) const;  // first value or ""
};

struct CannedReply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before answering (for client time limits)
  bool drop_connection = false;        // close without any reply
  bool cut_body = false;               // declare the full length, send half, close
};

class AccountStandIn {
 public:
  AccountStandIn();
  ~AccountStandIn();
  AccountStandIn(const AccountStandIn&) = delete;
  AccountStandIn& operator=(const AccountStandIn&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT"
  int port() const;

  // path is the full path, e.g. "/api/v1/pin-login" or "/v1/models".
  void set_reply(const std::string& method, const std::string& path, CannedReply reply);
  void set_handler(const std::string& method, const std::string& path,
                   std::function<CannedReply(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::test
