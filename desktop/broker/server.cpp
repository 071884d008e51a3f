/*
 * Serves the broker's private socket. startSocket binds it and starts a thread in acceptLoop,
 * which hands each client in turn to serveClient. serveClient checks the user, reads one bounded
 * request and passes it to decodeRequest and then answer. answer finds the grant by token and
 * pre-flights the request: a plain grant performs the action directly, while an elevated grant
 * needs the approval dialog and then the administrator helper. stop and the loop share socketFD_,
 * which ends the loop.
 */
#include "desktop/broker/server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "desktop/broker/file_actions.h"

namespace korvane {
namespace {

// sockaddr_un's path field on the platform the format was set for, NUL
// included; kept here too so a path works the same everywhere.
constexpr std::size_t kSocketPathCapacity = 104;

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

Json failureReply(const std::string& description) {
  return Json{{"error", description}, {"ok", false}};
}

// Reads until a line feed, the end of the stream, an error or the timeout,
// stopping once more than the limit has arrived.
std::string readRequest(int fd) {
  std::string data;
  char buffer[4096];
  // The read can overshoot the limit by up to one buffer; decodeRequest then refuses anything
  // longer than kRequestLimit.
  while (data.size() <= kRequestLimit) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed; an error, including the receive timeout, also ends the read with
    // whatever has arrived.
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.find('\n') != std::string::npos) break;
  }
  return data;
}

void sendAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL: a client that already left must not end the app.
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

BrokerResult<Json> decodeRequest(std::string_view data) {
  // Checked before parsing, so an oversized request never reaches the parser.
  if (data.size() > kRequestLimit) return brokerFail("Request exceeds limit");
  auto parsed = parse_json(data);
  if (!parsed) return brokerFail(parsed.error().text());
  return std::move(*parsed);
}

std::string approvalText(const Json& request) {
  const auto dest = request.is_object() ? request.find("destination") : request.end();
  const std::string destination =
      dest != request.end() && dest->is_string() ? dest->get<std::string>() : "\u2014";
  return "Action: " + requestString(request, "action") +
         "\nSource: " + requestString(request, "path") + "\nDestination: " + destination +
         "\n\nThis uses administrator access but cannot bypass macOS privacy protection. "
         "You are responsible for approving this action.";
}

BrokerResult<UniqueFd> lockDataDirectory(const std::string& dataDirectory) {
  const std::string path = join(dataDirectory, kNativeLockName);
  // O_NOFOLLOW refuses a symbolic link at the lock path; the returned descriptor holds the lock
  // until it is closed.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errnoFail();
  // LOCK_NB makes a second host fail at once instead of waiting for the first to exit.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errnoFail();
  return fd;
}

std::string AgentBroker::socketPath() const {
  return join(options_.dataDirectory, kSocketName);
}

BrokerStatus AgentBroker::startSocket() {
  const std::string path = socketPath();
  // Leaves room for the terminating NUL; address is zero-initialised, so the copy below needs no
  // terminator of its own.
  if (path.size() >= kSocketPathCapacity)
    return brokerFail("Private state path is too long for the local agent socket");
  struct stat st {};
  // bind fails when the file already exists, so a leftover socket is unlinked first.
  if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) return errnoFail();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return brokerFail("Could not create agent socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0)
    return brokerFail("Could not bind private agent socket");
  // Stored before the thread starts, so acceptLoop reads a valid listener.
  socketFD_ = fd.release();
  worker_ = std::thread([this] { acceptLoop(); });
  return {};
}

void AgentBroker::stop() {
  // The exchange makes a second stop, the destructor's included, return here, and makes acceptLoop
  // exit once accept is woken.
  const int fd = socketFD_.exchange(-1);
  if (fd < 0) return;
  // close alone does not wake a thread blocked in accept on Linux.
  ::shutdown(fd, SHUT_RDWR);
  // The descriptor is closed only after the worker has finished, so its number is not reused while
  // accept may still use it.
  if (worker_.joinable()) worker_.join();
  ::close(fd);
  ::unlink(socketPath().c_str());
}

void AgentBroker::acceptLoop() {
  for (;;) {
    const int listener = socketFD_.load();
    if (listener < 0) return;
    // Clients are served one at a time on this thread; the client wrapper closes the descriptor
    // when the iteration ends.
    UniqueFd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      // Out of descriptors or memory for a moment: keep listening rather
      // than leave the agents without a broker until the app restarts.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return;  // the listening socket was shut down or closed
    }
    serveClient(client.get());
  }
}

void AgentBroker::serveClient(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // A peer of another user, or unreadable credentials, gets the connection closed with no reply.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer ||
      peer.uid != ::getuid())
    return;
  const auto timeout = options_.receiveTimeout;
  timeval tv{};
  // Milliseconds are split into seconds and microseconds: 1500 gives 1 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  const std::string data = readRequest(fd);
  Json request;
  bool audited = false, elevatedGrant = false;
  // A decode failure leaves audited false, so only decodable requests can reach the audit log.
  auto reply = [&]() -> BrokerResult<Json> {
    auto parsed = decodeRequest(data);
    if (!parsed) return parsed;
    request = std::move(*parsed);
    return answer(request, audited, elevatedGrant);
  }();
  const Json out = reply ? std::move(*reply) : failureReply(reply.error().description);
  if (audited) audit(request, elevatedGrant, out);
  sendAll(fd, dump_compact(out));
}

BrokerResult<Json> AgentBroker::answer(const Json& request, bool& audited, bool& elevatedGrant) {
  const auto token = request.is_object() ? request.find("token") : request.end();
  if (token == request.end() || !token->is_string()) return brokerFail("Private grant required");
  auto grant = grants_.get(token->get<std::string>());
  if (!grant) return std::unexpected(grant.error());
  if (auto ok = preflightFileAction(request, *grant); !ok) return std::unexpected(ok.error());
  if (!grant->elevated) {
    auto result = performFileAction(request, *grant);
    // Only a successful plain action is audited.
    audited = result.has_value();
    return result;
  }
  // Every elevated attempt that passed the pre-flight is audited.
  audited = true;
  elevatedGrant = true;
  // With no dialog configured, every elevated action is denied; the refusal is still audited
  // because audited was set above.
  if (!options_.approval ||
      !options_.approval->approve(std::string(kApprovalMessage), approvalText(request)))
    return brokerFail("Elevated action denied");
  // The grant is looked up again after the dialog, so one revoked or expired while the dialog was
  // open is refused with the store's error.
  auto fresh = grants_.get(token->get<std::string>());
  if (!fresh) return std::unexpected(fresh.error());
  return elevated(request, *fresh);
}

BrokerResult<Json> AgentBroker::elevated(const Json& request, const AgentGrant& grant) {
  const auto command =
      helperCommand(options_.executable, encodeHelperPayload(HelperPayload(request, grant)));
  if (!options_.runner) return brokerFail("Administrator helper script could not be created");
  auto run = options_.runner->run(command);
  if (!run) return std::unexpected(run.error());
  return decodePrivilegedReply(run->output, run->error);
}

void AgentBroker::audit(const Json& request, bool elevatedGrant, const Json& reply) {
  // ok is recorded as true only when the reply holds a boolean true.
  const auto ok = reply.find("ok");
  const Json record{
      {"action", requestString(request, "action")},
      {"at", std::chrono::duration<double>(
                 std::chrono::system_clock::now().time_since_epoch()).count()},
      {"destination", requestString(request, "destination")},
      {"elevated", elevatedGrant},
      {"ok", ok != reply.end() && ok->is_boolean() && ok->get<bool>()},
      {"path", requestString(request, "path")},
  };
  const std::string path = join(options_.dataDirectory, kAuditName);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  // If the log cannot be opened, for example because a symbolic link is in its place, the record
  // is skipped without an error.
  if (!fd) return;
  const std::string line = dump_compact(record) + "\n";
  // One write so concurrent appenders never interleave inside a line.
  [[maybe_unused]] const ssize_t n = ::write(fd.get(), line.data(), line.size());
}

}  // namespace korvane
