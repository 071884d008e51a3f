// Linux system trees, added to the shared tables.
#include "desktop/broker/scope_platform.h"

namespace korvane::scope_platform {
namespace {

constexpr std::string_view kProtected[] = {
    "/boot", "/proc", "/sys",  "/run",       "/root",
    "/lib",  "/lib32", "/lib64", "/var/spool", "/var/lib",
};

constexpr std::string_view kWholeTree[] = {"/home", "/var"};

}  // namespace

std::span<const std::string_view> extraProtectedSystemPaths() {
  return kProtected;
}
std::span<const std::string_view> extraWholeTreeRoots() { return kWholeTree; }

}  // namespace korvane::scope_platform
