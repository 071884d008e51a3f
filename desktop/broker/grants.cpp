#include "desktop/broker/grants.h"

#include <algorithm>

#include "desktop/broker/codec.h"
#include "desktop/broker/scope.h"

namespace korvane {

BrokerStatus checkIdentity(const AgentGrant& grant, const std::string& root,
                           const struct stat& opened) {
  const auto it = grant.identities.find(root);
  if (it == grant.identities.end() || it->second.size() != 2 ||
      it->second[0] != static_cast<std::uint64_t>(opened.st_dev) ||
      it->second[1] != static_cast<std::uint64_t>(opened.st_ino))
    return brokerFail(std::string(kIdentityChanged));
  return {};
}

BrokerResult<AgentGrant> GrantStore::add(const std::vector<std::string>& roots,
                                         bool edit, bool elevated, bool ack,
                                         std::int64_t minutes) {
  if (!ack) return brokerFail("Risk acknowledgment is required");
  if (roots.empty() || roots.size() > 8)
    return brokerFail("Select one to eight specific folders");
  AgentGrant grant;
  for (const auto& root : roots) {
    auto normal = normalizeRoot(root);
    if (!normal) return std::unexpected(normal.error());
    grant.roots.push_back(std::move(*normal));
  }
  grant.token = newUUID() + newUUID();
  minutes = std::clamp<std::int64_t>(minutes, 1, 60);
  grant.edit = edit;
  grant.elevated = elevated;
  grant.expires = clock_() + std::chrono::minutes(minutes);
  for (const auto& root : grant.roots) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0)
      return brokerFail(std::string(scope_text::kUnavailable));
    grant.identities[root] = {static_cast<std::uint64_t>(st.st_dev),
                              static_cast<std::uint64_t>(st.st_ino)};
  }
  std::lock_guard guard(lock_);
  records_[grant.token] = grant;
  return grant;
}

BrokerResult<AgentGrant> GrantStore::get(const std::string& token) const {
  const SystemTime now = clock_();
  std::lock_guard guard(lock_);
  const auto it = records_.find(token);
  if (it == records_.end() || !(now < it->second.expires))
    return brokerFail(std::string(kGrantUnusable));
  return it->second;
}

void GrantStore::revokeAll() {
  std::lock_guard guard(lock_);
  records_.clear();
}

std::vector<AgentGrant> GrantStore::all() const {
  const SystemTime now = clock_();
  std::vector<AgentGrant> out;
  {
    std::lock_guard guard(lock_);
    for (const auto& [token, grant] : records_)
      if (grant.expires > now) out.push_back(grant);
  }
  std::sort(out.begin(), out.end(),
            [](const AgentGrant& a, const AgentGrant& b) { return a.expires < b.expires; });
  return out;
}

}  // namespace korvane
