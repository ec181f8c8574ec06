#!/usr/bin/env python3
"""A scripted stand-in for the cloud agent API on loopback, for tests and for trying the agent.

Serves HTTPS (or plain HTTP with --plain) on 127.0.0.1 (or --host), on --port or a free port, which it
prints as "PORT <n>" on standard output. Answers come from a JSON script file, read again for every
request, that maps a request path (without the query) to a list of answers; the answers are used
in turn and the last one repeats:

  {"/api/v1/agent/live-status": [{"status": 200, "body": {"busy": true, "payload": "In a meeting"}},
                                 {"status": 401, "headers": {"Retry-After": "45"}}]}

An answer may also say "delay" (seconds before answering), "hang" (never answer), "close" (close
the connection without answering), "garbage" (that many bytes of noise as the body) or "interim"
(a list of 1xx statuses sent, each with a header, before the answer), "http10" (answer as an
HTTP/1.0 server does: that version, and the connection closed after the answer), and "trailing"
(a text sent right after the answer, in the same write, as if it were more than the answer). A path
that the script does not name answers 404.

A "faults" entry in the script ({"faults": {"seed": 7, "rate": 0.4}}) makes the cloud misbehave at
random, on a schedule drawn from the seed: each request, with that chance, gets one of the faults
in FAULTS instead of its answer (a 401 storm or a 5xx series holds for the next few requests of
the path too). Each fault is recorded as {"fault": kind, "path": path}. Every request is appended to the record file as one
JSON line: connection number, method, path with query, headers and body; every accepted
connection as {"connection": n, "opened": true}.

Only the standard library is used.
"""

import argparse
import email.utils
import json
import os
import random
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FAULTS = ["timeout", "reset", "truncated", "oversized", "non_json", "close", "slow",
          "unauthorised", "server_error"]


def retry_after_forms(rng):
    """Every form a Retry-After header takes, short enough for a run of minutes."""
    now = time.time()
    return rng.choice([None, "0", "3", "1.5", "-4", "abc", "", " 2 ",
                       email.utils.formatdate(now + 4, usegmt=True),
                       email.utils.formatdate(now - 3600, usegmt=True)])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--plain", action="store_true")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (default: a free one)")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (::1 for IPv6)")
    parser.add_argument("--idle-close", type=float, default=30.0,
                        help="seconds after which an idle connection is closed")
    args = parser.parse_args()

    lock = threading.Lock()
    used = {}  # path -> answers used so far
    connections = [0]
    chaos = {"rng": None, "series": {}}  # path -> [fault, requests left]

    def draw_fault(path, faults):
        """The fault for this request, or None; the schedule comes from the seed."""
        with lock:
            if chaos["rng"] is None:
                chaos["rng"] = random.Random(faults.get("seed", 1))
            rng = chaos["rng"]
            series = chaos["series"].get(path)
            if series and series[1] > 0:
                series[1] -= 1
                return series[0], rng
            if rng.random() >= faults.get("rate", 0.3):
                return None, rng
            kind = rng.choice(FAULTS)
            if kind in ("unauthorised", "server_error"):
                chaos["series"][path] = [kind, rng.randint(0, 3)]
            return kind, rng

    def record(entry):
        with lock, open(args.record, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        timeout = args.idle_close
        disable_nagle_algorithm = True  # the partial answers of the faults go out at once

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
                    "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body,
                    "resumed": bool(getattr(self.connection, "session_reused", False))})
            with open(args.script, encoding="utf-8") as f:
                script = json.load(f)
            path = self.path.split("?", 1)[0]
            faults = script.get("faults")
            if faults and self.misbehave(path, faults):
                return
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
            for status in planned.get("interim", []):
                self.wfile.write(b"HTTP/1.1 %d Interim\r\nLink: </style.css>; rel=preload\r\n\r\n"
                                 % status)
            if "garbage" in planned:
                noise = random.Random(7).randbytes(int(planned["garbage"]))
                self.reply(planned.get("status", 200), planned.get("headers", {}), noise)
                return
            if planned.get("http10"):
                self.protocol_version = "HTTP/1.0"
                self.close_connection = True
            payload = planned.get("body", "")
            data = payload.encode("utf-8") if isinstance(payload, str) else json.dumps(payload).encode()
            self.reply(planned.get("status", 200), planned.get("headers", {}), data,
                       planned.get("trailing", "").encode("utf-8"))

        def misbehave(self, path, faults):
            """Answers with a fault when one is drawn for this request; True when it did."""
            kind, rng = draw_fault(path, faults)
            if kind is None:
                return False
            record({"fault": kind, "path": path})
            if kind == "timeout":
                time.sleep(faults.get("hang_seconds", 8))
                self.close_connection = True
            elif kind == "reset":
                # Headers that promise a body, half of it, then a reset (not an orderly close).
                self.send_response(200)
                self.send_header("Content-Length", "400")
                self.end_headers()
                self.wfile.write(b'{"busy": true, "payl')
                self.wfile.flush()
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
                self.close_connection = True
            elif kind == "truncated":
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "1000")
                self.end_headers()
                self.wfile.write(b'{"busy": false, "upcoming": fa')
                self.close_connection = True
            elif kind == "oversized":
                # Past the client's limit, or just under it: a huge but complete JSON text.
                size = rng.choice([9 * 1024 * 1024, 60 * 1024])
                body = b'{"busy": false, "pad": "' + b"x" * size + b'"}'
                self.reply(200, {}, body)
            elif kind == "non_json":
                self.reply(200, {"Content-Type": "text/html"},
                           rng.choice([b"<html>Bad gateway</html>", b"", b"\x00\xff\xfe",
                                       b'{"busy": "yes", "payload": 7}', b"[1, 2"]))
            elif kind == "close":
                self.close_connection = True
            elif kind == "slow":
                time.sleep(rng.uniform(0.5, 3.0))
                return False  # then the planned answer
            elif kind == "unauthorised":
                headers = {}
                form = retry_after_forms(rng)
                if form is not None:
                    headers["Retry-After"] = form
                self.reply(401, headers, b'{"error": "unauthorised"}')
            elif kind == "server_error":
                status = rng.choice([500, 502, 503, 504])
                headers = {"Retry-After": "2"} if status == 503 and rng.random() < 0.5 else {}
                self.reply(status, headers, b"upstream trouble")
            return True

        def reply(self, status, headers, data, trailing=b""):
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            if not any(name.lower() == "content-type" for name in headers):
                self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            # The head and the body in one write, as servers send a short answer.
            self._headers_buffer.append(b"\r\n" + data + trailing)
            self.flush_headers()

        do_GET = do_POST = do_PATCH = answer

    class Server(ThreadingHTTPServer):
        address_family = socket.AF_INET6 if ":" in args.host else socket.AF_INET

    server = Server((args.host, args.port), Handler)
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
