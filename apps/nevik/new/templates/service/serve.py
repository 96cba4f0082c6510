#!/usr/bin/env python3
"""A tiny stand-in for the service the connector reaches: answers GET /value with {"value": 42.5}.

    python3 service/serve.py [PORT]      serve in the foreground (PORT defaults to @PORT@)
    python3 service/serve.py --ensure    make sure it runs: start it in the background unless
                                         something already answers on @PORT@, then return

The host connects to the configured endpoint before the connector starts, so a run fails at once
when nothing listens there; `nevik.json` runs `--ensure` after the build for that reason. A
service started with --ensure writes its process id to service/serve.pid and ends by itself after
@IDLE_MINUTES@ minutes without a request. Replace the answer with what your device says.
"""
import http.server
import os
import pathlib
import socket
import sys
import threading
import time

DEFAULT_PORT = @PORT@
IDLE_SECONDS = @IDLE_MINUTES@ * 60
HERE = pathlib.Path(__file__).resolve().parent


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.last_request = time.monotonic()
        if self.path != "/value":
            self.send_error(404)
            return
        body = b'{"value": 42.5}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def serve(port, idle_limit):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.last_request = time.monotonic()
    if idle_limit:
        def watch():
            while time.monotonic() - server.last_request < idle_limit:
                time.sleep(5)
            server.shutdown()
        threading.Thread(target=watch, daemon=True).start()
    print(f"http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


def ensure():
    if answers(DEFAULT_PORT):
        return 0
    if os.fork() == 0:
        os.setsid()
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        (HERE / "serve.pid").write_text(str(os.getpid()))
        try:
            serve(DEFAULT_PORT, IDLE_SECONDS)
        finally:
            os._exit(0)
    for _ in range(100):
        if answers(DEFAULT_PORT):
            return 0
        time.sleep(0.05)
    print(f"the service did not start on port {DEFAULT_PORT}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    if sys.argv[1:] == ["--ensure"]:
        sys.exit(ensure())
    sys.exit(serve(int(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_PORT, 0))
