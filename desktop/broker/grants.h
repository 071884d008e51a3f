// Grants: temporary capabilities for one to eight selected folders, held only
// in memory, and the registry that issues, looks up, lists and revokes them.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/broker/failure.h"

namespace korvane {

using SystemTime = std::chrono::system_clock::time_point;
using Clock = std::function<SystemTime()>;

struct AgentGrant {
  std::string token;               // two upper-case UUIDs back to back
  std::vector<std::string> roots;  // normalised, in the caller's order
  bool edit = false;
  bool elevated = false;
  SystemTime expires;  // usable while now < expires
  // Per root text: [device number, inode number] when the grant was issued.
  std::map<std::string, std::vector<std::uint64_t>> identities;
};

inline constexpr std::string_view kGrantUnusable =
    "Missing, revoked or expired access grant";
inline constexpr std::string_view kIdentityChanged =
    "Selected folder identity changed; revoke and reselect it";

// Fails unless `grant` holds exactly [st_dev, st_ino] of `opened` for `root`.
BrokerStatus checkIdentity(const AgentGrant& grant, const std::string& root,
                           const struct stat& opened);

class GrantStore {
 public:
  explicit GrantStore(Clock clock = [] { return std::chrono::system_clock::now(); })
      : clock_(std::move(clock)) {}

  // Issues and registers a grant; registers nothing when it fails. `minutes`
  // is clamped to 1..60.
  BrokerResult<AgentGrant> add(const std::vector<std::string>& roots, bool edit,
                               bool elevated, bool ack, std::int64_t minutes = 30);
  // A copy of the grant for `token` while it is unexpired.
  BrokerResult<AgentGrant> get(const std::string& token) const;
  void revokeAll();
  // Unexpired grants, earliest expiry first.
  std::vector<AgentGrant> all() const;

 private:
  Clock clock_;
  mutable std::mutex lock_;
  std::map<std::string, AgentGrant> records_;  // guarded by lock_
};

}  // namespace korvane
