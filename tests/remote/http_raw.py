#!/usr/bin/python3
# Sends raw bytes to an HTTP server and reports what came back, for requests no HTTP client library
# writes. Usage: http_raw.py PORT REQUEST ANSWERS [head]: REQUEST with \r and \n escapes as Python
# writes them; reads until ANSWERS whole answers came (bodies by their Content-Length, none after
# "head") or the server closed. Prints one JSON line: each answer's status line, Content-Length and
# Allow header, and whether the server closed the connection.
import json
import os
import socket
import sys
import time

PATIENCE = 10.0 * float(os.environ.get("ZELVIO_TEST_TIME_FACTOR", "1"))


def whole_answers(data, bodies):
    """The answers complete in `data`, in order."""
    found = []
    while b"\r\n\r\n" in data:
        head, rest = data.split(b"\r\n\r\n", 1)
        lines = head.decode(errors="replace").split("\r\n")
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        length = int(fields.get("content-length", "0"))
        if bodies and len(rest) < length:
            break
        found.append({"status": lines[0], "length": length, "allow": fields.get("allow", "")})
        data = rest[length:] if bodies else rest
    return found


def main():
    port = int(sys.argv[1])
    request = sys.argv[2].encode().decode("unicode_escape").encode("latin-1")
    wanted = int(sys.argv[3])
    bodies = not (len(sys.argv) > 4 and sys.argv[4] == "head")
    sock = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
    sock.sendall(request)
    data = b""
    closed = False
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline and len(whole_answers(data, bodies)) < wanted:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            closed = True
            break
        data += chunk
    if not closed:
        # Whether the server ends the connection after the answers (a short look: it does so at once).
        sock.settimeout(0.5 * float(os.environ.get("ZELVIO_TEST_TIME_FACTOR", "1")))
        try:
            closed = sock.recv(1) == b""
        except socket.timeout:
            closed = False
        except ConnectionResetError:
            closed = True
    print(json.dumps({"answers": whole_answers(data, bodies), "closed": closed}), flush=True)


main()
