/*
 * Runs run_cli in-process with string streams to test malformed arguments, help and version
 * output, and accepted numbers. run collects the exit status and both streams for each argument
 * list.
 */
#include "engine/cli/cli.h"

#include <gtest/gtest.h>

#include <sstream>

namespace korvane {
namespace {

struct CliRun {
  int status;
  std::string out, err;
};

CliRun run(std::vector<std::string> args) {
  std::ostringstream out, err;
  const int status = run_cli(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(Cli, UsageErrorsExitTwo) {
  // Every case must fail in the parser: status 2, nothing on out and a message on err. The numeric
  // cases cover a sign, hex, whitespace, one past each maximum and the --interval minimum of 60.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"nosuch"},
      {"status", "--bogus"},
      {"top", "--kind", "folders"},
      {"browse"},
      {"search"},
      {"plan"},
      {"measure"},
      {"agent"},
      {"top", "--limit", "-1"},
      {"top", "--limit", "0x10"},
      {"top", "--limit", " 5"},
      {"top", "--limit", "4294967296"},
      {"top", "--offset", ""},
      {"browse", "/", "--limit", "1.5"},
      {"measure", "/x", "--max-files", "18446744073709551616"},
      {"serve", "--port", "65536"},
      {"serve", "--interval", "59"},
      {"serve", "--interval", "+"},
      {"--data"},
      {"help", "nosuch"},
  };
  for (const auto& args : cases) {
    const CliRun r = run(args);
    std::string line;
    // Each argument is bracketed so that empty strings, such as the bare --offset value, show up
    // in failure messages.
    for (const auto& a : args) line += "[" + a + "]";
    EXPECT_EQ(r.status, 2) << line;
    EXPECT_TRUE(r.out.empty()) << line;
    EXPECT_FALSE(r.err.empty()) << line;
  }
}

TEST(Cli, HelpAndVersionSucceedOnStdout) {
  // The version text is the executable name followed by kVersion.
  EXPECT_EQ(run({"--version"}).out, "tessary 0.2.2\n");
  EXPECT_EQ(run({"-V"}).status, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
    const CliRun r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Korvane: private storage intelligence for people and agents"),
              std::string::npos);
    EXPECT_NE(r.out.find("Same-size duplicate candidates. Never claimed to be content-verified"),
              std::string::npos);
  }
  const CliRun top = run({"help", "top"});
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("--kind"), std::string::npos);
  const CliRun serve = run({"serve", "--help"});
  EXPECT_NE(serve.out.find("Use existing non-interactive sudo permission for "
                           "scan-only child processes"),
            std::string::npos);
}

TEST(Cli, AcceptedNumbersAndKindsReachTheCommand) {
  // Each parses, then fails at run time for want of a catalog: status 1.
  const std::vector<std::vector<std::string>> cases = {
      {"top", "--limit", "+5", "--offset", "007"},
      {"top", "--kind", "candidates", "--limit", "4294967295"},
      {"search", "x", "--limit", "0"},
  };
  // --data is appended after the subcommand as one "=" argument, so it relies on fallthrough to
  // reach the main app's option.
  for (auto args : cases) {
    args.push_back("--data=/nonexistent/korvane-test");
    const CliRun r = run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

}  // namespace
}  // namespace korvane
