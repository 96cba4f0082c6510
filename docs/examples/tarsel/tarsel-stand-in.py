#!/usr/bin/env python3
"""A stand-in for the local Tarsel service: just enough for Connector Nevik's two requests.

    tarsel-stand-in.py PORT_FILE CONTRACTS_FILE [REJECT_ABOVE_CELSIUS]

Listens on 127.0.0.1 at a free port and writes the port number to PORT_FILE.
GET /connector-nevik/contracts answers the JSON of CONTRACTS_FILE.
POST /connector-nevik/observations appends the body to submissions.jsonl and accepts it, or, when
REJECT_ABOVE_CELSIUS is given, refuses an observation whose payload's temperatureCelsius is higher.
"""
import http.server
import json
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keeps the connection open between requests

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path != "/connector-nevik/contracts":
            return self.answer(404, {"error": "not found"})
        with open(sys.argv[2]) as contracts:
            self.answer(200, json.load(contracts))

    def do_POST(self):
        if self.path != "/connector-nevik/observations":
            return self.answer(404, {"error": "not found"})
        body = self.rfile.read(int(self.headers["Content-Length"]))
        with open("submissions.jsonl", "ab") as log:
            log.write(body + b"\n")
        submission = json.loads(body)
        limit = float(sys.argv[3]) if len(sys.argv) > 3 else None
        temperature = submission["payload"].get("temperatureCelsius")
        if limit is not None and temperature is not None and temperature > limit:
            return self.answer(409, {"accepted": False, "code": "too_hot", "message": "above limit"})
        self.answer(201, {"accepted": True, "code": "accepted", "revision": 1})

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1], "w") as port_file:
    port_file.write(str(server.server_address[1]))
server.serve_forever()
