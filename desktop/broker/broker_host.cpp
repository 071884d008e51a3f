// broker_host: a small host for the agent broker, for end-to-end tests of
// agent clients. Not installed.
//
// Usage:
//   broker_host --data DIR --grant ROOT [--grant ROOT2 ...] [--edit]
//               [--elevated [--approve]] [--minutes N] [--revoke-after-ms N]
//   broker_host --privileged-op PAYLOAD
//
// Creates DIR (0700) if needed, takes DIR/native.lock, starts DIR/agent.sock,
// issues one grant over the ROOTs and prints one line {"token":"..."} on
// standard output. It then serves until SIGTERM or SIGINT and removes the
// socket on exit. Failures print {"error":"..."} and exit with status 1.
//
// --edit            edit rights (default view only)
// --elevated        an elevated grant: every request needs the approval,
//                   which this host answers "Deny" unless --approve is given;
//                   approved requests run this same program with
//                   --privileged-op (it must then run as root, as tests do)
// --minutes N       grant lifetime, clamped to 1..60 (default 30)
// --revoke-after-ms N  revoke all grants N milliseconds after start-up
// --privileged-op   helper mode: perform one payload's action and exit
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "desktop/broker/elevated.h"
#include "desktop/broker/server.h"

using namespace korvane;

namespace {

class FixedApproval : public ApprovalDialog {
 public:
  explicit FixedApproval(bool allow) : allow_(allow) {}
  bool approve(const std::string&, const std::string&) override { return allow_; }

 private:
  bool allow_;
};

int failWith(const std::string& message) {
  std::cout << dump_compact(Json{{"error", message}}) << std::endl;
  return 1;
}

std::string ownExecutable() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == "--privileged-op")
      return runPrivilegedHelper(i + 1 < args.size() ? args[i + 1] : "");

  std::string data;
  std::vector<std::string> roots;
  bool edit = false, elevatedGrant = false, approve = false;
  std::uint64_t minutes = 30, revokeAfter = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--data" && hasValue) data = args[++i];
    else if (a == "--grant" && hasValue) roots.push_back(args[++i]);
    else if (a == "--edit") edit = true;
    else if (a == "--elevated") elevatedGrant = true;
    else if (a == "--approve") approve = true;
    else if ((a == "--minutes" || a == "--revoke-after-ms") && hasValue) {
      auto n = parse_unsigned(args[++i], 1u << 30);
      if (!n) return failWith(a + ": " + n.error().text());
      (a == "--minutes" ? minutes : revokeAfter) = *n;
    } else {
      return failWith("usage: broker_host --data DIR --grant ROOT [--grant ROOT] [--edit] "
                      "[--elevated [--approve]] [--minutes N] [--revoke-after-ms N]");
    }
  }
  if (data.empty() || roots.empty()) return failWith("--data and --grant are required");

  // Signals are taken synchronously by the main thread below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  if (::mkdir(data.c_str(), 0700) != 0 && errno != EEXIST)
    return failWith("Cannot create " + data + ": " + errno_text(errno));
  auto lock = lockDataDirectory(data);
  if (!lock) return failWith("Another host holds " + data + ": " + lock.error().description);

  GrantStore grants;
  FixedApproval approval(approve);
  SpawnRunner runner({}, std::nullopt);
  AgentBroker broker(grants, BrokerOptions{data, ownExecutable(), &approval, &runner});
  auto grant = grants.add(roots, edit, elevatedGrant, true, static_cast<std::int64_t>(minutes));
  if (!grant) return failWith(grant.error().description);
  if (auto started = broker.startSocket(); !started) return failWith(started.error().description);
  std::cout << dump_compact(Json{{"token", grant->token}}) << std::endl;

  if (revokeAfter > 0) {
    std::thread([&grants, revokeAfter] {
      std::this_thread::sleep_for(std::chrono::milliseconds(revokeAfter));
      grants.revokeAll();
    }).detach();
  }
  int signal = 0;
  sigwait(&stopSignals, &signal);
  grants.revokeAll();
  broker.stop();
  // The revoking thread may still sleep; end without running destructors
  // under it.
  std::fflush(stdout);
  ::_exit(0);
}
