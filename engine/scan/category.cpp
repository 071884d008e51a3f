#include "engine/scan/category.h"

#include <array>
#include <initializer_list>

namespace korvane {
namespace {

constexpr Classification kProtected{
    "Protected", "protected",
    "Identity, secrets or version history. Never auto-clean."};
constexpr Classification kModels{
    "AI models", "protected",
    "Model residency and service use must be checked; never auto-clean."};
constexpr Classification kDependencies{
    "Dependencies", "review",
    "Check active services, lockfiles and restoration cost; use your "
    "dependency guard."};
constexpr Classification kBuildOutputs{
    "Build outputs", "review",
    "May contain unique releases. Check owner, Git state and retained outputs "
    "first."};
constexpr Classification kCaches{
    "Caches", "review",
    "Cache is a clue, not deletion approval. May contain active models or "
    "downloads."};
constexpr Classification kBackups{
    "Backups", "review",
    "Verify another restorable copy. APFS clones may free far less than "
    "counted allocation."};
constexpr Classification kMedia{
    "Media & assets", "keep",
    "Potentially unique source or accepted output. Preserve unless explicitly "
    "retired."};
constexpr Classification kSystem{
    "System & app data", "keep",
    "Managed by the operating system or an application."};
constexpr Classification kOther{
    "Projects & other", "keep",
    "Unclassified is not disposable. Identify owner and purpose."};

using Names = std::initializer_list<std::string_view>;

bool is_one_of(std::string_view text, Names names) {
  for (auto name : names)
    if (text == name) return true;
  return false;
}

// True when any component of `path` is one of `names`. Components are the
// non-empty pieces between slashes; the leading "/" component never matches
// a name, and invalid UTF-8 can never equal an ASCII name, so plain bytes
// compare the same as the text form would.
bool any_component(std::string_view path, Names names) {
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i && is_one_of(path.substr(i, j - i), names)) return true;
    i = j + 1;
  }
  return false;
}

// The last component when it is an ordinary name; empty otherwise.
std::string_view final_name(std::string_view path) {
  const auto end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return {};  // "" or only slashes
  const auto slash = path.rfind('/', end);
  const auto start = slash == std::string_view::npos ? 0 : slash + 1;
  const auto name = path.substr(start, end + 1 - start);
  if (name == "." || name == "..") return {};
  return name;
}

// The extension of `name` lowercased in ASCII, into `out`; false when the
// name has none. Only ASCII extensions can match the rule lists, so a
// non-ASCII one is reported as none (the same outcome as invalid UTF-8).
bool extension(std::string_view name, std::array<char, 16>& out,
               std::string_view& ext) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
    return false;
  const auto raw = name.substr(dot + 1);
  if (raw.size() > out.size()) return false;  // longer than any listed one
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  ext = std::string_view(out.data(), raw.size());
  return true;
}

}  // namespace

Classification category(std::string_view path) {
  const auto name = final_name(path);
  std::array<char, 16> buf;
  std::string_view ext;
  const bool has_ext = !name.empty() && extension(name, buf, ext);

  if (any_component(path, {"Keychains", ".gnupg", ".git", ".ssh"}))
    return kProtected;
  if (name == ".env") return kProtected;
  if (has_ext &&
      is_one_of(ext, {"pt", "pth", "gguf", "ggml", "ckpt", "exl3",
                      "safetensors"}))
    return kModels;
  if (any_component(path, {"huggingface", "weights", "models", "ollama"}))
    return kModels;
  if (any_component(path, {"venv", ".venv", "node_modules"}))
    return kDependencies;
  if (any_component(path, {"dist", ".next", "build", "target", ".build",
                           "DerivedData"}))
    return kBuildOutputs;
  if (any_component(path, {"Caches", ".cache"})) return kCaches;
  if (any_component(path, {"Backups", "backups"})) return kBackups;
  if (has_ext && is_one_of(ext, {"mp4", "mov", "mkv", "wav", "mp3", "png",
                                 "jpg", "glb", "webp", "blend"}))
    return kMedia;
  if (path.find("/Library/") != std::string_view::npos ||
      path.find("/System/") != std::string_view::npos ||
      path.find("/private/") != std::string_view::npos)
    return kSystem;
  return kOther;
}

}  // namespace korvane
