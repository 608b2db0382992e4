/*
 * Tests probe_qel_port against loopback servers whose behaviour the test controls. RawServer
 * listens on a kernel-chosen port and, on its own thread, either closes each connection at once,
 * or records the request and replies with a fixed string, or records it and never answers. The
 * parameterised cases check that only a 200 in an HTTP/1.0 or HTTP/1.1 status line counts as
 * ready, and that the probe sends one exact request. Other tests use a real httplib server and a
 * free port. Two tests run in a fresh network namespace whose source-port range holds only the
 * probed port; there the probe must answer false, leave the port bindable, and raise no TCP
 * counter.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "harness/process.h"
#include "support/harness_fixture.h"

namespace qm::harness {
namespace {

// How RawServer handles each accepted connection. Reply sends reply_ and then closes. CloseAtOnce
// closes before reading anything. Silent reads the request and keeps the socket open until the
// server is destroyed.
enum class Conduct { Reply, CloseAtOnce, Silent };

// A one-port loopback server that answers each connection as told.
class RawServer {
 public:
  // addr is value-initialised, so sin_port is 0 and the kernel picks a free port; getsockname then
  // writes the chosen port back into addr. A failure only marks the test as failed, and
  // construction goes on.
  RawServer(Conduct conduct, std::string reply) : conduct_(conduct), reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port = ntohs(addr.sin_port);
    // The thread is started last, so serve() already sees fd_, conduct_ and reply_ set.
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stop_ ends serve() within one 20 ms poll, so join returns promptly. Held Silent
  // sockets are closed only after the thread can no longer touch held_.
  ~RawServer() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(fd_);
  }
  // Returns the request read on the most recent connection that was read, or an empty string
  // before any was read. mu_ is needed because serve() may be writing request_ at the same time.
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }

  // The host-order port the kernel chose, readable once the constructor has returned.
  std::uint16_t port = 0;

 private:
  // The 20 ms poll timeout stops the loop from blocking in accept, so it keeps rechecking stop_.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (conduct_ == Conduct::CloseAtOnce) {
        ::close(c);
        continue;
      }
      // The request is read before any reply so the test can compare it byte for byte.
      std::string got = read_request(c);
      {
        std::lock_guard lock(mu_);
        request_ = got;
      }
      if (conduct_ == Conduct::Silent) {
        // A socket held open leaves the probe waiting for an answer that never comes.
        held_.push_back(c);
        continue;
      }
      (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  // Reads until the blank line that ends HTTP headers, or until 2 s pass with no data, or until
  // the peer closes or a read errs. Whatever arrived is returned, so the result may be partial or
  // empty.
  static std::string read_request(int c) {
    std::string got;
    char buf[256];
    while (got.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  Conduct conduct_;
  std::string reply_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Touched only by the serving thread until the destructor has joined it.
  std::vector<int> held_;
  std::mutex mu_;
  // Guarded by mu_.
  std::string request_;
};

// One row of the probe table: how the server behaves, the bytes it sends back, and whether the
// probe must report ready.
struct ProbeCase {
  const char* name;
  Conduct conduct;
  std::string reply;
  bool ready;
};
// Lets gtest print a case by its name rather than by the bytes of the struct.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeQelPort : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeQelPort, IsReadyOnlyOnAnHttp1StatusLineWith200) {
  const ProbeCase& c = GetParam();
  RawServer server(c.conduct, c.reply);
  EXPECT_EQ(probe_qel_port(server.port), c.ready);
  if (c.conduct != Conduct::CloseAtOnce) {
    EXPECT_EQ(server.request(), "GET / HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port) + "\r\n\r\n");
  }
}

// A 200 counts only as the code of an HTTP/1.0 or 1.1 status line. It does not count inside other
// text, in the body of a 404, as the start of 2000, under HTTP/2, or after 64 other bytes. A
// connection that is closed or left silent is not ready either.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeQelPort,
    ::testing::Values(ProbeCase{"Http10Ok", Conduct::Reply, "HTTP/1.0 200 OK\r\n\r\n", true},
                      ProbeCase{"Http11OkWithHeaders", Conduct::Reply, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
                      ProbeCase{"TwoHundredAnywhereElse", Conduct::Reply, "garbage 200 garbage", false},
                      ProbeCase{"TwoHundredInTheBodyOfANotFound", Conduct::Reply, "HTTP/1.1 404 Not Found\r\n\r\n200", false},
                      ProbeCase{"AnotherProtocolVersion", Conduct::Reply, "HTTP/2 200 OK\r\n\r\n", false},
                      ProbeCase{"ACodeThatOnlyBeginsWith200", Conduct::Reply, "HTTP/1.1 2000 Odd\r\n\r\n", false},
                      ProbeCase{"NotFound", Conduct::Reply, "HTTP/1.1 404 Not Found\r\n\r\n", false},
                      ProbeCase{"TwoHundredPastByte64", Conduct::Reply, std::string(64, 'x') + "200", false},
                      ProbeCase{"AcceptedThenClosed", Conduct::CloseAtOnce, "", false},
                      ProbeCase{"AcceptedAndSilent", Conduct::Silent, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProbeQelPortServers, AnHttpServerAnsweringOkIsReadyAndAClosedPortIsNot) {
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("<html></html>", "text/html"); });
  // bind_to_any_port returns the port the server bound, and the server answers 200 with a small
  // HTML body at /.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread runner([&] { server.listen_after_bind(); });
  // Probing only after is_running makes sure the probe meets the accept loop rather than a server
  // still starting up.
  ASSERT_TRUE(test::wait_until([&] { return server.is_running(); }));
  EXPECT_TRUE(probe_qel_port(static_cast<std::uint16_t>(port)));
  server.stop();
  runner.join();

  // free_port names a port where nothing listens, so the probe must fail to connect there.
  EXPECT_FALSE(probe_qel_port(test::free_port()));
}

// Runs fn on a thread of its own in a new network namespace with loopback up
// and the kernel's range of source ports narrowed to `port` alone: every
// outgoing connection there would start from the harness port itself. False
// (with why) where such a namespace cannot be made.
std::optional<std::string> in_namespace_with_one_source_port(std::uint16_t port, const std::function<void()>& fn) {
  // Stays empty when fn ran. The worker writes it before join, so reading it after join is
  // ordered.
  std::optional<std::string> skipped;
  // Namespaces belong to the calling thread, so unshare on a dedicated thread keeps the test
  // runner's thread in its own namespace. fn runs on that same thread, so every socket it opens
  // lives in the new namespace.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = std::string("no network namespace: ") + std::strerror(errno);
      return;
    }
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    // A new namespace starts with lo down. The comma expression sets IFF_UP only after the flags
    // were read successfully.
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr)) != 0) {
      skipped = "loopback cannot be brought up";
      ::close(s);
      return;
    }
    ::close(s);
    // ip_local_port_range is kept per network namespace, so this write changes only the namespace
    // the thread just entered.
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << port << " " << port << std::endl;
    // endl flushes the stream, so a write the kernel rejected shows in the stream state here.
    if (!range) {
      skipped = "the port range cannot be set";
      return;
    }
    fn();
  }).join();
  return skipped;
}

// Writes the range of the calling thread's namespace, without checking the result.
void set_port_range(int low, int high) {
  std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range << low << " " << high << std::endl;
}

TEST(ProbeQelPortServers, NeverConnectsToItselfAndLeavesTheHarnessPortFreeForTheHarness) {
  // The request's Host line holds "200" here, so a probe that read its own
  // request would also have called it an answer.
  constexpr std::uint16_t kPort = 42000;
  auto skipped = in_namespace_with_one_source_port(kPort, [&] {
    {
      // The fault this guards against, as the kernel makes it: a plain
      // connect with nothing listening meets itself.
      int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kPort);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // SO_LINGER with a zero timeout makes close send a reset instead of entering TIME_WAIT.
      // Without it, the self-connection could keep 42000 taken for the bind below.
      const linger reset{1, 0};
      ::setsockopt(raw, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      // A successful connect proves the kernel does make the self-connection here.
      EXPECT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << "no self-connection to guard against";
      ::close(raw);
    }
    // Repeating the probe also checks that no probe leaves something on the port that would change
    // the next probe's result.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(probe_qel_port(kPort)) << "probe " << i << " answered itself";

    // The harness then listens on its port and is found ready.
    set_port_range(kPort + 1, kPort + 2000);
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kPort);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The bind succeeds only if no probe left a socket holding 42000.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0)
        << "the probes left the port taken: " << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 4), 0);
    // Serves exactly one connection: it reads once, answers with a 200 status line and returns, so
    // the join after the probe can finish.
    std::thread server([listener] {
      int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[256];
      (void)::recv(c, buf, sizeof buf, 0);
      const std::string_view ok = "HTTP/1.0 200 OK\r\n\r\n";
      (void)::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
      ::close(c);
    });
    EXPECT_TRUE(probe_qel_port(kPort));
    server.join();
    ::close(listener);
  });
  // The skip is reported from the test's own thread, after the worker has joined, with the reason
  // the worker gave.
  if (skipped) GTEST_SKIP() << *skipped;
}

// One TCP counter of the calling thread's network namespace (ActiveOpens,
// OutSegs, ...), from the kernel's own accounting.
long tcp_counter(const std::string& name) {
  // /proc/thread-self resolves to the calling thread, so the counters come from the namespace this
  // thread is in.
  std::ifstream snmp("/proc/thread-self/net/snmp");
  std::string names, values;
  // snmp holds pairs of lines with the same prefix: field names, then values. They are matched by
  // position. The result is -1 if the file is unreadable or the name is missing from the Tcp pair.
  while (std::getline(snmp, names) && std::getline(snmp, values)) {
    if (!names.starts_with("Tcp:")) continue;
    std::istringstream n(names), v(values);
    std::string key, value;
    while (n >> key && v >> value)
      if (key == name) return std::stol(value);
  }
  return -1;
}

TEST(ProbeQelPortServers, HandedTheHarnessPortAsItsSourceItSendsNothingAtAll) {
  // The status-line rule alone would also turn down a probe that met itself
  // and read its own request; the kernel's counters tell the two apart.
  constexpr std::uint16_t kPort = 42010;
  auto skipped = in_namespace_with_one_source_port(kPort, [&] {
    // ActiveOpens rises with each outgoing connection attempt and OutSegs with each TCP segment
    // sent, so both stay unchanged only if the probes sent nothing.
    const long opens = tcp_counter("ActiveOpens"), segments = tcp_counter("OutSegs");
    // A value of -1 means the counters could not be read, and the comparisons below would prove
    // nothing.
    ASSERT_GE(opens, 0) << "no TCP counters for this namespace";
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(probe_qel_port(kPort));
    EXPECT_EQ(tcp_counter("ActiveOpens"), opens) << "a probe connected to itself";
    EXPECT_EQ(tcp_counter("OutSegs"), segments) << "a probe sent to itself";

    // The counters do count here: one plain connect that meets itself.
    int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const linger reset{1, 0};
    ::setsockopt(raw, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    EXPECT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ::close(raw);
    // One self-connect raises ActiveOpens by exactly one, which shows the counter does count
    // connects in this namespace.
    EXPECT_EQ(tcp_counter("ActiveOpens"), opens + 1);
  });
  if (skipped) GTEST_SKIP() << *skipped;
}

}  // namespace
}  // namespace qm::harness
