#include "desktop/broker/file_actions.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "desktop/broker/codec.h"
#include "desktop/broker/test_support.h"

namespace korvane {
namespace {

namespace fs = testing::fs;
using testing::readFile;
using testing::snapshot;
using testing::TempDir;
using testing::writeFile;

constexpr char kHelloSha[] = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

std::string sha(const std::string& bytes) {
  Sha256 s;
  s.update(bytes.data(), bytes.size());
  return s.hex();
}

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

class FileActionsTest : public ::testing::Test {
 protected:
  TempDir t;
  std::string base = fs::canonical(t.path()).string();
  std::string root = base + "/grant";
  std::string outside = base + "/outside";
  GrantStore store;
  AgentGrant view, edit;

  void SetUp() override {
    fs::create_directories(root + "/docs");
    fs::create_directories(outside + "/dir");
    fs::create_directories(base + "/grant-evil");
    writeFile(root + "/docs/note.txt", "hello");
    writeFile(outside + "/secret.txt", "SECRET");
    writeFile(outside + "/dir/secret.txt", "SECRET");
    writeFile(base + "/grant-evil/x", "EVIL");
    view = *store.add({root}, false, false, true);
    edit = *store.add({root}, true, false, true);
  }

  std::map<std::string, std::string> outsideState() {
    auto a = snapshot(outside);
    auto b = snapshot(base + "/grant-evil");
    a.insert(b.begin(), b.end());
    return a;
  }

  static Json request(std::string action, std::string path, Json extra = Json::object()) {
    Json r = extra;
    r["action"] = std::move(action);
    r["path"] = std::move(path);
    return r;
  }

  // The reply, or {"error": description} so a table can compare both.
  static Json run(const Json& request, const AgentGrant& grant) {
    auto reply = performFileAction(request, grant);
    return reply ? *reply : Json{{"error", reply.error().description}};
  }
  static std::string error(const Json& reply) { return reply.value("error", std::string("<ok>")); }
};

TEST_F(FileActionsTest, HappyPathsOfAllEightActions) {
  Json stat = run(request("stat", root + "/docs/note.txt"), view);
  EXPECT_EQ(stat, (Json{{"ok", true}, {"file_bytes", 5}, {"is_directory", false},
                        {"physical_data_bytes", nullptr}}));
  EXPECT_EQ(run(request("stat", root), view)["is_directory"], true);

  Json list = run(request("list", root + "/docs"), view);
  EXPECT_EQ(keys(list), (std::vector<std::string>{"entries", "has_more", "notice", "ok"}));
  EXPECT_EQ(list["entries"], Json::array({"note.txt"}));
  EXPECT_EQ(list["has_more"], false);

  Json read = run(request("read", root + "/docs/note.txt"), view);
  EXPECT_EQ(read, (Json{{"ok", true}, {"bytes_read", 5}, {"data_base64", "aGVsbG8="},
                        {"sha256", kHelloSha}}));

  Json written = run(request("write_new", root + "/docs/new.txt", {{"text", "fresh é"}}), edit);
  EXPECT_EQ(written, (Json{{"ok", true}, {"created", true}, {"bytes_written", 8},
                           {"notice", "Existing files are never overwritten."}}));
  EXPECT_EQ(readFile(root + "/docs/new.txt"), "fresh é");
  EXPECT_EQ(fs::status(root + "/docs/new.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(run(request("mkdir", root + "/made"), edit), (Json{{"ok", true}, {"created", true}}));
  EXPECT_EQ(fs::status(root + "/made").permissions(), fs::perms::owner_all);

  Json copy = run(request("copy", root + "/docs/note.txt", {{"destination", root + "/made/copy.txt"}}), edit);
  EXPECT_EQ(copy, (Json{{"ok", true}, {"copied", true}, {"source_preserved", true},
                        {"sha256", kHelloSha}, {"verified", true}, {"overwrite", false}}));
  EXPECT_EQ(readFile(root + "/made/copy.txt"), "hello");
  EXPECT_EQ(readFile(root + "/docs/note.txt"), "hello");

  Json move = run(request("move", root + "/made/copy.txt", {{"destination", root + "/moved.txt"}}), edit);
  EXPECT_EQ(keys(move), (std::vector<std::string>{"moved", "notice", "ok", "overwrite"}));
  EXPECT_FALSE(fs::exists(root + "/made/copy.txt"));
  EXPECT_EQ(readFile(root + "/moved.txt"), "hello");

  Json replace = run(request("replace", root + "/docs/note.txt",
                             {{"text", "new text"}, {"expected_sha256", kHelloSha}}),
                     edit);
  ASSERT_EQ(replace["ok"], true) << replace;
  EXPECT_EQ(keys(replace), (std::vector<std::string>{"backup_path", "notice", "ok",
                                                     "original_preserved", "previous_sha256",
                                                     "replaced"}));
  const std::string backup = replace["backup_path"];
  EXPECT_TRUE(backup.starts_with(root + "/docs/.korvane-backup-")) << backup;
  EXPECT_EQ(backup.size(), (root + "/docs/.korvane-backup-").size() + 36);
  EXPECT_EQ(readFile(root + "/docs/note.txt"), "new text");
  EXPECT_EQ(sha(readFile(backup)), replace["previous_sha256"]);
  EXPECT_EQ(readFile(backup), "hello");
}

TEST_F(FileActionsTest, PreflightOrderAndRefusals) {
  AgentGrant expired = edit;
  expired.expires = std::chrono::system_clock::now() - std::chrono::seconds(1);
  const struct {
    Json request;
    const AgentGrant* grant;
    std::string expected;
  } cases[] = {
      {request("read", root + "/docs/note.txt"), &expired, "Grant expired"},
      {request("delete", root + "/docs/note.txt"), &edit,
       "Unknown action; permanent deletion and arbitrary commands are not exposed"},
      {request("exec", "/bin/sh"), &edit,
       "Unknown action; permanent deletion and arbitrary commands are not exposed"},
      {Json{{"path", root}}, &edit,
       "Unknown action; permanent deletion and arbitrary commands are not exposed"},
      // View-only is decided before any path is looked at.
      {request("write_new", "relative", {{"text", "x"}}), &view, "View-only grant cannot edit files"},
      {request("read", root + "/../outside/secret.txt"), &view, "Absolute, non-traversing path required"},
      {request("read", "grant/docs/note.txt"), &view, "Absolute, non-traversing path required"},
      {request("read", ""), &view, "Absolute, non-traversing path required"},
      {request("read", root + "/docs/./note.txt"), &view, "<ok>"},
      {request("read", root + "//docs//note.txt"), &view, "<ok>"},
      {request("read", root + "-evil/x"), &view, "Path is outside the selected grant folders"},
      {request("read", outside + "/secret.txt"), &view, "Path is outside the selected grant folders"},
      {request("read", "/etc/passwd"), &view, "Protected system path cannot be delegated"},
      {request("read", "/proc/self/environ"), &view, "Protected system path cannot be delegated"},
      {request("read", root + "/.SSH/id"), &view, "Credential and agent-private paths cannot be delegated"},
      {request("read", root + "/Login Data"), &view, "Credential and agent-private paths cannot be delegated"},
      {request("write_new", root + "/.env.local", {{"text", "x"}}), &edit,
       "Credential and agent-private paths cannot be delegated"},
      {request("read", root + "/docs/note.txt" + std::string(1, '\0') + "/.ssh/id"), &view,
       "Path must not contain a NUL byte"},
      {request("read", root + "/.ssh" + std::string(1, '\0') + "/../docs/note.txt"), &view,
       "Path must not contain a NUL byte"},
      {request("copy", root + "/docs/note.txt", {{"destination", outside + "/copy.txt"}}), &edit,
       "Path is outside the selected grant folders"},
      {request("move", root + "/docs/note.txt", {{"destination", base + "/grant-evil/m"}}), &edit,
       "Path is outside the selected grant folders"},
      {request("move", root + "/docs/note.txt"), &edit, "Absolute, non-traversing path required"},
      {request("copy", root + "/docs/note.txt", {{"destination", root}}), &edit,
       "Cannot replace a scope root"},
      {request("mkdir", root), &edit, "Cannot change a scope root"},
      {request("read", root), &view, "Only regular, single-link files may be opened or changed"},
      {request("read", root + "/missing"), &view, "No such file or directory"},
  };
  const auto before = outsideState();
  for (const auto& c : cases)
    EXPECT_EQ(error(run(c.request, *c.grant)), c.expected) << c.request.dump();
  EXPECT_EQ(outsideState(), before);
  EXPECT_EQ(readFile(root + "/docs/note.txt"), "hello");
}

TEST_F(FileActionsTest, SystemAliasFoldsIntoGrant) {
  AgentGrant users = view;
  users.roots = {"/Users/example"};
  // Both spellings meet the same scope check; the folder itself is absent.
  auto folded = preflightFileAction(request("stat", "/System/Volumes/Data/Users/example/file"), users);
  EXPECT_TRUE(folded) << folded.error().description;
  EXPECT_EQ(preflightFileAction(request("stat", "/System/Volumes/Data/Users/other"), users)
                .error().description,
            "Path is outside the selected grant folders");
}

TEST_F(FileActionsTest, ContentLimits) {
  writeFile(root + "/max", std::string(32768, 'a'));
  writeFile(root + "/over", std::string(32769, 'a'));
  writeFile(root + "/empty", "");
  EXPECT_EQ(run(request("read", root + "/max"), view)["bytes_read"], 32768);
  EXPECT_EQ(error(run(request("read", root + "/over"), view)),
            "Content read is limited to 32 KiB; request metadata for larger files");
  EXPECT_EQ(run(request("read", root + "/empty"), view),
            (Json{{"ok", true}, {"bytes_read", 0}, {"data_base64", ""}, {"sha256", sha("")}}));

  EXPECT_EQ(run(request("write_new", root + "/w1", {{"text", std::string(32768, 'b')}}), edit)["bytes_written"], 32768);
  EXPECT_EQ(error(run(request("write_new", root + "/w2", {{"text", std::string(32769, 'b')}}), edit)),
            "New text is limited to 32 KiB");
  EXPECT_EQ(error(run(request("write_new", root + "/w3", {{"text", 5}}), edit)), "Provide UTF-8 text");
  EXPECT_EQ(error(run(request("write_new", root + "/w4"), edit)), "Provide UTF-8 text");
  EXPECT_FALSE(fs::exists(root + "/w2") || fs::exists(root + "/w3") || fs::exists(root + "/w4"));

  EXPECT_EQ(error(run(request("replace", root + "/over", {{"text", "x"}, {"expected_sha256", sha(std::string(32769, 'a'))}}), edit)),
            "Replacement is limited to 32 KiB text files");
  EXPECT_EQ(error(run(request("replace", root + "/max", {{"text", std::string(32769, 'c')}, {"expected_sha256", sha(std::string(32768, 'a'))}}), edit)),
            "New text is limited to 32 KiB");
  EXPECT_EQ(readFile(root + "/max"), std::string(32768, 'a'));

  // A copy over 1 GiB is refused before its destination is created.
  writeFile(root + "/huge", "");
  fs::resize_file(root + "/huge", action_limits::kCopyBytes + 1);
  EXPECT_EQ(error(run(request("copy", root + "/huge", {{"destination", root + "/huge-copy"}}), edit)),
            "One copy is limited to 1 GiB; use an approved large-file backup tool for larger files");
  EXPECT_FALSE(fs::exists(root + "/huge-copy"));
}

TEST_F(FileActionsTest, ListStopsAt200AndSortsComposedForms) {
  fs::create_directories(root + "/full");
  fs::create_directories(root + "/more");
  for (int i = 0; i < 200; ++i) {
    writeFile(root + "/full/f" + std::to_string(1000 + i), "");
    writeFile(root + "/more/f" + std::to_string(1000 + i), "");
  }
  writeFile(root + "/more/extra", "");
  Json full = run(request("list", root + "/full"), view);
  EXPECT_EQ(full["entries"].size(), 200u);
  EXPECT_EQ(full["has_more"], false);
  Json more = run(request("list", root + "/more"), view);
  EXPECT_EQ(more["entries"].size(), 200u);
  EXPECT_EQ(more["has_more"], true);

  fs::create_directories(root + "/nfc");
  // "e" + combining acute composes to U+00E9, which sorts after "z".
  for (const char* name : {"z", "b", "e\xCC\x81", "f", "bad\xFF"}) writeFile(root + "/nfc/" + name, "");
  EXPECT_EQ(run(request("list", root + "/nfc"), view)["entries"],
            Json::array({"b", "bad\xEF\xBF\xBD", "f", "z", "e\xCC\x81"}));
}

TEST_F(FileActionsTest, NothingIsOverwrittenOrDeleted) {
  writeFile(root + "/other.txt", "other");
  const struct {
    Json request;
    std::string expected;
  } cases[] = {
      {request("write_new", root + "/docs/note.txt", {{"text", "x"}}), "File exists"},
      {request("mkdir", root + "/docs"), "File exists"},
      {request("move", root + "/other.txt", {{"destination", root + "/docs/note.txt"}}), "File exists"},
      {request("copy", root + "/other.txt", {{"destination", root + "/docs/note.txt"}}), "File exists"},
      {request("move", root + "/docs", {{"destination", root + "/docs/inner"}}),
       "Only regular, single-link files may be opened or changed"},
      {request("replace", root + "/docs/note.txt", {{"text", "x"}, {"expected_sha256", sha("stale")}}),
       "Source changed; no replacement made"},
      {request("replace", root + "/docs/note.txt", {{"text", "x"}, {"expected_sha256", std::string(kHelloSha).substr(0, 10) + "ABCDEF"}}),
       "Source changed; no replacement made"},
      {request("replace", root + "/docs/note.txt", {{"text", "x"}}),
       "Replacement needs text and the expected SHA-256 from a current read"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(run(c.request, edit)), c.expected) << c.request.dump();
  // An upper-case digest of the right content never matches.
  std::string upper = kHelloSha;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(error(run(request("replace", root + "/docs/note.txt", {{"text", "x"}, {"expected_sha256", upper}}), edit)),
            "Source changed; no replacement made");
  EXPECT_EQ(readFile(root + "/docs/note.txt"), "hello");
  EXPECT_EQ(readFile(root + "/other.txt"), "other");
  EXPECT_EQ(std::distance(fs::directory_iterator(root + "/docs"), fs::directory_iterator()), 1)
      << "a refused replace left a backup";
}

TEST_F(FileActionsTest, HardLinksFifosAndDevicesAreRefused) {
  ASSERT_EQ(::link((outside + "/secret.txt").c_str(), (root + "/hl").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  // Device nodes need root; an ordinary user checks the FIFO alone.
  const bool device = ::mknod((root + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  const auto before = outsideState();
  const std::string kRefused = "Only regular, single-link files may be opened or changed";
  EXPECT_EQ(error(run(request("read", root + "/hl"), view)), kRefused);
  EXPECT_EQ(error(run(request("replace", root + "/hl", {{"text", "x"}, {"expected_sha256", sha("SECRET")}}), edit)), kRefused);
  EXPECT_EQ(error(run(request("copy", root + "/hl", {{"destination", root + "/c"}}), edit)), kRefused);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error(run(request("read", root + "/fifo"), view)), kRefused);
  if (device) {
    EXPECT_EQ(error(run(request("read", root + "/null"), view)), kRefused);
  }
  // Not opened and waited on: that would block until a writer came, or
  // until the 30 s budget ran out. A loaded machine may take a while anyway.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(outsideState(), before);
  EXPECT_FALSE(fs::exists(root + "/c"));
}

TEST_F(FileActionsTest, SymbolicLinksAreNeverFollowed) {
  fs::create_directory_symlink(outside + "/dir", root + "/mid");
  fs::create_symlink(outside + "/secret.txt", root + "/last");
  fs::create_symlink(outside + "/dir", root + "/lastdir");
  fs::create_symlink(outside + "/created-through-link", root + "/dangling");
  const auto before = outsideState();
  const std::string kLoop = "Too many levels of symbolic links";
  const std::string kNotDir = "Not a directory";
  const std::string kExists = "File exists";
  const struct {
    Json request;
    std::string expected;
  } cases[] = {
      {request("read", root + "/mid/secret.txt"), kNotDir},
      {request("list", root + "/mid"), kNotDir},
      {request("write_new", root + "/mid/new", {{"text", "x"}}), kNotDir},
      {request("mkdir", root + "/mid/new"), kNotDir},
      {request("read", root + "/last"), kLoop},
      {request("list", root + "/lastdir"), kNotDir},
      {request("replace", root + "/last", {{"text", "x"}, {"expected_sha256", sha("SECRET")}}), kLoop},
      {request("write_new", root + "/last", {{"text", "x"}}), kExists},
      {request("write_new", root + "/dangling", {{"text", "x"}}), kExists},
      {request("mkdir", root + "/dangling"), kExists},
      {request("copy", root + "/docs/note.txt", {{"destination", root + "/dangling"}}), kExists},
      {request("copy", root + "/docs/note.txt", {{"destination", root + "/mid/copy"}}), kNotDir},
      {request("move", root + "/docs/note.txt", {{"destination", root + "/mid/moved"}}), kNotDir},
      {request("copy", root + "/last", {{"destination", root + "/copy"}}), kLoop},
  };
  for (const auto& c : cases) EXPECT_EQ(error(run(c.request, edit)), c.expected) << c.request.dump();
  // The link itself may be described.
  Json linkStat = run(request("stat", root + "/last"), view);
  EXPECT_EQ(linkStat["file_bytes"], (outside + "/secret.txt").size());
  EXPECT_EQ(outsideState(), before);
  EXPECT_FALSE(fs::exists(outside + "/created-through-link"));
  EXPECT_FALSE(fs::exists(root + "/copy"));
}

TEST_F(FileActionsTest, LinkSwappedInBetweenRequests) {
  EXPECT_EQ(run(request("read", root + "/docs/note.txt"), view)["ok"], true);
  fs::rename(root + "/docs", root + "/docs-away");
  fs::create_directory_symlink(outside, root + "/docs");
  const auto before = outsideState();
  EXPECT_EQ(error(run(request("read", root + "/docs/secret.txt"), view)), "Not a directory");
  EXPECT_EQ(error(run(request("write_new", root + "/docs/planted", {{"text", "x"}}), edit)), "Not a directory");
  EXPECT_EQ(outsideState(), before);
}

TEST_F(FileActionsTest, ReplacedRootInvalidatesTheGrant) {
  const std::string kChanged(kIdentityChanged);
  // Renamed away and replaced by a new folder of the same name.
  fs::rename(root, base + "/grant-old");
  fs::create_directories(root + "/docs");
  writeFile(root + "/docs/note.txt", "hello");
  EXPECT_EQ(error(run(request("read", root + "/docs/note.txt"), view)), kChanged);
  EXPECT_EQ(error(run(request("list", root), view)), kChanged);
  // Replaced by a link to a folder outside.
  fs::remove_all(root);
  fs::create_directory_symlink(outside, root);
  EXPECT_NE(error(run(request("list", root), view)), "<ok>");
  // Missing identity entry.
  fs::remove(root);
  fs::rename(base + "/grant-old", root);
  AgentGrant noIdentity = view;
  noIdentity.identities.clear();
  EXPECT_EQ(error(run(request("list", root), noIdentity)), kChanged);
  EXPECT_EQ(run(request("list", root), view)["ok"], true);
}

TEST_F(FileActionsTest, DeadlinesBoundDigests) {
  UniqueFd fd(::open((root + "/docs/note.txt").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(digest(fd.get(), std::chrono::system_clock::now() - std::chrono::seconds(1)).error().description,
            "Operation time budget reached");
  EXPECT_EQ(digest(fd.get(), std::chrono::system_clock::now() + std::chrono::seconds(5)).value_or(""),
            kHelloSha);
}

TEST_F(FileActionsTest, CopyOfAChangingSourceLeavesNothing) {
  writeFile(root + "/big", std::string(8 << 20, 'b'));
  std::atomic<bool> done{false}, wrote{false};
  std::thread writer([&] {
    UniqueFd fd(::open((root + "/big").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    while (!done) {
      if (::write(fd.get(), "x", 1) == 1) wrote = true;
    }
  });
  while (!wrote) std::this_thread::yield();
  Json reply = run(request("copy", root + "/big", {{"destination", root + "/big-copy"}}), edit);
  done = true;
  writer.join();
  const std::string message = error(reply);
  EXPECT_TRUE(message == "Source changed during copy" ||
              message == "Copy verification failed; original preserved")
      << reply;
  EXPECT_FALSE(fs::exists(root + "/big-copy"));
}

// A writer keeps rewriting the target in place while replacements run: every
// outcome is a known one, and no previous version is ever lost (each swap
// leaves its backup).
TEST_F(FileActionsTest, ReplaceRacingAWriterLosesNothing) {
  writeFile(root + "/docs/race.txt", "start");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      UniqueFd fd(::open((root + "/docs/race.txt").c_str(), O_WRONLY | O_CLOEXEC));
      const std::string text = "writer " + std::to_string(i);
      if (fd) [[maybe_unused]] auto n = ::pwrite(fd.get(), text.data(), text.size(), 0);
    }
  });
  int swapped = 0;
  for (int i = 0; i < 300; ++i) {
    Json read = run(request("read", root + "/docs/race.txt"), view);
    if (read["ok"] != true) continue;
    Json reply = run(request("replace", root + "/docs/race.txt",
                             {{"text", "agent " + std::to_string(i)}, {"expected_sha256", read["sha256"]}}),
                     edit);
    const std::string message = error(reply);
    if (message == "<ok>" || message.starts_with("Concurrent")) ++swapped;
    else EXPECT_EQ(message, "Source changed; no replacement made") << reply;
  }
  done = true;
  writer.join();
  int backups = 0;
  for (const auto& entry : fs::directory_iterator(root + "/docs"))
    backups += entry.path().filename().string().starts_with(".korvane-backup-");
  EXPECT_EQ(backups, swapped);
  EXPECT_TRUE(fs::exists(root + "/docs/race.txt"));
}

// Another thread exchanges a directory on the path with a link to a folder
// outside, as fast as it can, while requests run through that path.
TEST_F(FileActionsTest, ExchangeRaceNeverReachesOutside) {
  fs::create_directories(root + "/d");
  writeFile(root + "/d/inner.txt", "INSIDE");
  fs::create_directory_symlink(outside + "/dir", root + "/l");
  const auto before = outsideState();
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (!done) {
      if (::renameat2(dir.get(), "d", dir.get(), "l", RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int served = 0;
  for (int i = 0; i < 2000; ++i) {
    Json read = run(request("read", root + "/d/inner.txt"), view);
    if (read["ok"] == true) {
      ++served;
      EXPECT_EQ(read["data_base64"], base64Encode("INSIDE"));
    }
    Json list = run(request("list", root + "/d"), view);
    if (list["ok"] == true) {
      const auto& names = list["entries"];
      // Past 200 names the page is cut in name order, before "inner.txt".
      if (list["has_more"] == false) {
        EXPECT_NE(std::find(names.begin(), names.end(), "inner.txt"), names.end()) << list;
      }
      EXPECT_EQ(std::find(names.begin(), names.end(), "secret.txt"), names.end()) << list;
    }
    run(request("write_new", root + "/d/n" + std::to_string(i), {{"text", "x"}}), edit);
    run(request("copy", root + "/d/inner.txt", {{"destination", root + "/d/c" + std::to_string(i)}}), edit);
  }
  done = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(served, 0);
  EXPECT_EQ(outsideState(), before);
}

}  // namespace
}  // namespace korvane
