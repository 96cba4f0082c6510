// Every observation's payload checked against its protocol's payload schema, as the project
// declares it. The explainer reports the findings; `nevik` fails a fixture on them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "project/model.h"
#include "run/evidence_lists.h"

namespace vorhal::explain {

struct PayloadFinding {
  std::string sourceEventId;
  std::string protocol;
  std::string pointer;
  std::string keyword;
  std::string message;
};

struct PayloadCheck {
  std::vector<PayloadFinding> findings;
  std::vector<std::string> notes;  // schemas that could not be used, one note each
};

PayloadCheck check_payloads(const project::LoadedProject& project,
                            const run::ObservationList& observations);

}  // namespace vorhal::explain
