/*
 * Runs one connector fixture from executable to judged report. The executable is read and hashed,
 * its facts and the project's declarations become the supervisor's configuration, and the
 * connector is then supervised. While it runs, hooks write sources, diagnostics and restarts into
 * one shared observation context, which is also passed to the observation handler. Once
 * supervision returns, that evidence moves into the report and the verdict is reached from both. A
 * configuration that cannot be built ends the run early, with the failure in the report.
 */
#include "cli/run_fixture.h"

#include <sys/stat.h>

#include <memory>

#include "project/grants.h"
#include "run/state_directory.h"
#include "run/verdict.h"
#include "supervisor/connector_failure.h"
#include "supervisor/protocol_machine.h"
#include "supervisor/supervise.h"
#include "support/digest.h"
#include "support/file_io.h"
#include "tarsel/observation_context.h"
#include "tarsel/observation_handler.h"

namespace vorhal::cli {
namespace {

namespace asio = boost::asio;
using supervisor::HookResult;

constexpr char kExecutableUnavailable[] = "Connector executable is unavailable";
constexpr char kHealthSummaryNote[] =
    "Connector supplied a bounded health summary; raw text is not retained in Nevik evidence.";

// Both values become the reviewed size and digest in the supervisor's configuration, and the
// digest is also part of the expected identity.
struct ExecutableFacts {
  std::uint64_t size = 0;
  std::string digest;
};

// A file that cannot be read and one that cannot be examined give the same failure text, so
// callers have a single case to report.
expected<ExecutableFacts, std::string> inspect_executable(const std::string& path) {
  const auto bytes = read_file(path);
  if (!bytes) return unexpected(std::string(kExecutableUnavailable));
  ExecutableFacts facts;
  facts.digest = digest_string(*bytes);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unexpected(std::string(kExecutableUnavailable));
  facts.size = static_cast<std::uint64_t>(st.st_size);
  return facts;
}

// Fails when the executable cannot be inspected or the fixture's grants cannot be resolved.
// Nothing has been started at that point, so there is nothing to undo.
expected<supervisor::SupervisorConfig, std::string> build_supervisor_config(
    const FixtureRunRequest& request, const std::string& workdir) {
  const auto facts = inspect_executable(request.executable);
  if (!facts) return unexpected(facts.error());
  auto grants = project::resolve_requested_resources(request.project->project.requestedResources,
                                                     *request.fixture);
  if (!grants) return unexpected(grants.error());

  const auto& identity = request.project->project.identity;
  supervisor::SupervisorConfig config;
  config.sandboxPath = request.sandbox;
  config.executablePath = request.executable;
  config.workingDirectory = workdir;
  config.expectedIdentity = {identity.packageId, identity.packageVersion,
                             request.project->manifestDigest, identity.contributionId,
                             facts->digest};
  config.reviewedExecutableSize = facts->size;
  config.reviewedExecutableDigest = facts->digest;
  config.reviewedExecutableTarget = std::string(supervisor::kHostPlatform);
  config.grants = std::move(grants).value();
  config.declaredSourceTypes = request.project->project.declaration.sourceTypes;
  config.expectedSourceIds.emplace(request.fixture->expectedSourceIds.begin(),
                                   request.fixture->expectedSourceIds.end());
  config.evidenceCap = supervisor::evidence_cap(request.fixture->expectedObservationCount);
  for (const auto& artifact : request.project->declaredProtocols) {
    config.declaredProtocols.push_back(project::identity_of(artifact));
  }
  config.configuration = request.fixture->configuration;
  config.limits = supervisor::ConnectorLimits{};
  // A borrowed pointer, null when no record was asked for. The request keeps the record alive: it
  // is a by-value parameter of run_fixture and so lives in that coroutine's frame until
  // supervision has returned.
  config.options.record = request.record.get();
  // The relative timeout becomes a fixed point in time here, after the executable was read and
  // hashed. A timeout of 5000 ms therefore ends five seconds after this line, not after the
  // request was made.
  if (request.timeout)
    config.options.deadline = std::chrono::steady_clock::now() + *request.timeout;
  config.options.standardErrorTail = request.standardErrorTail;
  config.options.stop = request.stop;
  // Gives the record a starting time before supervision begins, so the field is already set when
  // nothing has been published yet.
  if (request.record) request.record->lastPublished = std::chrono::steady_clock::now();
  return config;
}

// The lambdas hold shared pointers, so the context and progress live as long as the hooks. Those
// that are coroutines reach their captures through the lambda object, which the coroutine frame
// does not copy. The hooks must therefore outlive every coroutine they start.
supervisor::SessionHooks make_hooks(std::shared_ptr<tarsel::ObservationContext> context,
                                    std::shared_ptr<RunProgress> progress) {
  supervisor::SessionHooks hooks;
  hooks.recordEvent = [context](
                          std::string_view label,
                          std::optional<std::string_view> detail) -> expected<void, std::string> {
    context->evidence.record_event(label, detail);
    return {};
  };
  hooks.handleSources = [context](const std::vector<supervisor::ConnectorSource>& sources,
                                  std::uint64_t /*revision*/) -> HookResult<void> {
    context->evidence.append_sources(sources);
    co_return expected<void, std::string>{};
  };
  hooks.handleHealth = [context](const std::optional<std::string>& summary) -> HookResult<void> {
    // The summary itself is free connector text and is never kept.
    if (summary) context->evidence.append_diagnostic(kHealthSummaryNote);
    co_return expected<void, std::string>{};
  };
  // Hands back the handler's own coroutine rather than wrapping it in another.
  hooks.handleObservation = [context,
                             progress](const supervisor::ConnectorObservation& observation) {
    // Counted before the handler runs, so an observation the handler turns down is counted too.
    if (progress) progress->observations.fetch_add(1, std::memory_order_relaxed);
    return tarsel::handleObservation(context, observation);
  };
  hooks.recordRestart = [context, progress](std::uint32_t attempt) -> HookResult<void> {
    // The restart's number; the attempt it starts is the one after.
    if (progress) progress->attempt.store(attempt + 1, std::memory_order_relaxed);
    // The evidence keeps the restart's own number: with attempt 1 it records "1" while the
    // progress display moves on to attempt 2.
    context->evidence.record_event("host.restart", std::to_string(attempt));
    co_return expected<void, std::string>{};
  };
  return hooks;
}

}  // namespace

// The request is taken by value so that it survives each suspension. The project and fixture
// inside it are plain pointers: they must not be null and must stay valid until the coroutine
// ends.
asio::awaitable<run::NevikReport> run_fixture(FixtureRunRequest request) {
  const project::LoadedProject& project = *request.project;
  const project::ConnectorScenario& fixture = *request.fixture;
  // The session itself goes to the observation context on the next line, so only this flag remains
  // for the compatibility section.
  const bool tarsel_connected = request.session.has_value();
  auto context = tarsel::new_observation_context(fixture, std::move(request.session));
  context->evidence.reserve(fixture.expectedObservationCount);

  const std::string workdir =
      run::installation_state_directory(request.projectDir, request.mode, fixture.id);
  // Clears what an earlier run with the same project directory, mode and fixture left behind. This
  // happens once, before supervision, so restarts within this run do not pass through it again.
  run::remove_state_directory(workdir);

  // These fields are filled before the configuration is tried, so a report that ends early still
  // names its project and scenario.
  run::NevikReport report;
  report.mode = request.mode;
  report.project = project.project.identity.displayName;
  report.scenario = fixture.id;
  report.zeroGrantProfile = project.project.requestedResources.empty();
  report.compatibility = run::build_protocol_compatibility(project, tarsel_connected);

  auto config = build_supervisor_config(request, workdir);
  if (!config) {
    // This exit skips supervision and judge_run, so the code and the single diagnostic are all
    // that describe the failure.
    report.errorCode = "invalid_executable";
    report.diagnostics.push_back(config.error());
    co_return report;
  }

  const auto hooks = make_hooks(context, std::move(request.progress));
  const auto outcome =
      co_await supervisor::supervise_connector(fixture.expectedObservationCount, *config, hooks);

  // Supervision has returned, so no hook appends any more: the evidence moves into the report.
  run::copy_evidence(report, context->evidence.take());
  // The verdict is given the report rather than the evidence, so the evidence has to be in the
  // report first.
  run::judge_run(report, outcome, fixture.expectedObservationCount, fixture.expectedSourceIds);
  co_return report;
}

}  // namespace vorhal::cli
