// nevik: the connector harness for people and CI. Subcommands check a project, test its
// fixtures, make a release and explain a run; the exact command for scripts is
// ov-vorhal-connector-nevik.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "suggest.h"
#include "terminal.h"

#ifndef NEVIK_VERSION
#define NEVIK_VERSION "0.0.0"
#endif

namespace {

using namespace vorhal::nevik;

constexpr char kFooter[] =
    "Exit status: 0 when everything passed, 1 when a fixture or the release failed, 2 for bad "
    "input (no project, no executable, a failed build, a bad option).\n"
    "See nevik(1); scripts and the host's tools call ov-vorhal-connector-nevik(1) instead.";

void add_project_option(CLI::App& app, std::optional<std::string>& project) {
  app.add_option("--project", project,
                 "the project folder (default: the nearest folder upwards holding "
                 "orvane.connector.json)")
      ->type_name("DIR");
}

void add_run_options(CLI::App& app, RunOptions& options) {
  add_project_option(app, options.project);
  app.add_option("--executable", options.executable,
                 "the connector executable (default: \"executable\" in nevik.json)")
      ->type_name("PATH");
  app.add_flag("--lenient", options.lenient,
               "the exact run's verdict: no payload schema or protocol-mix checks");
  app.add_flag("--json", options.json,
               "one JSON object per fixture run on standard output, one per line");
  app.add_option("--junit", options.junit, "write JUnit XML to FILE")->type_name("FILE");
  app.add_flag("--no-build", options.noBuild, "do not run the build command of nevik.json");
  app.add_option("--html", options.html, "write each run's timeline page into DIR")
      ->type_name("DIR");
  app.add_option("--timeout", options.timeout,
                 "stop a fixture run that has not ended after SECONDS (default 600, 0: never)")
      ->type_name("SECONDS");
}

int refuse(const std::string& line) {
  std::fprintf(stderr, "nevik: %s\nRun 'nevik --help' for the usage.\n", line.c_str());
  return kExitInput;
}

// `what` "typed", with the closest of `known` when one is close enough to be what was meant.
std::string unknown_word(const char* what, const std::string& typed,
                         const std::vector<std::string>& known) {
  std::string line = std::string("unknown ") + what + " \"" + printable(typed) + "\"";
  if (auto meant = did_you_mean(typed, known)) line += "; did you mean \"" + *meant + "\"?";
  return line;
}

std::vector<std::string> subcommand_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const auto* sub : app.get_subcommands({})) names.push_back(sub->get_name());
  return names;
}

std::vector<std::string> long_option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const auto* option : app.get_options()) {
    for (const auto& name : option->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

bool looks_like_option(const std::string& word) {
  return word.size() > 1 && word.front() == '-';
}

// "--jsn=yes" is the option "--jsn" with its value.
std::string option_name(const std::string& word) {
  return word.substr(0, word.find('='));
}

// CLI11 keeps the words it could not place with the command they were given to, and says only
// that they were not expected. A stray word of nevik's own stands where a subcommand belongs and a
// stray word with a dash where an option does, so the first is named as such, with its closest
// known spelling. The words are looked at whatever CLI11 raised: a misspelt "--output" also
// makes "--output is required", which would hide the slip behind it.
std::optional<std::string> unknown_word_line(const CLI::App& app) {
  const std::vector<std::string> top = app.remaining();
  if (!top.empty()) {
    if (!looks_like_option(top.front())) {
      return unknown_word("subcommand", top.front(), subcommand_names(app));
    }
    return unknown_word("option", option_name(top.front()), long_option_names(app));
  }
  for (const auto* sub : app.get_subcommands()) {
    for (const auto& word : sub->remaining()) {
      if (looks_like_option(word)) {
        return unknown_word("option", option_name(word), long_option_names(*sub));
      }
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Checks, tests and releases a connector for the Vorhal host.", "nevik"};
  app.footer(kFooter);
  app.set_version_flag("--version", std::string("nevik ") + NEVIK_VERSION);
  app.require_subcommand(0, 1);

  CheckOptions check;
  auto* check_cmd = app.add_subcommand(
      "check", "validate the project and show what it declares (the exact `status`)");
  add_project_option(*check_cmd, check.project);

  TestOptions test;
  auto* test_cmd = app.add_subcommand(
      "test", "run fixtures through the sandbox, one line each, with the cause of a failure");
  test_cmd
      ->add_option("fixture", test.fixtures,
                   "fixture ids or glob patterns such as 'alerts-*' (default: all, in order)")
      ->type_name("FIXTURE");
  add_run_options(*test_cmd, test);
  test_cmd
      ->add_option("-j,--jobs", test.jobs,
                   "run N fixtures at once (default: the processors, at most the fixtures; 1: "
                   "one after the other)")
      ->type_name("N");
  test_cmd->add_flag("-x,--fail-fast", test.failFast,
                     "stop at the first failing fixture; the running ones are interrupted");
  test_cmd->add_flag("--last-failed", test.lastFailed,
                     "run only the fixtures that failed or did not finish in the last test");
  test_cmd->add_option("--shard", test.shard, "run the K-th of N stable slices of the fixtures")
      ->type_name("K/N");
  test_cmd->add_flag("--watch", test.watch,
                     "run again on every change of the project's files (Ctrl-C ends)");

  ReleaseOptions release;
  auto* release_cmd = app.add_subcommand(
      "release", "run every fixture and its replay, then write the release into --output");
  release_cmd->add_option("--output", release.output, "the release folder")
      ->type_name("DIR")
      ->required();
  add_run_options(*release_cmd, release);

  ExplainOptions explain;
  auto* explain_cmd = app.add_subcommand(
      "explain", "say why a run ended as it did (default: the project's most recent report)");
  explain_cmd->add_option("report", explain.report, "a Nevik report file")->type_name("REPORT");
  add_project_option(*explain_cmd, explain.project);
  explain_cmd->add_flag("--json", explain.json, "the explanation as JSON");

  NewOptions created;
  auto* new_cmd = app.add_subcommand(
      "new", "write a new connector project on a connector kit, ready for `nevik test`");
  new_cmd->add_option("directory", created.directory, "the new project's folder (empty or new)")
      ->type_name("DIR")
      ->required();
  new_cmd->add_option("--lang", created.language, "the connector's language (default: c)")
      ->type_name("c|cpp|rust")
      ->check(CLI::IsMember({"c", "cpp", "rust"}));
  new_cmd->add_flag("--network", created.network,
                    "a network endpoint field, its grant and a small local service to test with");

  std::string help_topic;
  auto* help_cmd = app.add_subcommand("help", "show the help of nevik or of one subcommand");
  help_cmd->add_option("subcommand", help_topic, "a subcommand")->type_name("SUBCOMMAND");

  for (auto* sub : app.get_subcommands({})) sub->footer(kFooter);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return refuse(unknown_word_line(app).value_or(e.what()));
  }

  if (*help_cmd) {
    if (help_topic.empty()) {
      // App::help hands over to the subcommand that was given, which here is `help` itself.
      std::fputs(app.get_formatter()->make_help(&app, "nevik", CLI::AppFormatMode::Normal).c_str(),
                 stdout);
      return kExitPassed;
    }
    for (auto* sub : app.get_subcommands({})) {
      if (sub->get_name() == help_topic) {
        std::fputs(sub->help("nevik").c_str(), stdout);
        return kExitPassed;
      }
    }
    return refuse(unknown_word("subcommand", help_topic, subcommand_names(app)));
  }
  if (*check_cmd) return check_command(check);
  if (*test_cmd) return test_command(test);
  if (*release_cmd) return release_command(release);
  if (*explain_cmd) return explain_command(explain);
  if (*new_cmd) return new_command(created);

  // No subcommand: the usage, as a refusal.
  std::fputs(app.help().c_str(), stderr);
  return kExitInput;
}
