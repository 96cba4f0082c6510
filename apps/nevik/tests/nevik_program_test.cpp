// `nevik` as a person or CI starts it: each typical mistake on a small connector, run through
// connector-trace and the real connector-sandbox, must fail its fixture with a cause that names
// it; help, bad input, JSON lines and JUnit output as their readers see them.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_project.h"
#include "test_support.h"

namespace vorhal::nevik {
namespace {

using namespace vorhal::cli::testing;
using vorhal::testing::ProgramResult;
using vorhal::testing::read_file;
using vorhal::testing::run_program;
using vorhal::testing::TempDir;
using vorhal::testing::write_file;

// Starts the built `nevik` as a child process and checks its exit status, both output streams and
// the files it writes. A test writes a small project into a temporary folder, with fixtures that
// script the test connector step by step, then runs a subcommand on it and reads the results back.
// The table in mistakes() feeds one parameterized test that compares every output of a failed run.
// Exit status 0 means success, 1 a failed run or refused project, and 2 bad input or a failed
// build. Tests that run a connector skip themselves on a kernel without Landlock.
std::string nevik() {
  return built_program("apps/nevik/nevik");
}

ProgramResult nevik_run(std::vector<std::string> args, std::vector<std::string> env = {}) {
  // The program's path goes in front as argv[0]. No shell is involved, so arguments with blanks or
  // quotes arrive as they are.
  args.insert(args.begin(), nevik());
  return run_program(nevik(), args, env);
}

// Runs nevik from inside `dir`, the way a person does.
ProgramResult nevik_in(const fs::path& dir, const std::string& words) {
  // The shell splits `words`, so a path inside it needs its own quotes, as the release tests give
  // it. `dir` is put in single quotes and must not contain one. With exec, nevik replaces the
  // shell, so the exit status read is nevik's own.
  return run_program(
      "/bin/sh", {"/bin/sh", "-c", "cd '" + dir.string() + "' && exec '" + nevik() + "' " + words});
}

json::object step(std::initializer_list<std::pair<std::string_view, json::value>> members) {
  // Members are assigned one by one, so a repeated key keeps its last value. The object type also
  // keeps a step an object when it stands in a json::array list.
  json::object o;
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

std::vector<json::object> json_lines(const std::string& out) {
  std::vector<json::object> lines;
  std::istringstream in(out);
  // json::parse throws on a line that is not JSON, even an empty one, so stray text on standard
  // output under --json fails the test that reads it.
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line).as_object());
  return lines;
}

std::string text(const json::value& v) {
  // A value that is not a string becomes empty, so the caller's comparison fails with a message
  // instead of an exception.
  return v.is_string() ? std::string(v.as_string()) : std::string();
}

json::object storage_grant() {
  // Lets a connector keep files between attempts. The crash fixtures need it for their attempt
  // counter.
  return {{"kind", "storage.installation"},
          {"resource", "installation"},
          {"access", json::array{"read", "write"}}};
}

// One row of the table: a fixture with a single mistake and the verdict it must get. The fixture
// is a function, so its JSON is built when the test runs and not when the table is.
struct Mistake {
  std::string name;
  std::function<json::object()> fixture;
  std::string code;                // the failure code nevik gives
  std::string cause;               // a piece of the cause line
  std::vector<std::string> extra;  // more options for `nevik test`
  bool storage = false;            // the connector keeps a counter across attempts
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name. Without it a
// failing test would show the struct as raw bytes.
void PrintTo(const Mistake& m, std::ostream* os) {
  *os << m.name;
}

// Two observations, then a crash: the first attempt; `then` is what the next attempts do.
json::object crash_after_two(json::array then) {
  // Each attempt first raises the counter, so it equals 1 only in the first one, which publishes
  // two observations and dies by signal 11. A later attempt reads 2 or more and takes the else
  // branch, where `then` is placed. The fixture expects 3 observations, so the first attempt's two
  // cannot complete the run.
  return fixture(
      "case", {"station-1"}, 3,
      json::array{step({{"op", "bumpCounter"}, {"file", "attempts"}}),
                  step({{"op", "ifCounter"},
                        {"file", "attempts"},
                        {"equals", 1},
                        {"then", json::array{step({{"op", "hello"}}),
                                             step({{"op", "status"}, {"status", "starting"}}),
                                             step({{"op", "status"}, {"status", "ready"}}),
                                             publish({source("station-1")}), observe(), observe(),
                                             step({{"op", "signal"}, {"signal", 11}})}},
                        {"else", std::move(then)}})});
}

const std::vector<Mistake>& mistakes() {
  // Built once, on the first call, and kept for the life of the program. The columns are name,
  // fixture, failure code, piece of the cause, extra options and storage. The piece of the cause
  // is searched for as it stands in both the JSON line and standard error, so it has to be text
  // that appears unbroken in both.
  static const std::vector<Mistake> all = {
      {"HelloWithProtocolVersion2",
       [] {
         // After the wrong version the connector waits for host.stop, so the run fails on the
         // version and not on an early exit.
         return fixture("case", {"station-1"}, 1,
                        json::array{step({{"op", "hello"}, {"protocolVersion", 2}}),
                                    step({{"op", "readUntil"}, {"type", "host.stop"}})});
       },
       "protocol_failed",
       "protocolVersion 2",
       {},
       false},
      {"ObservationWithoutOccurredAt",
       [] {
         // The observation is otherwise ordinary. Only the one member is left out, so the cause
         // has to name that member.
         return fixture("case", {"station-1"}, 1,
                        script({publish({source("station-1")}),
                                observe({{"omit", json::array{"occurredAt"}}})}));
       },
       "protocol_failed",
       "occurredAt",
       {},
       false},
      {"DebugTextOnStandardOutput",
       [] {
         // Standard output carries the protocol's frames, so a plain greeting printed there is
         // read as a broken frame.
         return fixture("case", {"station-1"}, 1,
                        script({step({{"op", "raw"}, {"text", "Starting up..."}})}));
       },
       "protocol_failed",
       "strict frame decoding",
       {},
       false},
      {"CrashAfterTwoObservations",
       [] {
         // The later attempts die at once by the same signal. Signal 11 is SIGSEGV, the name the
         // cause must show to a person.
         return crash_after_two(json::array{step({{"op", "signal"}, {"signal", 11}})});
       },
       "process_failed",
       "SIGSEGV",
       {},
       true},
      {"CrashThenProtocolFailureNamesTheCrash",
       [] {
         // The next attempt fails differently, by its hello. The failure code belongs to that last
         // failure, yet the cause must still name the crash that came before it.
         return crash_after_two(json::array{step({{"op", "hello"}, {"protocolVersion", 2}}),
                                            step({{"op", "readUntil"}, {"type", "host.stop"}})});
       },
       "protocol_failed",
       "SIGSEGV",
       {},
       true},
      {"PingsNotAnswered",
       [] {
         // The connector gets as far as ready, then sleeps for 10 seconds without reading, so a
         // ping goes unanswered. It publishes no observation, which keeps the run from completing
         // before the ping is due.
         return fixture(
             "case", {"station-1"}, 1,
             json::array{step({{"op", "hello"}}), step({{"op", "status"}, {"status", "starting"}}),
                         step({{"op", "status"}, {"status", "ready"}}),
                         publish({source("station-1")}), step({{"op", "sleep"}, {"ms", 10000}})});
       },
       "timeout",
       "health ping",
       {},
       false},
      {"SourceOutsideTheFixture",
       [] {
         // The fixture lists station-1 alone, so an observation from station-9 is rejected and the
         // cause names the source.
         return fixture("case", {"station-1"}, 1,
                        script({publish({source("station-9")}), observe()}));
       },
       "observation_rejected",
       "station-9",
       {},
       false},
      {"MemoryLimit",
       [] {
         // The row needs a project memory limit below what 160 MiB of allocation uses. The sleep
         // keeps the process alive afterwards, so it does not end by itself before the limit takes
         // effect.
         return fixture("case", {"station-1"}, 1,
                        script({step({{"op", "allocate"}, {"mib", 160}}),
                                step({{"op", "sleep"}, {"ms", 5000}})}));
       },
       "process_failed",
       "memory",
       {},
       false},
      {"PayloadBreaksItsSchema",
       [] {
         // A string stands where the schema wants a number. The cause gives the place as a JSON
         // pointer, /celsius. The exact run accepts this payload, as the test of --lenient below
         // shows.
         return fixture("case", {"station-1"}, 1,
                        script({publish({source("station-1")}),
                                observe({{"payload", json::object{{"celsius", "hot"}}}})}));
       },
       "strict_payload_schema",
       "/celsius",
       {},
       false},
      {"WrongMixOfProtocolTypes",
       [] {
         // Two observations are expected and two arrive, so the total agrees. Only the count per
         // type differs: the list asks for one acme.reading and one acme.alert, and the run has 2
         // and 0.
         json::object f = fixture("case", {"station-1"}, 2,
                                  script({publish({source("station-1")}), observe(), observe()}));
         f["expectedProtocolTypes"] = json::array{"acme.reading", "acme.alert"};
         return f;
       },
       "strict_protocol_counts",
       "acme.alert 0",
       {},
       false},
      // Fewer observations than the fixture expects while answering every ping: the run's own
      // deadline ends it, and says how far it got.
      {"FewerObservationsThanExpectedHitsTheDeadline",
       [] {
         // The loop of read and pong keeps the ping check satisfied and the process alive, so
         // neither can end the run first. The row's --timeout of 4 seconds keeps the wait for the
         // deadline short.
         return fixture(
             "case", {"station-1"}, 3,
             json::array{
                 step({{"op", "hello"}}), step({{"op", "status"}, {"status", "starting"}}),
                 step({{"op", "status"}, {"status", "ready"}}), publish({source("station-1")}),
                 observe(),
                 step({{"op", "repeat"},
                       {"times", -1},
                       {"steps", json::array{step({{"op", "read"}}), step({{"op", "pong"}})}}})});
       },
       "fixture_deadline",
       "published 1 of 3 expected observations",
       {"--timeout", "4"},
       false},
      {"SameSourceEventIdForEveryObservation",
       [] {
         // Number and type of the observations are as expected, so the repeated id is the one
         // thing left to fail on. All three fall in attempt 1, which matters because a repeat
         // after a restart is lawful.
         return fixture(
             "case", {"station-1"}, 3,
             script({publish({source("station-1")}), observe({{"sourceEventId", "same"}}),
                     observe({{"sourceEventId", "same"}}), observe({{"sourceEventId", "same"}})}));
       },
       "strict_duplicate_events",
       "\"same\" repeated within attempt 1",
       {},
       false},
      {"ObservationOfATypeTheFixtureDoesNotExpect",
       [] {
         // The second observation is an acme.alert with an id of its own, so the cause can point
         // at exactly that one. The run itself rejects it, which is why the code has no strict
         // prefix, unlike the row with the wrong mix of types.
         return fixture("case", {"station-1"}, 2,
                        script({publish({source("station-1")}), observe(),
                                observe({{"sourceEventId", "the-alert"},
                                         {"payload", json::object{{"level", "high"}}}},
                                        1)}));
       },
       "fixture_mismatch",
       "\"the-alert\" (attempt 1) was rejected: its type \"acme.alert\" is not one the fixture "
       "expects",
       {},
       false},
      {"PanicOnStandardErrorThenExit",
       [] {
         // The connector exits before it is ready. Its standard error holds a trace of several
         // lines, but the cause must give the exit status, which is what ended the attempt.
         return fixture(
             "case", {"station-1"}, 1,
             json::array{step({{"op", "hello"}}), step({{"op", "status"}, {"status", "starting"}}),
                         step({{"op", "stderr"},
                               {"text",
                                "panic: runtime error: index out of range [3] with "
                                "length 3\n\ngoroutine 1 [running]:\nmain.main()\n\t/src/"
                                "main.go:12 +0x1d"}}),
                         step({{"op", "exit"}, {"code", 2}})});
       },
       "process_failed",
       "exited with exit status 2",
       {},
       false},
      {"ExitsWithAStatusAfterStopped",
       [] {
         json::array steps = script({publish({source("station-1")}), observe()});
         // The script's last step is what the connector does after "stopped". Replacing it leaves
         // the observation and the stop as in a good run, so the row shows that a nonzero exit
         // status fails a run that was complete until then.
         steps.back() = step({{"op", "exit"}, {"code", 3}});
         return fixture("case", {"station-1"}, 1, std::move(steps));
       },
       "process_failed",
       "after \"stopped\" the connector exited with exit status 3",
       {},
       false},
      {"ReportsStatusFailed",
       [] {
         // The connector reports the failure itself through a status message. The failed release
         // test below uses the same kind of step to get a cause it can recognise.
         return fixture(
             "case", {"station-1"}, 1,
             script(
                 {step({{"op", "status"}, {"status", "failed"}, {"detail", "source_io_denied"}})}));
       },
       "process_failed",
       "connector status failed",
       {},
       false},
      {"SandboxRefusesAFileWrite",
       [] {
         // No write is attempted here: the connector only prints the refusal and exits with 1. The
         // cause must therefore draw the missing grant from the text on standard error. The row
         // leaves storage false, so the project does not request that grant.
         return fixture("case", {"station-1"}, 1,
                        json::array{step({{"op", "hello"}}),
                                    step({{"op", "stderr"},
                                          {"text", "open /var/tmp/cache: Permission denied"}}),
                                    step({{"op", "exit"}, {"code", 1}})});
       },
       "process_failed",
       "storage.installation grant",
       {},
       false},
      {"HelloTooLate",
       [] {
         // The 4500 ms sleep outlasts the 3000 ms allowed for the answer by 1.5 seconds. If that
         // allowance grows past the sleep, this row no longer tests a late hello.
         return fixture("case", {"station-1"}, 1,
                        json::array{step({{"op", "sleep"}, {"ms", 4500}}), step({{"op", "hello"}}),
                                    step({{"op", "readUntil"}, {"type", "host.stop"}})});
       },
       "timeout",
       "no answer to host.initialize within 3000 ms",
       {},
       false},
      {"ObservationBeforeReady",
       [] {
         // The status is still starting when the observation is sent. Waiting for host.stop
         // afterwards keeps an exit from becoming the cause.
         return fixture(
             "case", {"station-1"}, 1,
             json::array{step({{"op", "hello"}}), step({{"op", "status"}, {"status", "starting"}}),
                         observe(), step({{"op", "readUntil"}, {"type", "host.stop"}})});
       },
       "protocol_failed",
       "status transitions",
       {},
       false},
      {"SourceOfAnUndeclaredType",
       [] {
         // The station is one the fixture lists and only its type is changed, so the failure
         // cannot come from an unknown source as in the row with station-9.
         json::object other = source("station-1");
         other["sourceType"] = "acme.other";
         return fixture("case", {"station-1"}, 1, script({publish({other}), observe()}));
       },
       "protocol_failed",
       "\"acme.other\", which the project does not declare",
       {},
       false},
      {"FrameLongerThanTheLimit",
       [] {
         // The text is no valid frame either, but the cause must speak of the message size and not
         // of frame decoding, so the length has to be judged first. The row needs a limit below
         // 70000 bytes.
         return fixture(
             "case", {"station-1"}, 1,
             script({step({{"op", "raw"}, {"text", json::string(std::string(70000, 'x'))}})}));
       },
       "protocol_failed",
       "message size",
       {},
       false},
      {"WrongContractVersion",
       [] {
         // The digest is too short for a SHA-256 value as well, yet the cause has to name the
         // contract version.
         return fixture(
             "case", {"station-1"}, 1,
             script({publish({source("station-1")}),
                     observe({{"protocol", json::object{{"type", "acme.reading"},
                                                        {"contractVersion", 7},
                                                        {"payloadSchemaDigest", "sha256:00"}}}})}));
       },
       "protocol_failed",
       "its contractVersion is 7",
       {},
       false},
      {"NeverExitsAfterStopped",
       [] {
         // Here the step after "stopped" becomes a 5 second sleep, so the connector has said
         // goodbye properly but its process stays. The time allowed for the exit must be shorter
         // than the sleep.
         json::array steps = script({publish({source("station-1")}), observe()});
         steps.back() = step({{"op", "sleep"}, {"ms", 5000}});
         return fixture("case", {"station-1"}, 1, std::move(steps));
       },
       "timeout",
       "did not exit within",
       {},
       false},
      {"NoStoppedAfterHostStop",
       [] {
         // The connector reads host.stop and then stays silent for 5 seconds. It differs from the
         // row above in that "stopped" itself is missing, so the cause speaks of a message that
         // did not come and not of an exit.
         return fixture(
             "case", {"station-1"}, 1,
             json::array{step({{"op", "hello"}}), step({{"op", "status"}, {"status", "starting"}}),
                         step({{"op", "status"}, {"status", "ready"}}),
                         publish({source("station-1")}), observe(),
                         step({{"op", "readUntil"}, {"type", "host.stop"}}),
                         step({{"op", "sleep"}, {"ms", 5000}})});
       },
       "timeout",
       "after host.stop no message came",
       {},
       false},
      {"PongWithTheWrongNonce",
       [] {
         // The connector waits for a real ping and answers it with another nonce. It sends no
         // observation, so the run is still open when the ping arrives.
         return fixture(
             "case", {"station-1"}, 1,
             json::array{step({{"op", "hello"}}), step({{"op", "status"}, {"status", "starting"}}),
                         step({{"op", "status"}, {"status", "ready"}}),
                         step({{"op", "readUntil"}, {"type", "host.ping"}}),
                         step({{"op", "pong"}, {"nonce", "not-the-ping"}}),
                         step({{"op", "readUntil"}, {"type", "host.stop"}})});
       },
       "protocol_failed",
       "is not the ping's",
       {},
       false},
  };
  return all;
}

// Holds no state of its own and only carries the table row. Each test makes its own temporary
// folder, so the rows do not depend on each other's order.
class NevikTestMistake : public ::testing::TestWithParam<Mistake> {};

// The page's verdict: the run data the timeline page is drawn from.
json::object page_data(const std::string& page) {
  // Must match the page's opening tag character for character, attribute order included.
  const std::string open = "<script type=\"application/json\" id=\"run-data\">";
  const std::size_t at = page.find(open);
  // An empty object tells the caller that the page has no run data. The caller asserts on that
  // before it reads members.
  if (at == std::string::npos) return {};
  const std::size_t from = at + open.size();
  // The first closing tag after the opening one ends the data. This holds because text from the
  // connector cannot bring a "<" of its own into the block.
  const std::string data = page.substr(from, page.find("</script>", from) - from);
  // The block writes "<" and ">" as JSON escapes, which the parser reads back.
  return json::parse(data).as_object();
}

TEST_P(NevikTestMistake, FailsTheFixtureWithACauseNamingIt) {
  // Landlock is the Linux feature the sandbox confines the connector with. Without it a run would
  // fail for that reason and not for the row's mistake.
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  const Mistake& m = GetParam();
  TempDir tmp;
  auto project = TestProject::basic();
  // Replaces the basic project's fixtures, so exactly one run takes place. The single JSON line
  // and the JUnit count of 1 below depend on that.
  project.fixtures() = json::array{m.fixture()};
  // Without the grant the attempt counter would have no storage that outlives an attempt.
  if (m.storage) project.descriptor["requestedResources"] = json::array{storage_grant()};
  project.write(tmp.path());
  const fs::path junit = tmp.path() / "junit.xml";
  const fs::path pages = tmp.path() / "pages";

  // With --json the verdict lines take standard output and the text for people moves to standard
  // error, so both are checked from one run. The row's extra options come last.
  std::vector<std::string> args{
      "test",   "--project", tmp.path().string(), "--executable", test_connector(),
      "--json", "--junit",   junit.string(),      "--html",       pages.string()};
  args.insert(args.end(), m.extra.begin(), m.extra.end());
  const ProgramResult r = nevik_run(args);
  // The exit status, the terminal line, the JSON line, the JUnit case and the page all tell
  // the same verdict, and the cause names the mistake.
  ASSERT_EQ(r.exit_status, 1) << r.out << r.err;
  const auto lines = json_lines(r.out);
  // An assertion and not an expectation, because the first line is read right after it.
  ASSERT_EQ(lines.size(), 1u) << r.out;
  const json::object& line = lines[0];
  EXPECT_EQ(text(line.at("fixture")), "case");
  EXPECT_EQ(text(line.at("verdict")), "failed");
  EXPECT_EQ(text(line.at("failureCode")), m.code) << r.out;
  EXPECT_NE(text(line.at("cause")).find(m.cause), std::string::npos) << text(line.at("cause"));
  EXPECT_FALSE(text(line.at("hint")).empty());
  // The path in the JSON line must lead to a file that still exists after nevik has ended.
  EXPECT_TRUE(fs::is_regular_file(text(line.at("report"))));
  // People read the same cause on standard error under --json.
  EXPECT_NE(r.err.find("FAIL  case"), std::string::npos) << r.err;
  // The failure code stands in square brackets on the terminal. The same code is the type
  // attribute in the JUnit file and a member of the page's data.
  EXPECT_NE(r.err.find("[" + m.code + "]"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(m.cause), std::string::npos) << r.err;

  const std::string xml = read_file(junit);
  EXPECT_NE(xml.find("failures=\"1\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("type=\"" + m.code + "\""), std::string::npos) << xml;

  // The page is named after the fixture's id, here "case".
  const json::object page = page_data(read_file(pages / "case.html"));
  ASSERT_FALSE(page.empty()) << "no run data on the page";
  EXPECT_EQ(text(page.at("status")), "failed");
  EXPECT_EQ(text(page.at("failureCode")), m.code);
  EXPECT_NE(text(page.at("verdict")).find(m.code), std::string::npos) << text(page.at("verdict"));

  // Nothing but the report is left beside it.
  for (const auto& entry : fs::directory_iterator(tmp.path() / "artifacts" / "nevik-test")) {
    // The session's own files have to be gone once the verdict is made. The directory iterator
    // throws if the folder is absent, so the loop also demands that it was created.
    EXPECT_TRUE(entry.path().string().ends_with("-report.json")) << entry.path();
  }
}

// The row's name becomes part of the test's name. GoogleTest accepts only letters, digits and
// underscores there and wants each name once, so a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(Mistakes, NevikTestMistake, ::testing::ValuesIn(mistakes()),
                         [](const auto& info) { return info.param.name; });

// The stricter checks are nevik's own: --lenient gives the exact run's verdict.
TEST(NevikTest, LenientGivesTheExactRunsVerdict) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  auto project = TestProject::basic();
  // The same fixture as the row PayloadBreaksItsSchema, which fails with strict_payload_schema.
  // Only the option differs between the two.
  project.fixtures() =
      json::array{fixture("case", {"station-1"}, 1,
                          script({publish({source("station-1")}),
                                  observe({{"payload", json::object{{"celsius", "hot"}}}})}))};
  project.write(tmp.path());
  const ProgramResult r = nevik_run(
      {"test", "--project", tmp.path().string(), "--executable", test_connector(), "--lenient"});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  // The person's line is on standard output here because --json is not given.
  EXPECT_NE(r.out.find("PASS  case"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 of 1 fixture passed"), std::string::npos) << r.out;
}

// Found from a folder inside the project, built by its settings file, every fixture in order;
// plain lines (no colour, no progress) when the output is not a terminal.
TEST(NevikTest, FindsTheProjectBuildsAndRunsEveryFixture) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  auto project = TestProject::basic();
  project.fixtures() = json::array{passing_fixture("first"), passing_fixture("second", 2)};
  // The command line names no executable, so it has to come from this file. The build copies the
  // test connector into place. Its path is set inside single quotes within a JSON string, so it
  // must hold neither kind of quote nor a backslash.
  project.files["nevik.json"] =
      R"({"executable": "bin/connector", "build": "mkdir -p bin && cp ')" + test_connector() +
      R"(' bin/connector && echo built"})";
  project.write(tmp.path());
  // Two folders below the project, so nevik must search upwards more than one level.
  fs::create_directories(tmp.path() / "src" / "deep");

  const ProgramResult r = nevik_in(tmp.path() / "src" / "deep", "test");
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  // The build used a relative path, so finding the file here shows that it ran in the project's
  // folder and not in src/deep.
  EXPECT_TRUE(fs::exists(tmp.path() / "bin" / "connector"));
  const auto first = r.out.find("PASS  first");
  const auto second = r.out.find("PASS  second");
  ASSERT_NE(first, std::string::npos) << r.out;
  ASSERT_NE(second, std::string::npos) << r.out;
  // Compares positions in the output, which shows the fixtures were reported in the descriptor's
  // order.
  EXPECT_LT(first, second);
  // The second fixture expects two observations, so this text comes from its line.
  EXPECT_NE(r.out.find("2 of 2 observations"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("RUN   first"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no escape sequences off a terminal";

  // One named fixture only.
  const ProgramResult one = nevik_in(tmp.path(), "test second --no-build");
  // --no-build relies on the bin/connector that the first run left behind.
  EXPECT_EQ(one.exit_status, 0) << one.err;
  // The fixture that was not asked for must not be mentioned at all, not even as skipped.
  EXPECT_EQ(one.out.find("first"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("PASS  second"), std::string::npos) << one.out;
}

TEST(NevikTest, AFailedBuildIsShownAndNothingRuns) {
  TempDir tmp;
  auto project = TestProject::basic();
  // The semicolon lets the command print a line before it fails, so its output and its status can
  // be checked apart.
  project.files["nevik.json"] =
      R"({"executable": "bin/connector", "build": "echo compiler says no; exit 3"})";
  project.write(tmp.path());
  const ProgramResult r = nevik_run({"test", "--project", tmp.path().string()});
  // 2 and not 1, because no fixture was judged. No connector starts either, so this test does not
  // need Landlock.
  EXPECT_EQ(r.exit_status, 2);
  // What the build wrote is passed on to standard output, while nevik's own sentence about it goes
  // to standard error.
  EXPECT_NE(r.out.find("compiler says no"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("failed with exit status 3"), std::string::npos) << r.err;
  // The build comes before anything is written, so a failed one leaves no artifacts folder.
  EXPECT_FALSE(fs::exists(tmp.path() / "artifacts"));
}

// When nothing can run, CI still gets its files: one error case naming why, never an old file.
TEST(NevikTest, ABuildFailureOrARefusedProjectIsAnErrorCaseForCI) {
  // One way to keep the runs from starting. `spoil` changes the project in memory before it is
  // written, and `says` is a piece of text the JUnit file must carry.
  struct Case {
    std::string name;
    std::function<void(TestProject&)> spoil;
    int status;
    std::string code;
    std::string says;
  };
  // The two rows differ in exit status: a failed build gives 2, a refused project 1. Both still
  // yield a single error case.
  const std::vector<Case> cases = {
      {"failed build",
       [](TestProject& p) {
         p.files["nevik.json"] =
             R"({"executable": "bin/connector", "build": "echo compiler says no; exit 3"})";
       },
       2, "build_failed", "compiler says no"},
      {"refused project", [](TestProject& p) { p.files["schemas/alert.json"] = "{not json"; }, 1,
       "project_refused", "alert.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto project = TestProject::basic();
    c.spoil(project);
    project.write(tmp.path());
    const fs::path junit = tmp.path() / "junit.xml";
    // An old file that looks like a full success. If nevik left it in place, CI would read nine
    // passed tests, and the checks for errors="1" below would fail.
    write_file(junit, "<testsuites tests=\"9\" failures=\"0\"/>");
    // --executable is given in both rows. In the first one the build from nevik.json must run and
    // fail all the same.
    const ProgramResult r = nevik_run({"test", "--project", tmp.path().string(), "--executable",
                                       test_connector(), "--json", "--junit", junit.string()});
    EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
    const auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    // "error" means no verdict on the connector was reached, in contrast to "failed".
    EXPECT_EQ(text(lines[0].at("verdict")), "error");
    EXPECT_EQ(text(lines[0].at("failureCode")), c.code);
    const std::string xml = read_file(junit);
    EXPECT_NE(xml.find("errors=\"1\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<error message="), std::string::npos) << xml;
    EXPECT_NE(xml.find("type=\"" + c.code + "\""), std::string::npos) << xml;
    // For the build this is the command's own output and for the project the name of the broken
    // file, so a CI reader sees the reason without the log.
    EXPECT_NE(xml.find(c.says), std::string::npos) << xml;
  }
}

// What a hostile connector writes reaches the person's terminal as text, never as control
// sequences, and the JUnit file stays well-formed XML.
TEST(NevikTest, ConnectorTextIsNeverPrintedAsControlSequences) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  auto project = TestProject::basic();
  // The first sequence sets a terminal's title and the second clears its screen. The markup and
  // the quote after them are for the XML file. Each \x escape must be followed by a character that
  // is not a hex digit, or the compiler would read that character as part of the number.
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J<script>&\"";
  // The same text goes out twice, once on standard error and once as a raw frame, so both ways
  // into nevik's output are covered.
  project.fixtures() =
      json::array{fixture("case", {"station-1"}, 1,
                          script({step({{"op", "stderr"}, {"text", json::string(hostile + "\n")}}),
                                  step({{"op", "raw"}, {"text", json::string(hostile)}})}))};
  project.write(tmp.path());
  const fs::path junit = tmp.path() / "junit.xml";
  const ProgramResult r = nevik_run({"test", "--project", tmp.path().string(), "--executable",
                                     test_connector(), "--junit", junit.string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos);
  // The escape byte must appear as the four plain characters \x1b, so the person can still see
  // what was sent.
  EXPECT_NE(r.out.find("\\x1b]0;owned"), std::string::npos) << r.out;
  const std::string xml = read_file(junit);
  // XML 1.0 does not allow this byte even as a character reference, so it has to be replaced by
  // something else.
  EXPECT_EQ(xml.find('\x1b'), std::string::npos);
  EXPECT_EQ(xml.find("<script>"), std::string::npos);
  // The Python parser ends with an exception, and so a nonzero status, if the file is not
  // well-formed.
  const ProgramResult parsed = run_program(
      "/usr/bin/python3",
      {"/usr/bin/python3", "-c", "import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])",
       junit.string()});
  EXPECT_EQ(parsed.exit_status, 0) << parsed.err;
}

// JUnit output as a JUnit reader sees it: one case per fixture, the failure's message its cause.
TEST(NevikTest, JUnitOutputReadsBack) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  auto project = TestProject::basic();
  // The order matters: the reader prints one line per case, and the lines are taken below as good
  // first and bad second.
  project.fixtures() =
      json::array{passing_fixture("good"),
                  fixture("bad", {"station-1"}, 1,
                          script({step({{"op", "raw"}, {"text", "Starting up..."}})}))};
  project.write(tmp.path());
  const fs::path junit = tmp.path() / "out.xml";
  const ProgramResult r = nevik_run({"test", "--project", tmp.path().string(), "--executable",
                                     test_connector(), "--junit", junit.string()});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  // Prints name, result, failure type and message on one line for each case, with a dash where
  // there is no failure. It needs the junitparser module in the system's Python; without it the
  // script fails and so does the assertion after it.
  const char* reader = R"(
import sys
from junitparser import JUnitXml, Failure
xml = JUnitXml.fromfile(sys.argv[1])
for suite in xml:
    for case in suite:
        failures = [r for r in case.result if isinstance(r, Failure)]
        print(case.name, 'failed' if failures else 'passed',
              failures[0].type if failures else '-', failures[0].message if failures else '-')
)";
  const ProgramResult read =
      run_program("/usr/bin/python3", {"/usr/bin/python3", "-c", reader, junit.string()});
  ASSERT_EQ(read.exit_status, 0) << read.err;
  std::istringstream lines(read.out);
  std::string good, bad;
  std::getline(lines, good);
  std::getline(lines, bad);
  EXPECT_EQ(good, "good passed - -");
  // rfind with position 0 checks only the start of the line, so the message may go on after the
  // rule's name.
  EXPECT_EQ(bad.rfind("bad failed protocol_failed strict frame decoding", 0), 0u) << read.out;
}

TEST(NevikRelease, WritesTheReleaseWithLinesForBothRuns) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  auto project = TestProject::basic();
  // The project gets a folder of its own, so the release folder lies beside it and not inside it.
  project.write(tmp.path() / "project");
  const fs::path out = tmp.path() / "release";
  const ProgramResult r =
      nevik_run({"release", "--project", (tmp.path() / "project").string(), "--executable",
                 test_connector(), "--output", out.string(), "--json"});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_TRUE(fs::is_regular_file(out / "orvane.connector-submission.json"));
  const auto lines = json_lines(r.out);
  // The basic project has a single fixture, and a release runs it twice: first as "ready", then as
  // "replay".
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(text(lines[0].at("mode")), "ready");
  EXPECT_EQ(text(lines[1].at("mode")), "replay");
  // The words in brackets tell the two runs apart, because both carry the same fixture id.
  EXPECT_NE(r.err.find("PASS  smoke (first run)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("PASS  smoke (replay)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("RELEASED"), std::string::npos) << r.err;
}

// A payload that breaks its schema passes the exact `ready`; nevik refuses the release.
TEST(NevikRelease, StrictChecksRefuseTheRelease) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  auto project = TestProject::basic();
  project.fixtures() =
      json::array{fixture("smoke", {"station-1"}, 1,
                          script({publish({source("station-1")}),
                                  observe({{"payload", json::object{{"celsius", "hot"}}}})}))};
  project.write(tmp.path() / "project");
  const fs::path out = tmp.path() / "release";
  // Kept as a list so the second release below differs in --lenient and nothing else.
  const std::vector<std::string> args{
      "release",  "--project", (tmp.path() / "project").string(), "--executable", test_connector(),
      "--output", out.string()};
  const ProgramResult r = nevik_run(args);
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  // The submission file is what marks a release, so a refused one must not have it.
  EXPECT_FALSE(fs::exists(out / "orvane.connector-submission.json"));
  EXPECT_NE(r.out.find("NOT RELEASED"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("strict_payload_schema"), std::string::npos) << r.out;

  auto lenient = args;
  lenient.push_back("--lenient");
  // The same project and output folder now succeed. This shows that only the strict checks refused
  // the release and that the refusal did not spoil the folder for a later one.
  EXPECT_EQ(nevik_run(lenient).exit_status, 0);
  EXPECT_TRUE(fs::exists(out / "orvane.connector-submission.json"));
}

// A replay that publishes a counter in one member: the release names the observation and member.
TEST(NevikRelease, DriftNamesTheObservationsAndMembersThatDiffer) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  auto project = TestProject::basic();
  // The clockMember option puts a changing value into the payload's member "tick", so the first
  // run and the replay cannot agree.
  project.fixtures() = json::array{
      fixture("smoke", {"station-1"}, 1,
              script({publish({source("station-1")}), observe({{"clockMember", "tick"}})}))};
  project.write(tmp.path() / "project");
  const fs::path out = tmp.path() / "release";
  const fs::path pages = tmp.path() / "pages";
  // --lenient turns off nevik's stricter checks, so the refusal has to come from comparing the two
  // runs.
  const ProgramResult r = nevik_run({"release", "--project", (tmp.path() / "project").string(),
                                     "--executable", test_connector(), "--output", out.string(),
                                     "--lenient", "--html", pages.string()});
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  // The kind of drift and the member's JSON pointer are both required: the first says what sort of
  // difference it is, the second where to look.
  EXPECT_NE(r.out.find("drift=payload"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/payload/tick"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(out / "orvane.connector-submission.json"));
  // Nothing half-written is left beside the release folder.
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    // The release's parent folder is searched, as that is where a partly written release would
    // lie.
    EXPECT_EQ(entry.path().filename().string().find("nevik-partial"), std::string::npos);
  }
  // A page for each run of the release, first and replay.
  EXPECT_TRUE(fs::is_regular_file(pages / "smoke-first.html"));
  // The suffixes keep the pages of the two runs apart, since both belong to the fixture "smoke".
  EXPECT_TRUE(fs::is_regular_file(pages / "smoke-replay.html"));
}

// A drift is a failure in every file CI reads: the replay's JSON line and JUnit case fail with
// the drift's code, and every report they name exists.
TEST(NevikRelease, ADriftFailsTheReplayInTheJsonAndJUnit) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  auto project = TestProject::basic();
  // "later" would pass, but it stands after the fixture that drifts. It shows what becomes of
  // fixtures the release no longer reaches.
  project.fixtures() = json::array{
      fixture("smoke", {"station-1"}, 1,
              script({publish({source("station-1")}), observe({{"clockMember", "tick"}})})),
      passing_fixture("later")};
  project.write(tmp.path() / "project");
  const fs::path junit = tmp.path() / "junit.xml";
  // An old file again, which the new result must replace although the release fails.
  write_file(junit, "<old/>");
  const ProgramResult r =
      nevik_run({"release", "--project", (tmp.path() / "project").string(), "--executable",
                 test_connector(), "--output", (tmp.path() / "release").string(), "--lenient",
                 "--json", "--junit", junit.string()});
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  const auto lines = json_lines(r.out);
  // Three lines for two fixtures: the first run of smoke, its replay, and "later" as skipped.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(text(lines[0].at("verdict")), "passed");
  EXPECT_EQ(text(lines[1].at("mode")), "replay");
  EXPECT_EQ(text(lines[1].at("verdict")), "failed");
  // The replay's run has no fault of its own. The failure is the difference from the first run, so
  // the code is the drift's and the first run's line stays "passed".
  EXPECT_EQ(text(lines[1].at("failureCode")), "replay_drift");
  EXPECT_NE(text(lines[1].at("cause")).find("/payload/tick"), std::string::npos);
  EXPECT_EQ(text(lines[2].at("fixture")), "later");
  EXPECT_EQ(text(lines[2].at("verdict")), "skipped");
  // Only the first two lines are checked for a report, because the skipped fixture had no run to
  // write one.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(fs::is_regular_file(text(lines[i].at("report")))) << text(lines[i].at("report"));
  }
  const std::string xml = read_file(junit);
  // The three cases are one passed, one failed and one skipped, so an unreached fixture counts
  // among the tests but not among the failures.
  EXPECT_NE(xml.find("tests=\"3\" failures=\"1\" errors=\"0\" skipped=\"1\""), std::string::npos)
      << xml;
  EXPECT_NE(xml.find("type=\"replay_drift\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<skipped"), std::string::npos) << xml;
}

// A release that fails leaves the previous release as it was, and `nevik explain` then explains
// the release's failed run, not an older one.
TEST(NevikRelease, AFailedReleaseKeepsThePreviousOne) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  auto project = TestProject::basic();
  // The later calls start nevik inside the project without --executable, so the settings file has
  // to name it.
  project.files["nevik.json"] = R"({"executable": ")" + test_connector() + R"("})";
  project.write(tmp.path() / "project");
  const fs::path out = tmp.path() / "release";
  ASSERT_EQ(nevik_in(tmp.path() / "project", "release --output '" + out.string() + "'").exit_status,
            0);
  // The exact content is kept for the comparison after the failed release.
  const std::string record = read_file(out / "orvane.connector-submission.json");

  // An older failing `nevik test`, then a release that fails otherwise.
  project.fixtures() = json::array{fixture(
      "smoke", {"station-1"}, 1, script({step({{"op", "raw"}, {"text", "Starting up..."}})}))};
  project.write(tmp.path() / "project");
  // Leaves an older report whose cause is strict frame decoding. The release below fails by a
  // status message instead, so the two causes show which report `nevik explain` picked.
  ASSERT_EQ(nevik_in(tmp.path() / "project", "test").exit_status, 1);
  project.fixtures() = json::array{fixture(
      "smoke", {"station-1"}, 1,
      script({step({{"op", "status"}, {"status", "failed"}, {"detail", "source_unavailable"}})}))};
  project.write(tmp.path() / "project");
  const ProgramResult failed =
      nevik_in(tmp.path() / "project", "release --output '" + out.string() + "'");
  EXPECT_EQ(failed.exit_status, 1) << failed.out << failed.err;
  // Compares the whole text, so a file rewritten with other content would be noticed as well as a
  // missing one.
  EXPECT_EQ(read_file(out / "orvane.connector-submission.json"), record);
  EXPECT_NE(failed.out.find("is unchanged"), std::string::npos) << failed.out;

  const ProgramResult explained = nevik_in(tmp.path() / "project", "explain");
  // explain ends with 1 for a failed run, like the command that made the run.
  EXPECT_EQ(explained.exit_status, 1) << explained.err;
  EXPECT_NE(explained.out.find("connector status failed"), std::string::npos) << explained.out;
  // Standard error says which command the explained run came from, and standard output carries the
  // explanation.
  EXPECT_NE(explained.err.find("of `nevik release`"), std::string::npos) << explained.err;
}

// --html: one self-contained page per fixture run.
TEST(NevikTest, WritesATimelinePagePerRun) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  auto project = TestProject::basic();
  // One fixture that passes and one that fails, because a page is due for both.
  project.fixtures() = json::array{
      passing_fixture("good"),
      fixture("bad", {"station-1"}, 1, script({step({{"op", "raw"}, {"text", "oops"}})}))};
  project.write(tmp.path());
  const fs::path pages = tmp.path() / "pages";
  const ProgramResult r = nevik_run({"test", "--project", tmp.path().string(), "--executable",
                                     test_connector(), "--html", pages.string()});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  for (const char* name : {"good.html", "bad.html"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::is_regular_file(pages / name));
    const std::string page = read_file(pages / name);
    EXPECT_NE(page.find("<html"), std::string::npos);
    // A page that loads a script or picture over the network would not open fully on a machine
    // without one.
    EXPECT_EQ(page.find("src=\"http"), std::string::npos);
  }
  EXPECT_NE(read_file(pages / "bad.html").find("strict frame decoding"), std::string::npos);
}

TEST(NevikExplain, ExplainsTheProjectsMostRecentReport) {
  if (!kernel_has_landlock()) GTEST_SKIP() << "connector-sandbox needs Landlock";
  TempDir tmp;
  auto project = TestProject::basic();
  project.fixtures() = json::array{fixture(
      "case", {"station-1"}, 1, script({step({{"op", "raw"}, {"text", "Starting up..."}})}))};
  project.files["nevik.json"] = R"({"executable": ")" + test_connector() + R"("})";
  project.write(tmp.path());
  // This run has to come first, as explain reads the report it leaves and starts no run of its own
  // here.
  ASSERT_EQ(nevik_in(tmp.path(), "test").exit_status, 1);
  const ProgramResult r = nevik_in(tmp.path(), "explain");
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_NE(r.out.find("Rule: strict frame decoding"), std::string::npos) << r.out;

  // A run only nevik's stricter checks failed is explained with nevik's verdict, not as passed.
  project.fixtures() = json::array{
      fixture("case", {"station-1"}, 2,
              script({publish({source("station-1")}), observe({{"sourceEventId", "same"}}),
                      observe({{"sourceEventId", "same"}})}))};
  // Writes the changed project over the old one in the same folder, so the first failing report is
  // still there and the newer one has to be chosen.
  project.write(tmp.path());
  ASSERT_EQ(nevik_in(tmp.path(), "test").exit_status, 1);
  const ProgramResult strict = nevik_in(tmp.path(), "explain");
  EXPECT_EQ(strict.exit_status, 1) << strict.err;
  EXPECT_NE(strict.out.find("Verdict: failed with strict_duplicate_events"), std::string::npos)
      << strict.out;
  // Both verdicts are shown, so a reader can tell that the failure comes from nevik's additional
  // check.
  EXPECT_NE(strict.out.find("the exact run's verdict: passed"), std::string::npos) << strict.out;
}

TEST(NevikCheck, ShowsTheProjectOrTheRefusalWithItsFile) {
  TempDir tmp;
  auto project = TestProject::basic();
  project.write(tmp.path());
  const ProgramResult ok = nevik_run({"check", "--project", tmp.path().string()});
  EXPECT_EQ(ok.exit_status, 0) << ok.err;
  // One piece from each part of the summary: the project's name, a protocol type with its version,
  // its schema file, a fixture and the final word.
  for (const char* shown :
       {"Weather station", "acme.reading v1", "schemas/reading.json", "smoke: Fixture", "VALID"}) {
    EXPECT_NE(ok.out.find(shown), std::string::npos) << shown << "\n" << ok.out;
  }

  // Breaks one schema of the project that was just found valid, so the refusal can only come from
  // this file.
  write_file(tmp.path() / "schemas" / "alert.json", "{not json");
  const ProgramResult refused = nevik_run({"check", "--project", tmp.path().string()});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.out.find("REFUSED"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("schemas/alert.json"), std::string::npos) << refused.out;

  // The same refusal as the exact command gives.
  const ProgramResult exact =
      run_program(nevik_program(), {nevik_program(), "status", "--project", tmp.path().string()});
  ASSERT_EQ(exact.exit_status, 1);
  // The last character, the line's end, is cut off before the search. The match then does not
  // depend on what nevik prints right after the shared sentence.
  EXPECT_NE(refused.out.find(exact.err.substr(0, exact.err.size() - 1)), std::string::npos)
      << exact.err;
}

// The fixture rule's refusal names the fixture and what differs, beside the exact text.
TEST(NevikCheck, AFixtureRefusalNamesTheFixtureAndTheDifference) {
  // `spoil` receives the list of fixtures itself, so a row can change a fixture or add one.
  struct Case {
    std::string name;
    std::function<void(json::array&)> spoil;
    std::string says;
  };
  // Each row breaks one condition. In the first the count says 2 while the list has one type, in
  // the second the same fixture stands twice, and in the third the count still fits but the type
  // is not declared.
  const std::vector<Case> cases = {
      {"count", [](json::array& f) { f[0].as_object()["expectedObservationCount"] = 2; },
       "fixture \"smoke\" in orvane.connector.json: expectedObservationCount is 2 but "
       "expectedProtocolTypes lists 1"},
      {"twice", [](json::array& f) { f.push_back(f[0]); },
       "fixture \"smoke\" in orvane.connector.json: an earlier fixture has the same id"},
      {"type",
       [](json::array& f) {
         f[0].as_object()["expectedProtocolTypes"] = json::array{"acme.nothing"};
       },
       "expectedProtocolTypes names \"acme.nothing\", which the descriptor does not declare"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto project = TestProject::basic();
    c.spoil(project.fixtures());
    project.write(tmp.path());
    const ProgramResult r = nevik_run({"check", "--project", tmp.path().string()});
    EXPECT_EQ(r.exit_status, 1);
    // The general sentence is the same for all rows. The specific one must stand beside it and not
    // replace it.
    EXPECT_NE(r.out.find("Every connector fixture must be uniquely named"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

TEST(NevikCheck, ListsTheConfigurationFormsFieldsInTheFormsOrder) {
  TempDir tmp;
  const std::filesystem::path project = tmp.path() / "configurable";
  // The project comes from nevik's own template for --network, so changing that template's form
  // means changing the text expected below.
  ASSERT_EQ(nevik_run({"new", "--network", project.string()}).exit_status, 0);
  const ProgramResult r = nevik_run({"check", "--project", project.string()});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The text ends with the line's end, so a further field after serviceEndpoint would fail the
  // test.
  EXPECT_NE(r.out.find("Configuration form  configuration/form.json: deviceName (text), "
                       "serviceEndpoint (network_endpoint)\n"),
            std::string::npos)
      << r.out;
}

// One command line and what it must give. An empty `says` or `prints` means that stream is not
// searched, though a row with status 2 must leave standard output empty in any case.
struct BadInput {
  std::string name;
  std::vector<std::string> args;  // after the program; "{project}" is a valid project
  int status;
  std::string says;  // on standard error ("" for help, which goes to standard output)
  std::string prints;
};

TEST(NevikCommandLine, HelpAndBadInput) {
  TempDir tmp;
  TestProject::basic().write(tmp.path() / "project");
  const std::string project = (tmp.path() / "project").string();
  // This folder holds the project's folder but no descriptor of its own. The row "no project
  // found" therefore also shows that --project does not search downwards.
  const std::string empty = tmp.path().string();
  // A suggestion appears only when a known word is close: "tset" leads to "test", while "xyz" gets
  // none. Where a row ends its text with a line break, nothing may follow on that line.
  const std::vector<BadInput> cases = {
      {"help", {"--help"}, 0, "", "check"},
      {"help subcommand", {"help", "test"}, 0, "", "--lenient"},
      {"subcommand --help", {"release", "--help"}, 0, "", "--output"},
      {"help of every subcommand", {"help", "explain"}, 0, "", "REPORT"},
      {"version", {"--version"}, 0, "", "nevik 0.1.0"},
      {"no subcommand", {}, 2, "", ""},
      {"unknown subcommand", {"frobnicate"}, 2, "frobnicate", ""},
      {"unknown option", {"test", "--verbose"}, 2, "--verbose", ""},
      {"help of an unknown subcommand", {"help", "frobnicate"}, 2, "frobnicate", ""},
      {"help alone is the program's help", {"help"}, 0, "", "run every fixture and its replay"},
      {"help of a mistyped subcommand",
       {"help", "relase"},
       2,
       "nevik: unknown subcommand \"relase\"; did you mean \"release\"?\n",
       ""},
      {"mistyped subcommand",
       {"tset"},
       2,
       "nevik: unknown subcommand \"tset\"; did you mean \"test\"?\n"
       "Run 'nevik --help' for the usage.\n",
       ""},
      {"subcommand like none", {"xyz"}, 2, "nevik: unknown subcommand \"xyz\"\nRun", ""},
      {"mistyped option",
       {"test", "--jsn"},
       2,
       "nevik: unknown option \"--jsn\"; did you mean \"--json\"?\n",
       ""},
      {"mistyped option with its value",
       {"test", "--junt=out.xml"},
       2,
       "nevik: unknown option \"--junt\"; did you mean \"--junit\"?\n",
       ""},
      {"mistyped option of the program", {"--verison"}, 2, "did you mean \"--version\"?", ""},
      {"mistyped required option",  // not hidden behind "--output is required"
       {"release", "--outptu", "{empty}/release", "--project", "{project}"},
       2,
       "nevik: unknown option \"--outptu\"; did you mean \"--output\"?\n",
       ""},
      {"release without --output", {"release", "--project", "{project}"}, 2, "--output", ""},
      {"no project found", {"test", "--project", "{empty}"}, 2, "orvane.connector.json", ""},
      {"no executable", {"test", "--project", "{project}"}, 2, "--executable", ""},
      {"missing executable",
       {"test", "--project", "{project}", "--executable", "{empty}/nothing"},
       2,
       "missing",
       ""},
      {"unknown fixture", {"test", "nosuch", "--project", "{project}"}, 2, "nosuch", ""},
      {"new without a folder", {"new"}, 2, "directory", ""},
      {"new in an unknown language", {"new", "{empty}/x", "--lang", "go"}, 2, "go", ""},
      {"new into a folder that is not empty", {"new", "{project}"}, 2, "is not empty", ""},
      {"junit into a missing folder",
       {"test", "--project", "{project}", "--junit", "{empty}/no/such/file.xml"},
       2,
       "--junit",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (auto a : c.args) {
      if (a == "{project}") a = project;
      // {project} must be the whole argument, but {empty} is a prefix of 7 characters and the rest
      // is kept, so "{empty}/nothing" becomes a path to a missing file.
      if (a.starts_with("{empty}")) a = empty + a.substr(7);
      args.push_back(a);
    }
    const ProgramResult r = nevik_run(args);
    EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
    if (!c.says.empty()) {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    if (!c.prints.empty()) {
      EXPECT_NE(r.out.find(c.prints), std::string::npos) << r.out;
    }
    if (c.status == 2) {
      // Scripts read standard output as results, so a usage error must not put anything there.
      EXPECT_EQ(r.out, "");
    }
  }
  // Bad input writes nothing into the project.
  EXPECT_FALSE(fs::exists(tmp.path() / "project" / "artifacts"));
  // Checked once after all rows, because they share one project and a trace left by any of them
  // would still be there.
  EXPECT_FALSE(fs::exists(tmp.path() / "project" / ".orvane"));
}

TEST(NevikCommandLine, HelpTopicsShowWhatTheHelpOptionShows) {
  // Each pair holds two ways to ask for the same help, the second by option. The last pair covers
  // help about the help subcommand itself.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"help"}, {"--help"}},
      {{"help", "test"}, {"test", "--help"}},
      {{"help", "new"}, {"new", "--help"}},
      {{"help", "help"}, {"help", "--help"}},
  };
  for (const auto& [topic, option] : cases) {
    SCOPED_TRACE(topic.back());
    const ProgramResult by_topic = nevik_run(topic);
    const ProgramResult by_option = nevik_run(option);
    EXPECT_EQ(by_topic.exit_status, 0) << by_topic.err;
    EXPECT_EQ(by_option.exit_status, 0) << by_option.err;
    // Two empty outputs would also be equal, so the text is first required to exist.
    EXPECT_NE(by_topic.out, "");
    EXPECT_EQ(by_topic.out, by_option.out);
  }
}

TEST(NevikCommandLine, BashCompletionOffersSubcommandsAndOptions) {
  // NEVIK_SOURCE_DIR is a macro that must be a string literal, set when the test is compiled. The
  // completion script is read from the source folder and not from an installed copy.
  const std::string script = std::string(NEVIK_SOURCE_DIR) + "/nevik.bash";
  // Does by hand what bash does when Tab is pressed: it fills COMP_WORDS and COMP_CWORD, calls the
  // completion function and prints COMPREPLY. `cword` counts from 0 with "nevik" as the first
  // word, so 1 is the subcommand and 2 the word after it.
  auto complete = [&](const std::string& words, int cword) {
    return run_program("/bin/bash", {"/bin/bash", "-c",
                                     "source '" + script + "'; COMP_WORDS=(" + words +
                                         "); COMP_CWORD=" + std::to_string(cword) +
                                         "; _nevik; echo \"${COMPREPLY[*]}\""})
        .out;
  };
  // The whole output is compared, so "test" must be the single suggestion for "te". The line's end
  // comes from echo.
  EXPECT_EQ(complete("nevik te", 1), "test\n");
  EXPECT_EQ(complete("nevik release --ou", 2), "--output\n");
  // Several options match here, so only the presence of one is checked and adding an option does
  // not break the test.
  EXPECT_NE(complete("nevik test --", 2).find("--lenient"), std::string::npos);
}

}  // namespace
}  // namespace vorhal::nevik
