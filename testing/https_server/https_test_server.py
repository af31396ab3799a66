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
      "endless": true sends no Content-Length and a body that never ends
      (until the client closes).
  {"op": "requests", "path": "/prefix", "member": "log"}
                       -> {"requests": [{"listener", "scheme", "method", "path",
                           "query", "headers", "body_b64", "sni", "arrival_ms",
                           "sig_ok", "status", "answer_bytes", ["gone_ms"], ["log"],
                           ["session"], ["refresh"]}, ...]}
      (optionally only paths under the prefix, only records with the member);
      "status" is what was answered (0: nothing), "answer_bytes" the body
      bytes written, "gone_ms" when the client hung up while a delayed
      answer was held back.
  {"op": "clear"}      forgets the recorded requests, scripts and log-service counts.

Every record carries "client_ip", the address the request came from. A
CONNECT request ("path" the target "host:port", its headers, such as
"Proxy-Authorization", recorded as any other) is answered by a script for
its target when one matches (a refusal such as 407), otherwise with 200 and a
tunnel to the target: on a TLS connection the listener is an HTTPS proxy.
  {"op": "quit"}

The server is also the log service (log_service.py): POST
/logstores/<store>/shards/lb is checked against the credential sets (those
the scheduling service issued and those added by "log_keys_add"), refused
with 401 (signature, headers, date, MD5, token) or 400 (group does not
decode), otherwise recorded decoded under "log" and answered by a script or
200. POST /logstores/webtracking/track records the session post under
"session" (200, or 400 when not in the session form or without the query
APIVersion=0.6.0).

  {"op": "log_keys_add", "keys": {"endpoint", "project", "logstore",
      "access_key_id", "access_key_secret", "security_token", "has_token",
      "lifetime_s"}} -> {"keys": {... "index", "valid_until_ms"}}
  {"op": "log_keys"}   -> {"keys": [...]}: every set, in order.
  {"op": "log_counts"} -> {"counts": {"posts", "accepted", "refused_signature",
                           "refused_group", "session_posts", "refreshes", "logs"}}
  {"op": "log_field", "key": "qlsseq"} -> {"summary": {"logs", "missing",
      "distinct", "duplicates", "min", "max", "gaps"}}
  {"op": "log_times", "grace_ms": 2000, "date_tolerance_s": 900}
  {"op": "log_decoders"} -> {"decoders": {"lz4": "python3-lz4" | "liblz4",
                             "protobuf": true | false}}

Without a script, "/<account>/sign_d" and "/<account>/ss" answer as an
HTTP-DNS service (signature checked: md5 of host or nonce, "-", key, "-", t);
other paths get 404. End of stdin ends the server.

With "scheduling" in the configuration the server also answers as the
scheduling service (unless a script covers the path):

  "scheduling": {"conference_host": "127.0.0.1:<port>", "app_ids": ["app-test"],
                 "alternate_hosts": [...], "static_config": {...}, "ice_config": ...,
                 "with_log_service": false, "token_version": 0, "token_id_prefix": "tok-",
                 "relay_server_hosts": [...], "log_lifetime_s": 3600,
                 "refresh_omit": [...], "clock_skew_ms": 0,
                 "store_endpoint": "", "store_bucket": "vela-logs",
                 "fixed_credentials": {"access_key_id", "access_key_secret",
                                       "security_token"}}

  "store_endpoint" is the "storeEndpoint" of the log-service answers (empty:
  the log service's own address); "fixed_credentials", when given, are the
  credentials every log-service answer carries (an object store configured
  with them checks the uploads), still listed among the issued secrets.

  "updateTime" (seconds, rounded) is the server's clock: local time plus
  "clock_skew_ms".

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
  POST /v1/users/<user>/log-service/ (credential refresh): "Authorization" a
  security token the service issued and the body {"appId", "channelId",
  "securityToken"} (compact, in that order, the same token), else 401 or 400
  {"statusCode": ...}. Answered {"statusCode": 200, "logService":
  {"endpoint", "project", "logstore", "storeBucket", "storeEndpoint",
  "credentials": {"securityToken", "accessKeySecret", "accessKeyId",
  "durationSeconds"}}, "securityToken": {"securityToken", "updateTime"}}
  with a new credential set (the earlier ones stay good for the grace) and a
  new security token; "refresh_omit" leaves members out ("securityToken",
  "logService", "credentials", "durationSeconds", "storeBucket"); without
  complete credentials no set is issued.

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
import re
import select
import socket
import socketserver
import ssl
import sys
import threading
import _thread
import time
import urllib.parse

import log_service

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
REFRESH_PATH = re.compile(r"/v1/users/[^/]+/log-service/?")
SCHED_STATE = {"seq": 0, "fail": "", "fail_times": 0, "delay_ms": 0}
ISSUED = []          # secrets handed out, in order
SECURITY_TOKENS = {}  # security token -> (channel, user, application id)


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
    token_id = "%s%d" % (sched.get("token_id_prefix", "tok-"), n)
    token = {"tokenId": token_id, "host": sched.get("conference_host", ""), "room": channel,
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


def scheduling_answer(path, headers, body, record):
    """The scheduling service's answer to a join or rejoin, or None."""
    sched = CONFIG.get("scheduling")
    if not sched or not path.startswith("/v1/users/"):
        return None
    parts = path.split("/")
    if len(parts) < 5 or parts[4] not in ("access", "link-server", "log-service"):
        return None
    user = urllib.parse.unquote(parts[3])
    try:
        request = json.loads(body or "{}")
    except ValueError:
        request = {}
    if not isinstance(request, dict):
        request = {}
    delay = SCHED_STATE["delay_ms"]
    if parts[4] == "log-service":
        answer, record["refresh"] = refresh_answer(sched, user, headers, body)
        return answer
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
    SECURITY_TOKENS[security] = (channel, user, app["appId"])
    access = {"rtcToken": conference_token(sched, channel, user),
              "staticConfig": sched.get("static_config", {})}
    if "ice_config" in sched:
        access["iceConfig"] = sched["ice_config"]
    payload = {"channelId": channel, "code": "0", "cause": "", "access": access,
               "securityToken": {"securityToken": security, "updateTime": server_seconds(sched)}}
    ISSUED.append(security)
    if sched.get("with_log_service"):
        payload["logService"] = issue_log_service(sched, "join", [])
    return answer(payload)


def server_seconds(sched):
    """The service's clock, in whole seconds: local time plus the skew."""
    return int(round(time.time() + sched.get("clock_skew_ms", 0) / 1000.0))


def issue_log_service(sched, origin, omit):
    """A "logService" answer member with a new credential set; the set is
    registered only when the answer carries it whole."""
    secret = "log-secret-%s" % os.urandom(8).hex()
    sts = "log-sts-%s" % os.urandom(8).hex()
    key_id = "log-key-%d" % len(log_service.KEYS)
    fixed = sched.get("fixed_credentials")
    if fixed:
        # The set an object store of the test was configured with.
        key_id, secret, sts = fixed["access_key_id"], fixed["access_key_secret"], fixed["security_token"]
    lifetime = int(sched.get("log_lifetime_s", 3600))
    endpoint = sched.get("log_endpoint", "127.0.0.1:1")
    credentials = {"securityToken": sts, "accessKeySecret": secret, "accessKeyId": key_id,
                   "durationSeconds": lifetime}
    member = {"endpoint": endpoint, "project": "vela-test", "logstore": "rtc",
              "storeBucket": sched.get("store_bucket", "vela-logs"),
              "storeEndpoint": sched.get("store_endpoint") or endpoint, "credentials": credentials}
    if "durationSeconds" in omit:
        credentials.pop("durationSeconds")
    for name in ("credentials", "storeBucket"):
        if name in omit:
            member.pop(name)
    ISSUED.extend([secret, sts])
    if "logService" in omit or "credentials" in omit or "durationSeconds" in omit:
        return member
    keys = log_service.add_keys({"origin": origin, "endpoint": endpoint, "project": "vela-test", "logstore": "rtc",
                                 "access_key_id": key_id, "access_key_secret": secret, "security_token": sts,
                                 "has_token": True, "lifetime_s": lifetime}, now_ms(), endpoint)
    if origin == "refresh":
        log_service.supersede(now_ms(), keys)
    return member


def refresh_answer(sched, user, headers, body):
    """The answer to a credential refresh, and the record's "refresh"."""
    authorization = headers.get("Authorization") or ""
    delay = SCHED_STATE["delay_ms"]
    reply = lambda status, payload: {"status": status, "body": json.dumps(payload, separators=(",", ":")),
                                     "delay_ms": delay}
    known = SECURITY_TOKENS.get(authorization)
    if not known or known[1] != user:
        return reply(401, {"statusCode": 401, "message": "security token is not valid"}), \
            {"error": "Authorization is not a security token of this user"}
    try:
        members = json.loads(body, object_pairs_hook=list)
    except ValueError:
        members = None
    if (not isinstance(members, list) or [k for k, _ in members] != ["appId", "channelId", "securityToken"]
            or not all(isinstance(v, str) for _, v in members) or members[2][1] != authorization
            or body != json.dumps(dict(members), separators=(",", ":"), ensure_ascii=False)):
        return reply(400, {"statusCode": 400, "message": "bad request body"}), \
            {"error": "body is not {\"appId\",\"channelId\",\"securityToken\"} with the token"}
    if members[0][1] != known[2] or members[1][1] != known[0]:
        return reply(400, {"statusCode": 400, "message": "not the session of the token"}), \
            {"error": "appId or channelId is not the join's"}
    omit = sched.get("refresh_omit", [])
    payload = {"statusCode": 200}
    if "logService" not in omit:
        payload["logService"] = issue_log_service(sched, "refresh", omit)
    if "securityToken" not in omit:
        security = "st-%s" % os.urandom(8).hex()
        SECURITY_TOKENS[security] = known
        ISSUED.append(security)
        payload["securityToken"] = {"securityToken": security, "updateTime": server_seconds(sched)}
    return reply(200, payload), {"error": ""}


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
        text = body.decode("utf-8", "replace")
        record = {
            "listener": listener,
            "scheme": scheme,
            "method": self.command,
            "path": path,
            "query": query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_b64": base64.b64encode(body).decode(),
            "sni": getattr(self.connection, "sni_name", None) or "",
            "arrival_ms": now_ms(),
            "sig_ok": sig_ok,
            "status": 0,
            "answer_bytes": 0,
            "client_ip": self.client_address[0],
        }
        refused = self.log_service(path, query, body, record)
        with LOCK:
            if REFRESH_PATH.fullmatch(path):  # scripted answers too
                log_service.COUNTS["refreshes"] += 1
            REQUESTS.append(record)
            scripted = None if refused else pick_script(listener, path, scheme)
        if refused:
            answer = refused
        elif scripted is not None:
            answer = scripted
        if answer is None:
            with LOCK:
                answer = scheduling_answer(path, self.headers, text, record)
        if answer is None and ("log" in record or "session" in record):
            answer = {"status": 200, "body": ""}
        if answer is None:
            answer = {"status": 404, "body": ""}
        delay = answer.get("delay_ms", 0)
        if delay:
            self.hold_answer(delay / 1000.0, record)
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
        status = answer.get("status", 200)
        with LOCK:
            record["status"] = status
        self.send_response(status)
        for name, value in answer.get("headers", []):
            self.send_header(name, value)
        if not answer.get("endless"):
            self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        if answer.get("endless"):
            written = self.write_endless()
        else:
            written = self.write_body(payload, answer)
        with LOCK:
            record["answer_bytes"] = written
        self.close_connection = True

    def hold_answer(self, seconds, record):
        """Holds the answer back; notes when the client hangs up meanwhile.

        The request is read whole, so the connection turns readable only
        when the client leaves (its close alert or FIN); nothing is read.
        """
        deadline = time.monotonic() + seconds
        try:
            readable, _, _ = select.select([self.connection], [], [], seconds)
        except (OSError, ValueError):
            readable = []
        if readable:
            with LOCK:
                record["gone_ms"] = now_ms()
        left = deadline - time.monotonic()
        if left > 0:
            time.sleep(left)

    def log_service(self, path, query, body, record):
        """Checks a log-service post into `record`; the refusal to send, if any."""
        if path == "/logstores/webtracking/track":
            session = log_service.check_session(body, query)
            with LOCK:
                record["session"] = session
                log_service.COUNTS["session_posts"] += 1
            if session["error"]:
                return {"status": 400, "body": json.dumps({"errorCode": "PostBodyInvalid",
                                                           "errorMessage": session["error"]})}
            return None
        if not path.startswith("/logstores/"):
            return None
        with LOCK:
            rec, keys = log_service.check_signed(path, self.command, self.headers, body, now_ms(), time.time())
        refused = None
        if rec["error"]:
            refused = {"status": 401, "body": json.dumps({"errorCode": "Unauthorized",
                                                          "errorMessage": rec["error"]})}
        else:
            digest = log_service.decode_group(rec, body)  # outside the lock: the costly part
            if rec["error"]:
                refused = {"status": 400, "body": json.dumps({"errorCode": "PostBodyInvalid",
                                                              "errorMessage": rec["error"]})}
        with LOCK:
            counts = log_service.COUNTS
            counts["posts"] += 1
            if refused is None:
                log_service.note_pack(rec, digest)
                counts["accepted"] += 1
                counts["logs"] += rec["log_count"]
            elif refused["status"] == 401:
                counts["refused_signature"] += 1
            else:
                counts["refused_group"] += 1
            record["log"] = rec
        return refused

    def write_endless(self):
        """Body bytes until the client goes (or 4 GiB, a runaway client)."""
        chunk = b"x" * 65536
        written = 0
        try:
            while written < (4 << 30):
                self.wfile.write(chunk)
                written += len(chunk)
        except OSError:
            pass
        return written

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
        written = 0
        try:
            while pos < end:
                limit = end
                if stall_at >= 0 and not stalled and pos < stall_at:
                    limit = min(limit, stall_at)
                n = min(chunk, limit - pos)
                self.wfile.write(payload[pos:pos + n])
                self.wfile.flush()
                pos += n
                written = pos
                if stall_at >= 0 and not stalled and pos >= stall_at:
                    stalled = True
                    time.sleep(answer.get("stall_ms", 0) / 1000.0)
                elif interval and pos < end:
                    time.sleep(interval)
            if end < len(payload):
                self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        return written

    do_GET = do_POST = do_PUT = handle_any

    def do_CONNECT(self):
        target = self.path
        record = {
            "listener": self.server.listener_index,
            "scheme": "https" if isinstance(self.connection, ssl.SSLSocket) else "http",
            "method": "CONNECT",
            "path": target,
            "query": "",
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_b64": "",
            "sni": getattr(self.connection, "sni_name", None) or "",
            "arrival_ms": now_ms(),
            "sig_ok": None,
            "status": 0,
            "answer_bytes": 0,
            "client_ip": self.client_address[0],
        }
        with LOCK:
            REQUESTS.append(record)
            scripted = pick_script(self.server.listener_index, target, record["scheme"])
        self.close_connection = True
        if scripted is not None and not scripted.get("drop"):
            with LOCK:
                record["status"] = scripted.get("status", 200)
            payload = scripted.get("body", "").encode()
            self.send_response(record["status"])
            self.send_header("Content-Length", str(len(payload)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(payload)
            return
        host, _, port = target.rpartition(":")
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except (OSError, ValueError):
            with LOCK:
                record["status"] = 502
            self.send_response(502)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with LOCK:
            record["status"] = 200
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self.tunnel(upstream)

    def tunnel(self, upstream):
        """Bytes both ways, on this thread (a TLS socket is not read and
        written from two), until either side closes."""
        client = self.connection
        client.setblocking(False)
        upstream.setblocking(False)
        try:
            while True:
                readable = [client] if isinstance(client, ssl.SSLSocket) and client.pending() else []
                if not readable:
                    readable, _, _ = select.select([client, upstream], [], [], 30)
                    if not readable:
                        break
                for src in readable:
                    dst = upstream if src is client else client
                    try:
                        data = src.recv(65536)
                    except (ssl.SSLWantReadError, BlockingIOError):
                        continue
                    if not data:
                        return
                    dst.setblocking(True)
                    dst.sendall(data)
                    dst.setblocking(False)
        except OSError:
            pass
        finally:
            upstream.close()


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Clients that connect many at once (a batch of transfers) are all
    # queued; the default of 5 drops the SYNs beyond it.
    request_queue_size = 128

    def __init__(self, index, context):
        self.listener_index = index
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def process_request(self, request, client_address):
        # Thread.start() waits until the new thread runs: on a loaded machine
        # that put a scheduler slice between one accept and the next, so a
        # client's many connections were taken in turn.
        _thread.start_new_thread(self.process_request_thread, (request, client_address))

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
    log_service.load_protobuf(CONFIG.get("log_group_py_dir", ""))
    default_endpoint = "127.0.0.1:%d" % servers[0].server_address[1] if servers else ""
    if "scheduling" in CONFIG and servers:
        # The log service of a join's answer is this server.
        CONFIG["scheduling"].setdefault("log_endpoint", default_endpoint)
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
                prefix = command.get("path", "/")
                member = command.get("member")
                # Copies: a handler may still add to its record.
                reply["requests"] = [dict(r) for r in REQUESTS
                                     if r["path"].startswith(prefix) and (member is None or member in r)]
            elif op == "log_keys_add":
                reply["keys"] = log_service.add_keys(command["keys"], now_ms(), default_endpoint)
            elif op == "log_decoders":
                reply["decoders"] = log_service.decoders()
            elif op == "log_keys":
                reply["keys"] = list(log_service.KEYS)
            elif op == "log_counts":
                reply["counts"] = dict(log_service.COUNTS)
            elif op == "log_field":
                records = [r["log"] for r in REQUESTS if "log" in r]
                reply["summary"] = log_service.field_summary(records, command["key"])
            elif op == "log_times":
                log_service.STATE["grace_ms"] = int(command.get("grace_ms", 2000))
                log_service.STATE["date_tolerance_s"] = int(command.get("date_tolerance_s", 900))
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
                log_service.reset_counts()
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
