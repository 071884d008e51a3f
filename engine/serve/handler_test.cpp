/*
 * Drives handle_request directly, with no socket, against a Dashboard whose router records every
 * target it receives. That router answers "/api/ok" with a small object and every other target
 * with a nested error. The state directory is a fresh temporary directory, so a test can create
 * the index file midway and watch router errors change status. The cases check the origin rules,
 * the rescan marker and busy flag, the method rule, the embedded files with their header list, and
 * the API's relabelled replies and error codes.
 */
#include "engine/serve/handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "engine/web/assets.h"

namespace korvane {
namespace {

// Only has to agree with the Host and Origin values in the cases. No port is opened.
constexpr std::uint16_t kPort = 43127;
// A separate copy, so any change to the handler's policy string fails the header tests.
const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' "
    "'unsafe-inline'; connect-src 'self'; img-src 'self' data:; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    dash_.ctx = {dir_, "/scan-root"};
    dash_.port = kPort;
    // Records each target in routed_, so a test can assert that a request never reached the API.
    dash_.router = [this](const EngineContext& ctx,
                          std::string_view target) -> Result<Json> {
      routed_.emplace_back(target);
      EXPECT_EQ(ctx.root, "/scan-root");
      if (target == "/api/ok") return Json{{"allocated", 5}, {"b", 1}};
      return std::unexpected(Error{"Outer failure", {"inner", "deepest"}});
    };
  }

  HttpResponse get(std::string target, HeaderFields fields = {}) {
    return send("GET", std::move(target), std::move(fields));
  }
  // The default field list is a valid local Host, and an empty list is replaced by that same Host,
  // so get(path) always passes the origin check.
  HttpResponse send(std::string method, std::string target,
                    HeaderFields fields = {{"Host", "127.0.0.1:43127"}}) {
    return handle_request(dash_, {std::move(method), std::move(target),
                                  fields.empty()
                                      ? HeaderFields{{"Host", "127.0.0.1:43127"}}
                                      : std::move(fields)});
  }
  // Creates an empty file, which is enough because the handler only stats it. The name must match
  // the index file name the handler checks.
  void make_catalog() {
    ::close(::open((dir_ + "/index.sqlite").c_str(), O_CREAT | O_WRONLY, 0600));
  }

  testing::TempDir tmp_{"korvane-serve-handler"};
  std::string dir_;
  Dashboard dash_;
  std::vector<std::string> routed_;
};

TEST_F(HandlerTest, LocalOriginCheckComesFirst) {
  struct Case {
    HeaderFields fields;
    unsigned status;
  };
  // Each case runs with both GET and POST, and the expected status is what the handler returns for
  // the request as a whole.
  const Case cases[] = {
      {{{"Host", "localhost:43127"}}, 200},
      {{{"host", "127.0.0.1:43127"}}, 200},
      {{{"Host", "127.0.0.1:43127"}, {"Origin", "http://localhost:43127"}}, 200},
      {{{"Host", "localhost:43127"}, {"origin", "http://127.0.0.1:43127"}}, 200},
      {{{"Host", "LOCALHOST:43127"}}, 403},
      {{{"Host", "localhost"}}, 403},
      {{{"Host", "[::1]:43127"}}, 403},
      {{{"Host", "localhost:43128"}}, 403},
      {{{"Host", " localhost:43127"}}, 403},
      {{{"User-Agent", "x"}}, 403},
      {{{"Host", "localhost:43127"}, {"Origin", "null"}}, 403},
      {{{"Host", "localhost:43127"}, {"Origin", "http://localhost:43127/"}}, 403},
      {{{"Host", "localhost:43127"}, {"Origin", "https://localhost:43127"}}, 403},
      {{{"Host", "localhost:43127"}, {"Origin", ""}}, 403},
      // Only the first Host counts.
      {{{"Host", "evil:43127"}, {"Host", "localhost:43127"}}, 403},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "POST"}) {
      auto r = send(method, "/", c.fields);
      const unsigned expected =
          c.status == 200 && std::string(method) == "POST" ? 405 : c.status;
      EXPECT_EQ(r.status, expected)
          << method << " " << c.fields.front().first << ": "
          << c.fields.front().second << " / " << c.fields.back().second;
      if (c.status == 403) {
        EXPECT_EQ(r.body, R"({"error":"Local origin required"})");
      }
    }
  }
  // A Host without the port fails before the rescan header is examined, so the flag must stay
  // unset.
  EXPECT_EQ(send("POST", "/api/rescan", {{"Host", "localhost"},
                                         {"X-Tessary-Action", "rescan"}})
                .status,
            403u);
  EXPECT_FALSE(dash_.rescan_requested.load());
}

TEST_F(HandlerTest, RescanNeedsTheExactHeaderAndRefusesWhileScanning) {
  struct Case {
    HeaderFields extra;
    unsigned status;
  };
  // A case's extra fields are appended after a valid Host.
  const Case cases[] = {
      {{{"X-Tessary-Action", "rescan"}}, 202},
      {{{"x-tessary-action", "rescan"}}, 202},
      {{{"X-Tessary-Action", "Rescan"}}, 403},
      {{{"X-Tessary-Action", "rescan "}}, 403},
      {{}, 403},
      {{{"X-Tessary-Action", "other"}, {"X-TESSARY-ACTION", "rescan"}}, 202},
  };
  for (const auto& c : cases) {
    // Reset for each case, so the flag check below sees only this request's effect.
    dash_.rescan_requested = false;
    HeaderFields fields = {{"Host", "localhost:43127"}};
    fields.insert(fields.end(), c.extra.begin(), c.extra.end());
    auto r = send("POST", "/api/rescan", fields);
    EXPECT_EQ(r.status, c.status) << c.extra.size();
    EXPECT_EQ(dash_.rescan_requested.load(), c.status == 202);
    EXPECT_EQ(r.body, c.status == 202
                          ? R"({"queued":true})"
                          : R"({"error":"Explicit rescan header required"})");
  }
  dash_.rescan_requested = false;
  // Only the busy flag differs from the accepted case above, so the 409 comes from it.
  dash_.scan_running = true;
  auto busy = send("POST", "/api/rescan",
                   {{"Host", "localhost:43127"}, {"X-Tessary-Action", "rescan"}});
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(busy.body, R"({"error":"A scan is already running"})");
  EXPECT_FALSE(dash_.rescan_requested.load());
}

TEST_F(HandlerTest, EveryOtherMethodIs405WithJson) {
  // Methods are compared case-sensitively, so "get" is refused like HEAD and the others.
  for (const char* method : {"HEAD", "PUT", "DELETE", "OPTIONS", "BREW", "get"}) {
    auto r = send(method, "/");
    EXPECT_EQ(r.status, 405u) << method;
    EXPECT_EQ(r.body, R"({"error":"Method not allowed"})") << method;
    EXPECT_EQ(r.fields.front().second, "application/json");
  }
  // The query string makes the target differ from the exact rescan route, so the method rule
  // answers.
  EXPECT_EQ(send("POST", "/api/rescan?now=1").status, 405u);
  EXPECT_EQ(send("POST", "/api/status").status, 405u);
  // None of these requests may reach the router.
  EXPECT_TRUE(routed_.empty());
}

TEST_F(HandlerTest, StaticFilesAndTheFiveHeadersInOrder) {
  for (const char* path : {"/", "/app.js", "/style.css"}) {
    auto r = get(path);
    const WebAsset* asset = find_web_asset(path);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, asset->body);
    const HeaderFields expected = {
        {"Content-Type", std::string(asset->content_type)},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy", kPolicy}};
    EXPECT_EQ(r.fields, expected) << path;
  }
  EXPECT_TRUE(routed_.empty());
  // A query string or fragment is not a static file.
  get("/?x=1");
  get("/app.js#top");
  EXPECT_EQ(routed_, (std::vector<std::string>{"/?x=1", "/app.js#top"}));
}

TEST_F(HandlerTest, ApiRepliesAreRelabelledAndErrorsAre503UntilACatalogExists) {
  auto ok = get("/api/ok");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.fields.front().second, "application/json");
  // This is what accounting and dump_compact produce from the router's object with "allocated" 5
  // and "b" 1.
  EXPECT_EQ(ok.body,
            R"({"allocation_status":"not_measured","b":1,)"
            R"("physical_data_bytes":null,"referenced_file_blocks_bytes":5})");
  // API replies carry the same five fields as the static files.
  EXPECT_EQ(ok.fields.size(), 5u);

  auto before = get("/api/bad");
  // No index file exists yet, so a router error gives 503.
  EXPECT_EQ(before.status, 503u);
  // The error text joins the outer and nested messages with ": ".
  EXPECT_EQ(before.body, R"({"error":"Outer failure: inner: deepest"})");
  EXPECT_EQ(before.fields.back().second, kPolicy);
  make_catalog();
  auto after = get("/api/bad");
  // Once the index file exists, the same error gives 400 with an identical body.
  EXPECT_EQ(after.status, 400u);
  EXPECT_EQ(after.body, before.body);
}

TEST(TooManyRequests, IsPlainTextWithoutDashboardHeaders) {
  auto r = too_many_requests();
  EXPECT_EQ(r.status, 429u);
  EXPECT_EQ(r.body, "Too many concurrent requests");
  // Only the content type is set, and none of the five dashboard fields.
  EXPECT_EQ(r.fields, (HeaderFields{{"Content-Type", "text/plain; charset=UTF-8"}}));
}

}  // namespace
}  // namespace korvane
