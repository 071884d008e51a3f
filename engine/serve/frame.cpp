#include "engine/serve/frame.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <thread>

#include "engine/serve/fd_stream.h"

namespace korvane {
namespace http = boost::beast::http;
namespace {

std::string text_of(boost::beast::string_view s) {
  return std::string(s.data(), s.size());
}

// Releases one request slot however the handler ends.
class Slot {
 public:
  explicit Slot(std::atomic<unsigned>& counter) : counter_(counter) {
    taken_ = counter_.fetch_add(1, std::memory_order_acq_rel) < kMaxInFlight;
    if (!taken_) counter_.fetch_sub(1, std::memory_order_acq_rel);
  }
  ~Slot() {
    if (taken_) counter_.fetch_sub(1, std::memory_order_acq_rel);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool taken() const { return taken_; }

 private:
  std::atomic<unsigned>& counter_;
  bool taken_;
};

// Sends `response`; false when the client went away or stalled.
bool send(FdStream& stream, HttpResponse&& response, unsigned version,
          bool keep_alive, const FrameLimits& limits) {
  http::response<http::string_body> out;
  out.version(version);
  out.result(response.status);
  for (const auto& [name, value] : response.fields) out.insert(name, value);
  out.body() = std::move(response.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  stream.expires_after(limits.send_timeout);
  boost::beast::error_code ec;
  http::write(stream, out, ec);
  return !ec;
}

// Closing a socket that still holds unread request bytes resets the
// connection, and the client may lose the reply it has not read yet. Ends
// our side, then reads and drops a bounded amount for a short while.
void discard_unread(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  char sink[16384];
  for (std::size_t total = 0; total < (1u << 20);) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return;
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
  }
}

// Serves requests on one connection until it closes, idles out or sends
// something that is not HTTP.
void serve_connection(int fd, Dashboard& dash, const FrameLimits& limits) {
  FdStream stream(fd);
  boost::beast::flat_buffer buffer(limits.max_header_bytes + 4096);
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    stream.expires_after(limits.idle_timeout);
    boost::beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) return;

    const auto& header = parser.get();
    HttpRequest request;
    request.method = text_of(header.method_string());
    request.target = text_of(header.target());
    for (const auto& field : header)
      request.fields.emplace_back(text_of(field.name_string()),
                                  text_of(field.value()));
    // An unread body would be taken for the next request; HEAD replies carry
    // a body here, which a client would not expect.
    const bool keep_alive =
        header.keep_alive() && parser.is_done() && request.method != "HEAD";

    // The slot is held until the response is sent, so it counts requests
    // being handled; a refused request is answered without one.
    Slot slot(dash.in_flight);
    HttpResponse response;
    if (!slot.taken()) {
      response = too_many_requests();
    } else {
      try {
        response = handle_request(dash, request);
      } catch (...) {
        return;  // nothing sensible to send; the slot is still released
      }
    }
    if (!send(stream, std::move(response), header.version(), keep_alive,
              limits))
      return;
    if (!keep_alive) {
      if (!parser.is_done()) discard_unread(fd);
      return;
    }
  }
}

// Refuses a connection beyond the cap without waiting on it: whatever the
// client has already sent is discarded (so closing does not reset the
// reply away), then a short best-effort reply.
void refuse(int fd) {
  static const std::string reply =
      "HTTP/1.1 429 Too Many Requests\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\n"
      "Content-Length: 28\r\nConnection: close\r\n\r\n"
      "Too many concurrent requests";
  char discard[4096];
  for (int i = 0; i < 8; ++i)
    if (::recv(fd, discard, sizeof discard, MSG_DONTWAIT) <= 0) break;
  (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
}

bool transient(int err) {
  switch (err) {
    case EINTR: case ECONNABORTED: case EMFILE: case ENFILE: case ENOBUFS:
    case ENOMEM: case EPROTO: case EPERM: case EAGAIN: case ENETDOWN:
    case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<Listener> Listener::open(std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo("127.0.0.1", service.c_str(), &hints, &found))
    return fail(::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found,
                                                             &::freeaddrinfo);
  UniqueFd fd(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC,
                       found->ai_protocol));
  if (!fd) return std::unexpected(system_error(errno));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0)
    return std::unexpected(system_error(errno));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return std::unexpected(system_error(errno));
  return Listener(std::move(fd), ntohs(bound.sin_port));
}

void Listener::shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

Status accept_loop(Listener& listener, std::shared_ptr<Dashboard> dash,
                   const FrameLimits& limits) {
  auto open_connections = std::make_shared<std::atomic<unsigned>>(0);
  for (;;) {
    const int raw = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (raw < 0) {
      const int err = errno;
      if (!transient(err))
        return std::unexpected(wrap("Cannot accept connections",
                                    system_error(err)));
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    UniqueFd fd(raw);
    if (open_connections->fetch_add(1) >= limits.max_connections) {
      open_connections->fetch_sub(1);
      refuse(fd.get());
      continue;
    }
    try {
      std::thread([conn = fd.get(), dash, open_connections, limits] {
        UniqueFd owned(conn);
        serve_connection(owned.get(), *dash, limits);
        owned.reset();
        open_connections->fetch_sub(1);
      }).detach();
      fd.release();  // the thread owns it now
    } catch (const std::system_error&) {
      // No thread to read it: drop this connection, keep serving the rest.
      open_connections->fetch_sub(1);
    }
  }
}

}  // namespace korvane
