#!/usr/bin/env python3
"""A stand-in for the greenhouse gateway: serves the files of this folder over HTTP on 127.0.0.1.

    python3 gateway/serve.py [PORT]

PORT defaults to 8765, the port the fixtures name; 0 lets the system pick a free one. Once the
service listens, it prints its origin (for example http://127.0.0.1:8765) as the first line of
its standard output, so a script can wait for that line before it starts a run. It logs each
request on standard error and runs until it is stopped (Ctrl-C or a signal).
"""
import functools
import http.server
import pathlib
import sys


def main() -> int:
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 8765
    handler = functools.partial(http.server.SimpleHTTPRequestHandler,
                                directory=str(pathlib.Path(__file__).resolve().parent))
    with http.server.ThreadingHTTPServer(("127.0.0.1", port), handler) as server:
        print(f"http://127.0.0.1:{server.server_address[1]}", flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
