// The listening socket and the accept loop. Each connection is read on its
// own thread; the accept thread never reads a request and never waits for a
// handler.
#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "common/fd.h"
#include "engine/serve/handler.h"

namespace korvane {

// What a client may make the server hold.
struct FrameLimits {
  unsigned max_connections = 64;         // open connections, idle or busy
  std::size_t max_header_bytes = 16384;  // request line plus header fields
  std::chrono::seconds idle_timeout{15};  // to receive a whole request header
  std::chrono::seconds send_timeout{10};  // to hand a response to the kernel
};

class Listener {
 public:
  // Binds the first address ("127.0.0.1", port) resolves to. Port 0 lets the
  // system choose; port() then reports the chosen one.
  static Result<Listener> open(std::uint16_t port);

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }
  // Wakes a thread blocked in accept: close alone does not on Linux.
  void shutdown();

 private:
  Listener(UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  UniqueFd fd_;
  std::uint16_t port_;
};

// Accepts connections until the listener fails for good; transient failures
// (descriptor exhaustion, aborted connections, interruptions) are retried.
Status accept_loop(Listener& listener, std::shared_ptr<Dashboard> dash,
                   const FrameLimits& limits = {});

}  // namespace korvane
