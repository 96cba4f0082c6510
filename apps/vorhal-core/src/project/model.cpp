/*
 * Copies an artifact's identifying members, leaving out its canonical schema text.
 */
#include "project/model.h"

namespace vorhal::project {

ObservationProtocolIdentity identity_of(const ProtocolArtifact& artifact) {
  return {artifact.type, artifact.contractVersion, artifact.payloadSchemaDigest};
}

}  // namespace vorhal::project
