#!/usr/bin/env python3
"""Writes a valid connector project with N declared protocols (for start-up benchmarks).

usage: bench/make_project.py DIR [N [OBSERVATIONS]]

With OBSERVATIONS, the fixture "bulk" expects that many observations from the test connector
(testing/test_connector), which its configuration scripts to send them with a small payload.
"""
import json
import os
import sys


def main() -> int:
    root = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    observations = int(sys.argv[3]) if len(sys.argv) > 3 else 0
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
    if observations:
        payload = {"temperatureCelsius": 21.5, "humidityPercent": 40.0, "station": "north-field",
                   "flags": ["calibrated"]}
        script = [
            {"op": "hello"}, {"op": "status", "status": "starting"},
            {"op": "status", "status": "ready"}, {"op": "sources"},
            {"op": "observations", "count": observations, "receipts": "stream",
             "payload": payload},
            {"op": "readUntil", "type": "host.stop"}, {"op": "status", "status": "stopping"},
            {"op": "status", "status": "stopped"}, {"op": "exit", "code": 0},
        ]
        descriptor["scenarios"].append({
            "id": "bulk", "label": "Bulk",
            "configuration": {"sources": [{"sourceId": "s1", "sourceType": "acme.source",
                                           "displayName": "S1"}],
                              "script": script},
            "expectedSourceIds": ["s1"], "expectedProtocolTypes": ["acme.p0"] * observations,
            "expectedObservationCount": observations})
    with open(os.path.join(root, "orvane.connector.json"), "w") as f:
        json.dump(descriptor, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
