/*
 * Turns Spawn and EndAll requests into single datagrams and back, and packs the fixed twelve-byte
 * notes sent on a tree's channel. Every integer is copied with memcpy in host order at offsets 0,
 * 4 and 8, so request headers and messages share one layout. A receiver checks a datagram with
 * request_kind before decode_spawn reads its counts. receive_waiting reads one waiting datagram
 * without blocking, keeps at most one passed descriptor, and hands the bytes to decode.
 */
#include "platform/process/keeper_wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::platform::keeper_wire {

namespace {

// memcpy rather than a pointer cast, since offsets into a string buffer carry no alignment
// guarantee.
void put_u32(char* at, std::uint32_t v) { std::memcpy(at, &v, sizeof v); }
std::uint32_t get_u32(const char* at) {
  std::uint32_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

std::string header_bytes(Kind kind, std::uint32_t argc, std::uint32_t envc) {
  std::string out(sizeof(RequestHeader), '\0');
  put_u32(out.data(), static_cast<std::uint32_t>(kind));
  put_u32(out.data() + 4, argc);
  put_u32(out.data() + 8, envc);
  return out;
}

}  // namespace

// For example, path "/bin/ls", an empty cwd, argv {"ls"} and no env give 12 header bytes plus
// "/bin/ls\0", "\0" and "ls\0", 24 bytes in all.
std::expected<std::string, int> encode_spawn(const Launch& l) {
  std::string out = header_bytes(Kind::Spawn, static_cast<std::uint32_t>(l.argv.size()),
                                 static_cast<std::uint32_t>(l.env.size()));
  auto add = [&](const std::string& s) {
    out += s;
    out += '\0';
  };
  // A NUL inside a string would shift every later one.
  auto clean = [](const std::string& s) { return s.find('\0') == std::string::npos; };
  if (!clean(l.path) || !clean(l.cwd)) return std::unexpected(EINVAL);
  add(l.path);
  add(l.cwd);
  for (const auto& a : l.argv) {
    if (!clean(a)) return std::unexpected(EINVAL);
    add(a);
  }
  for (const auto& e : l.env) {
    if (!clean(e)) return std::unexpected(EINVAL);
    add(e);
  }
  // The size is checked only once the whole datagram is built, so E2BIG covers the header and
  // every NUL.
  if (out.size() > kMaxRequest) return std::unexpected(E2BIG);
  return out;
}

std::expected<Launch, int> decode_spawn(std::string_view d) {
  if (request_kind(d) != Kind::Spawn) return std::unexpected(EINVAL);
  const std::uint32_t argc = get_u32(d.data() + 4);
  const std::uint32_t envc = get_u32(d.data() + 8);
  d.remove_prefix(sizeof(RequestHeader));
  // Each string takes at least its NUL byte, so a count larger than the bytes left can never match
  // and is refused before want is computed. A zero argc is refused because argv[0] is required.
  if (argc == 0 || argc > d.size() || envc > d.size()) return std::unexpected(EINVAL);
  const std::size_t want = 2 + std::size_t(argc) + envc;
  std::vector<std::string> parts;
  while (!d.empty()) {
    const auto nul = d.find('\0');
    // Trailing bytes without a NUL, or any string beyond the counted ones, make the datagram
    // malformed.
    if (nul == std::string_view::npos || parts.size() == want) return std::unexpected(EINVAL);
    parts.emplace_back(d.substr(0, nul));
    d.remove_prefix(nul + 1);
  }
  // With argc 1 and envc 0, exactly three strings are expected: path, cwd and argv[0].
  if (parts.size() != want) return std::unexpected(EINVAL);
  Launch l;
  l.path = std::move(parts[0]);
  l.cwd = std::move(parts[1]);
  l.argv.assign(parts.begin() + 2, parts.begin() + 2 + argc);
  l.env.assign(parts.begin() + 2 + argc, parts.end());
  return l;
}

std::string encode_end_all() { return header_bytes(Kind::EndAll, 0, 0); }

// Only the header length is checked here; decode_spawn relies on it before reading offsets 4 and
// 8.
std::optional<Kind> request_kind(std::string_view d) {
  if (d.size() < sizeof(RequestHeader)) return std::nullopt;
  const std::uint32_t k = get_u32(d.data());
  if (k == static_cast<std::uint32_t>(Kind::Spawn) || k == static_cast<std::uint32_t>(Kind::EndAll))
    return static_cast<Kind>(k);
  return std::nullopt;
}

std::array<char, kMessageSize> encode(const Message& m) {
  std::array<char, kMessageSize> out{};
  put_u32(out.data(), static_cast<std::uint32_t>(m.note));
  put_u32(out.data() + 4, static_cast<std::uint32_t>(m.a));
  put_u32(out.data() + 8, static_cast<std::uint32_t>(m.b));
  return out;
}

std::optional<Message> decode(std::string_view d) {
  if (d.size() != kMessageSize) return std::nullopt;
  const std::uint32_t note = get_u32(d.data());
  // Notes are numbered 1 through 6 without gaps, so a range test accepts exactly the known ones.
  if (note < static_cast<std::uint32_t>(Note::Started) || note > static_cast<std::uint32_t>(Note::Ready))
    return std::nullopt;
  return Message{static_cast<Note>(note), static_cast<std::int32_t>(get_u32(d.data() + 4)),
                 static_cast<std::int32_t>(get_u32(d.data() + 8))};
}

// The buffer is larger than one message, so a datagram of the wrong length still arrives and
// decode rejects it by size.
std::optional<Message> receive_waiting(int channel, int* fd, bool& again) {
  again = false;
  char buf[64];
  iovec iov{buf, sizeof buf};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Space for one descriptor, which arrives already close-on-exec.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(channel, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  // Only EAGAIN sets again; any other error falls through to none below.
  if (n < 0 && errno == EAGAIN) {
    again = true;
    return std::nullopt;
  }
  // A read of zero bytes means the peer closed. Any descriptor not kept in *fd is closed here so
  // it does not stay open in this process.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n > 0 && c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    int got;
    std::memcpy(&got, CMSG_DATA(c), sizeof got);
    if (fd && *fd < 0) *fd = got;
    else ::close(got);
  }
  if (n <= 0) return std::nullopt;
  return decode(std::string_view(buf, static_cast<std::size_t>(n)));
}

}  // namespace qm::platform::keeper_wire
