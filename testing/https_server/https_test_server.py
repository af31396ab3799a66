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
                  "headers": [["Name", "value"], ...], "drop": false,
                  "body_file": "/path", "chunk_bytes": N, "chunk_interval_ms": N,
                  "stall_at": N, "stall_ms": N, "truncate_at": N}, ...]}
      Requests whose path starts with the prefix (the longest prefix wins)
      take the responses in order; the last one repeats. listener -1: any;
      scheme "" (or none): both. "body_file" serves a file's bytes;
      "chunk_bytes"/"chunk_interval_ms" send the body in timed chunks;
      "stall_at"/"stall_ms" pause once after that many body bytes;
      "truncate_at" closes after that many bytes of a longer Content-Length.
  {"op": "requests"}   -> {"requests": [{"listener", "scheme", "method", "path",
                           "query", "headers", "body", "sni", "arrival_ms",
                           "sig_ok"}, ...]}
  {"op": "clear"}      forgets the recorded requests and scripts.
  {"op": "quit"}

Without a script, "/<account>/sign_d" and "/<account>/ss" answer as an
HTTP-DNS service (signature checked: md5 of host or nonce, "-", key, "-", t);
other paths get 404. End of stdin ends the server.

With "scheduling" in the configuration the server also answers as the
scheduling service (unless a script covers the path):

  "scheduling": {"conference_host": "127.0.0.1:<port>", "app_ids": ["app-test"],
                 "alternate_hosts": [...], "static_config": {...}, "ice_config": ...,
                 "with_log_service": false, "token_version": 0,
                 "relay_server_hosts": [...]}

  POST /v1/users/<user>/access/ (join): the "Authorization" value is an
  application token "vela-app." + base64url({"appId", "user"}); an unknown
  application id is answered {"code": "CLIENT_ERROR_APP_NOT_EXIST", "cause":
  "AppId is not exist"}, a token that does not read {"code":
  "CLIENT_ERROR_TOKEN_INVALID", "cause": "token is invalid"}.
  Otherwise {"channelId", "code": "0", "cause": "", "access": {"rtcToken",
  "staticConfig", "iceConfig"}, "securityToken": {"securityToken",
  "updateTime"}, "logService": {...}} where rtcToken is the Base64 of
  {"tokenId", "host": conference_host, "room": channelId, "user", "role", "secure",
  "turnAuth": {"username", "password"}, ["alternateHosts"], ["version"],
  ["relayServerHosts", "tokenIdIsParticipantId": true]} (the link servers,
  which know the participant by the token's "tokenId": the conference
  fixture takes that for its participant id too).
  POST /v1/users/<user>/link-server/ (rejoin): {"access": {"rtcToken"}} for
  the security token of an earlier join, else the token error.

  {"op": "scheduling", "set": {...}}   changes the members above and
      "fail": "appid" | "token" | "server" | "drop" | "invalid" | "",
      "fail_times": N (0: every join), "delay_ms": N (join and rejoin answers).
  {"op": "issued"} -> {"secrets": [...]}: every secret the service handed out
      (conference tokens, TURN and log-service credentials, security tokens).
"""

import base64

import binascii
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


SCHED_ERRORS = {
    "appid": {"code": "CLIENT_ERROR_APP_NOT_EXIST", "cause": "AppId is not exist"},
    "token": {"code": "CLIENT_ERROR_TOKEN_INVALID", "cause": "token is invalid"},
}
SCHED_STATE = {"seq": 0, "fail": "", "fail_times": 0, "delay_ms": 0}
ISSUED = []          # secrets handed out, in order
SECURITY_TOKENS = {}  # security token -> (channel, user)


def b64(text):
    return base64.b64encode(text.encode()).decode()


def read_app_token(value):
    prefix = "vela-app."
    if not value.startswith(prefix):
        return None
    try:
        body = value[len(prefix):]
        data = json.loads(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)).decode())
    except (ValueError, binascii.Error, UnicodeDecodeError):
        return None
    return data if isinstance(data, dict) and isinstance(data.get("appId"), str) else None


def conference_token(sched, channel, user):
    SCHED_STATE["seq"] += 1
    n = SCHED_STATE["seq"]
    turn_password = "turn-secret-%d-%s" % (n, os.urandom(6).hex())
    token = {"tokenId": "tok-%d" % n, "host": sched.get("conference_host", ""), "room": channel,
             "user": user, "role": "presenter", "secure": True,
             "turnAuth": {"username": "turn-user-%d" % n, "password": turn_password}}
    if sched.get("alternate_hosts"):
        token["alternateHosts"] = list(sched["alternate_hosts"])
    if sched.get("token_version"):
        token["version"] = sched["token_version"]
    if sched.get("relay_server_hosts"):
        token["relayServerHosts"] = list(sched["relay_server_hosts"])
        token["tokenIdIsParticipantId"] = True
    text = b64(json.dumps(token, separators=(",", ":")))
    ISSUED.extend([text, turn_password])
    return text


def scheduling_answer(path, headers, body):
    """The scheduling service's answer to a join or rejoin, or None."""
    sched = CONFIG.get("scheduling")
    if not sched or not path.startswith("/v1/users/"):
        return None
    parts = path.split("/")
    if len(parts) < 5 or parts[4] not in ("access", "link-server"):
        return None
    user = urllib.parse.unquote(parts[3])
    try:
        request = json.loads(body or "{}")
    except ValueError:
        request = {}
    if not isinstance(request, dict):
        request = {}
    delay = SCHED_STATE["delay_ms"]
    answer = lambda payload: {"status": 200, "body": json.dumps(payload, separators=(",", ":")), "delay_ms": delay}
    if parts[4] == "link-server":
        known = SECURITY_TOKENS.get(request.get("securityToken", ""))
        if not known:
            return answer(SCHED_ERRORS["token"])
        return answer({"access": {"rtcToken": conference_token(sched, known[0], known[1])}})

    fail = SCHED_STATE["fail"]
    if fail:
        if SCHED_STATE["fail_times"] > 0:
            SCHED_STATE["fail_times"] -= 1
            if SCHED_STATE["fail_times"] == 0:
                SCHED_STATE["fail"] = ""
        if fail in SCHED_ERRORS:
            return answer(SCHED_ERRORS[fail])
        if fail == "server":
            return {"status": 500, "body": "internal error", "delay_ms": delay}
        if fail == "drop":
            return {"drop": True, "delay_ms": delay}
        return {"status": 200, "body": "not json", "delay_ms": delay}
    app = read_app_token(headers.get("Authorization") or "")
    if app is None:
        return answer(SCHED_ERRORS["token"])
    if app["appId"] not in sched.get("app_ids", []):
        return answer(SCHED_ERRORS["appid"])
    channel = request.get("channelId", "")
    security = "st-%s" % os.urandom(8).hex()
    SECURITY_TOKENS[security] = (channel, user)
    access = {"rtcToken": conference_token(sched, channel, user),
              "staticConfig": sched.get("static_config", {})}
    if "ice_config" in sched:
        access["iceConfig"] = sched["ice_config"]
    payload = {"channelId": channel, "code": "0", "cause": "", "access": access,
               "securityToken": {"securityToken": security, "updateTime": int(time.time())}}
    ISSUED.append(security)
    if sched.get("with_log_service"):
        secret = "log-secret-%s" % os.urandom(8).hex()
        sts = "log-sts-%s" % os.urandom(8).hex()
        ISSUED.extend([secret, sts])
        payload["logService"] = {
            "endpoint": sched.get("log_endpoint", "127.0.0.1:1"), "project": "vela-test", "logstore": "rtc",
            "storeBucket": "vela-logs", "storeEndpoint": sched.get("log_endpoint", "127.0.0.1:1"),
            "credentials": {"securityToken": sts, "accessKeySecret": secret,
                            "accessKeyId": "fixture-key-id", "durationSeconds": 3600}}
    return answer(payload)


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
            with LOCK:
                answer = scheduling_answer(path, self.headers, record["body"])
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
        if answer.get("body_file"):
            with open(answer["body_file"], "rb") as f:
                payload = f.read()
        else:
            payload = answer.get("body", "").encode()
        self.send_response(answer.get("status", 200))
        for name, value in answer.get("headers", []):
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.write_body(payload, answer)
        self.close_connection = True

    def write_body(self, payload, answer):
        """The body at once, or in timed chunks, with a stall or cut short."""
        end = len(payload)
        if answer.get("truncate_at", -1) >= 0:
            end = min(end, answer["truncate_at"])
        chunk = answer.get("chunk_bytes", 0) or end or 1
        interval = answer.get("chunk_interval_ms", 0) / 1000.0
        stall_at = answer.get("stall_at", -1)
        stalled = False
        pos = 0
        try:
            while pos < end:
                limit = end
                if stall_at >= 0 and not stalled and pos < stall_at:
                    limit = min(limit, stall_at)
                n = min(chunk, limit - pos)
                self.wfile.write(payload[pos:pos + n])
                self.wfile.flush()
                pos += n
                if stall_at >= 0 and not stalled and pos >= stall_at:
                    stalled = True
                    time.sleep(answer.get("stall_ms", 0) / 1000.0)
                elif interval and pos < end:
                    time.sleep(interval)
            if end < len(payload):
                self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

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
    if "scheduling" in CONFIG and servers:
        # Log-service requests of a join come back here (404 unless scripted).
        CONFIG["scheduling"].setdefault("log_endpoint", "127.0.0.1:%d" % servers[0].server_address[1])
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
            elif op == "scheduling":
                settings = command.get("set", {})
                for key in ("fail", "fail_times", "delay_ms"):
                    if key in settings:
                        SCHED_STATE[key] = settings[key]
                sched = CONFIG.setdefault("scheduling", {})
                for key, value in settings.items():
                    if key not in SCHED_STATE:
                        sched[key] = value
            elif op == "issued":
                reply["secrets"] = list(ISSUED)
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
