// What the client and the keeper say to each other, over SOCK_SEQPACKET
// sockets (one datagram is one message). Both ends are the same executable on
// the same machine, so integers travel in host order; every size is fixed
// here and checked on receipt.
//
// Control socket, client to keeper:
//   Spawn:  RequestHeader{Spawn, argc, envc}, then path, cwd, argv[argc] and
//           env[envc], each ended by a NUL; with four descriptors: the child's
//           stdin, stdout, stderr, and the tree's channel.
//   EndAll: RequestHeader{EndAll, 0, 0} alone, with one descriptor: the
//           channel on which Ended answers once every tree is gone.
// Control socket, keeper to client: one Message{Ready, keeper pid} once the
// keeper listens.
// A tree's channel, keeper to client: Started{pid} or Failed{errno}, then
// Exited{ExitBy, code or signal} when the leader ends, and Ended once nothing
// of the tree runs. Client to keeper: End asks for the tree's end; closing
// the channel does the same.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process/launch.h"

namespace qm::platform::keeper_wire {

enum class Kind : std::uint32_t { Spawn = 1, EndAll = 2 };

struct RequestHeader {
  std::uint32_t kind = 0;
  std::uint32_t argc = 0;
  std::uint32_t envc = 0;
};
static_assert(sizeof(RequestHeader) == 12);

enum class Note : std::uint32_t { Started = 1, Failed = 2, Exited = 3, Ended = 4, End = 5, Ready = 6 };
enum class ExitBy : std::int32_t { Code = 1, Signal = 2 };

struct Message {
  Note note = Note::Started;
  std::int32_t a = 0;  // Started, Ready: pid; Failed: errno; Exited: ExitBy
  std::int32_t b = 0;  // Exited: the code or the signal
};

constexpr std::size_t kMessageSize = 12;
// The largest request; the socket buffers are sized for it.
constexpr std::size_t kMaxRequest = (1 << 20) + sizeof(RequestHeader);
constexpr int kSpawnFds = 4;

// The whole Spawn datagram, or E2BIG when it would not fit in one.
std::expected<std::string, int> encode_spawn(const Launch& l);
// A Spawn datagram back into its launch: EINVAL for anything malformed
// (short, another kind, counts that do not match the strings, no argv[0]).
std::expected<Launch, int> decode_spawn(std::string_view datagram);
std::string encode_end_all();
// The kind of a request datagram; none when it is shorter than a header.
std::optional<Kind> request_kind(std::string_view datagram);

std::array<char, kMessageSize> encode(const Message& m);
// None unless exactly one message of a known note.
std::optional<Message> decode(std::string_view datagram);

// Reads the message waiting on channel without blocking; a descriptor sent
// with it goes to *fd when fd is given and still -1, any other is closed.
// again is set when nothing was there after all; a channel that ended or sent
// something else gives none.
std::optional<Message> receive_waiting(int channel, int* fd, bool& again);

}  // namespace qm::platform::keeper_wire
