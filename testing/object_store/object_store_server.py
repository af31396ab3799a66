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
       "crc": "wrong" | "missing" | "", "delay_ms": 0, "drop_answer": false,
       "drip_ms": 0, "endless_head": "", "endless_unit": "", "parts_listing": ""}, ...]}
      The requests a rule matches (empty fields match anything) take its
      faults in order, each `times` times (-1: for ever). A request that
      fails the checks takes none. "part" (0: any) is the partNumber of an
      upload-part or part-copy; "drop_answer" carries the operation out and
      closes the connection without answering. Hostile answers: "drip_ms"
      sends the whole answer, status line on, one byte every drip_ms;
      "endless_head" (with "endless_unit") answers the status (200 when 0)
      with a chunked body of the head, then the unit again and again until
      the client hangs up; "parts_listing" makes a list-parts answer claim
      more for ever, its next marker one past the request's: "stale" lists
      the stored parts every time, "climbing" only the part after the
      marker (an invented one past the stored ones).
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
  {"op": "bucket", "bucket"}           -> {"exists", "storage_class", "redundancy", "acl", "versioning",
                                           "configs": {sub-resource: body}, "worm", "channels"}
  {"op": "select_frames", "bytes": n}  select answers cut their data into frames of n bytes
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

Buckets, listings, object extras, live channels and select follow
docs/object-storage-wire.md: the bucket configuration sub-resources are
stored as sent and echoed; ACL, info, location, stat and WORM; V1, V2 and
version listings (versioning as the stored "versioning" says, with delete
markers); object ACL, tagging, symlinks, restore, process; select answers in
CRC-32 checked frames and select meta; live channels with their VOD
playlists. Every request's signed sub-resources are in its record ("sub"),
and small bodies other than objects' ("body_b64").
"""

import base64
import ctypes
import email.parser
import email.utils
import hashlib
import hmac
import http.client
import http.server
import json
import mmap
import os
import re
import socket
import socketserver
import ssl
import sys
import threading
import time
import traceback
import urllib.parse
import xml.etree.ElementTree as ET
import zlib
from xml.sax.saxutils import escape as xml_escape

LOCK = threading.Lock()
CONFIG = {}
START = time.monotonic()
STATE = {"seq": 0, "connections": 0, "tls_failures": 0, "clock_offset": 0, "request_ids": 0, "uploads": 0, "versions": 0,
         "select_frame_bytes": 65536}
REQUESTS = []
RULES = []     # [{"match": {...}, "faults": [{..., "left": n}]}]
BUCKETS = {}   # name -> {key: StoredObject}
UPLOADS = {}   # upload id -> Upload
BUCKET_META = {}  # name -> BucketMeta
TOKENS = {}    # continuation token -> the key a V2 listing goes on after
LOCATION = "vxq-local"
STORAGE_CLASSES = ("Standard", "IA", "Archive", "ColdArchive")
BODY_RECORD_BYTES = 1 << 16  # request bodies up to this size are kept in the records (not those of objects)
QOS_FIELDS = ("TotalUploadBandwidth", "IntranetUploadBandwidth", "ExtranetUploadBandwidth",
              "TotalDownloadBandwidth", "IntranetDownloadBandwidth", "ExtranetDownloadBandwidth", "TotalQps",
              "IntranetQps", "ExtranetQps")
# The configuration sub-resources kept as sent, the root their body must
# have, and what a GET answers when none was stored: an error (code,
# message) or a document.
CONFIG_ROOTS = {
    "cors": "CORSConfiguration", "lifecycle": "LifecycleConfiguration", "logging": "BucketLoggingStatus",
    "referer": "RefererConfiguration", "website": "WebsiteConfiguration", "qos": "BucketUserQos",
    "policy": None, "requestPayment": "RequestPaymentConfiguration", "encryption": "ServerSideEncryptionRule",
    "tagging": "Tagging", "qosInfo": "QoSConfiguration", "versioning": "VersioningConfiguration",
    "inventory": "InventoryConfiguration"}
_XML = '<?xml version="1.0" encoding="UTF-8"?>\n'
CONFIG_DEFAULTS = {
    "cors": ("NoSuchCORSConfiguration", "The CORS configuration does not exist."),
    "lifecycle": ("NoSuchLifecycle", "No Row found in Lifecycle Table."),
    "logging": _XML + "<BucketLoggingStatus></BucketLoggingStatus>\n",
    "referer": _XML + "<RefererConfiguration>\n  <AllowEmptyReferer>true</AllowEmptyReferer>\n"
                      "  <RefererList></RefererList>\n</RefererConfiguration>\n",
    "website": ("NoSuchWebsiteConfiguration", "The specified bucket does not have a website configuration."),
    "qos": _XML + "<BucketUserQos>\n  <StorageCapacity>-1</StorageCapacity>\n</BucketUserQos>\n",
    "policy": ("NoSuchBucketPolicy", "The bucket policy does not exist."),
    "requestPayment": _XML + "<RequestPaymentConfiguration>\n  <Payer>BucketOwner</Payer>\n"
                             "</RequestPaymentConfiguration>\n",
    "encryption": ("NoSuchServerSideEncryptionRule", "The server side encryption configuration does not exist."),
    "tagging": _XML + "<Tagging>\n  <TagSet></TagSet>\n</Tagging>\n",
    "qosInfo": _XML + "<QoSConfiguration>\n" + "".join("  <%s>-1</%s>\n" % (n, n) for n in QOS_FIELDS) +
               "</QoSConfiguration>\n",
    "versioning": _XML + "<VersioningConfiguration></VersioningConfiguration>\n",
    "inventory": ("NoSuchInventory", "The inventory configuration does not exist."),
}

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


class Segments:
    """Bytes held as pieces without copying them together (a multipart
    object is its parts); sliced as bytes are."""

    def __init__(self, pieces):
        self.pieces = [memoryview(p) if not isinstance(p, memoryview) else p for p in pieces if len(p)]
        self.size = sum(len(p) for p in self.pieces)

    def __len__(self):
        return self.size

    def __getitem__(self, cut):
        start, stop, _ = cut.indices(self.size)
        out, pos = [], 0
        for piece in self.pieces:
            lo, hi = max(start - pos, 0), min(stop - pos, len(piece))
            if lo < hi:
                out.append(piece[lo:hi])
            pos += len(piece)
        return Segments(out)

    def __bytes__(self):
        return b"".join(self.pieces)


def view(data):
    """`data` to slice without copying."""
    return data if isinstance(data, Segments) else memoryview(data)


def flat(data):
    """`data` as one bytes-like object (copied together when in pieces)."""
    return bytes(data) if isinstance(data, Segments) else data


# CRC-64/XZ of two pieces from theirs, as zlib combines CRC-32s: the first
# CRC times x^(8 * length of the second) modulo the polynomial, plus the second.
_POLY64 = 0xC96C5795D7870F42


def _multmod(a, b):
    product, bit = 0, 1 << 63
    while a:
        if a & bit:
            product ^= b
            a ^= bit
        bit >>= 1
        b = (b >> 1) ^ _POLY64 if b & 1 else b >> 1
    return product


_X2N = [1 << 62]  # x^(2^k) modulo the polynomial, reflected
for _ in range(63):
    _X2N.append(_multmod(_X2N[-1], _X2N[-1]))
_SHIFTS = {}


def crc64_combine(crc1, crc2, length2):
    shift = _SHIFTS.get(length2)
    if shift is None:
        shift, n, k = 1 << 63, length2, 3
        while n:
            if n & 1:
                shift = _multmod(_X2N[k & 63], shift)
            n >>= 1
            k += 1
        _SHIFTS[length2] = shift
    return _multmod(shift, crc1) ^ crc2


def crc64(data, crc=0):
    """CRC-64/XZ of `data` continued from `crc` (liblzma releases the GIL)."""
    if isinstance(data, Segments):
        for piece in data.pieces:
            crc = crc64(piece, crc)
        return crc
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


_DATES = {}
_WHEN = {}  # request date text -> its time: a client sends the same one for a second


def http_date(seconds):
    # Every answer carries one: formatted once per whole second (a time whose
    # microseconds would round up to the next second is formatted as it is).
    whole = int(seconds)
    if not 0 <= seconds - whole < 0.999999:
        return email.utils.formatdate(seconds, usegmt=True)
    text = _DATES.get(whole)
    if text is None:
        if len(_DATES) > 64:
            _DATES.clear()
        text = _DATES[whole] = email.utils.formatdate(whole, usegmt=True)
    return text


class Headers:
    """A request's header fields as http.client's message reads them: get and
    `in` by name in any case (the first field of a name), items() in order with
    repeats."""

    __slots__ = ("_items", "_first")

    def __init__(self, items):
        self._items = items
        self._first = {}
        for name, value in items:
            self._first.setdefault(name.lower(), value)

    def get(self, name, failobj=None):
        return self._first.get(name.lower(), failobj)

    def __getitem__(self, name):
        return self._first.get(name.lower())

    def __contains__(self, name):
        return name.lower() in self._first

    def get_all(self, name, failobj=None):
        low = name.lower()
        found = [v for n, v in self._items if n.lower() == low]
        return found or failobj

    def items(self):
        return list(self._items)

    def keys(self):
        return [n for n, _ in self._items]

    def values(self):
        return [v for _, v in self._items]

    def __iter__(self):
        return iter(self.keys())

    def __len__(self):
        return len(self._items)


# A field line the email parser reads plainly: a name of visible characters
# but the colon, no inner CR (its line splitting would break there) and a
# line ending; a value on one line.
_PLAIN_FIELD = re.compile(r"([\x21-\x39\x3b-\x7e]+):[ \t]*([^\r\n]*?)\r?\n\Z")


def parse_headers(fp, _class=http.client.HTTPMessage):
    """The header block as http.client reads it (same limits and errors); the
    email parser, which costs more than the rest of a small request, only
    reads the blocks with a line it treats in its own way (folding, an
    envelope line, a malformed name, a bare CR)."""
    lines = http.client._read_headers(fp)
    items = []
    for line in lines[:-1]:
        field = _PLAIN_FIELD.match(line.decode("iso-8859-1"))
        if field is None:
            return email.parser.Parser(_class=_class).parsestr(b"".join(lines).decode("iso-8859-1"))
        items.append(field.groups())
    if lines[-1] not in (b"\r\n", b"\n"):
        return email.parser.Parser(_class=_class).parsestr(b"".join(lines).decode("iso-8859-1"))
    return Headers(items)


# http.server reads each request's header block through http.client's function.
http.client.parse_headers = parse_headers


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
        self.version_id = "null"
        self.restore = None         # None, "ongoing" or "done"
        tagging = self.header("x-yorb-tagging")
        self.tags = [(urllib.parse.unquote(k), urllib.parse.unquote(v)) for k, _, v in
                     (item.partition("=") for item in tagging.split("&") if item)] if tagging else []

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
            out["data_b64"] = base64.b64encode(flat(self.data)).decode()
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


class DeleteMarker:
    """The newest version of a key deleted in a versioned bucket."""

    kind = "DeleteMarker"

    def __init__(self, version_id):
        self.version_id = version_id
        self.mtime = int(server_time())


def new_version_id():
    STATE["versions"] += 1
    return "CAEQ%08X%s" % (STATE["versions"], os.urandom(6).hex())


class BucketMeta:
    """What a bucket holds besides its objects."""

    def __init__(self, storage_class="Standard", redundancy="LRS", acl="private", owner=""):
        self.created = server_time()
        self.storage_class = storage_class
        self.redundancy = redundancy
        self.acl = acl
        self.owner = owner
        self.configs = {}    # sub-resource (or "inventory:<id>") -> body bytes as sent
        self.versioning = ""  # "", "Enabled" or "Suspended"
        self.versions = {}   # key -> [StoredObject | DeleteMarker], oldest first (versioned keys only)
        self.worm = None
        self.channels = {}   # name -> dict


class ObjectTable(dict):
    """A bucket's current objects (key -> StoredObject). Once the bucket's
    versioning is on, every write and delete also leaves a version; callers
    hold LOCK."""

    def __init__(self, meta):
        super().__init__()
        self.meta = meta
        self.last_marker = None

    def _versions(self, key):
        kept = self.meta.versions.get(key)
        if kept is None:
            # What was written before versioning began is the "null" version.
            cur = dict.get(self, key)
            kept = self.meta.versions[key] = [cur] if cur is not None else []
        return kept

    def __setitem__(self, key, obj):
        status = self.meta.versioning
        if status:
            kept = self._versions(key)
            obj.version_id = new_version_id() if status == "Enabled" else "null"
            if status == "Suspended":
                kept[:] = [v for v in kept if v.version_id != "null"]
            kept.append(obj)
        dict.__setitem__(self, key, obj)

    def pop(self, key, default=None):
        """Deletes the current object; in a versioned bucket that leaves a delete
        marker (in last_marker)."""
        status = self.meta.versioning
        self.last_marker = None
        if status:
            kept = self._versions(key)
            marker = DeleteMarker(new_version_id() if status == "Enabled" else "null")
            if status == "Suspended":
                kept[:] = [v for v in kept if v.version_id != "null"]
            kept.append(marker)
            self.last_marker = marker
        return dict.pop(self, key, default)

    def remove_version(self, key, version_id):
        """Removes one version or delete marker for good; the newest left, when it
        is an object, becomes current. The removed one, or None."""
        kept = self.meta.versions.get(key)
        if not kept:
            cur = dict.get(self, key)
            if cur is not None and cur.version_id == version_id:
                return dict.pop(self, key)
            return None
        gone = next((v for v in kept if v.version_id == version_id), None)
        if gone is not None:
            kept.remove(gone)
            if kept and kept[-1].kind != "DeleteMarker":
                dict.__setitem__(self, key, kept[-1])
            else:
                dict.pop(self, key, None)
        return gone


def add_bucket(name, storage_class="Standard", redundancy="LRS", acl="private", owner=""):
    """Caller holds LOCK (or is alone)."""
    meta = BUCKET_META[name] = BucketMeta(storage_class, redundancy, acl, owner)
    BUCKETS[name] = ObjectTable(meta)


def tags_of(text):
    """(key, value) of the Tag elements of a Tagging document."""
    try:
        root = ET.fromstring(text)
    except ET.ParseError:
        return []
    return [((t.findtext("Key") or ""), (t.findtext("Value") or "")) for t in root.iter("Tag")]


def restore_state(obj):
    """The x-yorb-restore value of an archived object being or having been restored."""
    if obj.restore == "ongoing":
        return 'ongoing-request="true"'
    return 'ongoing-request="false", expiry-date="%s"' % http_date(server_time() + 86400)


def select_frame(kind, payload, checked, corrupt=False):
    """One frame of a select answer: version, type (3 bytes), payload length,
    header checksum, the payload (scan offset first), and the payload's
    CRC-32 (0 when not checked; off by one bit when `corrupt`)."""
    crc = zlib.crc32(payload) if checked else 0
    if corrupt:
        crc = (crc ^ 1) or 1
    head = bytes([1]) + kind.to_bytes(3, "big") + len(payload).to_bytes(4, "big")
    return head + zlib.crc32(head).to_bytes(4, "big") + payload + crc.to_bytes(4, "big")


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
    return base64.b64encode(hmac.digest(secret.encode(), text, "sha1")).decode()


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
                for piece in (part.pieces if isinstance(part, Segments) else [memoryview(part)]):
                    for pos in range(0, len(piece), size):
                        yield piece[pos:pos + size]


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
        """The operation's name, as fault rules match it and records show it."""
        if not bucket:
            if method == "GET":
                return "user-qos" if b"qosInfo" in params else "list-buckets"
            return "other"
        copy = any(n.lower() == "x-yorb-copy-source" for n, _ in headers)
        if not key:
            if method == "POST" and b"delete" in params:
                return "multi-delete"
            if method == "GET" and b"uploads" in params:
                return "list-uploads"
            for sub in CONFIG_ROOTS:
                if sub.encode() in params:
                    return "bucket-config"
            for sub, op in ((b"acl", "bucket-acl"), (b"bucketInfo", "bucket-info"), (b"location", "bucket-location"),
                            (b"stat", "bucket-stat"), (b"worm", "bucket-worm"), (b"wormId", "bucket-worm"),
                            (b"wormExtend", "bucket-worm")):
                if sub in params:
                    return op
            if method == "GET":
                if b"versions" in params:
                    return "list-versions"
                if b"live" in params:
                    return "list-live-channels"
                return "list-objects-v2" if params.get(b"list-type") == b"2" else "list-objects"
            return {"PUT": "create-bucket", "DELETE": "delete-bucket"}.get(method, "other")
        if b"uploadId" in params:
            if method == "PUT" and b"partNumber" in params:
                return "part-copy" if copy else "upload-part"
            return {"POST": "complete", "DELETE": "abort", "GET": "list-parts"}.get(method, "other")
        if method == "POST" and b"uploads" in params:
            return "initiate"
        if b"live" in params and method in ("PUT", "GET", "DELETE"):
            return "live-channel"
        if b"vod" in params and method in ("GET", "POST"):
            return "vod-playlist"
        for sub, op, methods in ((b"acl", "object-acl", ("GET", "PUT")),
                                 (b"tagging", "object-tagging", ("GET", "PUT", "DELETE")),
                                 (b"symlink", "symlink", ("GET", "PUT")), (b"restore", "restore", ("POST",))):
            if sub in params:
                return op if method in methods else "other"
        if method == "POST" and b"x-yorb-process" in params:
            process = params[b"x-yorb-process"]
            if process.endswith(b"/select"):
                return "select"
            if process.endswith(b"/meta"):
                return "select-meta"
            return "process"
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
            when = _WHEN.get(skew_text)
            if when is None:
                try:
                    when = email.utils.parsedate_to_datetime(skew_text).timestamp()
                except (TypeError, ValueError, IndexError):
                    return 403, "AccessDenied", "The Date header is missing or invalid.", ()
                if len(_WHEN) > 256:
                    _WHEN.clear()
                _WHEN[skew_text] = when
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
               "body_bytes": 0, "sent_bytes": 0, "verdict": "", "message": "", "canonical": "", "status": 0, "code": "",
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
                   part_number=self.part_number(params), upload_id=shown(as_text(params.get(b"uploadId", b""))),
                   sub="&".join(sorted(as_text(k) for k in params if k in SIGNED_SUB_RESOURCES_B)), body_b64="")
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
        fault = self.fault = self.take_fault(rec)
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
        if rec["op"] not in ("put", "upload-part", "append") and len(body) <= BODY_RECORD_BYTES:
            rec["body_b64"] = base64.b64encode(bytes(body)).decode()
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
        if fault is not None and fault.get("endless_head"):
            self.send_endless(rec, fault, request_id)
            return
        if fault is not None and fault.get("status"):
            if fault.get("perform"):
                self.operate(rec, bucket, key, params, body)
            answer = self.scripted(fault, request_id, host)
        elif fault is not None and fault.get("parts_listing") and rec["op"] == "list-parts":
            answer = self.endless_parts(rec, key, params, host, fault["parts_listing"])
        else:
            answer = self.operate(rec, bucket, key, params, body)
        self.send(rec, answer, fault, request_id)

    def send_endless(self, rec, fault, request_id):
        """A chunked body that never ends: the head, then the unit until the
        client hangs up."""
        status = fault.get("status") or 200
        rec["status"], rec["code"] = status, ""
        head = fault["endless_head"].encode()
        unit = (fault.get("endless_unit") or " ").encode()
        piece = unit * max(1, CHUNK // len(unit))
        chunk = b"%x\r\n%s\r\n" % (len(piece), piece)
        self.publish(rec)
        self.close_connection = True
        try:
            self.wfile.write(("%s %d %s\r\nx-yorb-request-id: %s\r\nContent-Type: application/xml\r\n"
                              "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                              % (self.protocol_version, status, self.responses.get(status, ("",))[0],
                                 request_id)).encode())
            self.wfile.write(b"%x\r\n%s\r\n" % (len(head), head))
            rec["sent_bytes"] = len(head)
            while True:
                rec["sent_bytes"] += len(piece)
                self.wfile.write(chunk)
        except OSError:
            pass

    def endless_parts(self, rec, key, params, host, mode):
        """A parts listing that always claims more, its next marker one past
        the request's."""
        upload, failed = self.upload_of(params, rec["bucket"], key, host)
        if failed:
            return failed
        marker = self.number_param(params, b"part-number-marker", 0) or 0
        with LOCK:
            parts = sorted(upload.parts.items())
        if mode == "climbing":
            known = dict(parts)
            n = marker + 1
            size = len(parts[0][1].data) if parts else 0
            page = [(n, len(known[n].data) if n in known else size,
                     known[n].etag() if n in known else "0" * 32, known[n].crc if n in known else 0)]
        else:
            page = [(n, len(p.data), p.etag(), p.crc) for n, p in parts]
        tail = []
        for n, size, etag, crc in page:
            tail += ["  <Part>", "    <PartNumber>%d</PartNumber>" % n,
                     "    <LastModified>%s</LastModified>" % iso_time(time.time()),
                     '    <ETag>"%s"</ETag>' % etag, "    <HashCrc64ecma>%d</HashCrc64ecma>" % crc,
                     "    <Size>%d</Size>" % size, "  </Part>"]
        return self.document("ListPartsResult", [
            ("Bucket", rec["bucket"]), ("Key", shown(key)), ("UploadId", upload.id),
            ("PartNumberMarker", marker), ("NextPartNumberMarker", marker + 1), ("MaxParts", 1000),
            ("IsTruncated", "true")], tail)

    @staticmethod
    def fault_label(fault):
        parts = []
        if fault.get("status"):
            parts.append("status:%d" % fault["status"])
        for name in ("drop_response_after", "stall_ms", "throttle_bytes_per_s", "delay_ms", "error_body_bytes",
                     "drip_ms"):
            value = fault.get(name, -1 if name.startswith("drop") else 0)
            if (value >= 0 if name.startswith("drop") else value > 0):
                parts.append("%s:%d" % (name, value))
        if fault.get("crc"):
            parts.append("crc:" + fault["crc"])
        if fault.get("drop_answer"):
            parts.append("drop_answer")
        if fault.get("endless_head"):
            parts.append("endless")
        if fault.get("parts_listing"):
            parts.append("parts_listing:" + fault["parts_listing"])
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

    # The method that carries out each operation.
    OPERATIONS = {"put": "op_put", "get": "op_get", "head": "op_get", "meta": "op_meta", "delete": "op_delete",
        "multi-delete": "op_multi_delete", "copy": "op_copy", "append": "op_append", "initiate": "op_initiate",
        "upload-part": "op_upload_part", "part-copy": "op_part_copy", "complete": "op_complete", "abort": "op_abort",
        "list-parts": "op_list_parts", "list-uploads": "op_list_uploads", "delete-bucket": "op_delete_bucket",
        "bucket-config": "op_bucket_config", "bucket-acl": "op_bucket_acl", "bucket-info": "op_bucket_info",
        "bucket-location": "op_bucket_location", "bucket-stat": "op_bucket_stat", "bucket-worm": "op_bucket_worm",
        "list-objects": "op_list_objects", "list-objects-v2": "op_list_objects", "list-versions": "op_list_versions",
        "object-acl": "op_object_acl", "object-tagging": "op_object_tagging", "symlink": "op_symlink",
        "restore": "op_restore", "process": "op_process", "select": "op_select", "select-meta": "op_select",
        "live-channel": "op_live_channel", "list-live-channels": "op_list_live_channels", "vod-playlist": "op_vod"}

    def operate(self, rec, bucket, key, params, body):
        op = rec["op"]
        host = rec["host"].rsplit(":", 1)[0]
        if op == "other":
            return self.error(501, "NotImplemented", "The operation is not served by this store.", host)
        if op in ("list-buckets", "user-qos"):
            return {"list-buckets": self.op_list_buckets, "user-qos": self.op_user_qos}[op](
                rec, None, key, params, body, host)
        with LOCK:
            objects = BUCKETS.get(bucket)
        if op == "create-bucket":
            return self.op_create_bucket(rec, objects, key, params, body, host)
        if objects is None:
            return self.error(404, "NoSuchBucket", "The specified bucket does not exist.", host,
                              (("BucketName", bucket),))
        handler = getattr(self, self.OPERATIONS[op])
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
        if obj.restore:
            headers.append(("x-yorb-restore", restore_state(obj)))
        return headers

    def op_put(self, rec, objects, key, params, body, host):
        obj = StoredObject(body, kept_headers(self.headers.items()), crc=self.digests.crc)
        with LOCK:
            objects[key] = obj
        headers = [("ETag", '"%s"' % obj.etag()), ("x-yorb-hash-crc64ecma", str(obj.crc))] + \
            self.version_headers(obj)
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
        obj, failed = self.current(rec, objects, key, params, host)
        if failed:
            return failed
        failed = self.preconditions(obj)
        if failed == 304:
            return Answer(304, [("ETag", '"%s"' % obj.etag())])
        if failed:
            return self.error(412, "PreconditionFailed", "At least one of the preconditions does not hold.", host)
        headers = self.object_headers(obj) + self.version_headers(obj)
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
        return Answer(status, headers, Body(view(obj.data)[start:end]))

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
        obj, failed = self.current(rec, objects, key, params, host)
        if failed:
            return failed
        return Answer(200, [("ETag", '"%s"' % obj.etag()), ("Last-Modified", http_date(obj.mtime)),
                            ("x-yorb-hash-crc64ecma", str(obj.crc))] + self.version_headers(obj),
                      length=len(obj.data))

    def op_delete(self, rec, objects, key, params, body, host):
        version = params.get(b"versionId")
        with LOCK:
            if version is not None:
                gone = objects.remove_version(key, as_text(version))
                marker = gone is not None and gone.kind == "DeleteMarker"
                headers = [("x-yorb-version-id", as_text(version))] if gone is not None else []
            else:
                objects.pop(key, None)
                gone = marker = objects.last_marker
                headers = [("x-yorb-version-id", gone.version_id)] if gone is not None else []
        if marker:
            headers.append(("x-yorb-delete-marker", "true"))
        return Answer(204, headers)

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
        keys = [(o.findtext("Key") or "", o.findtext("VersionId")) for o in root.findall("Object")]
        if len(keys) > 1000:
            return self.error(400, "MalformedXML", "More than 1000 keys.", host)
        url = as_text(params.get(b"encoding-type", b"")).lower() == "url"
        lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<DeleteResult>"]
        if url:
            lines.append("  <EncodingType>url</EncodingType>")
        with LOCK:
            for k, version in keys:
                extra = ""
                if version is not None:
                    gone = objects.remove_version(k, version)
                    extra = "\n    <VersionId>%s</VersionId>" % xml_escape(version)
                    if gone is not None and gone.kind == "DeleteMarker":
                        extra += "\n    <DeleteMarker>true</DeleteMarker>\n    <DeleteMarkerVersionId>%s" \
                                 "</DeleteMarkerVersionId>" % xml_escape(version)
                else:
                    objects.pop(k, None)
                    if objects.last_marker is not None:
                        extra = "\n    <DeleteMarker>true</DeleteMarker>\n    <DeleteMarkerVersionId>%s" \
                                "</DeleteMarkerVersionId>" % objects.last_marker.version_id
                if not quiet:
                    shown_key = urllib.parse.quote(k, safe="-._~") if url else k
                    lines.append("  <Deleted>\n    <Key>%s</Key>%s\n  </Deleted>" % (xml_escape(shown_key), extra))
        lines += ["</DeleteResult>", ""]
        return Answer(200, [("Content-Type", "application/xml")], Body("\n".join(lines).encode()))

    def copy_source(self, host):
        """(the object "x-yorb-copy-source" names, None) when it exists and its
        conditions hold, else (None, the error answer)."""
        source = self.headers.get("x-yorb-copy-source") or ""
        source_path, _, source_query = source.partition("?")
        source_bucket, _, source_key = source_path.lstrip("/").partition("/")
        source_key = as_text(urllib.parse.unquote_to_bytes(source_key))
        version = decode_query(source_query).get(b"versionId")
        with LOCK:
            source_objects = BUCKETS.get(source_bucket)
            src = source_objects.get(source_key) if source_objects is not None else None
            if version is not None and source_objects is not None:
                kept = source_objects.meta.versions.get(source_key) or ([src] if src is not None else [])
                src = next((v for v in kept if v.version_id == as_text(version) and v.kind != "DeleteMarker"), None)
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
        return Answer(200, [("Content-Type", "application/xml"), ("x-yorb-hash-crc64ecma", str(obj.crc))] +
                      self.version_headers(obj), Body(document.encode()))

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
                obj = StoredObject(bytearray(flat(obj.data)) + body, obj.headers, obj.kind, crc=crc64(body, obj.crc))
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
        data = view(src.data)[start:end]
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
        # The parts as they are, with their CRC-64s combined: nothing of a large
        # object is copied or read again.
        crc = 0
        for part in parts:
            crc = crc64_combine(crc, part.crc, len(part.data))
        data = Segments([piece for p in parts for piece in (p.data.pieces if isinstance(p.data, Segments)
                                                             else [p.data])])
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
        answer.headers += [("ETag", '"%s"' % obj.etag()), ("x-yorb-hash-crc64ecma", str(obj.crc))] + \
            self.version_headers(obj)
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

    # ---- buckets

    def meta_of(self, bucket):
        with LOCK:
            return BUCKET_META.get(bucket)

    def owner_lines(self, rec, indent="  "):
        owner = rec.get("access_key_id") or "vela"
        return ["%s<Owner>" % indent, "%s  <ID>%s</ID>" % (indent, xml_escape(owner)),
                "%s  <DisplayName>%s</DisplayName>" % (indent, xml_escape(owner)), "%s</Owner>" % indent]

    def acl_lines(self, acl, indent="  "):
        return ["%s<AccessControlList>" % indent, "%s  <Grant>%s</Grant>" % (indent, xml_escape(acl)),
                "%s</AccessControlList>" % indent]

    def op_create_bucket(self, rec, objects, key, params, body, host):
        storage, redundancy = "Standard", "LRS"
        if len(body):
            try:
                root = ET.fromstring(bytes(body))
            except ET.ParseError:
                return self.error(400, "MalformedXML", "The XML you provided was not well-formed.", host)
            if root.tag != "CreateBucketConfiguration":
                return self.error(400, "MalformedXML", "The root element is not CreateBucketConfiguration.", host)
            storage = (root.findtext("StorageClass") or storage).strip()
            redundancy = (root.findtext("DataRedundancyType") or redundancy).strip()
        if storage not in STORAGE_CLASSES:
            return self.error(400, "InvalidStorageClass", "The storage class is invalid.", host)
        with LOCK:
            if rec["bucket"] not in BUCKETS:
                add_bucket(rec["bucket"], storage, redundancy, self.headers.get("x-yorb-acl") or "private",
                           rec["access_key_id"])
        return Answer(200)

    def op_delete_bucket(self, rec, objects, key, params, body, host):
        with LOCK:
            meta = BUCKET_META[rec["bucket"]]
            if objects or any(meta.versions.values()):
                return self.error(409, "BucketNotEmpty", "The bucket you tried to delete is not empty.", host)
            del BUCKETS[rec["bucket"]]
            del BUCKET_META[rec["bucket"]]
        return Answer(204)

    def op_list_buckets(self, rec, objects, key, params, body, host):
        most = self.number_param(params, b"max-keys", 100, 1000)
        if most is None or most == 0:
            return self.error(400, "InvalidArgument", "max-keys is a number from 1 to 1000.", host)
        prefix = as_text(params.get(b"prefix", b""))
        marker = as_text(params.get(b"marker", b""))
        tag_key = params.get(b"tag-key")
        tag_value = params.get(b"tag-value")
        with LOCK:
            metas = sorted(BUCKET_META.items())
        names = []
        for name, meta in metas:
            if not name.startswith(prefix) or name <= marker:
                continue
            if tag_key is not None:
                tags = dict(tags_of(meta.configs.get("tagging", b"")))
                if as_text(tag_key) not in tags or (tag_value is not None and tags[as_text(tag_key)] !=
                                                    as_text(tag_value)):
                    continue
            names.append((name, meta))
        page = names[:most]
        truncated = len(names) > most
        tail = self.owner_lines(rec) + ["  <Buckets>"]
        for name, meta in page:
            tail += ["    <Bucket>", "      <CreationDate>%s</CreationDate>" % iso_time(meta.created),
                     "      <ExtranetEndpoint>%s</ExtranetEndpoint>" % xml_escape(CONFIG.get("domain", "")),
                     "      <IntranetEndpoint>%s</IntranetEndpoint>" % xml_escape(CONFIG.get("domain", "")),
                     "      <Location>%s</Location>" % LOCATION, "      <Name>%s</Name>" % xml_escape(name),
                     "      <StorageClass>%s</StorageClass>" % meta.storage_class, "    </Bucket>"]
        tail.append("  </Buckets>")
        return self.document("ListAllMyBucketsResult", [
            ("Prefix", shown(prefix) if b"prefix" in params else None),
            ("Marker", shown(marker) if b"marker" in params else None),
            ("MaxKeys", most if b"max-keys" in params else None),
            ("IsTruncated", "true" if truncated else "false"),
            ("NextMarker", page[-1][0] if truncated else None)], tail)

    def op_user_qos(self, rec, objects, key, params, body, host):
        fields = [(name, "-1") for name in QOS_FIELDS]
        return self.document("QoSConfiguration", [("Region", LOCATION)] + fields)

    def op_bucket_config(self, rec, objects, key, params, body, host):
        """Store-and-echo of one configuration sub-resource."""
        sub = next(k for k in CONFIG_ROOTS if k.encode() in params)
        meta = self.meta_of(rec["bucket"])
        slot = sub
        if sub == "inventory":
            inventory_id = params.get(b"inventoryId")
            if inventory_id is None:
                if self.command != "GET":
                    return self.error(400, "InvalidArgument", "The inventoryId is missing.", host)
                return self.list_inventory(meta, params, host)
            slot = "inventory:" + as_text(inventory_id)
        if self.command == "PUT":
            text = bytes(body)
            if sub == "policy":
                try:
                    json.loads(text.decode("utf-8"))
                except ValueError:
                    return self.error(400, "InvalidPolicyDocument", "The policy is not valid JSON.", host)
            else:
                try:
                    root = ET.fromstring(text)
                except ET.ParseError:
                    return self.error(400, "MalformedXML", "The XML you provided was not well-formed.", host)
                if root.tag != CONFIG_ROOTS[sub]:
                    return self.error(400, "MalformedXML", "The root element is not %s." % CONFIG_ROOTS[sub], host)
                if sub == "inventory" and (root.findtext("Id") or "") != slot.split(":", 1)[1]:
                    return self.error(400, "InvalidArgument", "The inventory Id differs from inventoryId.", host)
                if sub == "versioning":
                    status = (root.findtext("Status") or "").strip()
                    if status not in ("Enabled", "Suspended"):
                        return self.error(400, "IllegalVersioningConfigurationException",
                                          "The versioning status is invalid.", host)
            with LOCK:
                meta.configs[slot] = text
                if sub == "versioning":
                    meta.versioning = status
            return Answer(200)
        if self.command == "DELETE":
            with LOCK:
                meta.configs.pop(slot, None)
            return Answer(204)
        with LOCK:
            text = meta.configs.get(slot)
        if text is None:
            default = CONFIG_DEFAULTS[sub]
            if isinstance(default, tuple):
                return self.error(404, default[0], default[1], host, (("BucketName", rec["bucket"]),))
            text = default.encode()
        kind = "application/json" if sub == "policy" else "application/xml"
        return Answer(200, [("Content-Type", kind)], Body(text))

    def list_inventory(self, meta, params, host):
        with LOCK:
            stored = sorted((k, v) for k, v in meta.configs.items() if k.startswith("inventory:"))
        token = as_text(params.get(b"continuation-token", b""))
        if token:
            stored = [(k, v) for k, v in stored if k > "inventory:" + token]
        page, rest = stored[:100], stored[100:]
        tail = []
        for _, text in page:
            tail.append(text.decode("utf-8", "replace").split("?>", 1)[-1].strip())
        fields = [("IsTruncated", "true" if rest else "false")]
        if rest:
            fields.append(("NextContinuationToken", page[-1][0].split(":", 1)[1]))
        return self.document("ListInventoryConfigurationsResult", fields, tail)

    def op_bucket_acl(self, rec, objects, key, params, body, host):
        meta = self.meta_of(rec["bucket"])
        if self.command == "PUT":
            # No header (the client's Default) leaves the ACL as it is.
            acl = self.headers.get("x-yorb-acl")
            if acl is not None and acl not in ("private", "public-read", "public-read-write"):
                return self.error(400, "InvalidArgument", "The ACL is invalid.", host)
            with LOCK:
                meta.acl = acl or meta.acl
            return Answer(200)
        return self.document("AccessControlPolicy", [], self.owner_lines(rec) + self.acl_lines(meta.acl))

    def op_bucket_info(self, rec, objects, key, params, body, host):
        meta = self.meta_of(rec["bucket"])
        with LOCK:
            sse = meta.configs.get("encryption")
        algorithm, kms = "None", ""
        if sse:
            root = ET.fromstring(sse)
            algorithm = root.findtext("ApplyServerSideEncryptionByDefault/SSEAlgorithm") or "None"
            kms = root.findtext("ApplyServerSideEncryptionByDefault/KMSMasterKeyID") or ""
        domain = xml_escape(CONFIG.get("domain", ""))
        lines = ["  <Bucket>", "    <CreationDate>%s</CreationDate>" % iso_time(meta.created),
                 "    <ExtranetEndpoint>%s</ExtranetEndpoint>" % domain,
                 "    <IntranetEndpoint>%s</IntranetEndpoint>" % domain,
                 "    <Location>%s</Location>" % LOCATION, "    <Name>%s</Name>" % xml_escape(rec["bucket"]),
                 "    <StorageClass>%s</StorageClass>" % meta.storage_class]
        lines += self.owner_lines(rec, "    ") + self.acl_lines(meta.acl, "    ")
        lines += ["    <DataRedundancyType>%s</DataRedundancyType>" % meta.redundancy, "    <Comment></Comment>",
                  "    <ServerSideEncryptionRule>", "      <SSEAlgorithm>%s</SSEAlgorithm>" % xml_escape(algorithm),
                  "      <KMSMasterKeyID>%s</KMSMasterKeyID>" % xml_escape(kms), "    </ServerSideEncryptionRule>",
                  "    <Versioning>%s</Versioning>" % (meta.versioning or ""), "  </Bucket>"]
        return self.document("BucketInfo", [], lines)

    def op_bucket_location(self, rec, objects, key, params, body, host):
        text = '<?xml version="1.0" encoding="UTF-8"?>\n<LocationConstraint>%s</LocationConstraint>\n' % LOCATION
        return Answer(200, [("Content-Type", "application/xml")], Body(text.encode()))

    def op_bucket_stat(self, rec, objects, key, params, body, host):
        meta = self.meta_of(rec["bucket"])
        with LOCK:
            current = list(objects.values())
            uploads = sum(1 for u in UPLOADS.values() if u.bucket == rec["bucket"])
            channels = len(meta.channels)
        by_class = {c: [0, 0] for c in STORAGE_CLASSES}
        for obj in current:
            c = obj.header("x-yorb-storage-class") or meta.storage_class
            by_class.setdefault(c, [0, 0])
            by_class[c][0] += len(obj.data)
            by_class[c][1] += 1
        fields = [("Storage", sum(len(o.data) for o in current)), ("ObjectCount", len(current)),
                  ("MultipartUploadCount", uploads), ("LiveChannelCount", channels),
                  ("LastModifiedTime", max([o.mtime for o in current], default=0))]
        for name, c in (("Standard", "Standard"), ("InfrequentAccess", "IA"), ("Archive", "Archive"),
                        ("ColdArchive", "ColdArchive")):
            fields += [(name + "Storage", by_class[c][0]), (name + "ObjectCount", by_class[c][1])]
        return self.document("BucketStat", fields)

    def op_bucket_worm(self, rec, objects, key, params, body, host):
        meta = self.meta_of(rec["bucket"])
        worm_id = params.get(b"wormId")
        with LOCK:
            worm = meta.worm
        def days_of():
            try:
                root = ET.fromstring(bytes(body))
                return int((root.findtext("RetentionPeriodInDays") or "").strip())
            except (ET.ParseError, ValueError):
                return None
        if self.command == "POST" and worm_id is None:  # initiate
            days = days_of()
            if days is None:
                return self.error(400, "MalformedXML", "The XML you provided was not well-formed.", host)
            if worm is not None and worm["state"] == "Locked":
                return self.error(409, "WORMConfigurationLocked", "The WORM configuration is locked.", host)
            with LOCK:
                meta.worm = {"id": os.urandom(8).hex().upper(), "state": "InProgress", "days": days,
                             "created": server_time()}
            return Answer(200, [("x-yorb-worm-id", meta.worm["id"])])
        if worm is None:
            return self.error(404, "NoSuchWORMConfiguration", "The WORM configuration does not exist.", host)
        if self.command == "GET":
            return self.document("WormConfiguration", [
                ("WormId", worm["id"]), ("State", worm["state"]), ("RetentionPeriodInDays", worm["days"]),
                ("CreationDate", iso_time(worm["created"]))])
        if self.command == "DELETE":
            if worm["state"] == "Locked":
                return self.error(409, "WORMConfigurationLocked", "The WORM configuration is locked.", host)
            with LOCK:
                meta.worm = None
            return Answer(204)
        if as_text(worm_id or b"") != worm["id"]:
            return self.error(400, "InvalidWORMConfiguration", "The WORM id does not match.", host)
        if b"wormExtend" in params:
            days = days_of()
            if days is None or worm["state"] != "Locked" or days < worm["days"]:
                return self.error(400, "InvalidWORMConfiguration", "The WORM configuration cannot be extended.",
                                  host)
            with LOCK:
                worm["days"] = days
            return Answer(200)
        with LOCK:
            worm["state"] = "Locked"
        return Answer(200)

    # ---- object listings

    def max_keys(self, params, host):
        most = self.number_param(params, b"max-keys", 100)
        if most is None or not 1 <= most <= 1000:
            return None, self.error(400, "InvalidArgument", "max-keys is a number from 1 to 1000.", host,
                                    (("ArgumentName", "max-keys"),))
        return most, None

    def contents_lines(self, key, obj, url, owner, rec, tag="Contents", extra=()):
        lines = ["  <%s>" % tag, "    <Key>%s</Key>" % xml_escape(url(shown(key)))]
        lines += ["    %s" % e for e in extra]
        storage = obj.header("x-yorb-storage-class") or self.meta_of(rec["bucket"]).storage_class
        lines += ["    <LastModified>%s</LastModified>" % iso_time(obj.mtime),
                  '    <ETag>"%s"</ETag>' % obj.etag(), "    <Type>%s</Type>" % obj.kind,
                  "    <Size>%d</Size>" % len(obj.data), "    <StorageClass>%s</StorageClass>" % storage]
        if obj.restore:
            lines.append("    <RestoreInfo>%s</RestoreInfo>" % xml_escape(restore_state(obj)))
        if owner:
            lines += self.owner_lines(rec, "    ")
        return lines + ["  </%s>" % tag]

    def op_list_objects(self, rec, objects, key, params, body, host):
        most, failed = self.max_keys(params, host)
        if failed:
            return failed
        v2 = rec["op"] == "list-objects-v2"
        prefix = as_text(params.get(b"prefix", b""))
        delimiter = as_text(params.get(b"delimiter", b""))
        url = self.url_form(params)
        if v2:
            token = as_text(params.get(b"continuation-token", b""))
            if token:
                with LOCK:
                    after = TOKENS.get(token)
                if after is None:
                    return self.error(400, "InvalidArgument", "The continuation token is not valid.", host,
                                      (("ArgumentName", "continuation-token"),))
            else:
                after = as_text(params.get(b"start-after", b""))
        else:
            after = as_text(params.get(b"marker", b""))
        with LOCK:
            entries = sorted((k, o) for k, o in objects.items() if k.startswith(prefix) and k > after)
        page, prefixes, truncated, last = listing_page(entries, prefix, delimiter, most, after)
        owner = not v2 or as_text(params.get(b"fetch-owner", b"")) == "true"
        tail = []
        for k, obj in page:
            tail += self.contents_lines(k, obj, url, owner, rec)
        for p in prefixes:
            tail += ["  <CommonPrefixes>", "    <Prefix>%s</Prefix>" % xml_escape(url(shown(p))),
                     "  </CommonPrefixes>"]
        encoding = "url" if url("/") != "/" else None
        if not v2:
            return self.document("ListBucketResult", [
                ("Name", rec["bucket"]), ("Prefix", url(shown(prefix))), ("Marker", url(shown(after))),
                ("MaxKeys", most), ("Delimiter", url(shown(delimiter))), ("EncodingType", encoding),
                ("IsTruncated", "true" if truncated else "false"),
                ("NextMarker", url(shown(last[0])) if truncated else None)], tail)
        next_token = None
        if truncated:
            next_token = base64.urlsafe_b64encode(os.urandom(9)).decode()
            with LOCK:
                TOKENS[next_token] = last[0]
        return self.document("ListBucketResult", [
            ("Name", rec["bucket"]), ("Prefix", url(shown(prefix))),
            ("StartAfter", url(shown(as_text(params[b"start-after"]))) if b"start-after" in params else None),
            ("ContinuationToken", as_text(params[b"continuation-token"]) if b"continuation-token" in params
             else None),
            ("NextContinuationToken", next_token), ("MaxKeys", most), ("KeyCount", len(page) + len(prefixes)),
            ("Delimiter", url(shown(delimiter))), ("EncodingType", encoding),
            ("IsTruncated", "true" if truncated else "false")], tail)

    def op_list_versions(self, rec, objects, key, params, body, host):
        most, failed = self.max_keys(params, host)
        if failed:
            return failed
        prefix = as_text(params.get(b"prefix", b""))
        delimiter = as_text(params.get(b"delimiter", b""))
        key_marker = as_text(params.get(b"key-marker", b""))
        id_marker = as_text(params.get(b"version-id-marker", b""))
        url = self.url_form(params)
        meta = self.meta_of(rec["bucket"])
        with LOCK:
            listed = []
            keys = set(objects) | {k for k, v in meta.versions.items() if v}
            for k in sorted(keys):
                if not k.startswith(prefix):
                    continue
                versions = meta.versions.get(k) or [objects[k]]
                for i, v in enumerate(reversed(versions)):
                    listed.append((k, v.version_id, v, i == 0))
        if key_marker:
            start = 0
            if id_marker:
                for i, e in enumerate(listed):
                    if e[0] == key_marker and e[1] == id_marker:
                        start = i + 1
                        break
                else:
                    start = next((i for i, e in enumerate(listed) if e[0] > key_marker), len(listed))
            else:
                start = next((i for i, e in enumerate(listed) if e[0] > key_marker), len(listed))
            listed = listed[start:]
        page, prefixes, truncated, last = listing_page(listed, prefix, delimiter, most, key_marker)
        tail = []
        for k, vid, v, latest in page:
            extra = ["<VersionId>%s</VersionId>" % vid, "<IsLatest>%s</IsLatest>" % ("true" if latest else "false")]
            if v.kind == "DeleteMarker":
                tail += ["  <DeleteMarker>", "    <Key>%s</Key>" % xml_escape(url(shown(k)))]
                tail += ["    %s" % e for e in extra]
                tail += ["    <LastModified>%s</LastModified>" % iso_time(v.mtime)]
                tail += self.owner_lines(rec, "    ") + ["  </DeleteMarker>"]
            else:
                tail += self.contents_lines(k, v, url, True, rec, "Version", extra)
        for p in prefixes:
            tail += ["  <CommonPrefixes>", "    <Prefix>%s</Prefix>" % xml_escape(url(shown(p))),
                     "  </CommonPrefixes>"]
        fields = [("Name", rec["bucket"]), ("Prefix", url(shown(prefix))), ("KeyMarker", url(shown(key_marker))),
                  ("VersionIdMarker", id_marker)]
        if truncated:
            fields += [("NextKeyMarker", url(shown(last[0]))),
                       ("NextVersionIdMarker", last[1] if len(last) > 1 else "")]
        fields += [("MaxKeys", most), ("Delimiter", url(shown(delimiter))),
                   ("EncodingType", "url" if url("/") != "/" else None),
                   ("IsTruncated", "true" if truncated else "false")]
        return self.document("ListVersionsResult", fields, tail)

    # ---- object extras

    def current(self, rec, objects, key, params, host, follow=True):
        """(the object or version the request reads, None), else (None, the error);
        a symlink stands for its target when `follow`."""
        version = params.get(b"versionId")
        meta = self.meta_of(rec["bucket"])
        with LOCK:
            if version is not None:
                vid = as_text(version)
                versions = meta.versions.get(key)
                if versions:
                    obj = next((v for v in versions if v.version_id == vid), None)
                else:
                    obj = objects.get(key)
                    obj = obj if obj is not None and obj.version_id == vid else None
                if obj is not None and obj.kind == "DeleteMarker":
                    return None, self.error(405, "MethodNotAllowed", "The version is a delete marker.", host)
            else:
                obj = objects.get(key)
            if obj is not None and follow and obj.kind == "Symlink":
                target = as_text(wire_bytes(obj.header("x-yorb-symlink-target") or ""))
                obj = objects.get(target)
        if obj is None:
            if version is not None:
                return None, self.error(404, "NoSuchVersion", "The specified version does not exist.", host)
            return None, self.error(404, "NoSuchKey", "The specified key does not exist.", host,
                                    (("Key", shown(key)),))
        return obj, None

    @staticmethod
    def version_headers(obj):
        return [("x-yorb-version-id", obj.version_id)] if obj.version_id != "null" else []

    def op_object_acl(self, rec, objects, key, params, body, host):
        obj, failed = self.current(rec, objects, key, params, host, follow=False)
        if failed:
            return failed
        if self.command == "PUT":
            acl = self.headers.get("x-yorb-object-acl") or ""
            if acl not in ("private", "public-read", "public-read-write", "default"):
                return self.error(400, "InvalidArgument", "The object ACL is invalid.", host)
            with LOCK:
                obj.headers = [(n, v) for n, v in obj.headers if n.lower() != "x-yorb-object-acl"]
                obj.headers.append(("x-yorb-object-acl", acl))
            return Answer(200, self.version_headers(obj))
        acl = obj.header("x-yorb-object-acl") or "default"
        return self.document("AccessControlPolicy", [], self.owner_lines(rec) + self.acl_lines(acl))

    def op_object_tagging(self, rec, objects, key, params, body, host):
        obj, failed = self.current(rec, objects, key, params, host, follow=False)
        if failed:
            return failed
        if self.command == "PUT":
            try:
                root = ET.fromstring(bytes(body))
            except ET.ParseError:
                return self.error(400, "MalformedXML", "The XML you provided was not well-formed.", host)
            if root.tag != "Tagging":
                return self.error(400, "MalformedXML", "The root element is not Tagging.", host)
            tags = [((t.findtext("Key") or ""), (t.findtext("Value") or "")) for t in root.iter("Tag")]
            with LOCK:
                obj.tags = tags
            return Answer(200, self.version_headers(obj))
        if self.command == "DELETE":
            with LOCK:
                obj.tags = []
            return Answer(204, self.version_headers(obj))
        with LOCK:
            tags = list(obj.tags)
        lines = ["  <TagSet>"]
        for k, v in tags:
            lines += ["    <Tag>", "      <Key>%s</Key>" % xml_escape(k), "      <Value>%s</Value>" % xml_escape(v),
                      "    </Tag>"]
        lines.append("  </TagSet>")
        answer = self.document("Tagging", [], lines)
        answer.headers += self.version_headers(obj)
        return answer

    def op_symlink(self, rec, objects, key, params, body, host):
        if self.command == "PUT":
            target = self.headers.get("x-yorb-symlink-target")
            if not target:
                return self.error(400, "InvalidArgument", "The symlink target is missing.", host,
                                  (("ArgumentName", "x-yorb-symlink-target"),))
            headers = kept_headers(self.headers.items()) + [("x-yorb-symlink-target", target)]
            obj = StoredObject(b"", headers, "Symlink", crc=0, etag="%016X%016X" % (crc64(wire_bytes(target)), 0))
            with LOCK:
                objects[key] = obj
            return Answer(200, [("ETag", '"%s"' % obj.etag())] + self.version_headers(obj))
        obj, failed = self.current(rec, objects, key, params, host, follow=False)
        if failed:
            return failed
        if obj.kind != "Symlink":
            return self.error(400, "NotSymlink", "The object is not a symlink.", host)
        return Answer(200, [("x-yorb-symlink-target", obj.header("x-yorb-symlink-target")),
                            ("ETag", '"%s"' % obj.etag()), ("Last-Modified", http_date(obj.mtime))] +
                      self.version_headers(obj))

    def op_restore(self, rec, objects, key, params, body, host):
        obj, failed = self.current(rec, objects, key, params, host, follow=False)
        if failed:
            return failed
        if len(body):
            try:
                root = ET.fromstring(bytes(body))
            except ET.ParseError:
                return self.error(400, "MalformedXML", "The XML you provided was not well-formed.", host)
            if root.tag != "RestoreRequest":
                return self.error(400, "MalformedXML", "The root element is not RestoreRequest.", host)
        storage = obj.header("x-yorb-storage-class") or self.meta_of(rec["bucket"]).storage_class
        if storage not in ("Archive", "ColdArchive"):
            return self.error(400, "OperationNotSupported", "The object is not archived.", host)
        with LOCK:
            state, obj.restore = obj.restore, {None: "ongoing", "ongoing": "done", "done": "done"}[obj.restore]
        if state is None:
            return Answer(202, self.version_headers(obj))
        if state == "ongoing":
            return self.error(409, "RestoreAlreadyInProgress", "The restore of the object is in progress.", host)
        return Answer(200, self.version_headers(obj))

    def op_process(self, rec, objects, key, params, body, host):
        obj, failed = self.current(rec, objects, key, params, host)
        if failed:
            return failed
        return Answer(200, self.object_headers(obj), Body(view(obj.data)))

    def op_select(self, rec, objects, key, params, body, host):
        obj, failed = self.current(rec, objects, key, params, host)
        if failed:
            return failed
        try:
            root = ET.fromstring(bytes(body))
        except ET.ParseError:
            return self.error(400, "MalformedXML", "The XML you provided was not well-formed.", host)
        data = memoryview(flat(obj.data))
        wanted = self.headers.get("Range")
        if wanted is not None:
            parsed = self.parse_range(wanted, len(data))
            if parsed == "unsatisfiable":
                return self.error(416, "InvalidRange", "The requested range is not satisfiable.", host)
            if parsed is not None:
                data = data[parsed[0]:parsed[1]]
        if rec["op"] == "select-meta":
            return self.select_meta(obj, as_text(params.get(b"x-yorb-process", b"")), host)
        if root.tag != "SelectRequest":
            return self.error(400, "MalformedXML", "The root element is not SelectRequest.", host)
        output = root.find("OutputSerialization")
        flag = lambda name, default: ((output.findtext(name) if output is not None else None) or default).strip()
        if flag("OutputRawData", "false") == "true":
            return Answer(200, [("Content-Type", "application/octet-stream"),
                                ("x-yorb-select-output-raw", "true")], Body(data))
        checked = flag("EnablePayloadCrc", "true") == "true"
        size = STATE["select_frame_bytes"]
        corrupt = (self.fault or {}).get("crc") == "wrong"
        frames = []
        for pos in range(0, len(data), max(1, size)):
            piece = bytes(data[pos:pos + size])
            frames.append(select_frame(0x800001, (pos + len(piece)).to_bytes(8, "big") + piece, checked,
                                       corrupt and pos == 0))
        end = len(data).to_bytes(8, "big") + len(data).to_bytes(8, "big") + (200).to_bytes(4, "big")
        frames.append(select_frame(0x800005, end, checked))
        return Answer(206 if wanted is not None else 200,
                      [("Content-Type", "application/octet-stream"), ("x-yorb-select-output-raw", "false")],
                      Body(b"".join(frames)))

    def select_meta(self, obj, process, host):
        text = bytes(flat(obj.data))
        rows = text.count(b"\n") + (1 if text and not text.endswith(b"\n") else 0)
        csv = process.startswith("csv")
        first = text.split(b"\n", 1)[0]
        payload = (len(text).to_bytes(8, "big") + len(text).to_bytes(8, "big") + (200).to_bytes(4, "big") +
                   (1).to_bytes(4, "big") + rows.to_bytes(8, "big"))
        if csv:
            payload += (first.count(b",") + 1 if first else 0).to_bytes(4, "big")
        corrupt = (self.fault or {}).get("crc") == "wrong"
        frame = select_frame(0x800006 if csv else 0x800007, payload, True, corrupt)
        return Answer(200, [("Content-Type", "application/octet-stream")], Body(frame))

    # ---- live channels

    def channel_of(self, rec, name, host):
        meta = self.meta_of(rec["bucket"])
        with LOCK:
            channel = meta.channels.get(name)
        if channel is None:
            return meta, None, self.error(404, "NoSuchLiveChannel", "The specified live channel does not exist.",
                                          host, (("LiveChannel", shown(name)),))
        return meta, channel, None

    def channel_urls(self, rec, name, playlist):
        host = "%s.%s" % (rec["bucket"], CONFIG.get("domain", ""))
        quoted = urllib.parse.quote(shown(name), safe="")
        return ("rtmp://%s/live/%s" % (host, quoted), "http://%s/%s/%s" % (host, quoted, playlist))

    def op_live_channel(self, rec, objects, key, params, body, host):
        if self.command == "PUT" and b"status" not in params:
            try:
                root = ET.fromstring(bytes(body))
            except ET.ParseError:
                return self.error(400, "MalformedXML", "The XML you provided was not well-formed.", host)
            if root.tag != "LiveChannelConfiguration":
                return self.error(400, "MalformedXML", "The root element is not LiveChannelConfiguration.", host)
            playlist = root.findtext("Target/PlaylistName") or "playlist.m3u8"
            channel = {"config": bytes(body), "status": (root.findtext("Status") or "enabled").strip(),
                       "description": root.findtext("Description") or "", "playlist": playlist,
                       "mtime": server_time(), "history": []}
            meta = self.meta_of(rec["bucket"])
            with LOCK:
                meta.channels[key] = channel
            publish, play = self.channel_urls(rec, key, playlist)
            return self.document("CreateLiveChannelResult", [], [
                "  <PublishUrls>", "    <Url>%s</Url>" % xml_escape(publish), "  </PublishUrls>",
                "  <PlayUrls>", "    <Url>%s</Url>" % xml_escape(play), "  </PlayUrls>"])
        meta, channel, failed = self.channel_of(rec, key, host)
        if failed:
            return failed
        if self.command == "PUT":
            status = as_text(params[b"status"])
            if status not in ("enabled", "disabled"):
                return self.error(400, "InvalidArgument", "The status is enabled or disabled.", host)
            with LOCK:
                if status == "disabled" and channel["status"] != "disabled":
                    channel["history"].append((channel["mtime"], server_time()))
                channel["status"] = status
                channel["mtime"] = server_time()
            return Answer(200)
        if self.command == "DELETE":
            with LOCK:
                meta.channels.pop(key, None)
            return Answer(200)
        comp = as_text(params.get(b"comp", b""))
        if comp == "stat":
            return self.document("LiveChannelStat", [
                ("Status", "Disabled" if channel["status"] == "disabled" else "Idle")])
        if comp == "history":
            lines = []
            for start, end in channel["history"]:
                lines += ["  <LiveRecord>", "    <StartTime>%s</StartTime>" % iso_time(start),
                          "    <EndTime>%s</EndTime>" % iso_time(end),
                          "    <RemoteAddr>127.0.0.1:1935</RemoteAddr>", "  </LiveRecord>"]
            return self.document("LiveChannelHistory", [], lines)
        return Answer(200, [("Content-Type", "application/xml")], Body(channel["config"]))

    def op_list_live_channels(self, rec, objects, key, params, body, host):
        most, failed = self.max_keys(params, host)
        if failed:
            return failed
        prefix = as_text(params.get(b"prefix", b""))
        marker = as_text(params.get(b"marker", b""))
        meta = self.meta_of(rec["bucket"])
        with LOCK:
            names = sorted((n, dict(c)) for n, c in meta.channels.items() if n.startswith(prefix) and n > marker)
        page = names[:most]
        truncated = len(names) > most
        lines = []
        for name, c in page:
            publish, play = self.channel_urls(rec, name, c["playlist"])
            lines += ["  <LiveChannel>", "    <Name>%s</Name>" % xml_escape(shown(name)),
                      "    <Description>%s</Description>" % xml_escape(c["description"]),
                      "    <Status>%s</Status>" % c["status"],
                      "    <LastModified>%s</LastModified>" % iso_time(c["mtime"]),
                      "    <PublishUrls>", "      <Url>%s</Url>" % xml_escape(publish), "    </PublishUrls>",
                      "    <PlayUrls>", "      <Url>%s</Url>" % xml_escape(play), "    </PlayUrls>",
                      "  </LiveChannel>"]
        return self.document("ListLiveChannelResult", [
            ("Prefix", shown(prefix)), ("Marker", shown(marker)), ("MaxKeys", most),
            ("IsTruncated", "true" if truncated else "false"),
            ("NextMarker", shown(page[-1][0]) if truncated else None)], lines)

    def op_vod(self, rec, objects, key, params, body, host):
        try:
            start = int(params.get(b"startTime", b""))
            end = int(params.get(b"endTime", b""))
        except ValueError:
            return self.error(400, "InvalidArgument", "startTime and endTime are numbers.", host)
        if end <= start or end - start > 86400:
            return self.error(400, "InvalidArgument", "The time range is invalid.", host)
        name = key
        playlist = None
        if self.command == "POST":
            name, _, playlist = key.rpartition("/")
        _, _, failed = self.channel_of(rec, name, host)
        if failed:
            return failed
        text = ("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:5\n#EXT-X-MEDIA-SEQUENCE:0\n"
                "#EXTINF:5.000,\n%d.ts\n#EXT-X-ENDLIST\n" % start).encode()
        if playlist is not None:
            with LOCK:
                objects[key] = StoredObject(bytearray(text), [("Content-Type", "application/x-mpegURL")])
            return Answer(200)
        return Answer(200, [("Content-Type", "application/x-mpegURL")], Body(text))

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
        if fault is not None and fault.get("drip_ms", 0) > 0:
            self.send_drip(rec, answer, headers, length, request_id, fault["drip_ms"])
            return
        try:
            self.head(answer.status, request_id, headers, length)
            if head_only or answer.status in (204, 304) or length == 0:
                self.publish(rec)
                self.end_headers()
                return
            self.end_headers()
            self.write_body(body, drop_at, stall_at if stall_ms > 0 else -1, stall_ms, rate, rec)
        except OSError:
            self.close_connection = True

    def send_drip(self, rec, answer, headers, length, request_id, drip_ms):
        """The whole answer, status line on, one byte every `drip_ms`."""
        self.head(answer.status, request_id, headers, length)
        data = b"".join(self._headers_buffer) + b"\r\n"
        self._headers_buffer = []
        if self.command != "HEAD" and length > 0:
            data += b"".join(bytes(c) for c in answer.body.chunks(CHUNK))
        self.close_connection = True
        try:
            for i in range(len(data)):
                time.sleep(drip_ms / 1000.0)
                rec["sent_bytes"] = i + 1
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
        except OSError:
            pass
        self.publish(rec)

    def head(self, status, request_id, headers, length):
        """The status line and fields into the header buffer at once, as
        send_response and send_header one by one would put them."""
        self.log_request(status)
        fields = [("Server", self.version_string()), ("Date", self.date_time_string()),
                  ("x-yorb-request-id", request_id)]
        for name, value in headers:
            low = name.lower()
            if low == "content-length":
                continue
            if low == "connection":
                if value.lower() == "close":
                    self.close_connection = True
                elif value.lower() == "keep-alive":
                    self.close_connection = False
            fields.append((name, value))
        if status not in (204, 304):
            fields.append(("Content-Length", str(length)))
        if self.close_connection:
            fields.append(("Connection", "close"))
        if self.request_version == "HTTP/0.9":
            return
        text = "%s %d %s\r\n" % (self.protocol_version, status,
                                  self.responses[status][0] if status in self.responses else "")
        text += "".join("%s: %s\r\n" % field for field in fields)
        if not hasattr(self, "_headers_buffer"):
            self._headers_buffer = []
        self._headers_buffer.append(text.encode("latin-1", "strict"))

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
                # Counted first: a client that has these bytes finds them in the record.
                rec["sent_bytes"] = sent + n
                try:
                    self.wfile.write(view[:n])
                except OSError:
                    rec["sent_bytes"] = sent
                    raise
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
                        f.write(flat(obj.data))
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
        elif op == "select_frames":
            STATE["select_frame_bytes"] = max(1, int(cmd.get("bytes", 65536)))
        elif op == "bucket":
            meta = BUCKET_META.get(cmd["bucket"])
            if meta is None:
                reply["exists"] = False
            else:
                reply.update(exists=True, storage_class=meta.storage_class, redundancy=meta.redundancy,
                             acl=meta.acl, versioning=meta.versioning,
                             configs={k: v.decode("utf-8", "replace") for k, v in meta.configs.items()},
                             worm=dict(meta.worm) if meta.worm else None, channels=sorted(meta.channels))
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
            if cmd["bucket"] not in BUCKETS:
                add_bucket(cmd["bucket"])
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
        add_bucket(name)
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
