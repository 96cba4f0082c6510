// `nevik new`: writes a new connector project that passes its own fixtures at once: descriptor,
// payload schema, configuration form and schema, two fixtures, the connector's source on the
// chosen language's connector kit (the kit copied beside it), nevik.json with the build command,
// and with `network` a network endpoint field, its grant and a tiny local service.
#pragma once

#include <filesystem>
#include <string>

#include "support/expected.h"

namespace vorhal::nevik {

enum class KitLanguage { c, cpp, rust };

struct NewProjectOptions {
  std::filesystem::path directory;
  KitLanguage language;
  bool network = false;
};

// Refuses a directory that exists and is not empty (or is not a directory); creates it
// otherwise. The failure is a sentence for the user.
expected<void, std::string> write_new_project(const NewProjectOptions& options);

}  // namespace vorhal::nevik
