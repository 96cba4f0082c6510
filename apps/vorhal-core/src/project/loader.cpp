/*
 * Builds a LoadedProject from a project directory in one pass: the descriptor first, then the
 * protocol artifacts, the optional configuration files, the protocol match and finally the
 * manifest digest. Results collect in a local object that is returned only when each step has
 * succeeded, so an early return discards them all. Along the way, the name of the project file in
 * question is kept up to date for the caller.
 */
#include "project/loader.h"

#include "project/canonical.h"
#include "project/configuration.h"
#include "project/descriptor_reader.h"
#include "project/paths.h"
#include "project/validation.h"
#include "support/file_io.h"

namespace vorhal::project {
namespace {

using Failure = unexpected<std::string>;

}  // namespace

std::string descriptor_path(std::string_view project_dir) {
  return join_path(project_dir, kDescriptorFileName);
}

// Parse errors gain a prefix here, while rule failures from validate_descriptor pass through as
// worded there.
expected<ConnectorProject, std::string> parse_and_validate_descriptor(std::string_view bytes) {
  auto project = read_descriptor(bytes);
  if (!project) return Failure("Connector project descriptor is invalid: " + project.error());
  auto valid = validate_descriptor(*project);
  if (!valid) return Failure(std::move(valid).error());
  return project;
}

expected<LoadedProject, std::string> load_project(const std::optional<std::string>& project_dir,
                                                  std::string* concerns) {
  if (!project_dir) return Failure("--project is required");
  // Every step reads the descriptor's rules unless it says otherwise below.
  std::string ignored;
  // Bound to the caller's string or to the local one, so later steps write it without a null test.
  // It is written on success too, and left alone when project_dir is absent.
  std::string& file = concerns ? *concerns : ignored;
  file = std::string(kDescriptorFileName);

  const std::string path = descriptor_path(*project_dir);
  auto bytes = read_file(path);
  // Whether the directory or only the file is missing is deliberately not told apart.
  if (!bytes) return Failure("Connector project descriptor is unavailable");

  LoadedProject loaded;
  auto project = parse_and_validate_descriptor(*bytes);
  if (!project) return Failure(std::move(project).error());
  loaded.project = std::move(*project);
  // The bytes are moved only after parsing has read them; the release descriptor is later derived
  // from this text, not from the parsed records.
  loaded.descriptorBytes = std::move(*bytes);
  const ConnectorProject& descriptor = loaded.project;

  const std::optional<std::string> root = parent_directory(path);
  if (!root) return Failure("Connector project directory is unavailable");

  auto declared =
      build_protocol_artifacts(*root, descriptor.declaration.observationProtocols, &file);
  if (!declared) return Failure(std::move(declared).error());
  loaded.declaredProtocols = std::move(*declared);
  auto accepted =
      build_protocol_artifacts(*root, descriptor.activityContract.acceptedProtocols, &file);
  if (!accepted) return Failure(std::move(accepted).error());
  loaded.acceptedProtocols = std::move(*accepted);

  if (const auto& configuration = descriptor.configuration) {
    // Set before the load, so that a failed read names the schema file; the form gets the same
    // treatment.
    file = configuration->schemaFile;
    auto schema =
        load_configuration_file(*root, configuration->schemaFile, kConfigurationSchemaLabel);
    if (!schema) return Failure(std::move(schema).error());
    file = configuration->formFile;
    auto form = load_configuration_file(*root, configuration->formFile, kConfigurationFormLabel);
    if (!form) return Failure(std::move(form).error());
    // The form, the schema and the fixtures' configurations are checked together; the form is
    // where most of them are written.
    auto checked = check_configuration(configuration->version, schema->document, form->document,
                                       descriptor.scenarios);
    if (!checked) return Failure(std::move(checked).error());
    // Later failures, such as a protocol mismatch, concern the descriptor again.
    file = std::string(kDescriptorFileName);
    // The artifacts are moved out only once the check has passed. Without a configuration both
    // optionals stay empty and reach manifest_digest that way.
    loaded.configurationSchema = std::move(schema->artifact);
    loaded.configurationForm = std::move(form->artifact);
    loaded.configurationFields = std::move(*checked);
  }

  auto match = check_exact_protocol_match(loaded.declaredProtocols, loaded.acceptedProtocols);
  if (!match) return Failure(std::move(match).error());

  auto release = release_descriptor(loaded.descriptorBytes);
  if (!release) return Failure(std::move(release).error());
  loaded.manifestDigest = manifest_digest(*release, loaded.declaredProtocols,
                                          loaded.configurationSchema, loaded.configurationForm);
  return loaded;
}

}  // namespace vorhal::project
