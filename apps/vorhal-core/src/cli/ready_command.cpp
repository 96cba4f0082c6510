/*
 * Builds a release directory from a project whose fixtures give the same evidence twice. File
 * names are checked first; then each fixture runs as "ready" and as "replay", and the first pair
 * that does not agree, or that the observer refuses, ends the command. Once all fixtures agree,
 * the executable is copied, the payload schemas are written, and a submission record collects the
 * digests, names and sizes. Each step returns early on failure, so the record is written only
 * after everything it describes.
 */
#include "cli/ready_command.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <system_error>

#include "cli/output_files.h"
#include "cli/run_fixture.h"
#include "common/state_layout.h"
#include "project/paths.h"
#include "run/verdict.h"
#include "support/digest.h"
#include "support/file_io.h"

namespace vorhal::cli {
namespace {

namespace asio = boost::asio;

// Serves both as the suffix of the artifact's file name and as the target in the submission
// record.
constexpr std::string_view kTarget = "linux";

// Only the whole names "." and ".." are refused, so "a..b" passes. A NUL matters because C file
// calls such as chmod and stat would end the path there.
bool is_safe_file_name_part(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Missing bytes give no digest, whereas a file that is present but empty still gets one.
std::optional<std::string> optional_digest(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  return digest_string(*bytes);
}

std::string now_rfc3339() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Rounding down keeps the remainder between 0 and 999999999, which fits the unsigned parameter.
  // 1.25 s gives 1 and 250000000; a clock at -0.25 s would give -1 and 750000000, not a negative
  // fraction.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  return rfc3339_utc(secs.count(), static_cast<std::uint32_t>(nanos.count()));
}

struct ReleaseArtifact {
  std::string name;
  std::string digest;
};

// Copies the executable into the release directory, so a binary name "conn" becomes "conn-linux",
// and returns that name with the digest of the copy.
expected<ReleaseArtifact, std::string> write_release_artifact(const std::string& output,
                                                              const std::string& executable,
                                                              const std::string& binaryName) {
  ReleaseArtifact artifact;
  artifact.name = binaryName + "-" + std::string(kTarget);
  const std::string path = project::join_path(output, artifact.name);
  std::error_code ec;
  // A symbolic link left at the artifact's name is replaced, never written through: the copy
  // must land inside the release directory.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
    std::filesystem::remove(path, ec);
  }
  std::filesystem::copy_file(executable, path, std::filesystem::copy_options::overwrite_existing,
                             ec);
  // copy_file clears the error code when it succeeds, so this tests the copy alone and not the
  // link check or removal before it.
  if (ec) return unexpected(std::string("Could not copy connector release artifact"));
  // Leaves the artifact readable, writable and executable by its owner only, whatever mode the
  // copy gave it.
  if (::chmod(path.c_str(), 0700) != 0) {
    return unexpected(std::string("Could not secure connector release artifact"));
  }
  // The digest is taken from the copy, not from the source executable, so it describes the bytes
  // that lie in the release directory.
  const auto bytes = read_file(path);
  if (!bytes) return unexpected(std::string("Could not digest connector release artifact"));
  artifact.digest = digest_string(*bytes);
  return artifact;
}

// Writes one canonical schema file per distinct payload schema digest; returns digest -> the
// file's path relative to the release directory.
expected<std::map<std::string, std::string>, std::string> write_schema_artifacts(
    const std::string& output, const project::LoadedProject& project) {
  std::error_code ec;
  const std::string directory = project::join_path(output, "schemas");
  std::filesystem::create_directories(directory, ec);
  if (ec || !std::filesystem::is_directory(directory, ec)) {
    return unexpected(std::string("Could not create connector schema artifact directory"));
  }
  std::map<std::string, std::string> written;
  for (const auto& artifact : project.declaredProtocols) {
    // Protocols that share a payload schema digest share one file, written for the first of them.
    if (written.contains(artifact.payloadSchemaDigest)) continue;
    std::string name = artifact.payloadSchemaDigest;
    // The seven characters of "sha256:" are dropped from the file name only: "sha256:ab12" becomes
    // "ab12.schema.json". The map key keeps the full digest, so it can be looked up with a
    // protocol's payloadSchemaDigest.
    if (name.starts_with("sha256:")) name.erase(0, 7);
    name += ".schema.json";
    if (!write_file(project::join_path(directory, name), artifact.canonicalPayloadSchema)) {
      return unexpected(std::string("Could not write canonical connector schema artifact"));
    }
    written.emplace(artifact.payloadSchemaDigest, "schemas/" + name);
  }
  return written;
}

}  // namespace

expected<void, std::string> check_release_file_names(const project::ConnectorProject& project) {
  if (!is_safe_file_name_part(project.identity.binaryName)) {
    return unexpected(std::string(
        "Connector binary name cannot be used as a file name inside the release directory"));
  }
  for (const auto& fixture : project.scenarios) {
    if (!is_safe_file_name_part(fixture.id)) {
      return unexpected(std::string(
          "Connector fixture id cannot be used as a file name inside the release directory"));
    }
  }
  return {};
}

std::string rfc3339_utc(std::int64_t seconds, std::uint32_t nanoseconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  // gmtime_r fills the local struct instead of a shared static one. Years count from 1900 and
  // months from 0, hence the additions below; 0 seconds gives 1970-01-01T00:00:00.
  gmtime_r(&t, &utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string out = buf;
  if (nanoseconds != 0) {
    char fraction[16];
    // Zero padding keeps the place value: 5000000 becomes "005000000", is cut to three digits and
    // gives ".005", while 250000 gives ".000250". The larger divisor is tested first because its
    // multiples also divide by 1000. The value must be below 1000000000 to fit nine digits.
    std::snprintf(fraction, sizeof fraction, "%09u", nanoseconds);
    std::size_t digits = 9;
    if (nanoseconds % 1000000 == 0) {
      digits = 3;
    } else if (nanoseconds % 1000 == 0) {
      digits = 6;
    }
    out += '.';
    out.append(fraction, digits);
  }
  return out + "+00:00";
}

// The output, project, executable and sandbox arguments are dereferenced without a test, so the
// caller must have set them. The parameters are references or a pointer and must outlive the
// awaited coroutine.
asio::awaitable<expected<SubmissionRecord, std::string>> ready_command(
    const CommandLineArguments& arguments, const project::LoadedProject& project,
    const ReadyObserver* observer) {
  if (auto names = check_release_file_names(project.project); !names) {
    co_return unexpected(std::move(names).error());
  }
  const std::string& output = *arguments.output;

  SubmissionRecord record;
  for (const auto& fixture : project.project.scenarios) {
    auto request = [&](std::string mode) {
      FixtureRunRequest r;
      r.mode = std::move(mode);
      r.projectDir = *arguments.project;
      r.project = &project;
      r.fixture = &fixture;
      r.executable = *arguments.executable;
      r.sandbox = *arguments.sandbox;
      // The observer comes last, so it sees a filled request and its changes are not overwritten.
      if (observer && observer->prepareRun) observer->prepareRun(fixture, r.mode, r);
      return r;
    };
    const run::NevikReport first = co_await run_fixture(request("ready"));
    if (observer && observer->runFinished) observer->runFinished(fixture, "ready", first);
    const run::NevikReport replay = co_await run_fixture(request("replay"));
    if (observer && observer->runFinished) observer->runFinished(fixture, "replay", replay);

    // Equal evidence is not enough: two runs that failed in the same way are still not accepted.
    const bool accepted = first.status == "passed" && replay.status == "passed" &&
                          run::evidence_equal(first.evidence, replay.evidence);
    std::optional<std::string> refused;
    if (accepted && observer && observer->accept)
      refused = observer->accept(fixture, first, replay);
    if (!accepted || refused) {
      // Both reports are kept for comparison before the command fails. If one cannot be written,
      // that error is returned instead of the reason for the refusal.
      for (const auto& [report, suffix] : {std::pair{&first, layout::kFailedFirstReportSuffix},
                                           std::pair{&replay, layout::kFailedReplayReportSuffix}}) {
        if (auto w = write_record_file(project::join_path(output, fixture.id + std::string(suffix)),
                                       *report);
            !w) {
          co_return unexpected(std::move(w).error());
        }
      }
      // Set only when the two runs agreed, so the drift message below is for runs that did not.
      if (refused) co_return unexpected(std::move(*refused));
      co_return unexpected(
          "Fixture " + fixture.id + " did not replay deterministically (first_status=" +
          first.status + ", replay_status=" + replay.status +
          ", first_observations=" + std::to_string(first.evidence.observations.size()) +
          ", replay_observations=" + std::to_string(replay.evidence.observations.size()) +
          ", drift=" + run::describe_drift(first.evidence, replay.evidence) + ")");
    }

    // Only the first report is released; the replay's evidence has already been found equal to it.
    const std::string name = fixture.id + "-report.json";
    const std::string path = project::join_path(output, name);
    if (auto w = write_record_file(path, first); !w) co_return unexpected(std::move(w).error());
    // Digested as it is read back: a long run's report is never held whole a second time.
    Sha256 digest;
    if (!read_file_with(path, [&](std::string_view piece) { digest.update(piece); })) {
      co_return unexpected(std::string("Could not read Nevik report"));
    }
    record.evidence.push_back({fixture.id, name, digest.finish_digest_string()});
  }

  const auto& identity = project.project.identity;
  const auto artifact = write_release_artifact(output, *arguments.executable, identity.binaryName);
  if (!artifact) co_return unexpected(artifact.error());
  const auto schema_files = write_schema_artifacts(output, project);
  if (!schema_files) co_return unexpected(schema_files.error());

  struct stat st {};
  if (::stat(project::join_path(output, artifact->name).c_str(), &st) != 0) {
    co_return unexpected(std::string("Could not inspect connector release artifact"));
  }

  record.createdAt = now_rfc3339();
  record.identity = {identity.packageId, identity.packageVersion, identity.contributionId};
  record.target = kTarget;
  // True exactly when the project requests no resources.
  record.zeroGrantProfile = project.project.requestedResources.empty();
  record.requestedResources = project.project.requestedResources;
  record.artifact = {artifact->name, static_cast<std::uint64_t>(st.st_size), artifact->digest};
  record.descriptorDigest = digest_string(project.descriptorBytes);
  record.releaseManifestDigest = project.manifestDigest;
  if (const auto& declared = project.project.configuration) {
    record.configuration = SubmissionConfiguration{
        declared->version, declared->schemaFile, declared->formFile,
        optional_digest(project.configurationSchema), optional_digest(project.configurationForm)};
  }
  for (const auto& protocol : project.declaredProtocols) {
    // The map was built from this same list of protocols, so each digest has an entry, and several
    // protocols may point to one file.
    const auto file = schema_files->find(protocol.payloadSchemaDigest);
    record.observationSchemas.push_back(
        {protocol.type, protocol.contractVersion,
         file == schema_files->end() ? std::nullopt : std::optional<std::string>(file->second),
         protocol.payloadSchemaDigest});
  }
  const auto& contract = project.project.activityContract;
  record.activityContract.contributionId = contract.contributionId;
  for (const auto& protocol : project.acceptedProtocols) {
    record.activityContract.acceptedProtocols.push_back(project::identity_of(protocol));
  }
  record.activityContract.manualFallback = contract.manualFallback;

  // The record is written with sorted members, unlike the fixture reports, which keep their
  // declared order.
  if (auto w = write_sorted_record_file(project::join_path(output, kSubmissionRecordFile), record);
      !w) {
    co_return unexpected(std::move(w).error());
  }
  co_return record;
}

}  // namespace vorhal::cli
