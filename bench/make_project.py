#!/usr/bin/env python3
"""Writes a valid connector project with N declared protocols (for start-up benchmarks).

usage: bench/make_project.py DIR [N]
"""
import json
import os
import sys


def main() -> int:
    root = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    os.makedirs(os.path.join(root, "schemas"), exist_ok=True)
    protocols = []
    for i in range(count):
        name = f"schemas/p{i}.json"
        schema = {"type": "object", "properties": {f"v{j}": {"type": "number"} for j in range(20)},
                  "required": ["v0"], "$id": f"p{i}"}
        with open(os.path.join(root, name), "w") as f:
            json.dump(schema, f, indent=2)
        protocols.append({"type": f"acme.p{i}", "contractVersion": 1, "payloadSchemaFile": name})
    descriptor = {
        "schema": "orvane.vorhal-connector-project",
        "schemaVersion": 2,
        "identity": {"packageId": "acme.bench", "packageVersion": "1.0.0",
                     "contributionId": "acme.bench.connector", "displayName": "Bench",
                     "binaryName": "bench"},
        "declaration": {"sourceTypes": ["acme.source"], "observationProtocols": protocols},
        "activityContract": {"contributionId": "acme.activity",
                             "acceptedProtocols": protocols[:1], "manualFallback": False},
        "scenarios": [{"id": "smoke", "label": "Smoke", "configuration": {},
                       "expectedSourceIds": ["s1"], "expectedProtocolTypes": ["acme.p0"],
                       "expectedObservationCount": 1}],
    }
    with open(os.path.join(root, "orvane.connector.json"), "w") as f:
        json.dump(descriptor, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
