// A blocking socket as a Beast synchronous stream, with a deadline: a read
// or write that would wait past it fails with a timeout instead, so a silent
// or stalled client cannot hold its thread forever.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>
#include <poll.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <cerrno>
#include <chrono>

namespace korvane {

// Meets Beast's synchronous read and write stream requirements over a raw descriptor. Each
// operation polls until one absolute deadline, which only expires_after moves. All the read_some
// calls of one http::read_header share a single time budget, and so do all the write_some calls of
// one http::write.
class FdStream {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FdStream(int fd) : fd_(fd) {}

  void expires_after(Clock::duration d) { deadline_ = Clock::now() + d; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers,
                        boost::beast::error_code& ec) {
    iovec iov[kMaxIov];
    const int count = gather(buffers, iov);
    // An empty buffer sequence returns 0 with no error and does not wait.
    if (count == 0) return ec = {}, 0;
    if (!wait(POLLIN, ec)) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    // At most kMaxIov buffers are filled per call. read_some may return fewer bytes than offered,
    // so the rest is left for later calls.
    const ssize_t n = ::recvmsg(fd_, &msg, 0);
    if (n < 0) return ec = errno_code(), 0;
    // A 0 from recvmsg with non-empty buffers means the peer closed. Beast expects that as asio's
    // eof error.
    if (n == 0) return ec = boost::asio::error::eof, 0;
    ec = {};
    return static_cast<std::size_t>(n);
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers,
                         boost::beast::error_code& ec) {
    iovec iov[kMaxIov];
    const int count = gather(buffers, iov);
    if (count == 0) return ec = {}, 0;
    if (!wait(POLLOUT, ec)) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. MSG_DONTWAIT lets
    // a send return partially once poll has reported room, instead of blocking past the deadline.
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return ec = errno_code(), 0;
    ec = {};
    return static_cast<std::size_t>(n);
  }

  // The throwing forms the stream concepts ask for; Beast's error_code
  // overloads are the ones used here.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  static constexpr int kMaxIov = 16;

  static boost::beast::error_code errno_code() {
    return {errno, boost::system::system_category()};
  }

  template <class Buffers>
  static int gather(const Buffers& buffers, iovec* iov) {
    int count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < kMaxIov;
         ++it) {
      auto b = *it;
      if (b.size() == 0) continue;
      // iovec holds a non-const pointer even for write buffers. sendmsg only reads them.
      iov[count].iov_base = const_cast<void*>(static_cast<const void*>(b.data()));
      iov[count].iov_len = b.size();
      ++count;
    }
    return count;
  }

  // Waits for `events` until the deadline.
  bool wait(short events, boost::beast::error_code& ec) {
    for (;;) {
      // The remaining time is recomputed on each pass, so a retry after EINTR waits only what is
      // left. It is truncated to milliseconds, so 0.4 ms left counts as expired.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline_ - Clock::now());
      if (left.count() <= 0) return ec = boost::beast::error::timeout, false;
      pollfd p{fd_, events, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      // A positive count also covers POLLERR or POLLHUP. The recvmsg or sendmsg that follows then
      // reports the condition.
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return ec = errno_code(), false;
    }
  }

  int fd_;
  // The deadline starts at construction time, so any read or write before the first expires_after
  // times out immediately.
  Clock::time_point deadline_ = Clock::now();
};

}  // namespace korvane
