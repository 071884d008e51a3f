/*
 * Decides whether a path may be delegated, using fixed tables of system locations and credential
 * names joined with the platform's additions. accessPath folds the Users alias as pure text.
 * guardProtected matches the lower-cased path against the protected table by whole components,
 * then scans every component for a credential name. normalizeRoot builds a chosen folder's stored
 * form: it folds the alias, then resolves links, or for a missing path removes dots textually. It
 * then runs the whole-tree, prefix and bare-name tables and guardProtected in that order, and
 * accepts only an existing directory.
 */
#include "desktop/broker/scope.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include <unistd.h>

#include "common/text.h"
#include "desktop/broker/scope_platform.h"

namespace korvane {
namespace {

constexpr std::string_view kAliasPrefix = "/System/Volumes/Data";
constexpr std::string_view kAliasUsers = "/System/Volumes/Data/Users";
constexpr std::string_view kAliasUsersSlash = "/System/Volumes/Data/Users/";

constexpr std::string_view kSharedProtected[] = {
    "/system", "/library",         "/applications",      "/usr",
    "/bin",    "/sbin",            "/etc",               "/private/etc",
    "/private/var/db", "/private/var/root", "/dev",      "/network",
};
constexpr std::string_view kCredentialNames[] = {
    ".ssh",        ".aws",    ".gnupg",      ".cloudflare-secrets", "keychains",
    "cookies",     "login data", ".env",     ".git",                "credentials",
    "tokens.json", "secrets", ".hermes",
};
constexpr std::string_view kSharedWholeTree[] = {
    "/", "/Users", "/System", "/Library", "/private", "/Applications",
    "/System/Volumes/Data",
};
constexpr std::string_view kProtectedPrefixes[] = {
    "/System/", "/Library/", "/private/etc/", "/etc/",
    "/private/var/db/", "/usr/", "/bin/", "/sbin/",
};
constexpr std::string_view kBareNames[] = {"/Volumes", "/etc", "/usr", "/bin",
                                           "/sbin"};

// The views stay valid because every table joined here is a static array.
std::vector<std::string_view> joined(std::span<const std::string_view> a,
                                     std::span<const std::string_view> b) {
  std::vector<std::string_view> out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// ASCII only: bytes outside A to Z, multibyte characters included, are left as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::span<const std::string_view> table, std::string_view s) {
  for (auto e : table)
    if (e == s) return true;
  return false;
}

// "/a/./b/../c" -> "/a/c"; relative input is taken from the working folder.
std::string standardize(std::string_view path) {
  std::string base;
  // If getcwd fails, base is just "/", so a relative path is then taken from the root.
  if (path.empty() || path.front() != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) base = cwd;
    base += '/';
  }
  base += path;
  std::vector<std::string_view> parts;
  std::string_view rest = base;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." at the root is dropped, so "/.." standardizes to "/".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::span<const std::string_view> protectedSystemPaths() {
  // Built once on the first call; later calls return the same vector.
  static const auto table =
      joined(kSharedProtected, scope_platform::extraProtectedSystemPaths());
  return table;
}
std::span<const std::string_view> credentialNames() { return kCredentialNames; }
std::span<const std::string_view> wholeTreeRoots() {
  static const auto table =
      joined(kSharedWholeTree, scope_platform::extraWholeTreeRoots());
  return table;
}
std::span<const std::string_view> protectedScopePrefixes() {
  return kProtectedPrefixes;
}
std::span<const std::string_view> bareSystemNames() { return kBareNames; }

std::string accessPath(std::string_view path) {
  // Matching the slash form keeps "/System/Volumes/Data/Usersx" unfolded; other Data paths such as
  // Applications also stay as given.
  if (path == kAliasUsers || path.starts_with(kAliasUsersSlash))
    return std::string(path.substr(kAliasPrefix.size()));
  return std::string(path);
}

BrokerStatus guardProtected(std::string_view path) {
  const std::string p = lower(accessPath(path));
  // A whole-component match: "/dev" and "/dev/x" are refused, but "/devices/x" passes because the
  // byte after the prefix is not a slash.
  for (auto e : protectedSystemPaths()) {
    if (p == e || (p.starts_with(e) && p.size() > e.size() && p[e.size()] == '/'))
      return brokerFail(std::string(scope_text::kProtectedPath));
  }
  std::string_view rest = p;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    if (part.empty()) continue;
    // Names are compared whole and lower-cased, so ".SSH" is caught but "my.ssh" is not; the
    // ".env." test catches ".env.local" while ".environment" passes.
    if (contains(credentialNames(), part) || part.starts_with(".env."))
      return brokerFail(std::string(scope_text::kCredentialPath));
  }
  return {};
}

BrokerResult<std::string> normalizeRoot(std::string_view root) {
  const std::string folded = accessPath(root);
  // Refused before realpath, which would see only the text up to the first NUL.
  if (has_nul(folded)) return brokerFail(std::string(scope_text::kUnavailable));
  // Resolve links where the path exists; otherwise standardise the text so
  // the table checks still see a clean path before "unavailable".
  std::string p;
  // realpath with a null buffer allocates its result, which is released here with free.
  std::unique_ptr<char, decltype(&std::free)> resolved(
      realpath(folded.c_str(), nullptr), &std::free);
  p = resolved ? std::string(resolved.get()) : standardize(folded);
  // Runs before the prefix table, so "/System/Volumes/Data" is reported as a whole tree rather
  // than as protected scope.
  if (contains(wholeTreeRoots(), p))
    return brokerFail(std::string(scope_text::kWholeTree));
  // The prefixes end in a slash, so "/etc" itself passes here and is caught by the bare-name table
  // instead.
  for (auto prefix : protectedScopePrefixes())
    if (p.starts_with(prefix))
      return brokerFail(std::string(scope_text::kProtectedScope));
  if (contains(bareSystemNames(), p))
    return brokerFail(std::string(scope_text::kBareName));
  if (auto guard = guardProtected(p); !guard) return std::unexpected(guard.error());
  struct stat st {};
  // A missing path and a regular file both end here; for example, "/Volumes/missing-drive" passes
  // every table and then fails stat.
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return brokerFail(std::string(scope_text::kUnavailable));
  return p;
}

}  // namespace korvane
