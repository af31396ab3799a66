#!/usr/bin/env python3
"""Loopback object store for tests: checks signatures, keeps objects in memory.

Started by a test with the path of a JSON configuration file:

  {"credentials": [{"id": "...", "secret": "...", "token": ""}, ...],
   "buckets": ["vela-test", ...],
   "cert": "leaf.pem", "key": "leaf.key",
   "domain": "store.vela.test",            # <bucket>.<domain> is virtual-host style
   "custom_domains": {"cdn.vela.test": "vela-test"},
   "skew_limit_s": 900}

It binds one port on 127.0.0.1 that takes TLS (first byte 0x16) and clear
HTTP/1.1 with keep-alive, prints "READY <port>" and then serves commands, one
JSON object per line on stdin, each answered by one JSON line on stdout:

  {"op": "fault", "match": {"method", "bucket", "key", "op", "part"}, "faults": [
      {"times": 1, "status": 503, "code": "", "message": "", "body": "",
       "headers": [[n, v]], "perform": false, "error_body_bytes": 0,
       "drop_request_after": -1, "drop_response_after": -1,
       "stall_ms": 0, "stall_at": -1, "throttle_bytes_per_s": 0,
       "crc": "wrong" | "missing" | "", "delay_ms": 0, "drop_answer": false}, ...]}
      The requests a rule matches (empty fields match anything) take its
      faults in order, each `times` times (-1: for ever). A request that
      fails the checks takes none. "part" (0: any) is the partNumber of an
      upload-part or part-copy; "drop_answer" carries the operation out and
      closes the connection without answering.
  {"op": "clear_faults"}
  {"op": "clock", "offset_s": N}      the store's clock runs N s ahead
  {"op": "requests", "since": seq}    -> {"requests": [...]}, "end_ms" 0 while in flight
  {"op": "clear_requests"}
  {"op": "stats"}                      -> {"connections", "tls_failures"}
  {"op": "put_object", "bucket", "key", "data_b64" | "file", "headers"}
  {"op": "object", "bucket", "key", "data": bool, "save": path}
      -> {"exists", "type", "size", "etag", "crc64", "last_modified", "headers", ["data_b64"]}
  {"op": "replace_object", "bucket", "key", "data_b64" | "file"}
      new bytes for an existing object, its headers kept: a new ETag and a
      later Last-Modified -> as "object"
  {"op": "delete_object", "bucket", "key"}
  {"op": "keys", "bucket"}             -> {"keys": [...]}
  {"op": "create_bucket", "bucket"}
  {"op": "uploads", "bucket"}          -> {"uploads": [{"upload_id", "bucket", "key", "initiated",
                                           "parts": [{"number", "size", "crc64", "etag"}]}]}
  {"op": "forget_upload", "upload_id" | "bucket", ["key"]} -> {"forgotten": n}
      the store no longer knows the upload(s): later requests get NoSuchUpload
  {"op": "sign", "method", "resource", "date", "headers", "parameters", "secret"}
      -> {"canonical", "signature"}: the store's own reading, for the vectors
  {"op": "quit"}

Requests are signed with "Authorization: YORB <id>:<signature>", the HMAC-SHA1
(Base64) of the canonical text: method, Content-MD5, Content-Type, Date, the
x-yorb- headers (names lower-cased, values trimmed, in order of the names),
then "/" bucket "/" key (decoded) and the signed sub-resources of the query in
byte order. A signed URL carries Expires, YORBAccessKeyId and Signature (and
security-token) in its query and signs Expires in the place of the date.
The answers carry ETag (32 hex digits of the CRC-64 and length) and x-yorb-hash-crc64ecma
(CRC-64/XZ by liblzma's lzma_crc64), and errors are "Error" XML documents.

Multipart uploads: POST ?uploads opens one (InitiateMultipartUploadResult);
PUT ?partNumber&uploadId stores a part from the body or, with
x-yorb-copy-source (and x-yorb-copy-source-range "bytes=a-b", the source
conditions x-yorb-copy-source-if-*), from a stored object (CopyPartResult);
GET ?uploadId lists the parts (max-parts, part-number-marker; HashCrc64ecma
per part); POST ?uploadId completes from a CompleteMultipartUpload list whose
parts must be known, carry their ETags and ascend (InvalidPart,
InvalidPartOrder), storing the parts' bytes with their combined CRC-64;
DELETE ?uploadId aborts; GET /<bucket>/?uploads lists the unfinished uploads
(prefix, delimiter, key-marker, upload-id-marker, max-uploads). An unknown
upload id is 404 NoSuchUpload.
"""

import base64
import ctypes
import email.utils
import hashlib
import hmac
import http.server
import json
import mmap
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import traceback
import urllib.parse
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape as xml_escape

LOCK = threading.Lock()
CONFIG = {}
START = time.monotonic()
STATE = {"seq": 0, "connections": 0, "tls_failures": 0, "clock_offset": 0, "request_ids": 0, "uploads": 0}
REQUESTS = []
RULES = []     # [{"match": {...}, "faults": [{..., "left": n}]}]
BUCKETS = {}   # name -> {key: StoredObject}
UPLOADS = {}   # upload id -> Upload

SIGNED_SUB_RESOURCES = {
    "acl", "append", "bucketInfo", "callback", "callback-var", "comp", "continuation-token", "cors", "delete",
    "encryption", "endTime", "inventory", "inventoryId", "lifecycle", "live", "location", "logging", "objectMeta",
    "partNumber", "policy", "position", "qos", "qosInfo", "referer", "regionList", "requestPayment",
    "response-cache-control", "response-content-disposition", "response-content-encoding",
    "response-content-language", "response-content-type", "response-expires", "restore", "security-token",
    "sequential", "startTime", "stat", "status", "symlink", "tagging", "uploadId", "uploads", "versionId",
    "versioning", "versions", "vod", "website", "worm", "wormExtend", "wormId", "x-yorb-process",
    "x-yorb-request-payer", "x-yorb-traffic-limit"}
SIGNED_SUB_RESOURCES_B = {k.encode() for k in SIGNED_SUB_RESOURCES}

# Headers kept with an object and answered on reads, besides x-yorb-meta-*.
STORED_HEADERS = ("content-type", "content-encoding", "content-disposition", "content-language",
                  "cache-control", "expires", "x-yorb-storage-class", "x-yorb-object-acl", "x-yorb-tagging")
RESPONSE_OVERRIDES = {
    "response-content-type": "Content-Type", "response-content-language": "Content-Language",
    "response-expires": "Expires", "response-cache-control": "Cache-Control",
    "response-content-disposition": "Content-Disposition", "response-content-encoding": "Content-Encoding"}
DEFAULT_ERRORS = {
    203: ("CallbackFailed", "Error status : 502."),
    400: ("InvalidArgument", "The argument is invalid."),
    403: ("AccessDenied", "Access denied."),
    404: ("NoSuchKey", "The specified key does not exist."),
    409: ("Conflict", "The request conflicts with the object's state."),
    500: ("InternalError", "We encountered an internal error. Please try again."),
    503: ("ServiceUnavailable", "Please reduce your request rate."),
}
CHUNK = 1 << 20

_LZMA = ctypes.CDLL("liblzma.so.5")
_LZMA.lzma_crc64.restype = ctypes.c_uint64
_LZMA.lzma_crc64.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint64]


def crc64(data, crc=0):
    """CRC-64/XZ of `data` continued from `crc` (liblzma releases the GIL)."""
    n = len(data)
    if n == 0:
        return crc
    if isinstance(data, bytes):
        return _LZMA.lzma_crc64(data, n, crc)
    view = memoryview(data)
    if view.readonly:
        return _LZMA.lzma_crc64(bytes(view), n, crc)
    return _LZMA.lzma_crc64(ctypes.addressof((ctypes.c_char * n).from_buffer(view)), n, crc)


def new_buffer(size):
    """Room for a body: a large one in anonymous memory on huge pages, since
    faulting in a fresh buffer page by page costs more than receiving it."""
    if size < 8 * CHUNK:
        return bytearray(size)
    buffer = mmap.mmap(-1, size)
    try:
        buffer.madvise(mmap.MADV_HUGEPAGE)
    except (AttributeError, OSError):
        pass
    return buffer


def now_ms():
    return int((time.monotonic() - START) * 1000)


def server_time():
    return time.time() + STATE["clock_offset"]


def iso_time(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(seconds))


def http_date(seconds):
    return email.utils.formatdate(seconds, usegmt=True)


def wire_bytes(text):
    """Header text as the bytes that were on the wire (http.client reads latin-1)."""
    return text.encode("latin-1", "replace")


def readable(text):
    """Wire text shown as UTF-8 in the records."""
    return wire_bytes(text).decode("utf-8", "replace")


def new_request_id():
    with LOCK:
        STATE["request_ids"] += 1
        n = STATE["request_ids"]
    return "%08X%016X" % (n, int(time.time() * 1000))


class Digests:
    """CRC-64 of a body as it arrives, and its MD5 when the request gives one
    to check (the store's ETag needs none: MD5 would cost more than the rest
    of a large upload)."""

    def __init__(self, md5=False):
        self.md5 = hashlib.md5() if md5 else None
        self.crc = 0

    def update(self, piece):
        if self.md5 is not None:
            self.md5.update(piece)
        self.crc = crc64(piece, self.crc)


class StoredObject:
    def __init__(self, data, headers, kind="Normal", crc=None, etag=None):
        self.data = data            # bytes-like, never changed in place
        self.headers = headers      # [(name, value)]
        self.kind = kind
        self.crc = crc64(data) if crc is None else crc
        self.mtime = int(server_time())
        self._etag = etag

    def etag(self):
        """32 upper-case hex digits from the CRC-64 and the length (and "-<parts>"
        for an object a multipart upload assembled)."""
        return self._etag or "%016X%016X" % (self.crc, len(self.data))

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def describe(self, with_data=False):
        out = {"exists": True, "type": self.kind, "size": len(self.data), "etag": self.etag(),
               "crc64": str(self.crc), "last_modified": http_date(self.mtime),
               "headers": [[n, readable(v)] for n, v in self.headers]}
        if with_data:
            out["data_b64"] = base64.b64encode(self.data).decode()
        return out


class Upload:
    """An unfinished multipart upload: its target, the headers of its initiation
    and the parts received so far (number -> StoredObject)."""

    def __init__(self, bucket, key, headers):
        STATE["uploads"] += 1
        # Sorts in the order of initiation.
        self.id = "%08X%s" % (STATE["uploads"], os.urandom(12).hex().upper())
        self.bucket = bucket
        self.key = key
        self.headers = headers
        self.initiated = server_time()
        self.parts = {}

    def describe(self):
        return {"upload_id": self.id, "bucket": self.bucket, "key": shown(self.key),
                "initiated": iso_time(self.initiated),
                "parts": [{"number": n, "size": len(p.data), "crc64": str(p.crc), "etag": p.etag()}
                          for n, p in sorted(self.parts.items())]}


def listing_page(entries, prefix, delimiter, most, marker=""):
    """One page of a sorted listing whose entries start with their key: (the
    entries, the common prefixes, truncated, the last entry or (prefix,) taken).
    Keys that hold the delimiter after the prefix roll up into one common
    prefix each (none for the prefix the marker names: the page before had
    it); entries and prefixes together count against `most`."""
    page, prefixes, last = [], [], None
    count = 0
    for entry in entries:
        key = entry[0]
        if delimiter:
            cut = key.find(delimiter, len(prefix))
            if cut >= 0:
                common = key[:cut + len(delimiter)]
                if (prefixes and prefixes[-1] == common) or common == marker:
                    continue
                if count == most:
                    return page, prefixes, True, last
                prefixes.append(common)
                last = (common,)
                count += 1
                continue
        if count == most:
            return page, prefixes, True, last
        page.append(entry)
        last = entry
        count += 1
    return page, prefixes, False, last


def kept_headers(headers):
    """The request headers an object keeps."""
    kept = []
    for name, value in headers:
        low = name.lower()
        if low in STORED_HEADERS or low.startswith("x-yorb-meta-"):
            kept.append((name, value))
    if not any(n.lower() == "content-type" for n, _ in kept):
        kept.append(("Content-Type", "application/octet-stream"))
    return kept


def canonical_text(method, headers, date, resource, params):
    """The text a request signs; every argument in bytes, params a dict."""
    def find(name):
        value = b""
        for n, v in headers:
            if n.lower() == name:
                value = v
        return value
    out = [method, b"\n", find(b"content-md5"), b"\n", find(b"content-type"), b"\n", date, b"\n"]
    for name, value in sorted(headers, key=lambda h: h[0].lower()):
        low = name.lower().strip()
        if low.startswith(b"x-yorb-"):
            out += [low, b":", value.strip(), b"\n"]
    out.append(resource)
    sep = b"?"
    for key in sorted(params):
        if key in SIGNED_SUB_RESOURCES_B:
            out += [sep, key]
            if params[key]:
                out += [b"=", params[key]]
            sep = b"&"
    return b"".join(out)


def signature(text, secret):
    if not text:
        return ""
    return base64.b64encode(hmac.new(secret.encode(), text, hashlib.sha1).digest()).decode()


def decode_query(query):
    """Query keys and values, percent-decoded ("+" stays), as bytes; last one wins."""
    params = {}
    for item in query.split("&") if query else []:
        key, _, value = item.partition("=")
        params[urllib.parse.unquote_to_bytes(key)] = urllib.parse.unquote_to_bytes(value)
    return params


def as_text(raw):
    return raw.decode("utf-8", "surrogateescape")


def shown(text):
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def error_document(code, message, request_id, host, extra=()):
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<Error>", "  <Code>%s</Code>" % xml_escape(code),
             "  <Message>%s</Message>" % xml_escape(message), "  <RequestId>%s</RequestId>" % request_id,
             "  <HostId>%s</HostId>" % xml_escape(host)]
    for name, value in extra:
        lines.append("  <%s>%s</%s>" % (name, xml_escape(value), name))
    lines += ["</Error>", ""]
    return "\n".join(lines).encode()


class Body:
    """An answer body: bytes-like data, or generated filler of a length."""

    def __init__(self, data=b"", parts=None):
        self.parts = parts if parts is not None else [data]
        self.length = sum(len(p) if not isinstance(p, tuple) else p[1] for p in self.parts)

    @staticmethod
    def padded_error(code, message, request_id, host, size):
        head = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error>\n  <Code>%s</Code>\n  <Message>%s'
                % (xml_escape(code), xml_escape(message))).encode()
        tail = ("</Message>\n  <RequestId>%s</RequestId>\n  <HostId>%s</HostId>\n</Error>\n"
                % (request_id, xml_escape(host))).encode()
        fill = max(0, size - len(head) - len(tail))
        return Body(parts=[head, (b"x", fill), tail])

    def chunks(self, size):
        for part in self.parts:
            if isinstance(part, tuple):
                block = part[0] * min(size, part[1])
                left = part[1]
                while left > 0:
                    n = min(left, len(block))
                    yield block[:n]
                    left -= n
            else:
                view = memoryview(part)
                for pos in range(0, len(view), size):
                    yield view[pos:pos + size]


class Answer:
    def __init__(self, status, headers=None, body=None, code="", length=None):
        self.status = status
        self.length = length  # Content-Length when it is not the body's (HEAD)
        self.headers = headers or []
        self.body = body or Body()
        self.code = code


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 120
    rbufsize = 1 << 16

    def log_message(self, fmt, *args):
        pass

    def date_time_string(self, timestamp=None):
        # The "Date" of the answers is the store's clock, offset included.
        return http_date(server_time() if timestamp is None else timestamp)

    def setup(self):
        super().setup()
        with LOCK:
            STATE["connections"] += 1
            self.conn_id = STATE["connections"]

    # ---- request parts

    def locate(self, host, path):
        """(bucket, raw key, style) from the host or the path."""
        name = host.rsplit(":", 1)[0].lower() if host.count(":") <= 1 else host.lower()
        domain = CONFIG.get("domain", "")
        custom = CONFIG.get("custom_domains", {})
        raw = path[1:] if path.startswith("/") else path
        if name in custom:
            return custom[name], raw, "domain"
        if domain and name.endswith("." + domain):
            return name[:-len(domain) - 1], raw, "virtual"
        bucket, _, key = raw.partition("/")
        return urllib.parse.unquote(bucket), key, "path"

    @staticmethod
    def classify(method, bucket, key, params, headers):
        if not bucket:
            return "other"
        copy = any(n.lower() == "x-yorb-copy-source" for n, _ in headers)
        if not key:
            if method == "POST" and b"delete" in params:
                return "multi-delete"
            if method == "GET" and b"uploads" in params:
                return "list-uploads"
            return "other"
        if b"uploadId" in params:
            if method == "PUT" and b"partNumber" in params:
                return "part-copy" if copy else "upload-part"
            return {"POST": "complete", "DELETE": "abort", "GET": "list-parts"}.get(method, "other")
        if method == "POST" and b"uploads" in params:
            return "initiate"
        if method == "PUT":
            return "copy" if copy else "put"
        if method == "GET":
            return "get"
        if method == "HEAD":
            return "meta" if b"objectMeta" in params else "head"
        if method == "DELETE":
            return "delete"
        if method == "POST" and b"append" in params:
            return "append"
        return "other"

    def authenticate(self, rec, method, bucket, key_raw, params, headers):
        """None when the request may proceed, else (status, code, message, extra)."""
        resource = b"/" + ((bucket.encode() + b"/") if bucket else b"") + key_raw
        wire = [(wire_bytes(n), wire_bytes(v)) for n, v in headers]
        auth = self.headers.get("Authorization")
        creds = {c["id"]: c for c in CONFIG.get("credentials", [])}
        now = server_time()
        if auth is not None:
            rec["auth"] = "header"
            scheme, _, rest = auth.partition(" ")
            key_id, sep, given = rest.rpartition(":")
            if scheme != "YORB" or not sep:
                return 403, "AccessDenied", "The Authorization header is invalid.", ()
            rec["access_key_id"] = key_id
            cred = creds.get(key_id)
            if cred is None:
                return 403, "InvalidAccessKeyId", "The access key id does not exist.", ()
            date_text = self.headers.get("Date") or ""
            skew_text = self.headers.get("x-yorb-date") or date_text
            try:
                when = email.utils.parsedate_to_datetime(skew_text).timestamp()
            except (TypeError, ValueError, IndexError):
                return 403, "AccessDenied", "The Date header is missing or invalid.", ()
            if abs(when - now) > CONFIG.get("skew_limit_s", 900):
                return 403, "RequestTimeTooSkewed", \
                    "The difference between the request time and the current time is too large.", \
                    (("RequestTime", skew_text), ("ServerTime", iso_time(now)),
                     ("MaxAllowedSkewMilliseconds", str(CONFIG.get("skew_limit_s", 900) * 1000)))
            token = self.headers.get("x-yorb-security-token")
            if cred.get("token"):
                if token != cred["token"]:
                    return 403, "InvalidSecurityToken", "The security token is missing or does not match.", ()
            elif token is not None:
                return 403, "InvalidSecurityToken", "A long-term access key takes no security token.", ()
            text = canonical_text(method.encode(), wire, wire_bytes(date_text), resource, params)
        elif b"Signature" in params or b"YORBAccessKeyId" in params:
            rec["auth"] = "presigned"
            key_id = as_text(params.get(b"YORBAccessKeyId", b""))
            given = as_text(params.get(b"Signature", b""))
            expires = params.get(b"Expires", b"")
            rec["access_key_id"] = shown(key_id)
            cred = creds.get(key_id)
            if cred is None:
                return 403, "InvalidAccessKeyId", "The access key id does not exist.", ()
            try:
                deadline = int(expires)
            except ValueError:
                return 403, "AccessDenied", "The Expires parameter is missing or invalid.", ()
            if now > deadline:
                return 403, "AccessDenied", "Request has expired.", \
                    (("Expires", iso_time(deadline)), ("ServerTime", iso_time(now)))
            token = params.get(b"security-token")
            if cred.get("token"):
                if token is None or as_text(token) != cred["token"]:
                    return 403, "InvalidSecurityToken", "The security token is missing or does not match.", ()
            elif token is not None:
                return 403, "InvalidSecurityToken", "A long-term access key takes no security token.", ()
            text = canonical_text(method.encode(), wire, expires, resource, params)
        else:
            rec["auth"] = "none"
            return 403, "AccessDenied", "Anonymous access is forbidden.", ()
        rec["canonical"] = text.decode("utf-8", "replace")
        if not hmac.compare_digest(signature(text, cred["secret"]).encode(), given.encode("utf-8", "replace")):
            return 403, "SignatureDoesNotMatch", \
                "The request signature we calculated does not match the signature you provided.", ()
        return None

    # ---- faults

    @staticmethod
    def take_fault(rec):
        with LOCK:
            for rule in RULES:
                m = rule["match"]
                if any(m.get(f) and m[f] != rec[f] for f in ("method", "bucket", "key", "op")):
                    continue
                if m.get("part") and m["part"] != rec["part_number"]:
                    continue
                for fault in rule["faults"]:
                    if fault["left"] != 0:
                        if fault["left"] > 0:
                            fault["left"] -= 1
                        return fault
        return None

    @staticmethod
    def give_back(fault):
        if fault is not None and fault["left"] >= 0:
            with LOCK:
                fault["left"] += 1

    # ---- body

    def read_body(self, rec, fault):
        """The request body (bytes-like), or None when the connection was dropped;
        ValueError for a length or chunk size that does not read."""
        limit = fault.get("drop_request_after", -1) if fault else -1
        length = self.headers.get("Content-Length")
        chunked = "chunked" in (self.headers.get("Transfer-Encoding") or "").lower()
        if chunked:
            data = bytearray()
            while True:
                line = self.rfile.readline(65537)
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                piece = self.rfile.read(size)
                self.rfile.readline(3)
                if 0 <= limit < len(data) + len(piece):
                    piece = piece[:limit - len(data)]
                    data += piece
                    rec["body_bytes"] = len(data)
                    return None
                data += piece
            rec["body_bytes"] = len(data)
            self.digests = Digests(md5="Content-MD5" in self.headers)
            self.digests.update(data)
            return data
        total = int(length) if length else 0
        if total < 0:
            raise ValueError("negative length")
        stop = min(total, limit) if limit >= 0 else total
        data = new_buffer(stop)
        view = memoryview(data)
        digests = Digests(md5="Content-MD5" in self.headers)
        pos = 0
        while pos < stop:
            n = self.rfile.readinto(view[pos:min(stop, pos + CHUNK)])
            if not n:
                break
            digests.update(view[pos:pos + n])
            pos += n
        rec["body_bytes"] = pos
        if limit >= 0 or pos < total:
            return None
        self.digests = digests
        return data

    def drain(self):
        length = self.headers.get("Content-Length")
        if self.headers.get("Transfer-Encoding") or not length or int(length) > (8 << 20):
            self.close_connection = True
            return
        left = int(length)
        while left > 0:
            piece = self.rfile.read(min(left, CHUNK))
            if not piece:
                break
            left -= len(piece)

    def cut(self, rec=None):
        if rec is not None:
            self.publish(rec)
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # ---- the exchange

    def handle_any(self):
        rec = {"connection": self.conn_id, "scheme": "https" if isinstance(self.connection, ssl.SSLSocket) else "http",
               "sni": getattr(self.connection, "sni_name", None) or "", "method": self.command,
               "host": self.headers.get("Host", ""), "target": self.path, "auth": "none", "access_key_id": "",
               "body_bytes": 0, "verdict": "", "message": "", "canonical": "", "status": 0, "code": "",
               "fault": "", "arrival_ms": now_ms(), "end_ms": 0}
        target = self.path
        if target.startswith(("http://", "https://")):
            # The absolute form a proxy may pass on: its authority is the host.
            authority, slash, rest = target.split("://", 1)[1].partition("/")
            target = slash + rest if slash else "/"
            rec["host"] = rec["host"] or authority
        path, _, query = target.partition("?")
        rec["path"], rec["query"] = path, query
        bucket, key_raw_text, style = self.locate(rec["host"], path)
        key_raw = urllib.parse.unquote_to_bytes(key_raw_text)
        key = as_text(key_raw)
        params = decode_query(query)
        headers = list(self.headers.items())
        rec.update(bucket=bucket, key=shown(key), style=style,
                   op=self.classify(self.command, bucket, key, params, headers),
                   headers=[[n, readable(v)] for n, v in headers],
                   part_number=self.part_number(params), upload_id=shown(as_text(params.get(b"uploadId", b""))))
        with LOCK:
            STATE["seq"] += 1
            rec["seq"] = STATE["seq"]
            REQUESTS.append(rec)
        request_id = self.request_id = new_request_id()
        host = rec["host"].rsplit(":", 1)[0] if rec["host"] else "127.0.0.1"
        try:
            self.exchange(rec, bucket, key_raw, key, params, headers, request_id, host)
        finally:
            self.publish(rec)

    @staticmethod
    def part_number(params):
        try:
            return int(params.get(b"partNumber", b"0"))
        except ValueError:
            return 0

    @staticmethod
    def publish(rec):
        """Publishes the record; called before the last bytes go out, so that a
        client that has its answer finds the record complete."""
        with LOCK:
            if not rec["end_ms"]:
                rec["end_ms"] = max(1, now_ms())

    def refuse(self, rec, status, code, message, request_id, host, extra=(), body="unread"):
        """Answers a failed check; the body is "unread" (drained when small), "read" or "close"."""
        rec["verdict"], rec["message"] = code, message
        if body == "unread":
            self.drain()
        elif body == "close":
            self.close_connection = True
        self.send(rec, Answer(status, [], Body(error_document(code, message, request_id, host, extra)), code),
                  None, request_id)

    def exchange(self, rec, bucket, key_raw, key, params, headers, request_id, host):
        if self.headers.get("Transfer-Encoding") is not None and self.headers.get("Content-Length") is not None:
            return self.refuse(rec, 400, "InvalidRequest", "Transfer-Encoding and Content-Length together.",
                               request_id, host, body="close")
        refused = self.authenticate(rec, self.command, bucket, key_raw, params, headers)
        if refused:
            status, code, message, extra = refused
            return self.refuse(rec, status, code, message, request_id, host, extra)
        rec["verdict"] = "ok"
        fault = self.take_fault(rec)
        try:
            body = self.read_body(rec, fault)
        except ValueError:
            self.give_back(fault)
            return self.refuse(rec, 400, "InvalidRequest", "The length or chunks of the body cannot be read.",
                               request_id, host, body="close")
        if body is None:
            if fault is not None and fault.get("drop_request_after", -1) >= 0:
                rec["fault"] = "drop_request"
            self.cut(rec)
            return
        given_md5 = self.headers.get("Content-MD5")
        if given_md5 is not None and given_md5 != base64.b64encode(self.digests.md5.digest()).decode():
            self.give_back(fault)
            return self.refuse(rec, 400, "InvalidDigest", "The Content-MD5 you specified is not valid.",
                               request_id, host, body="read")
        if fault is not None:
            rec["fault"] = self.fault_label(fault)
            if fault.get("delay_ms"):
                time.sleep(fault["delay_ms"] / 1000.0)
            if fault.get("stall_ms") and fault.get("stall_at", -1) < 0:
                time.sleep(fault["stall_ms"] / 1000.0)
        if fault is not None and fault.get("drop_answer"):
            # Carried out, then the connection closes without a word.
            self.operate(rec, bucket, key, params, body)
            self.cut(rec)
            return
        if fault is not None and fault.get("status"):
            if fault.get("perform"):
                self.operate(rec, bucket, key, params, body)
            answer = self.scripted(fault, request_id, host)
        else:
            answer = self.operate(rec, bucket, key, params, body)
        self.send(rec, answer, fault, request_id)

    @staticmethod
    def fault_label(fault):
        parts = []
        if fault.get("status"):
            parts.append("status:%d" % fault["status"])
        for name in ("drop_response_after", "stall_ms", "throttle_bytes_per_s", "delay_ms", "error_body_bytes"):
            value = fault.get(name, -1 if name.startswith("drop") else 0)
            if (value >= 0 if name.startswith("drop") else value > 0):
                parts.append("%s:%d" % (name, value))
        if fault.get("crc"):
            parts.append("crc:" + fault["crc"])
        if fault.get("drop_answer"):
            parts.append("drop_answer")
        return ",".join(parts) or "none"

    def scripted(self, fault, request_id, host):
        status = fault["status"]
        code, message = DEFAULT_ERRORS.get(status, ("ScriptedFault", "A scripted answer."))
        code = fault.get("code") or code
        message = fault.get("message") or message
        headers = [tuple(h) for h in fault.get("headers", [])]
        if fault.get("body"):
            body = Body(fault["body"].encode())
        elif fault.get("error_body_bytes", 0) > 0:
            body = Body.padded_error(code, message, request_id, host, fault["error_body_bytes"])
        else:
            body = Body(error_document(code, message, request_id, host))
        if not any(n.lower() == "content-type" for n, _ in headers):
            headers.append(("Content-Type", "application/xml"))
        return Answer(status, headers, body, code if status >= 300 or status == 203 else "")

    # ---- operations

    def operate(self, rec, bucket, key, params, body):
        op = rec["op"]
        host = rec["host"].rsplit(":", 1)[0]
        if op == "other":
            return self.error(501, "NotImplemented", "The operation is not served by this store.", host)
        with LOCK:
            objects = BUCKETS.get(bucket)
        if objects is None:
            return self.error(404, "NoSuchBucket", "The specified bucket does not exist.", host,
                              (("BucketName", bucket),))
        handler = {"put": self.op_put, "get": self.op_get, "head": self.op_get, "meta": self.op_meta,
                   "delete": self.op_delete, "multi-delete": self.op_multi_delete, "copy": self.op_copy,
                   "append": self.op_append, "initiate": self.op_initiate, "upload-part": self.op_upload_part,
                   "part-copy": self.op_part_copy, "complete": self.op_complete, "abort": self.op_abort,
                   "list-parts": self.op_list_parts, "list-uploads": self.op_list_uploads}[op]
        return handler(rec, objects, key, params, body, host)

    def error(self, status, code, message, host, extra=()):
        return Answer(status, [("Content-Type", "application/xml")],
                      Body(error_document(code, message, self.request_id, host, extra)), code)

    def object_headers(self, obj):
        headers = list(obj.headers)
        headers += [("ETag", '"%s"' % obj.etag()), ("Last-Modified", http_date(obj.mtime)),
                    ("x-yorb-hash-crc64ecma", str(obj.crc)), ("x-yorb-object-type", obj.kind),
                    ("Accept-Ranges", "bytes")]
        if obj.kind == "Appendable":
            headers.append(("x-yorb-next-append-position", str(len(obj.data))))
        return headers

    def op_put(self, rec, objects, key, params, body, host):
        obj = StoredObject(body, kept_headers(self.headers.items()), crc=self.digests.crc)
        with LOCK:
            objects[key] = obj
        headers = [("ETag", '"%s"' % obj.etag()), ("x-yorb-hash-crc64ecma", str(obj.crc))]
        if self.headers.get("x-yorb-callback"):
            return Answer(200, headers + [("Content-Type", "application/json")], Body(b'{"Status":"OK"}'))
        return Answer(200, headers)

    def preconditions(self, obj, prefix=""):
        """None, or the status a failed condition answers (412 or 304)."""
        def tags(value):
            return [t.strip().strip('"') for t in value.split(",")]
        etag = obj.etag()
        match = self.headers.get(prefix + "If-Match")
        if match is not None and etag not in tags(match) and "*" not in tags(match):
            return 412
        none_match = self.headers.get(prefix + "If-None-Match")
        if none_match is not None and (etag in tags(none_match) or "*" in tags(none_match)):
            return 304 if not prefix else 412
        for name, newer in (("If-Unmodified-Since", False), ("If-Modified-Since", True)):
            value = self.headers.get(prefix + name)
            if value is None:
                continue
            try:
                when = email.utils.parsedate_to_datetime(value).timestamp()
            except (TypeError, ValueError, IndexError):
                continue
            if newer and obj.mtime <= when:
                return 304 if not prefix else 412
            if not newer and obj.mtime > when:
                return 412
        return None

    def op_get(self, rec, objects, key, params, body, host):
        with LOCK:
            obj = objects.get(key)
        if obj is None:
            return self.error(404, "NoSuchKey", "The specified key does not exist.", host, (("Key", shown(key)),))
        failed = self.preconditions(obj)
        if failed == 304:
            return Answer(304, [("ETag", '"%s"' % obj.etag())])
        if failed:
            return self.error(412, "PreconditionFailed", "At least one of the preconditions does not hold.", host)
        headers = self.object_headers(obj)
        for param, header in RESPONSE_OVERRIDES.items():
            value = params.get(param.encode())
            if value is not None:
                headers = [(n, v) for n, v in headers if n.lower() != header.lower()]
                headers.append((header, value.decode("latin-1")))
        size = len(obj.data)
        status, start, end = 200, 0, size
        wanted = self.headers.get("Range")
        if wanted is not None:
            parsed = self.parse_range(wanted, size)
            if parsed == "unsatisfiable":
                return self.error(416, "InvalidRange", "The requested range is not satisfiable.", host)
            if parsed is not None:
                start, end = parsed
                status = 206
                headers.append(("Content-Range", "bytes %d-%d/%d" % (start, end - 1, size)))
        return Answer(status, headers, Body(memoryview(obj.data)[start:end]))

    @staticmethod
    def parse_range(text, size):
        """(start, end) of a single byte range, "unsatisfiable", or None (whole object)."""
        if not text.startswith("bytes=") or "," in text:
            return None
        first, sep, last = text[6:].strip().partition("-")
        try:
            if not sep:
                return None
            if first == "":
                n = int(last)
                return (max(0, size - n), size) if n > 0 else "unsatisfiable"
            start = int(first)
            end = int(last) + 1 if last else size
        except ValueError:
            return None
        if start >= size:
            return "unsatisfiable"
        if end <= start:
            return None
        return start, min(end, size)

    def op_meta(self, rec, objects, key, params, body, host):
        with LOCK:
            obj = objects.get(key)
        if obj is None:
            return self.error(404, "NoSuchKey", "The specified key does not exist.", host)
        return Answer(200, [("ETag", '"%s"' % obj.etag()), ("Last-Modified", http_date(obj.mtime)),
                            ("x-yorb-hash-crc64ecma", str(obj.crc))], length=len(obj.data))

    def op_delete(self, rec, objects, key, params, body, host):
        with LOCK:
            objects.pop(key, None)
        return Answer(204)

    def op_multi_delete(self, rec, objects, key, params, body, host):
        if self.headers.get("Content-MD5") is None:
            return self.error(400, "InvalidRequest", "Missing required header for this request: Content-MD5.", host)
        try:
            root = ET.fromstring(bytes(body))
        except ET.ParseError:
            return self.error(400, "MalformedXML", "The XML you provided was not well-formed.", host)
        if root.tag != "Delete":
            return self.error(400, "MalformedXML", "The root element is not Delete.", host)
        quiet = (root.findtext("Quiet") or "").strip().lower() == "true"
        keys = [o.findtext("Key") or "" for o in root.findall("Object")]
        if len(keys) > 1000:
            return self.error(400, "MalformedXML", "More than 1000 keys.", host)
        url = as_text(params.get(b"encoding-type", b"")).lower() == "url"
        lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<DeleteResult>"]
        if url:
            lines.append("  <EncodingType>url</EncodingType>")
        with LOCK:
            for k in keys:
                objects.pop(k, None)
                if not quiet:
                    shown_key = urllib.parse.quote(k, safe="-._~") if url else k
                    lines.append("  <Deleted>\n    <Key>%s</Key>\n  </Deleted>" % xml_escape(shown_key))
        lines += ["</DeleteResult>", ""]
        return Answer(200, [("Content-Type", "application/xml")], Body("\n".join(lines).encode()))

    def copy_source(self, host):
        """(the object "x-yorb-copy-source" names, None) when it exists and its
        conditions hold, else (None, the error answer)."""
        source = self.headers.get("x-yorb-copy-source") or ""
        source_path, _, source_query = source.partition("?")
        source_bucket, _, source_key = source_path.lstrip("/").partition("/")
        source_key = as_text(urllib.parse.unquote_to_bytes(source_key))
        with LOCK:
            source_objects = BUCKETS.get(source_bucket)
            src = source_objects.get(source_key) if source_objects is not None else None
        if source_objects is None:
            return None, self.error(404, "NoSuchBucket", "The source bucket does not exist.", host)
        if src is None:
            return None, self.error(404, "NoSuchKey", "The source key does not exist.", host)
        if self.preconditions(src, "x-yorb-copy-source-"):
            return None, self.error(412, "PreconditionFailed", "At least one of the preconditions does not hold.",
                                    host)
        return src, None

    def op_copy(self, rec, objects, key, params, body, host):
        src, failed = self.copy_source(host)
        if failed:
            return failed
        directive = (self.headers.get("x-yorb-metadata-directive") or "COPY").upper()
        if directive not in ("COPY", "REPLACE"):
            return self.error(400, "InvalidArgument", "The metadata directive is invalid.", host)
        headers = kept_headers(self.headers.items()) if directive == "REPLACE" else list(src.headers)
        obj = StoredObject(src.data, headers, crc=src.crc)
        with LOCK:
            objects[key] = obj
        document = ('<?xml version="1.0" encoding="UTF-8"?>\n<CopyObjectResult>\n  <ETag>"%s"</ETag>\n'
                    '  <LastModified>%s</LastModified>\n</CopyObjectResult>\n' % (obj.etag(), iso_time(obj.mtime)))
        return Answer(200, [("Content-Type", "application/xml"), ("x-yorb-hash-crc64ecma", str(obj.crc))],
                      Body(document.encode()))

    def op_append(self, rec, objects, key, params, body, host):
        try:
            position = int(params.get(b"position", b""))
        except ValueError:
            return self.error(400, "InvalidArgument", "The position is missing or invalid.", host)
        with LOCK:
            obj = objects.get(key)
            if obj is not None and obj.kind != "Appendable":
                return self.error(409, "ObjectNotAppendable", "The object is not appendable.", host)
            length = len(obj.data) if obj is not None else 0
            if position != length:
                answer = self.error(409, "PositionNotEqualToLength", "The position does not equal the length.", host)
                answer.headers.append(("x-yorb-next-append-position", str(length)))
                return answer
            if obj is None:
                obj = StoredObject(body, kept_headers(self.headers.items()), "Appendable")
            else:
                obj = StoredObject(bytearray(obj.data) + body, obj.headers, obj.kind, crc=crc64(body, obj.crc))
            objects[key] = obj
        return Answer(200, [("x-yorb-next-append-position", str(len(obj.data))),
                            ("x-yorb-hash-crc64ecma", str(obj.crc)), ("ETag", '"%s"' % obj.etag())])

    # ---- multipart uploads

    def upload_of(self, params, bucket, key, host):
        """(the upload "uploadId" names for this object, None), else (None, 404)."""
        upload_id = as_text(params.get(b"uploadId", b""))
        with LOCK:
            upload = UPLOADS.get(upload_id)
        if upload is None or upload.bucket != bucket or upload.key != key:
            return None, self.error(404, "NoSuchUpload", "The specified upload does not exist. The upload ID may "
                                    "be invalid, or the upload may have been aborted or completed.", host,
                                    (("UploadId", shown(upload_id)),))
        return upload, None

    @staticmethod
    def url_form(params):
        """The encoding of keys an answer was asked for: a function of the key."""
        if as_text(params.get(b"encoding-type", b"")).lower() == "url":
            return lambda k: urllib.parse.quote(k, safe="-._~")
        return lambda k: k

    @staticmethod
    def document(root, fields, tail=()):
        """An XML answer: <root>, its simple elements (name, text; None skips),
        then pre-built lines."""
        lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<%s>" % root]
        for name, value in fields:
            if value is not None:
                lines.append("  <%s>%s</%s>" % (name, xml_escape(str(value)), name))
        lines += list(tail)
        lines += ["</%s>" % root, ""]
        return Answer(200, [("Content-Type", "application/xml")], Body("\n".join(lines).encode()))

    def check_part_number(self, params, host):
        number = self.part_number(params)
        if not 1 <= number <= 10000:
            return self.error(400, "InvalidArgument", "Part number must be an integer between 1 and 10000, "
                              "inclusive.", host, (("ArgumentName", "partNumber"),))
        return None

    def op_initiate(self, rec, objects, key, params, body, host):
        with LOCK:
            upload = Upload(rec["bucket"], key, kept_headers(self.headers.items()))
            UPLOADS[upload.id] = upload
        rec["upload_id"] = upload.id
        url = self.url_form(params)
        return self.document("InitiateMultipartUploadResult", [
            ("EncodingType", "url" if url("/") != "/" else None), ("Bucket", rec["bucket"]),
            ("Key", url(shown(key))), ("UploadId", upload.id)])

    def store_part(self, upload, number, part, host):
        with LOCK:
            if UPLOADS.get(upload.id) is not upload:
                return self.error(404, "NoSuchUpload", "The specified upload does not exist.", host)
            upload.parts[number] = part
        return None

    def op_upload_part(self, rec, objects, key, params, body, host):
        upload, failed = self.upload_of(params, rec["bucket"], key, host)
        failed = failed or self.check_part_number(params, host)
        if failed:
            return failed
        part = StoredObject(body, [], "Part", crc=self.digests.crc)
        failed = self.store_part(upload, rec["part_number"], part, host)
        if failed:
            return failed
        return Answer(200, [("ETag", '"%s"' % part.etag()), ("x-yorb-hash-crc64ecma", str(part.crc))])

    def op_part_copy(self, rec, objects, key, params, body, host):
        upload, failed = self.upload_of(params, rec["bucket"], key, host)
        failed = failed or self.check_part_number(params, host)
        if failed:
            return failed
        src, failed = self.copy_source(host)
        if failed:
            return failed
        size = len(src.data)
        start, end = 0, size
        wanted = self.headers.get("x-yorb-copy-source-range")
        if wanted is not None:
            # "bytes=<first>-<last>", both inclusive; an open end runs to the end.
            first, sep, last = wanted[6:].partition("-") if wanted.startswith("bytes=") else ("", "", "")
            try:
                start = int(first)
                end = int(last) + 1 if last.strip() else size
            except ValueError:
                sep = ""
            if sep and 0 <= start and (start >= size or end > size):
                return self.error(416, "InvalidRange", "The requested range is not satisfiable.", host)
            if not sep or start < 0 or end <= start:
                return self.error(400, "InvalidArgument", "The copy source range is invalid.", host,
                                  (("ArgumentName", "x-yorb-copy-source-range"),))
        data = memoryview(src.data)[start:end]
        part = StoredObject(data, [], "Part")
        failed = self.store_part(upload, rec["part_number"], part, host)
        if failed:
            return failed
        answer = self.document("CopyPartResult", [("LastModified", iso_time(part.mtime)),
                                                  ("ETag", '"%s"' % part.etag())])
        answer.headers.append(("x-yorb-hash-crc64ecma", str(part.crc)))
        return answer

    def op_complete(self, rec, objects, key, params, body, host):
        upload, failed = self.upload_of(params, rec["bucket"], key, host)
        if failed:
            return failed
        try:
            root = ET.fromstring(bytes(body))
            listed = [(int((p.findtext("PartNumber") or "").strip()), (p.findtext("ETag") or "").strip().strip('"'))
                      for p in root.findall("Part")]
        except (ET.ParseError, ValueError):
            return self.error(400, "MalformedXML", "The XML you provided was not well-formed.", host)
        if root.tag != "CompleteMultipartUpload" or not listed:
            return self.error(400, "MalformedXML", "The XML you provided was not well-formed.", host)
        with LOCK:
            if UPLOADS.get(upload.id) is not upload:
                return self.error(404, "NoSuchUpload", "The specified upload does not exist.", host)
            for i, (number, etag) in enumerate(listed):
                if i and number <= listed[i - 1][0]:
                    return self.error(400, "InvalidPartOrder", "The list of parts was not in ascending order. "
                                      "The parts list must be specified in order by part number.", host)
                part = upload.parts.get(number)
                if part is None or part.etag() != etag:
                    return self.error(400, "InvalidPart", "One or more of the specified parts could not be found "
                                      "or the specified entity tag might not have matched the part's entity tag.",
                                      host, (("PartNumber", str(number)), ("ETag", etag)))
            del UPLOADS[upload.id]
            parts = [upload.parts.pop(number) for number, _ in listed]
            upload.parts.clear()
        # Assembled part by part, each let go once copied: a large object
        # never costs twice its size.
        data = new_buffer(sum(len(p.data) for p in parts))
        view = memoryview(data)
        crc = pos = 0
        parts.reverse()
        while parts:
            part = parts.pop()
            n = len(part.data)
            view[pos:pos + n] = part.data
            crc = crc64(view[pos:pos + n], crc)
            pos += n
            del part
        headers = list(upload.headers)
        acl = self.headers.get("x-yorb-object-acl")
        if acl is not None:
            headers = [(n, v) for n, v in headers if n.lower() != "x-yorb-object-acl"] + [("x-yorb-object-acl", acl)]
        obj = StoredObject(data, headers, "Multipart", crc=crc,
                           etag="%016X%016X-%d" % (crc, len(data), len(listed)))
        with LOCK:
            objects[key] = obj
        if self.headers.get("x-yorb-callback"):
            return Answer(200, [("ETag", '"%s"' % obj.etag()), ("x-yorb-hash-crc64ecma", str(obj.crc)),
                                ("Content-Type", "application/json")], Body(b'{"Status":"OK"}'))
        url = self.url_form(params)
        scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
        answer = self.document("CompleteMultipartUploadResult", [
            ("EncodingType", "url" if url("/") != "/" else None),
            ("Location", "%s://%s/%s" % (scheme, rec["host"] or host, url(rec["bucket"] + "/" + shown(key)))),
            ("Bucket", rec["bucket"]), ("Key", url(shown(key))), ("ETag", '"%s"' % obj.etag())])
        answer.headers += [("ETag", '"%s"' % obj.etag()), ("x-yorb-hash-crc64ecma", str(obj.crc))]
        return answer

    def op_abort(self, rec, objects, key, params, body, host):
        upload, failed = self.upload_of(params, rec["bucket"], key, host)
        if failed:
            return failed
        with LOCK:
            UPLOADS.pop(upload.id, None)
        return Answer(204)

    @staticmethod
    def number_param(params, name, default, most=None):
        """A non-negative decimal query value, `default` when absent; None when unreadable."""
        text = params.get(name)
        if text is None:
            return default
        try:
            value = int(text)
        except ValueError:
            return None
        if value < 0:
            return None
        return min(value, most) if most is not None else value

    def op_list_parts(self, rec, objects, key, params, body, host):
        upload, failed = self.upload_of(params, rec["bucket"], key, host)
        if failed:
            return failed
        most = self.number_param(params, b"max-parts", 1000, 1000)
        marker = self.number_param(params, b"part-number-marker", 0)
        if most is None or marker is None:
            return self.error(400, "InvalidArgument", "max-parts and part-number-marker are numbers.", host)
        with LOCK:
            after = sorted((n, p) for n, p in upload.parts.items() if n > marker)
        page = after[:most]
        url = self.url_form(params)
        tail = []
        for n, p in page:
            tail += ["  <Part>", "    <PartNumber>%d</PartNumber>" % n,
                     "    <LastModified>%s</LastModified>" % iso_time(p.mtime),
                     '    <ETag>"%s"</ETag>' % p.etag(), "    <HashCrc64ecma>%d</HashCrc64ecma>" % p.crc,
                     "    <Size>%d</Size>" % len(p.data), "  </Part>"]
        return self.document("ListPartsResult", [
            ("Bucket", rec["bucket"]), ("EncodingType", "url" if url("/") != "/" else None), ("Key", url(shown(key))),
            ("UploadId", upload.id), ("PartNumberMarker", marker),
            ("NextPartNumberMarker", page[-1][0] if page else marker), ("MaxParts", most),
            ("IsTruncated", "true" if len(after) > len(page) else "false")], tail)

    def op_list_uploads(self, rec, objects, key, params, body, host):
        most = self.number_param(params, b"max-uploads", 1000, 1000)
        if most is None:
            return self.error(400, "InvalidArgument", "max-uploads is a number.", host)
        prefix = as_text(params.get(b"prefix", b""))
        delimiter = as_text(params.get(b"delimiter", b""))
        key_marker = as_text(params.get(b"key-marker", b""))
        id_marker = as_text(params.get(b"upload-id-marker", b""))
        with LOCK:
            uploads = sorted((u.key, u.id, u) for u in UPLOADS.values() if u.bucket == rec["bucket"])
        entries = [(k, i, u) for k, i, u in uploads
                   if k.startswith(prefix) and (k > key_marker or (k == key_marker and id_marker and i > id_marker))]
        page, prefixes, truncated, last = listing_page(entries, prefix, delimiter, most, key_marker)
        url = self.url_form(params)
        tail = []
        for k, i, u in page:
            tail += ["  <Upload>", "    <Key>%s</Key>" % xml_escape(url(shown(k))),
                     "    <UploadId>%s</UploadId>" % i, "    <Initiated>%s</Initiated>" % iso_time(u.initiated),
                     "  </Upload>"]
        for p in prefixes:
            tail += ["  <CommonPrefixes>", "    <Prefix>%s</Prefix>" % xml_escape(url(shown(p))),
                     "  </CommonPrefixes>"]
        next_key = last[0] if truncated and last else ""
        next_id = last[1] if truncated and last and len(last) > 1 else ""
        return self.document("ListMultipartUploadsResult", [
            ("Bucket", rec["bucket"]), ("EncodingType", "url" if url("/") != "/" else None),
            ("KeyMarker", url(shown(key_marker))), ("UploadIdMarker", id_marker),
            ("NextKeyMarker", url(shown(next_key))), ("NextUploadIdMarker", next_id),
            ("Delimiter", url(shown(delimiter)) if delimiter else None), ("Prefix", url(shown(prefix))),
            ("MaxUploads", most), ("IsTruncated", "true" if truncated else "false")], tail)

    # ---- answering

    def send(self, rec, answer, fault, request_id):
        body = answer.body
        headers = list(answer.headers)
        if fault is not None and fault.get("crc") and 200 <= answer.status < 300:
            real = [v for n, v in headers if n.lower() == "x-yorb-hash-crc64ecma"]
            headers = [(n, v) for n, v in headers if n.lower() != "x-yorb-hash-crc64ecma"]
            if fault["crc"] == "wrong":
                headers.append(("x-yorb-hash-crc64ecma", str((int(real[0]) if real else 0) ^ 0x5A5A)))
        head_only = self.command == "HEAD"
        drop_at = fault.get("drop_response_after", -1) if fault else -1
        stall_at = fault.get("stall_at", -1) if fault else -1
        stall_ms = fault.get("stall_ms", 0) if fault else 0
        rate = fault.get("throttle_bytes_per_s", 0) if fault else 0
        length = answer.length if answer.length is not None else body.length
        rec["status"], rec["code"] = answer.status, answer.code
        try:
            self.send_response(answer.status)
            self.send_header("x-yorb-request-id", request_id)
            for name, value in headers:
                if name.lower() != "content-length":
                    self.send_header(name, value)
            if answer.status not in (204, 304):
                self.send_header("Content-Length", str(length))
            if self.close_connection:
                self.send_header("Connection", "close")
            if head_only or answer.status in (204, 304) or length == 0:
                self.publish(rec)
                self.end_headers()
                return
            self.end_headers()
            self.write_body(body, drop_at, stall_at if stall_ms > 0 else -1, stall_ms, rate, rec)
        except OSError:
            self.close_connection = True

    def write_body(self, body, drop_at, stall_at, stall_ms, rate, rec):
        """The body, paced at `rate`, paused once at `stall_at`, cut at `drop_at`."""
        sent = 0
        started = time.monotonic()
        size = CHUNK if rate <= 0 else max(1, min(CHUNK, rate // 20))
        for piece in body.chunks(size):
            view = memoryview(piece)
            while len(view):
                if stall_at >= 0 and sent >= stall_at:
                    time.sleep(stall_ms / 1000.0)
                    stall_at = -1
                n = len(view)
                if stall_at >= 0:
                    n = min(n, stall_at - sent)
                if drop_at >= 0:
                    n = min(n, drop_at - sent)
                    if n <= 0:
                        rec["fault"] = rec["fault"] or "drop_response"
                        self.cut(rec)
                        return
                if sent + n >= body.length and not (stall_at >= 0 and sent + n >= stall_at):
                    self.publish(rec)
                self.wfile.write(view[:n])
                sent += n
                view = view[n:]
                if rate > 0:
                    ahead = sent / rate - (time.monotonic() - started)
                    if ahead > 0:
                        time.sleep(ahead)
        if stall_at >= 0 and sent >= stall_at:
            time.sleep(stall_ms / 1000.0)
        self.publish(rec)

    do_GET = do_HEAD = do_PUT = do_POST = do_DELETE = do_OPTIONS = do_PATCH = handle_any


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, context):
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def finish_request(self, request, client_address):
        try:
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            request.settimeout(Handler.timeout)
            first = request.recv(1, socket.MSG_PEEK)
            if first[:1] == b"\x16":
                try:
                    request = self.context.wrap_socket(request, server_side=True)
                except (ssl.SSLError, OSError):
                    with LOCK:
                        STATE["tls_failures"] += 1
                    return
            super().finish_request(request, client_address)
        except (ssl.SSLError, OSError):
            pass

    def handle_error(self, request, client_address):
        # A client gone away is part of the tests; anything else is the store's fault.
        if not isinstance(sys.exc_info()[1], OSError):
            traceback.print_exc()


def make_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CONFIG["cert"], CONFIG["key"])

    def remember_name(sock, name, _ctx):
        sock.sni_name = name or ""

    context.sni_callback = remember_name
    return context


def public(rec):
    # One C-level copy: the handler may be changing the record meanwhile.
    return dict(rec)


def command(cmd):
    op = cmd.get("op")
    reply = {"ok": True}
    with LOCK:
        if op == "fault":
            faults = [dict(f, left=f.get("times", 1)) for f in cmd.get("faults", [])]
            RULES.append({"match": cmd.get("match", {}), "faults": faults})
        elif op == "clear_faults":
            RULES.clear()
        elif op == "clock":
            STATE["clock_offset"] = cmd.get("offset_s", 0)
        elif op == "requests":
            since = cmd.get("since", 0)
            reply["requests"] = [public(r) for r in REQUESTS if r["seq"] > since]
        elif op == "clear_requests":
            REQUESTS.clear()
        elif op == "stats":
            reply.update(connections=STATE["connections"], tls_failures=STATE["tls_failures"])
        elif op == "put_object":
            objects = BUCKETS.get(cmd["bucket"])
            if objects is None:
                return {"ok": False, "error": "no such bucket"}
            if "file" in cmd:
                with open(cmd["file"], "rb") as f:
                    data = bytearray(f.read())
            else:
                data = bytearray(base64.b64decode(cmd.get("data_b64", "")))
            headers = [(n, v.encode().decode("latin-1")) for n, v in cmd.get("headers", [])]
            objects[cmd["key"]] = StoredObject(data, kept_headers(headers) if headers else
                                               [("Content-Type", "application/octet-stream")])
        elif op == "object":
            obj = BUCKETS.get(cmd["bucket"], {}).get(cmd["key"])
            if obj is None:
                reply["exists"] = False
            else:
                reply.update(obj.describe(cmd.get("data", False)))
                if cmd.get("save"):
                    with open(cmd["save"], "wb") as f:
                        f.write(obj.data)
        elif op == "delete_object":
            BUCKETS.get(cmd["bucket"], {}).pop(cmd["key"], None)
        elif op == "keys":
            reply["keys"] = sorted(shown(k) for k in BUCKETS.get(cmd["bucket"], {}))
        elif op == "replace_object":
            objects = BUCKETS.get(cmd["bucket"], {})
            old = objects.get(cmd["key"])
            if old is None:
                return {"ok": False, "error": "no such object"}
            if "file" in cmd:
                with open(cmd["file"], "rb") as f:
                    data = bytearray(f.read())
            else:
                data = bytearray(base64.b64decode(cmd.get("data_b64", "")))
            obj = StoredObject(data, list(old.headers), old.kind if old.kind != "Multipart" else "Normal")
            # Seconds later as far as Last-Modified tells.
            obj.mtime = max(obj.mtime, old.mtime + 1)
            objects[cmd["key"]] = obj
            reply.update(obj.describe())
        elif op == "uploads":
            reply["uploads"] = [u.describe() for _, u in sorted(UPLOADS.items())
                                if not cmd.get("bucket") or u.bucket == cmd["bucket"]]
        elif op == "forget_upload":
            gone = [i for i, u in UPLOADS.items()
                    if i == cmd.get("upload_id") or (not cmd.get("upload_id") and u.bucket == cmd.get("bucket")
                                                     and (not cmd.get("key") or shown(u.key) == cmd["key"]))]
            for i in gone:
                del UPLOADS[i]
            reply["forgotten"] = len(gone)
        elif op == "create_bucket":
            BUCKETS.setdefault(cmd["bucket"], {})
        elif op == "sign":
            text = canonical_text(cmd["method"].encode(),
                                  [(n.encode(), v.encode()) for n, v in cmd.get("headers", [])],
                                  cmd["date"].encode(), cmd["resource"].encode(),
                                  {k.encode(): v.encode() for k, v in cmd.get("parameters", [])})
            reply.update(canonical=text.decode(), signature=signature(text, cmd["secret"]))
        else:
            reply = {"ok": False, "error": "unknown op"}
    return reply


def main():
    with open(sys.argv[1]) as f:
        CONFIG.update(json.load(f))
    CONFIG["custom_domains"] = {k.lower(): v for k, v in CONFIG.get("custom_domains", {}).items()}
    for name in CONFIG.get("buckets", []):
        BUCKETS[name] = {}
    server = Server(make_context())
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY %d" % server.server_address[1], flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
        except ValueError:
            print(json.dumps({"ok": False, "error": "not JSON"}), flush=True)
            continue
        if cmd.get("op") == "quit":
            print(json.dumps({"ok": True}), flush=True)
            break
        try:
            reply = command(cmd)
        except (KeyError, TypeError, ValueError, OSError) as e:
            reply = {"ok": False, "error": str(e)}
        print(json.dumps(reply), flush=True)
    # Answers still sleeping in their threads end with the process.
    os._exit(0)


if __name__ == "__main__":
    main()
