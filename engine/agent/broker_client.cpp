/*
 * Connects to the broker's Unix socket and runs one request and reply over it. exchange sets send
 * and receive timeouts, refuses an oversized request before any byte is written, sends one line,
 * half-closes the socket, then reads to end of stream capped one byte past the reply limit and
 * parses what arrived.
 */
#include "engine/agent/broker_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace korvane {
namespace {

// The timeouts set with SO_RCVTIMEO and SO_SNDTIMEO surface as these errno values.
bool timed_out(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Splits milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500000 µs.
Status set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0)
    return std::unexpected(
        system_error("Cannot set the agent socket timeout", errno));
  return {};
}

Status send_all(int fd, std::string_view bytes) {
  // Loops because send may write only part of the bytes; an interrupted call is retried.
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a broker that hangs up is an error here, not SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (timed_out(errno))
        return std::unexpected(system_error(
            "Timed out sending the request to the agent broker", errno));
      return std::unexpected(system_error(
          "Could not send the request to the agent broker", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads to the end of the stream, but never more than `max` + 1 bytes.
Result<std::string> receive_all(int fd, std::size_t max) {
  std::string reply;
  char buf[16384];
  while (reply.size() <= max) {
    // Never asks for more than is left up to max + 1, so one extra byte at most proves the reply
    // too long; at size max the request is for one byte.
    const std::size_t want = std::min(sizeof buf, max + 1 - reply.size());
    const ssize_t n = ::recv(fd, buf, want, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (timed_out(errno))
        return std::unexpected(system_error(
            "Timed out waiting for the agent broker's reply", errno));
      return std::unexpected(system_error(
          "Could not read the agent broker's reply", errno));
    }
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return reply;
}

}  // namespace

Result<UniqueFd> connect_broker(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A NUL would cut the path short and name another socket.
  if (has_nul(path)) return fail("Socket path contains a NUL byte");
  // Equal length is refused too, leaving room in sun_path for the terminating NUL.
  if (path.size() >= sizeof addr.sun_path) return fail(kSocketPathTooLong);
  std::memcpy(addr.sun_path, path.data(), path.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(system_error(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr),
                sizeof addr) != 0)
    return std::unexpected(system_error(errno));
  return fd;
}

Result<Json> exchange(int fd, const Json& request, const BrokerLimits& limits) {
  // Both timeouts are set before sending so a stalled broker ends either direction.
  if (auto s = set_timeout(fd, SO_RCVTIMEO, limits.read_timeout); !s)
    return std::unexpected(s.error());
  if (auto s = set_timeout(fd, SO_SNDTIMEO, limits.write_timeout); !s)
    return std::unexpected(s.error());

  std::string line = dump_compact(request);
  // The limit counts the compact JSON without the line feed, and an oversized request sends
  // nothing.
  if (line.size() > limits.max_request) return fail("Request exceeds limit");
  line += '\n';
  if (auto sent = send_all(fd, line); !sent)
    return std::unexpected(sent.error());
  // The broker reads until a line feed or the end of the stream.
  if (::shutdown(fd, SHUT_WR) != 0)
    return std::unexpected(system_error(
        "Could not send the request to the agent broker", errno));

  auto reply = receive_all(fd, limits.max_reply);
  if (!reply) return std::unexpected(reply.error());
  // Only possible when receive_all read the extra byte: with the default limit a 131072-byte reply
  // passes and 131073 fails.
  if (reply->size() > limits.max_reply) return fail("Response exceeds limit");
  return parse_json(*reply);
}

}  // namespace korvane
