// A loopback HTTP/1.1 server on a raw socket whose replies can break in ways a
// library server will not produce: a status line and headers, then a body that
// is cut, held back, trickled byte by byte, endless, or absent.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

enum class BodyShape {
  Whole,     // Content-Length and the whole body
  Cut,       // Content-Length of the whole body, half of it, then close
  CutAtStart,  // Content-Length of the whole body, not one byte of it, then close
  Late,      // headers, then nothing until the client gives up
  Trickle,   // the whole body, one byte every trickle_gap
  TrickleHead,  // the status line and the headers, one byte every trickle_gap, then the body
  None,      // Content-Length: 0
  Endless,   // no length, the body repeated for ever
};

struct ShapedReply {
  int status = 200;
  std::string body = "{}";
  BodyShape shape = BodyShape::Whole;
  std::string content_type = "application/json";
  std::chrono::milliseconds trickle_gap{20};
};

class ShapedReplyServer {
 public:
  explicit ShapedReplyServer(ShapedReply reply);
  ~ShapedReplyServer();
  ShapedReplyServer(const ShapedReplyServer&) = delete;
  ShapedReplyServer& operator=(const ShapedReplyServer&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT"
  int requests() const { return requests_.load(); }
  std::vector<std::string> request_lines() const;  // "POST /api/v1/works/upload"

 private:
  void serve(int fd);
  ShapedReply reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace qm::test
