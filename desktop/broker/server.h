// The broker's private Unix-domain socket: one request per connection from
// processes of the same user, served one at a time on a worker thread, each
// successful or elevated action recorded in the audit log.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/fd.h"
#include "common/json.h"
#include "desktop/broker/elevated.h"
#include "desktop/broker/failure.h"
#include "desktop/broker/grants.h"

namespace korvane {

inline constexpr std::string_view kSocketName = "agent.sock";
inline constexpr std::string_view kAuditName = "agent-audit.jsonl";
inline constexpr std::string_view kNativeLockName = "native.lock";
inline constexpr std::size_t kRequestLimit = 65536;

// The native approval alert. Answers true for "Allow and authenticate".
// Called on the broker's worker thread; an implementation that needs the
// main thread hops there and waits.
class ApprovalDialog {
 public:
  virtual ~ApprovalDialog() = default;
  virtual bool approve(const std::string& message, const std::string& informative) = 0;
};

// The JSON value of the bytes a client sent: the size limit, then the
// depth-limited parser (its error text is the failure).
BrokerResult<Json> decodeRequest(std::string_view data);

// The approval alert's informative text for `request`.
std::string approvalText(const Json& request);
inline constexpr std::string_view kApprovalMessage = "Allow elevated agent action?";

struct BrokerOptions {
  std::string dataDirectory;
  std::string executable;                 // own executable, started as the helper
  ApprovalDialog* approval = nullptr;     // absent: every elevated action is denied
  AdministratorRunner* runner = nullptr;  // absent: the helper cannot be started
  std::chrono::milliseconds receiveTimeout{5000};
};

// Takes the exclusive lock on "native.lock" in `dataDirectory`; a host holds
// it before startSocket replaces a stale socket, so a second host can never
// take over a live one.
BrokerResult<UniqueFd> lockDataDirectory(const std::string& dataDirectory);

class AgentBroker {
 public:
  AgentBroker(GrantStore& grants, BrokerOptions options)
      : grants_(grants), options_(std::move(options)) {}
  ~AgentBroker() { stop(); }
  AgentBroker(const AgentBroker&) = delete;
  AgentBroker& operator=(const AgentBroker&) = delete;

  // Creates "agent.sock" (0600, backlog 8), replacing a stale one, and starts
  // the accept loop on its own thread.
  BrokerStatus startSocket();
  // Ends the accept loop, closes the socket and removes its file.
  void stop();
  // Answers one connected client; the caller closes `fd`.
  void serveClient(int fd);
  // Runs `request` through the administrator helper under `grant`.
  BrokerResult<Json> elevated(const Json& request, const AgentGrant& grant);

  std::string socketPath() const;

 private:
  void acceptLoop();
  BrokerResult<Json> answer(const Json& request, bool& audited, bool& elevatedGrant);
  void audit(const Json& request, bool elevatedGrant, const Json& reply);

  GrantStore& grants_;
  BrokerOptions options_;
  std::atomic<int> socketFD_{-1};
  std::thread worker_;
};

}  // namespace korvane
