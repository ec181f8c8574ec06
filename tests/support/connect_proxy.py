#!/usr/bin/env python3
"""An HTTP CONNECT proxy on loopback for tests.

Listens on 127.0.0.1 (or --host), on --port or a free port, which it prints as "PORT <n>" on
standard output. Each connection sends one request head; a CONNECT to host:port is answered as the
JSON script file says (read again for every connection), and then the bytes are relayed both ways
until either side closes:

  {"status": 200}                    open the tunnel (also when there is no script)
  {"status": 407, "headers": {"Proxy-Authenticate": "Basic realm=\\"office\\""}}
                                     refuse it with that status, headers and a short body
  {"close": true}                    close the connection without an answer
  {"require": "Basic dXNlcjpwYXNz"}  answer 407 unless Proxy-Authorization is exactly this

Any other request is answered 405. Every connection is appended to the record file as one JSON
line when its head is read: {"tunnel": n, "request": request line, "proxy_authorization": value
or null, "answer": status or "close"}; and every chunk the client sends into an open tunnel as
{"tunnel": n, "from_client": base64 bytes}.

Only the standard library is used.
"""

import argparse
import base64
import json
import socket
import sys
import threading


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--record", required=True)
    parser.add_argument("--script")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    lock = threading.Lock()
    counter = [0]

    def record(entry):
        with lock, open(args.record, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")

    def script():
        if not args.script:
            return {}
        try:
            with open(args.script, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def read_head(conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return None, b""
            data += chunk
            if len(data) > 65536:
                return None, b""
        head, rest = data.split(b"\r\n\r\n", 1)
        return head.decode("latin-1"), rest

    def relay(source, target, number, from_client):
        try:
            while True:
                chunk = source.recv(65536)
                if not chunk:
                    break
                if from_client:
                    record({"tunnel": number, "from_client": base64.b64encode(chunk).decode()})
                target.sendall(chunk)
        except OSError:
            pass
        finally:
            for s in (source, target):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def handle(conn):
        with lock:
            counter[0] += 1
            number = counter[0]
        try:
            head, rest = read_head(conn)
            if head is None:
                conn.close()
                return
            lines = head.split("\r\n")
            request = lines[0]
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            plan = script()
            auth = headers.get("proxy-authorization")
            parts = request.split(" ")
            if len(parts) != 3 or parts[0] != "CONNECT":
                record({"tunnel": number, "request": request, "proxy_authorization": auth,
                        "answer": 405})
                conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                conn.close()
                return
            if plan.get("close"):
                record({"tunnel": number, "request": request, "proxy_authorization": auth,
                        "answer": "close"})
                conn.close()
                return
            status = plan.get("status", 200)
            if "require" in plan and auth != plan["require"]:
                status = 407
            record({"tunnel": number, "request": request, "proxy_authorization": auth,
                    "answer": status})
            if status != 200:
                body = b"no tunnel for you"
                extra = "".join(f"{k}: {v}\r\n" for k, v in plan.get("headers", {}).items())
                reasons = {403: "Forbidden", 407: "Proxy Authentication Required",
                           502: "Bad Gateway", 503: "Service Unavailable"}
                conn.sendall((f"HTTP/1.1 {status} {reasons.get(status, 'Refused')}\r\n{extra}"
                              f"Content-Length: {len(body)}\r\n\r\n").encode() + body)
                conn.close()
                return
            host, _, port = parts[1].rpartition(":")
            host = host.strip("[]")
            upstream = socket.create_connection((host, int(port)), timeout=5)
            upstream.settimeout(None)
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                record({"tunnel": number, "from_client": base64.b64encode(rest).decode()})
                upstream.sendall(rest)
            threading.Thread(target=relay, args=(upstream, conn, number, False),
                             daemon=True).start()
            relay(conn, upstream, number, True)
        except OSError:
            try:
                conn.close()
            except OSError:
                pass

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    server = socket.socket(family, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.host, args.port))
    server.listen(16)
    print(f"PORT {server.getsockname()[1]}", flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
