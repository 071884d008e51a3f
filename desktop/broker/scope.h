// The scope policy every delegated path must pass: alias folding, protected
// system locations, credential stores and the shape of a selectable folder.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "desktop/broker/failure.h"

namespace korvane {

// The five scope tables: the shared entries followed by this platform's own.
// protectedSystemPaths and credentialNames are lower case and matched against
// the lower-cased path; the other three are matched case-sensitively.
std::span<const std::string_view> protectedSystemPaths();
std::span<const std::string_view> credentialNames();
std::span<const std::string_view> wholeTreeRoots();
std::span<const std::string_view> protectedScopePrefixes();
std::span<const std::string_view> bareSystemNames();

// Folds "/System/Volumes/Data/Users[/...]" onto "/Users[/...]". Pure text.
std::string accessPath(std::string_view path);

// Refuses protected system paths and paths with a credential component.
BrokerStatus guardProtected(std::string_view path);

// A selected folder as a grant stores it: alias folded, symbolic links
// resolved, "." and ".." removed, checked against every scope table, and an
// existing directory.
BrokerResult<std::string> normalizeRoot(std::string_view root);

namespace scope_text {
inline constexpr std::string_view kProtectedPath =
    "Protected system path cannot be delegated";
inline constexpr std::string_view kCredentialPath =
    "Credential and agent-private paths cannot be delegated";
inline constexpr std::string_view kWholeTree =
    "Select specific data folders, not a whole system tree";
inline constexpr std::string_view kProtectedScope =
    "Protected system scope cannot be delegated";
inline constexpr std::string_view kBareName = "Choose specific data folders";
inline constexpr std::string_view kUnavailable = "Selected folder is unavailable";
}  // namespace scope_text

}  // namespace korvane
