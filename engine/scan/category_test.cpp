/*
 * Checks category() against a table of paths whose expected results depend on rule order,
 * whole-component matching, extension parsing and raw bytes, then checks that a returned note
 * belongs to its category.
 */
#include "engine/scan/category.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

struct Case {
  std::string path;
  std::string_view category;
  std::string_view risk;
};

// Order decides several rows: ".ssh/id_ed25519.pt" is Protected because protected components are
// tested before model extensions, while "node_modules/x/w.gguf" is AI models because extensions
// come before Dependencies. "/Users/ana/Library" stays other because the system test needs
// "/Library/" with a trailing slash.
TEST(Category, OrderedRules) {
  // Edge rows: ".env" counts only as the final name; "m\xffp4" has a non-ASCII extension byte and
  // so no extension, yet a "\xff" directory does not stop the later "models" component matching;
  // "/srv//backups/" skips its empty component; ".png" and "x." have no extension.
  const Case cases[] = {
      {"/Users/ana/proj/.git/objects/ab/cdef", "Protected", "protected"},
      {"/Users/ana/.ssh/id_ed25519.pt", "Protected", "protected"},
      {"/Users/ana/Library/Keychains/login.keychain-db", "Protected", "protected"},
      {"/Users/ana/.gnupg", "Protected", "protected"},
      {"/Users/ana/.env", "Protected", "protected"},
      {"/Users/ana/.env/inner.txt", "Projects & other", "keep"},
      {"/Users/ana/.env.local", "Projects & other", "keep"},
      {"/Users/ana/llm/Model.SAFETENSORS", "AI models", "protected"},
      {"/Users/ana/llm/model.safetensors.part", "Projects & other", "keep"},
      {"/Users/ana/app/node_modules/x/w.gguf", "AI models", "protected"},
      {"/Users/ana/app/models", "AI models", "protected"},
      {"/Users/ana/.ollama/ollama/blobs/sha", "AI models", "protected"},
      {"/Users/ana/.bashrc", "Projects & other", "keep"},
      {"/Users/ana/app/node_modules/left-pad/index.js", "Dependencies", "review"},
      {"/Users/ana/app/.venv/lib/site.py", "Dependencies", "review"},
      {"/Users/ana/app/target/debug/app", "Build outputs", "review"},
      {"/Users/ana/app/Target/x", "Projects & other", "keep"},
      {"/Users/ana/Library/Caches/com.example/data", "Caches", "review"},
      {"/home/ana/.cache/pip/x.png", "Caches", "review"},
      {"/Users/ana/Library/Application Support/x.db", "System & app data", "keep"},
      {"/private/var/db/x", "System & app data", "keep"},
      {"/Users/ana/Library", "Projects & other", "keep"},
      {"/Users/ana/Pictures/IMG_1.JPG", "Media & assets", "keep"},
      {"/Users/ana/Library/Images/a.png", "Media & assets", "keep"},
      {"/Users/ana/Pictures/IMG_1.jpeg", "Projects & other", "keep"},
      {"/Users/ana/Pictures/.png", "Projects & other", "keep"},
      {"/Users/ana/Pictures/x.", "Projects & other", "keep"},
      {"/", "Projects & other", "keep"},
      {"", "Projects & other", "keep"},
      {"/Users/ana/Backups/2024.tar", "Backups", "review"},
      {"/srv//backups/", "Backups", "review"},
      {"/a/..", "Projects & other", "keep"},
      {"/a/x.m\xffp4", "Projects & other", "keep"},
      {"/a/\xff/models/x", "AI models", "protected"},
  };
  for (const auto& c : cases) {
    const auto got = category(c.path);
    // Streaming the path names the failing row, since one test covers the whole table.
    EXPECT_EQ(got.category, c.category) << c.path;
    EXPECT_EQ(got.risk, c.risk) << c.path;
  }
}

// Notes are compared in full because the first test checks only category and risk.
TEST(Category, NotesBelongToTheirCategory) {
  EXPECT_EQ(category("/Users/ana/proj/src/notes.txt").note,
            "Unclassified is not disposable. Identify owner and purpose.");
  EXPECT_EQ(category("/Users/ana/Backups/2024.tar").note,
            "Verify another restorable copy. APFS clones may free far less "
            "than counted allocation.");
  EXPECT_EQ(category("/x/.git").note,
            "Identity, secrets or version history. Never auto-clean.");
}

}  // namespace
}  // namespace korvane
