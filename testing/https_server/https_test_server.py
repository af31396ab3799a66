#!/usr/bin/env python3
"""Loopback HTTP(S) server for tests, scripted per request.

Started by a test with the path of a JSON configuration file:

  {"listeners": [{"cert": "a.pem", "key": "a.key"}, ...],   # TLS or clear on each port
   "httpdns": {"account": "123", "key": "<32 hex>",
               "hosts": {"name": ["addr", ...]},
               "service_ip": [...], "service_ipv6": [...]}}

Every listener binds 127.0.0.1 on a port of its own and takes TLS (first byte
0x16) and clear HTTP on the same port. The server prints "READY <port> ..."
and then serves commands, one JSON object per line on stdin, answering one
JSON line each on stdout:

  {"op": "script", "listener": i | -1, "path": "/prefix", "scheme": "https" | "http" | "",
   "responses": [{"status": 200, "body": "...", "delay_ms": 0,
                  "headers": [["Name", "value"], ...], "drop": false}, ...]}
      Requests whose path starts with the prefix (the longest prefix wins)
      take the responses in order; the last one repeats. listener -1: any;
      scheme "" (or none): both.
  {"op": "requests"}   -> {"requests": [{"listener", "scheme", "method", "path",
                           "query", "headers", "body", "sni", "arrival_ms",
                           "sig_ok"}, ...]}
  {"op": "clear"}      forgets the recorded requests and scripts.
  {"op": "quit"}

Without a script, "/<account>/sign_d" and "/<account>/ss" answer as an
HTTP-DNS service (signature checked: md5 of host or nonce, "-", key, "-", t);
other paths get 404. End of stdin ends the server.
"""

import hashlib
import http.server
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

LOCK = threading.Lock()
REQUESTS = []
SCRIPTS = {}  # (listener, prefix, scheme) -> [responses]
CONFIG = {}
START = time.monotonic()


def now_ms():
    return int((time.monotonic() - START) * 1000)


def pick_script(listener, path, scheme):
    best = None
    for (lst, prefix, sch), responses in SCRIPTS.items():
        if lst not in (listener, -1) or not path.startswith(prefix) or sch not in (scheme, ""):
            continue
        key = (len(prefix), sch == scheme, lst == listener)
        if best is None or key > best[0]:
            best = (key, responses)
    if best is None:
        return None
    responses = best[1]
    return responses.pop(0) if len(responses) > 1 else responses[0]


def httpdns_answer(path, query):
    dns = CONFIG.get("httpdns")
    if not dns:
        return None, None
    prefix = "/" + dns["account"] + "/"
    if not path.startswith(prefix):
        return None, None
    target = path[len(prefix):]
    q = urllib.parse.parse_qs(query, keep_blank_values=True)
    first = lambda k: q.get(k, [""])[0]
    if target == "sign_d":
        signed = first("host")
        body = {"host": first("host"), "ips": dns.get("hosts", {}).get(first("host"), []), "ttl": 60}
    elif target == "ss":
        signed = first("n")
        body = {"service_ip": dns.get("service_ip", []), "service_ipv6": dns.get("service_ipv6", [])}
    else:
        return None, None
    expected = hashlib.md5((signed + "-" + dns["key"] + "-" + first("t")).encode()).hexdigest()
    sig_ok = expected == first("s")
    if not sig_ok:
        return {"status": 403, "body": json.dumps({"code": "InvalidSignature"})}, False
    return {"status": 200, "body": json.dumps(body, separators=(",", ":"))}, True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path, _, query = self.path.partition("?")
        listener = self.server.listener_index
        scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
        answer, sig_ok = httpdns_answer(path, query)
        record = {
            "listener": listener,
            "scheme": scheme,
            "method": self.command,
            "path": path,
            "query": query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "sni": getattr(self.connection, "sni_name", None) or "",
            "arrival_ms": now_ms(),
            "sig_ok": sig_ok,
        }
        with LOCK:
            REQUESTS.append(record)
            scripted = pick_script(listener, path, scheme)
        if scripted is not None:
            answer = scripted
        if answer is None:
            answer = {"status": 404, "body": ""}
        delay = answer.get("delay_ms", 0)
        if delay:
            time.sleep(delay / 1000.0)
        if answer.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        payload = answer.get("body", "").encode()
        self.send_response(answer.get("status", 200))
        for name, value in answer.get("headers", []):
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(payload)
        self.close_connection = True

    do_GET = do_POST = do_PUT = handle_any


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, index, context):
        self.listener_index = index
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def finish_request(self, request, client_address):
        try:
            request.settimeout(30)
            first = request.recv(1, socket.MSG_PEEK)
            if first[:1] == b"\x16":
                request = self.context.wrap_socket(request, server_side=True)
            super().finish_request(request, client_address)
        except (ssl.SSLError, OSError):
            pass

    def handle_error(self, request, client_address):
        pass


def make_context(listener):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(listener["cert"], listener["key"])

    def remember_name(sock, name, _ctx):
        sock.sni_name = name or ""

    context.sni_callback = remember_name
    return context


def main():
    with open(sys.argv[1]) as f:
        CONFIG.update(json.load(f))
    servers = []
    for index, listener in enumerate(CONFIG["listeners"]):
        server = Server(index, make_context(listener))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
    print("READY " + " ".join(str(s.server_address[1]) for s in servers), flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        command = json.loads(line)
        op = command.get("op")
        reply = {"ok": True}
        with LOCK:
            if op == "script":
                key = (command.get("listener", -1), command["path"], command.get("scheme", ""))
                SCRIPTS[key] = list(command["responses"])
            elif op == "requests":
                reply["requests"] = list(REQUESTS)
            elif op == "clear":
                REQUESTS.clear()
                SCRIPTS.clear()
            elif op == "quit":
                print(json.dumps(reply), flush=True)
                os._exit(0)
            else:
                reply = {"ok": False}
        print(json.dumps(reply), flush=True)
    # Delayed answers still sleeping in their threads end with the process.
    os._exit(0)


if __name__ == "__main__":
    main()
