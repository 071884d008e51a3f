/*
 * Defines the command line with CLI11 and dispatches to engine operations. run_cli registers each
 * subcommand with a Runner closure in a table and parses into one shared Args. It handles help and
 * version itself, then builds an EngineContext and runs the parsed subcommand. JSON results pass
 * through accounting and are printed compact or pretty, Quiet results print nothing, and errors go
 * to err. The exit status is 0 on success, 1 on a command error and 2 on a usage error.
 */
#include "engine/cli/cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <functional>
#include <optional>
#include <variant>

#include "common/text.h"
#include "engine/agent/agent.h"
#include "engine/cli/state.h"
#include "engine/cli/watchdog.h"
#include "engine/extents/measure.h"
#include "engine/query/query.h"
#include "engine/query/status.h"
#include "engine/scan/scan.h"
#include "engine/serve/serve.h"

namespace korvane {
namespace {

constexpr const char* kAbout =
    "Korvane: private storage intelligence for people and agents";
constexpr const char* kRootRefusal =
    "Refusing to run the HTTP dashboard as root. Use serve --elevated-scan "
    "with an unprivileged dashboard instead.";

// CLI11 reads numbers with strtoull (octal, hex, wrap-around); accept only
// an optional "+" and decimal digits within [min, max].
CLI::Validator decimal(std::uint64_t min, std::uint64_t max) {
  // Validation runs inside the parser, so a bad number becomes a usage error with status 2. Per
  // the tests, "0x10", " 5" and "1.5" are rejected, while "+5" and "007" are accepted. A non-empty
  // returned string is taken as the error message.
  return CLI::Validator(
      [min, max](std::string& text) -> std::string {
        auto value = parse_unsigned(text, max);
        if (!value) return value.error().message;
        // parse_unsigned already enforces max, so only the lower bound is checked here. For
        // example, --interval 59 fails against a minimum of 60.
        if (*value < min)
          return "value must be at least " + std::to_string(min);
        return {};
      },
      "", "DECIMAL");
}

std::uint64_t to_number(const std::string& text) {
  // The result is dereferenced without a check, so call this only on option text that passed
  // decimal().
  return *parse_unsigned(text, UINT64_MAX);  // validated by the parser
}

// Values of every option and positional, filled in by the parser.
struct Args {
  std::optional<std::string> data, root;
  bool json = false;
  std::string request, path, query;
  std::string kind = "dirs";
  // Numbers are kept as text and converted with to_number only when a command runs.
  std::string max_files = "10000";
  // Each listing keeps its own paging: the defaults differ per command.
  struct Paging {
    std::string limit, offset;
  } top_page, browse_page, search_page;
  std::string port = "43127", interval = "21600";
  bool elevated_scan = false;
};

Result<Json> run_measure(const Args& args, const EngineContext& ctx) {
  // The watchdog is armed before measure and stopped after it returns. If measure runs past
  // kMeasureLimit, the callback calls measure_timed_out.
  Watchdog watchdog(kMeasureLimit, [] { measure_timed_out(); });
  auto result = measure(args.path, to_number(args.max_files), ctx.state_dir);
  watchdog.stop();
  return result;
}

// Result of a command that prints nothing on success.
struct Quiet {};
using Outcome = std::expected<std::variant<Json, Quiet>, Error>;

template <class T>
Outcome lift(Result<T> r) {
  // Converts a Result<T> to an Outcome. A void result becomes Quiet and prints nothing; any other
  // value becomes the JSON alternative.
  if (!r) return std::unexpected(r.error());
  if constexpr (std::is_same_v<T, void>) {
    return Quiet{};
  } else {
    return std::move(*r);
  }
}

Outcome run_serve(const Args& args, const EngineContext& ctx) {
  // Checked before init, so a process running as root refuses without touching the state
  // directory.
  if (::geteuid() == 0) return std::unexpected(Error{kRootRefusal, {}});
  if (auto ready = init(ctx); !ready) return std::unexpected(ready.error());
  ServeOptions options;
  // The cast keeps the full value because --port is validated to at most UINT16_MAX.
  options.port = static_cast<std::uint16_t>(to_number(args.port));
  options.interval = to_number(args.interval);
  options.elevated_scan = args.elevated_scan;
  return lift(serve(ctx, options));
}

}  // namespace

int run_cli(const std::vector<std::string>& argv, std::ostream& out,
            std::ostream& err) {
  Args args;
  CLI::App app(kAbout, "tessary");
  // With fallthrough, options such as --json and --data can follow the subcommand name and still
  // reach the main app.
  app.fallthrough();
  // Exactly one subcommand is required, so an empty argument list is a usage error with status 2.
  app.require_subcommand(1);
  app.set_version_flag("-V,--version", std::string("tessary ") + kVersion);
  app.add_option("--data", args.data,
                 "Private index location; never put it in a source repository")
      ->type_name("DATA");
  app.add_option("--root", args.root,
                 "Filesystem root; default macOS Data volume or / on other Unix")
      ->type_name("ROOT");
  app.add_flag("--json", args.json,
               "Emit structured JSON (errors also use JSON)");

  // Each subcommand, in the order help lists them, with what it runs.
  using Runner = std::function<Outcome(const EngineContext&)>;
  std::vector<std::pair<CLI::App*, Runner>> table;
  // Registering the subcommand and its runner together keeps the help order and the dispatch table
  // in step.
  auto command = [&](const char* name, const char* help, Runner run) {
    CLI::App* sub = app.add_subcommand(name, help);
    table.emplace_back(sub, std::move(run));
    return sub;
  };
  // Each listing command gets its own Paging so the defaults can differ: 50 for top and search,
  // 100 for browse.
  auto paging = [&](CLI::App* sub, Args::Paging& page,
                    const char* default_limit) {
    sub->add_option("--limit", page.limit)
        ->type_name("LIMIT")
        ->default_val(default_limit)
        ->check(decimal(0, UINT32_MAX));
    sub->add_option("--offset", page.offset)
        ->type_name("OFFSET")
        ->default_val("0")
        ->check(decimal(0, UINT32_MAX));
  };
  auto listing = [&](std::function<std::string()> mode,
                     std::function<std::string()> query,
                     const Args::Paging& page) {
    // page is captured by reference, and mode and query are called at run time, because the parser
    // fills args only after these closures are built.
    return [mode, query, &page](const EngineContext& ctx) {
      return lift(list(ctx, mode(), query(),
                       static_cast<std::uint32_t>(to_number(page.limit)),
                       static_cast<std::uint32_t>(to_number(page.offset))));
    };
  };

  command("open", "Open the standalone Korvane desktop application",
          [](const EngineContext& ctx) { return lift(open_app(ctx)); });
  command("invite",
          "Copyable harness invitation and read-only index connection "
          "instructions",
          [](const EngineContext& ctx) { return lift(invite(ctx)); });
  command("agent",
          "Ask the running native app to perform a grant-scoped action. Token "
          "comes from KORVANE_GRANT",
          [&](const EngineContext& ctx) {
            return lift(agent(ctx, args.request));
          })
      ->add_option("REQUEST", args.request)
      ->required();
  auto* measure_cmd = command(
      "measure",
      "Measure the union of physical data extents in a selection, not stat "
      "block sums",
      [&](const EngineContext& ctx) { return lift(run_measure(args, ctx)); });
  measure_cmd->add_option("PATH", args.path)->required();
  measure_cmd->add_option("--max-files", args.max_files)
      ->type_name("MAX_FILES")
      ->default_val("10000")
      ->check(decimal(0, UINT64_MAX));
  command("scan",
          "Build a new metadata index. Previous complete index remains usable",
          [&](const EngineContext& ctx) {
            return lift(scan(ctx, ScanOptions{.json = args.json}));
          });
  command("status",
          "Storage totals, category breakdown, coverage and index freshness",
          [](const EngineContext& ctx) { return lift(summary(ctx)); });
  command("progress", "Current scan progress; no index required",
          [](const EngineContext& ctx) -> Outcome {
            return progress(ctx.state_dir);
          });
  command("capacity", "Live filesystem capacity, without scanning",
          [](const EngineContext& ctx) { return lift(capacity(ctx.root)); });
  auto* top = command(
      "top", "Ranked directories (nested rows overlap; do not sum)",
      listing([&] { return args.kind; }, [&] { return args.query; },
              args.top_page));
  top->add_option("--kind", args.kind)
      ->type_name("KIND")
      ->default_val("dirs")
      ->check(CLI::IsMember({"dirs", "files", "candidates"}));
  top->add_option("--query", args.query)->type_name("QUERY")->default_val("");
  paging(top, args.top_page, "50");
  auto* browse = command(
      "browse", "Direct children of an indexed directory",
      listing([] { return std::string("browse"); }, [&] { return args.path; },
              args.browse_page));
  browse->add_option("PATH", args.path)->required();
  paging(browse, args.browse_page, "100");
  auto* search = command(
      "search",
      "Case-insensitive path search; literal text, not a shell or SQL "
      "expression",
      listing([] { return std::string("search"); }, [&] { return args.query; },
              args.search_page));
  search->add_option("QUERY", args.query)->required();
  paging(search, args.search_page, "50");
  command("growth", "Growth between retained directory snapshots",
          [](const EngineContext& ctx) { return lift(growth(ctx)); });
  command("duplicates",
          "Same-size duplicate candidates. Never claimed to be "
          "content-verified",
          [](const EngineContext& ctx) { return lift(duplicates(ctx)); });
  command("plan",
          "Produce a review-only reclaim dossier. Cannot execute deletion",
          [&](const EngineContext& ctx) {
            return lift(plan(ctx, args.path));
          })
      ->add_option("PATH", args.path)
      ->required();
  auto* serve_cmd = command(
      "serve",
      "Loopback dashboard and scheduled index refresh. Ctrl-C stops both",
      [&](const EngineContext& ctx) { return run_serve(args, ctx); });
  serve_cmd->add_option("--port", args.port)
      ->type_name("PORT")
      ->default_val("43127")
      ->check(decimal(0, UINT16_MAX));
  serve_cmd->add_option("--interval", args.interval)
      ->type_name("INTERVAL")
      ->default_val("21600")
      ->check(decimal(60, UINT64_MAX));
  serve_cmd->add_flag(
      "--elevated-scan", args.elevated_scan,
      "Use existing non-interactive sudo permission for scan-only child "
      "processes");

  // "help [SUBCOMMAND]" prints the same text as --help.
  std::string help_topic;
  // This help subcommand only records a topic; the command table is then searched by name below.
  CLI::App* help = app.add_subcommand(
      "help", "Print this message or the help of the given subcommand(s)");
  help->add_option("SUBCOMMAND", help_topic);

  try {
    // Reversed because the CLI11 parse overload that takes a vector expects the arguments last
    // first.
    std::vector<std::string> reversed(argv.rbegin(), argv.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // --help and --version arrive here as parse errors with exit code 0, so they print to out and
    // return 0. Real errors go to err and return 2.
    const bool success = e.get_exit_code() == 0;
    app.exit(e, out, err);
    return success ? 0 : 2;
  }

  if (help->parsed()) {
    if (help_topic.empty()) {
      // app.help() would describe the selected "help" subcommand instead.
      out << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
      return 0;
    }
    for (const auto& [sub, run] : table) {
      if (sub->get_name() == help_topic) {
        out << sub->help();
        return 0;
      }
    }
    // An unknown help topic is a usage error, as the {"help", "nosuch"} case in the tests checks.
    err << "error: unrecognized subcommand '" << help_topic << "'\n";
    return 2;
  }

  // Resolved only after parsing and help handling, so help and usage errors never read the
  // environment.
  const EngineContext ctx{
      resolve_state_dir(args.data, std::getenv("XDG_DATA_HOME"),
                        std::getenv("HOME")),
      args.root.value_or(default_scan_root())};

  // Only one subcommand can have parsed, because exactly one is required, so the first parsed
  // entry is the one to run.
  for (const auto& [sub, run] : table) {
    if (!sub->parsed()) continue;
    Outcome outcome = run(ctx);
    if (!outcome) {
      const std::string text = outcome.error().text();
      if (args.json)
        err << dump_compact(Json{{"error", text}}) << '\n';
      else
        err << "Error: " << text << '\n';
      return 1;
    }
    if (const Json* value = std::get_if<Json>(&*outcome)) {
      // accounting is applied to every JSON result before printing, in both compact and pretty
      // form.
      const Json shown = accounting(*value);
      out << (args.json ? dump_compact(shown) : dump_pretty(shown)) << '\n';
    }
    // Flushes so the output is written before run_cli returns 0.
    out.flush();
    return 0;
  }
  return 2;  // unreachable: the parser requires a subcommand
}

}  // namespace korvane
