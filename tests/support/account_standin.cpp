#include "support/account_standin.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <thread>

namespace qm::test {

// Lower-cases the asked name to match the stored keys, so "Authorization" finds "authorization".
// find returns the first value for that name.
std::string RecordedRequest::header(const std::string& name) const {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = headers.find(lower);
  return it == headers.end() ? std::string() : it->second;
}

struct AccountStandIn::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::vector<RecordedRequest> requests;
  std::map<std::string, std::function<CannedReply(const RecordedRequest&)>> handlers;

  // Records the request before choosing a reply, so even unanswered or 404 requests show up in
  // requests().
  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    auto q = req.target.find('?');
    // The raw query keeps its original encoding; params holds httplib's parsed values.
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.params) rec.params[k] = v;
    for (const auto& [k, v] : req.headers) {
      std::string lower = k;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      rec.headers.emplace(lower, v);
    }
    rec.body = req.body;
    // The handler is copied out under the lock and run after releasing it, so a slow or delayed
    // handler does not block other requests or the test's own calls.
    std::function<CannedReply(const RecordedRequest&)> handler;
    {
      std::lock_guard lock(mu);
      requests.push_back(rec);
      auto it = handlers.find(req.method + " " + req.path);
      if (it != handlers.end()) handler = it->second;
    }
    CannedReply reply = handler ? handler(rec) : CannedReply{404, R"({"error":"not found"})"};
    // The delay sleeps on the server thread before anything is sent, so a client's time limit can
    // expire first.
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    if (reply.drop_connection) {
      res.status = 500;
      // The declared length is one byte more than the body, and the provider refuses to write
      // anything, so no body byte is ever sent.
      res.set_content_provider(
          reply.body.size() + 1, reply.content_type,
          [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.status = reply.status;
    if (reply.cut_body) {
      // The body is copied into the lambda because the provider runs after handle returns.
      std::string body = reply.body;
      res.set_content_provider(body.size(), reply.content_type,
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Sends the first half once, then fails. For a 10-byte body it
                                 // declares 10, writes 5 at offset 0, and stops at offset 5. For a
                                 // 1-byte body the half is 0, so it stops at once.
                                 if (offset >= body.size() / 2) return false;
                                 sink.write(body.data(), body.size() / 2);
                                 return true;
                               });
      return;
    }
    res.set_content(reply.body, reply.content_type);
  }
};

AccountStandIn::AccountStandIn() : impl_(std::make_unique<Impl>()) {
  // One handler serves all four methods on any path; routing by exact method and path happens
  // inside handle.
  auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->server.Get(".*", h);
  impl_->server.Post(".*", h);
  impl_->server.Put(".*", h);
  impl_->server.Delete(".*", h);
  // Allows request bodies up to 16 GiB (1 << 34 bytes).
  impl_->server.set_payload_max_length(1ull << 34);
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  // The constructor spins until the server runs, so requests sent right after construction find it
  // listening.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::yield();
}

AccountStandIn::~AccountStandIn() {
  // stop makes listen_after_bind return, so the join below finishes.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string AccountStandIn::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int AccountStandIn::port() const { return impl_->port; }

void AccountStandIn::set_reply(const std::string& method, const std::string& path, CannedReply reply) {
  // The reply is copied into the handler, so every matching request gets the same canned reply.
  set_handler(method, path, [reply](const RecordedRequest&) { return reply; });
}

void AccountStandIn::set_handler(const std::string& method, const std::string& path,
                                 std::function<CannedReply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  // Replaces any earlier handler for the same method and path.
  impl_->handlers[method + " " + path] = std::move(handler);
}

std::vector<RecordedRequest> AccountStandIn::requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy so the test can read it while the server keeps recording.
  return impl_->requests;
}

std::vector<RecordedRequest> AccountStandIn::requests_to(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests)
    if (r.path == path) out.push_back(r);
  return out;
}

void AccountStandIn::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace qm::test
