// Fuzz target for what a client controls: the request bytes, through the
// decoder, the pre-flight and the view-only actions on a small fixture.
// Built as a libFuzzer target by fuzz.sh (clang); the unit tests replay the
// corpus in fuzz_corpus/ through the same function.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/broker/file_actions.h"
#include "desktop/broker/server.h"

namespace korvane {

// One fixture folder per process: "/tmp/korvane-fuzz-<pid>/grant" with a
// file and a subfolder; view and edit grants over it (edit requests are only
// pre-flighted, never performed).
struct FuzzFixture {
  std::string root;
  AgentGrant view, edit;
  FuzzFixture() {
    const std::string base = "/tmp/korvane-fuzz-" + std::to_string(::getpid());
    root = base + "/grant";
    ::mkdir(base.c_str(), 0700);
    ::mkdir(root.c_str(), 0700);
    ::mkdir((root + "/sub").c_str(), 0700);
    if (FILE* f = std::fopen((root + "/note.txt").c_str(), "w")) {
      std::fputs("hello", f);
      std::fclose(f);
    }
    GrantStore store;
    view = store.add({root}, false, false, true).value();
    edit = store.add({root}, true, false, true).value();
  }
};

void fuzzRequest(std::string_view bytes) {
  static FuzzFixture fixture;
  auto request = decodeRequest(bytes);
  if (!request) return;
  // Paths that name the fixture reach the file system code.
  if (request->is_object() && request->contains("path") && (*request)["path"].is_string()) {
    std::string path = (*request)["path"];
    if (!path.starts_with("/")) (*request)["path"] = fixture.root + "/" + path;
  }
  (void)approvalText(*request);
  (void)preflightFileAction(*request, fixture.edit);
  if (preflightFileAction(*request, fixture.view)) (void)performFileAction(*request, fixture.view);
}

}  // namespace korvane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvane::fuzzRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
