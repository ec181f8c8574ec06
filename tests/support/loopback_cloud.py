#!/usr/bin/env python3
"""A scripted stand-in for the cloud agent API on loopback, for tests and for trying the agent.

Serves HTTPS (or plain HTTP with --plain) on 127.0.0.1, on --port or a free port, which it
prints as "PORT <n>" on standard output. Answers come from a JSON script file, read again for every
request, that maps a request path (without the query) to a list of answers; the answers are used
in turn and the last one repeats:

  {"/api/v1/agent/live-status": [{"status": 200, "body": {"busy": true, "payload": "In a meeting"}},
                                 {"status": 401, "headers": {"Retry-After": "45"}}]}

An answer may also say "delay" (seconds before answering), "hang" (never answer), "close" (close
the connection without answering) or "garbage" (that many bytes of noise as the body). A path
that the script does not name answers 404. Every request is appended to the record file as one
JSON line: connection number, method, path with query, headers and body; every accepted
connection as {"connection": n, "opened": true}.

Only the standard library is used.
"""

import argparse
import json
import os
import random
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--plain", action="store_true")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (default: a free one)")
    parser.add_argument("--idle-close", type=float, default=30.0,
                        help="seconds after which an idle connection is closed")
    args = parser.parse_args()

    lock = threading.Lock()
    used = {}  # path -> answers used so far
    connections = [0]

    def record(entry):
        with lock, open(args.record, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        timeout = args.idle_close
        disable_nagle_algorithm = True  # headers and body are separate writes

        def setup(self):
            super().setup()
            with lock:
                connections[0] += 1
                self.number = connections[0]
            record({"connection": self.number, "opened": True})

        def log_message(self, *_):
            pass

        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
            record({"connection": self.number, "method": self.command, "path": self.path,
                    "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})
            with open(args.script, encoding="utf-8") as f:
                script = json.load(f)
            path = self.path.split("?", 1)[0]
            answers = script.get(path)
            if not answers:
                self.reply(404, {}, b"")
                return
            with lock:
                index = used.get(path, 0)
                used[path] = index + 1
            planned = answers[min(index, len(answers) - 1)]
            if planned.get("delay"):
                time.sleep(planned["delay"])
            if planned.get("hang"):
                time.sleep(3600)
            if planned.get("close"):
                self.close_connection = True
                return
            if "garbage" in planned:
                noise = random.Random(7).randbytes(int(planned["garbage"]))
                self.reply(planned.get("status", 200), planned.get("headers", {}), noise)
                return
            payload = planned.get("body", "")
            data = payload.encode("utf-8") if isinstance(payload, str) else json.dumps(payload).encode()
            self.reply(planned.get("status", 200), planned.get("headers", {}), data)

        def reply(self, status, headers, data):
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            if not any(name.lower() == "content-type" for name in headers):
                self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_PATCH = answer

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.handle_error = lambda *_: None  # refused handshakes and dropped clients are expected
    if not args.plain:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
