#!/usr/bin/env python3
"""The baseline of the at-rest benchmark: only the cloud part of the agent's job, as simply as it
can be written. One kept-alive HTTPS connection; the live status read every 5 s, the presence
reported every 25 s and the battery every 600 s, with the agent's headers.

Usage: cloud_standin.py BASE_URL TOKEN CA_FILE
"""

import http.client
import json
import ssl
import sys
import time
import urllib.parse


def main():
    base, token, ca_file = sys.argv[1:4]
    url = urllib.parse.urlsplit(base)
    context = ssl.create_default_context(cafile=ca_file)
    headers = {"x-agent-key": token, "Accept": "application/json"}
    connection = None
    next_presence = 0.0
    next_battery = time.monotonic() + 600.0
    while True:
        try:
            if connection is None:
                connection = http.client.HTTPSConnection(url.hostname, url.port, context=context,
                                                         timeout=10)
            connection.request("GET", url.path + "/agent/live-status", headers=headers)
            json.loads(connection.getresponse().read() or b"{}")
            if time.monotonic() >= next_presence:
                body = json.dumps({"status": "free"})
                connection.request("POST", url.path + "/agent/presence", body=body,
                                   headers=dict(headers, **{"Content-Type": "application/json"}))
                connection.getresponse().read()
                next_presence = time.monotonic() + 25.0
            if time.monotonic() >= next_battery:
                body = json.dumps({"level": 80})
                connection.request("PATCH", url.path + "/agent/battery", body=body,
                                   headers=dict(headers, **{"Content-Type": "application/json"}))
                connection.getresponse().read()
                next_battery = time.monotonic() + 600.0
        except (OSError, http.client.HTTPException, ValueError):
            if connection is not None:
                connection.close()
            connection = None
        time.sleep(5.0)


if __name__ == "__main__":
    main()
