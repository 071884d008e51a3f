/*
 * Builds the JSON invitation an agent receives: fixed guidance lines joined with line feeds, with
 * the engine's quoted command line inserted into the CLI line. invite looks up the running
 * executable and passes it, with the context's state directory, to invitation. invitation depends
 * only on its arguments, so tests can call it with any paths.
 */
#include "engine/agent/invitation.h"

#include <array>

#include "common/text.h"
#include "engine/agent/agent.h"
#include "engine/cli/process.h"

namespace korvane {
namespace {

// The invitation's lines; the CLI line goes in place of the empty marker
// after "CLI: ".
constexpr std::array<std::string_view, 9> kLines = {
    "You are helping me manage this Mac using Korvane. Run locally on this "
    "Mac or my separately authorized shell. Do not expose its index or "
    "filenames externally.",
    "",
    "CLI: ",
    "Read: status --json; browse /absolute/indexed/path --json; top --kind "
    "dirs --json; search QUERY --json; plan /absolute/indexed/path --json; "
    "measure /absolute/indexed/path --json.",
    "Numbers named referenced_file_blocks_bytes are NOT physical disk usage. "
    "APFS clones can share blocks. Only complete physical_extent_union "
    "measurements report unique_data_bytes; unknown means unknown, never zero "
    "or proportional estimates. Volume capacity is live. Measurement is not "
    "predicted deletion savings.",
    "",
    "The native app separately grants View or Edit access to selected "
    "folders, either Ordinary or Elevated, with expiry and revocation. A "
    "copied grant invitation supplies KORVANE_GRANT; call agent "
    "'{\"action\":\"list\",\"path\":\"/selected/folder\"}' --json. Without a "
    "grant, the index is read-only and does not authorize file contents or "
    "changes. Keep tokens private.",
    "",
    "Identify active usage and unique files before proposing retirement. "
    "Present exact source/destination paths and a preservation plan. For "
    "backups verify the copy before retirement; use allowed copy/move/write "
    "actions only within the user's explicit grant. Never delete originals "
    "based on counted allocation, bypass macOS consent, request unrestricted "
    "sudo, or claim a backup/cleanup complete without readback. The user "
    "must review scopes/actions and accept the app's risk warning.",
};
// Index into kLines of the "CLI: " line. If the lines in kLines are reordered, this index must
// change too, or the command line lands after the wrong line.
constexpr std::size_t kCliLine = 2;

}  // namespace

Json invitation(std::string_view engine, std::string_view state_dir) {
  // Invalid UTF-8 is replaced before quoting so the text can still be dumped as JSON. Embedded
  // quotes are escaped, so /tmp/o'neil's data becomes '/tmp/o'\''neil'\''s data', as the test
  // expects.
  const std::string cli = shell_quote(utf8_replace(engine)) + " --data " +
                          shell_quote(utf8_replace(state_dir));
  std::string text;
  for (std::size_t i = 0; i < kLines.size(); ++i) {
    // A separator goes before every line except the first, so the text has no final line feed and
    // ends with the last line's full stop.
    if (i > 0) text += '\n';
    text += kLines[i];
    if (i == kCliLine) text += cli;
  }
  // The object has exactly four keys. The test checks a size of 4 and schema_version 2, so adding
  // a key or changing the text's shape means updating both.
  return Json{{"access", "index_only"},
              {"product", "Korvane"},
              {"schema_version", 2},
              {"text", std::move(text)}};
}

Result<Json> invite(const EngineContext& ctx) {
  auto engine = own_executable();
  if (!engine) return std::unexpected(engine.error());
  return invitation(*engine, ctx.state_dir);
}

}  // namespace korvane
