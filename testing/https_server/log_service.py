"""The log service of https_test_server.py: signed log-group posts, session
posts and the credential sets they are checked against.

A log-group post (POST /logstores/<store>/shards/lb) is accepted when it is
signed with a known credential set that is still good:

  headers, each once: Content-Type:application/x-protobuf,
  x-log-apiversion:0.6.0, x-log-signaturemethod:hmac-sha1, Date (IMF-fixdate
  within the tolerance of this clock), Content-MD5 (upper-case hex MD5 of the
  body), Content-Length (the body's), x-log-bodyrawsize (decimal),
  Host:<project>.<endpoint> of the set, Authorization:LOG <key id>:<signature>;
  x-log-compresstype:lz4 when compressed; x-vxq-security-token:<token> exactly
  when the set has a token;
  signature: Base64 of HMAC-SHA1, keyed with the set's secret, of
  "POST\\n" md5 "\\napplication/x-protobuf\\n" date "\\n" [token line]
  apiversion line, bodyrawsize line, [compresstype line], signaturemethod
  line, "/logstores/<store>/shards/lb" (the header lines as "name:value\\n").

Anything else is refused with 401. The body then decompresses (LZ4 block) to
exactly x-log-bodyrawsize bytes and walks as one LogGroup: logs first (each
time exactly 5 varint bytes, not below 1263563523), then at most one topic,
at most one source, then tags with "__pack_id__" last, whose value is the
first 8 bytes of the MD5 of the log store in upper-case hex, "-" and the
group index in upper-case hex. When the generated protobuf classes can be
imported they decode the group too and must agree. A group that does not
decode is refused with 400.

The functions here take no lock; the server calls the stateful ones under
its own.
"""

import base64
import binascii
import datetime
import hashlib
import hmac
import json
import re
import sys

MIN_LOG_TIME = 1263563523
PACK_ID_KEY = b"__pack_id__"
DAYS = ("Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun")
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")
DATE_RE = re.compile(r"(%s), (\d\d) (%s) (\d{4}) (\d\d):(\d\d):(\d\d) GMT" % ("|".join(DAYS), "|".join(MONTHS)))
DECIMAL_RE = re.compile(r"0|[1-9][0-9]*")
PACK_RE = re.compile(rb"([0-9A-F]{16})-(0|[1-9A-F][0-9A-F]*)")

STATE = {"grace_ms": 2000, "date_tolerance_s": 900}
KEYS = []    # credential sets, in the order issued
PACKS = {}   # pack prefix -> {"last": index, "seen": {(index, digest)}}
COUNTS = {}


def reset_counts():
    """The counts start again; the pack history stays, so a producer that
    goes on after a clear shows neither a gap nor a new group in a retry."""
    COUNTS.clear()
    COUNTS.update({"posts": 0, "accepted": 0, "refused_signature": 0, "refused_group": 0,
                   "session_posts": 0, "refreshes": 0, "logs": 0})


reset_counts()


# --- LZ4 block and protobuf classes, whichever the machine has ---------------

def _lz4_decoder():
    try:
        import lz4.block  # python3-lz4

        def decode(data, size):
            return lz4.block.decompress(data, uncompressed_size=size)
        return decode, "python3-lz4"
    except ImportError:
        pass
    # The system's liblz4 (the producer's own library) through ctypes.
    import ctypes
    import ctypes.util
    try:
        lib = ctypes.CDLL("liblz4.so.1")
    except OSError:
        lib = ctypes.CDLL(ctypes.util.find_library("lz4") or "liblz4.so")
    lib.LZ4_decompress_safe.restype = ctypes.c_int
    lib.LZ4_decompress_safe.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int]

    def decode(data, size):
        out = ctypes.create_string_buffer(max(size, 1))
        n = lib.LZ4_decompress_safe(data, out, len(data), size)
        if n < 0:
            raise ValueError("corrupt LZ4 block")
        return out.raw[:n]
    return decode, "liblz4"


LZ4 = []  # (decode, name), loaded at the first post: servers that see none start as fast as before
PB = None


def lz4_decoder():
    if not LZ4:
        LZ4.append(_lz4_decoder())
    return LZ4[0]


def load_protobuf(directory):
    """The LogGroup classes protoc generated into `directory`, when usable."""
    global PB
    try:
        import google.protobuf  # noqa: F401 (python3-protobuf)
    except ImportError:  # the wire walk alone
        return
    if not directory:
        return
    sys.path.insert(0, directory)
    # With the runtime present, classes that do not load are a fault to see.
    import log_group_pb2
    PB = log_group_pb2


def decoders():
    return {"lz4": lz4_decoder()[1], "protobuf": PB is not None}


# --- credential sets ---------------------------------------------------------

def add_keys(keys, now_ms, default_endpoint):
    """Registers a credential set (dict of LogKeySet's members); returns it."""
    entry = {
        "index": len(KEYS), "origin": keys.get("origin", "test"),
        "endpoint": keys.get("endpoint") or default_endpoint,
        "project": keys.get("project") or "vela-test", "logstore": keys.get("logstore") or "rtc",
        "access_key_id": keys["access_key_id"], "access_key_secret": keys["access_key_secret"],
        "security_token": keys.get("security_token", ""), "has_token": bool(keys.get("has_token", True)),
        "lifetime_s": int(keys.get("lifetime_s", 3600)),
    }
    entry["valid_until_ms"] = now_ms + entry["lifetime_s"] * 1000
    KEYS.append(entry)
    return entry


def supersede(now_ms, keep):
    """A refresh replaced the earlier sets: they stay good for the grace."""
    for k in KEYS:
        if k is not keep:
            k["valid_until_ms"] = min(k["valid_until_ms"], now_ms + STATE["grace_ms"])


# --- wire walk -----------------------------------------------------------------

class GroupError(Exception):
    pass


def read_varint(data, pos, end, limit=5):
    value = 0
    for i in range(limit):
        if pos >= end:
            raise GroupError("varint runs past its field")
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << (7 * i)
        if not b & 0x80:
            return value, pos
    raise GroupError("varint longer than %d bytes" % limit)


def read_field(data, pos, end, want_tag, what):
    if pos >= end or data[pos] != want_tag:
        raise GroupError("%s: expected tag 0x%02X" % (what, want_tag))
    length, pos = read_varint(data, pos + 1, end)
    if pos + length > end:
        raise GroupError("%s: length %d runs past its message" % (what, length))
    return data[pos:pos + length], pos + length


def read_pair(data, what):
    key, pos = read_field(data, 0, len(data), 0x0A, what + " key")
    value, pos = read_field(data, pos, len(data), 0x12, what + " value")
    if pos != len(data):
        raise GroupError("%s: bytes after the value" % what)
    return key, value


def read_log(data):
    if len(data) < 6 or data[0] != 0x08:
        raise GroupError("log does not start with its time")
    t = data[1:6]
    if any(not (b & 0x80) for b in t[:4]) or t[4] & 0x80:
        raise GroupError("log time is not exactly 5 varint bytes")
    time_value = sum((t[i] & 0x7F) << (7 * i) for i in range(5))
    if time_value < MIN_LOG_TIME or time_value >= 1 << 32:
        raise GroupError("log time %d out of range" % time_value)
    pos = 6
    contents = []
    while pos < len(data):
        pair, pos = read_field(data, pos, len(data), 0x12, "content")
        contents.append(read_pair(pair, "content"))
    return {"time": time_value, "contents": contents}


def walk_group(data):
    """The LogGroup in `data` as {"logs", "topic", "source", "tags"}."""
    logs, tags = [], []
    topic = source = None
    phase = 0  # 0 logs, 1 topic, 2 source, 3 tags: fields come in this order
    pos, end = 0, len(data)
    while pos < end:
        tag = data[pos]
        order = {0x0A: 0, 0x1A: 1, 0x22: 2, 0x32: 3}.get(tag)
        if order is None:
            raise GroupError("unexpected field tag 0x%02X at %d" % (tag, pos))
        if order < phase or (order in (1, 2) and order == phase):
            raise GroupError("field tag 0x%02X out of order at %d" % (tag, pos))
        phase = order
        value, pos = read_field(data, pos, end, tag, "group field")
        if tag == 0x0A:
            logs.append(read_log(value))
        elif tag == 0x1A:
            topic = value
        elif tag == 0x22:
            source = value
        else:
            tags.append(read_pair(value, "tag"))
    return {"logs": logs, "topic": topic, "source": source, "tags": tags}


def protobuf_agrees(data, group):
    message = PB.LogGroup.FromString(data)
    logs = [{"time": log.time, "contents": [(c.key, c.value) for c in log.contents]} for log in message.logs]
    return (logs == group["logs"]
            and (message.topic if message.HasField("topic") else None) == group["topic"]
            and (message.source if message.HasField("source") else None) == group["source"]
            and [(t.key, t.value) for t in message.tags] == group["tags"])


# --- the post --------------------------------------------------------------------

def imf_fixdate_seconds(text):
    m = DATE_RE.fullmatch(text)
    if not m:
        return None
    day_name, day, month, year, hh, mm, ss = m.groups()
    try:
        when = datetime.datetime(int(year), MONTHS.index(month) + 1, int(day), int(hh), int(mm), int(ss),
                                 tzinfo=datetime.timezone.utc)
    except ValueError:
        return None
    if DAYS[when.weekday()] != day_name:
        return None
    return when.timestamp()


def b64(data):
    return base64.b64encode(data).decode()


def string_to_sign(md5, date, token, raw_size, lz4, store):
    lines = ["POST", md5, "application/x-protobuf", date]
    if token is not None:
        lines.append("x-vxq-security-token:" + token)
    lines += ["x-log-apiversion:0.6.0", "x-log-bodyrawsize:" + raw_size]
    if lz4:
        lines.append("x-log-compresstype:lz4")
    lines += ["x-log-signaturemethod:hmac-sha1", "/logstores/%s/shards/lb" % store]
    return "\n".join(lines)


def signature(secret, text):
    return b64(hmac.new(secret.encode(), text.encode(), hashlib.sha1).digest())


def check_signed(path, method, headers, body, now_ms, wall_s):
    """(record, key set) of a log-group post; record["error"] is "" when its
    signature holds. `headers` is the request's message object."""
    rec = {"error": "", "store": "", "key_id": "", "token": "", "has_token": False, "key_set": None,
           "lz4": False, "raw_size": None}
    m = re.fullmatch(r"/logstores/([^/]+)/shards/lb", path)
    if not m:
        rec["error"] = "path is not /logstores/<store>/shards/lb"
        return rec, None
    store = rec["store"] = m.group(1)
    if method != "POST":
        rec["error"] = "method %s" % method
        return rec, None

    def one(name):
        values = headers.get_all(name) or []
        if len(values) > 1:
            raise ValueError("header %s appears %d times" % (name, len(values)))
        return values[0] if values else None
    try:
        fixed = {"Content-Type": "application/x-protobuf", "x-log-apiversion": "0.6.0",
                 "x-log-signaturemethod": "hmac-sha1"}
        for name, want in fixed.items():
            got = one(name)
            if got != want:
                raise ValueError("header %s is %r, not %r" % (name, got, want))
        compress = one("x-log-compresstype")
        if compress is not None and compress != "lz4":
            raise ValueError("x-log-compresstype %r" % compress)
        rec["lz4"] = compress is not None
        raw_size = one("x-log-bodyrawsize")
        if raw_size is None or not DECIMAL_RE.fullmatch(raw_size):
            raise ValueError("x-log-bodyrawsize %r" % raw_size)
        rec["raw_size"] = int(raw_size)
        length = one("Content-Length")
        if length is None or length != str(len(body)):
            raise ValueError("Content-Length %r for %d body bytes" % (length, len(body)))
        date = one("Date")
        when = imf_fixdate_seconds(date or "")
        if when is None:
            raise ValueError("Date %r is not an IMF-fixdate" % date)
        if abs(when - wall_s) > STATE["date_tolerance_s"]:
            raise ValueError("Date %r is %d s off" % (date, when - wall_s))
        md5 = one("Content-MD5")
        if md5 != hashlib.md5(body).hexdigest().upper():
            raise ValueError("Content-MD5 %r is not the body's" % md5)
        token = one("x-vxq-security-token")
        rec["has_token"] = token is not None
        rec["token"] = token or ""
        auth = re.fullmatch(r"LOG ([^:]+):(.*)", one("Authorization") or "")
        if not auth:
            raise ValueError("Authorization is not LOG <id>:<signature>")
        host = one("Host")
    except ValueError as e:
        rec["error"] = str(e)
        return rec, None
    key_id, sig = auth.groups()
    rec["key_id"] = key_id
    text = string_to_sign(md5, date, token, raw_size, rec["lz4"], store)
    candidates = [k for k in KEYS if k["access_key_id"] == key_id]
    if not candidates:
        rec["error"] = "unknown access key id %r" % key_id
        return rec, None
    error = ""
    for k in reversed(candidates):  # the newest set first
        if host != "%s.%s" % (k["project"], k["endpoint"]):
            error = "Host %r is not %s.%s" % (host, k["project"], k["endpoint"])
        elif k["has_token"] != (token is not None) or (token is not None and token != k["security_token"]):
            error = "security token does not match the credentials"
        elif not hmac.compare_digest(sig, signature(k["access_key_secret"], text)):
            error = "signature does not match"
        elif store != k["logstore"]:
            error = "log store %r is not the credentials' %r" % (store, k["logstore"])
        elif now_ms > k["valid_until_ms"]:
            error = "credentials expired or replaced"
        else:
            rec["key_set"] = k["index"]
            return rec, k
    rec["error"] = error
    return rec, None


def decode_group(rec, body):
    """Fills the decoded group into `rec`; returns the content digest of
    the group (its bytes without the log times) or sets rec["error"]."""
    raw_size = rec["raw_size"]
    try:
        if rec["lz4"]:
            try:
                data = lz4_decoder()[0](body, raw_size)
            except Exception as e:  # the decoder's own error kinds
                raise GroupError("LZ4 block does not decode to %d bytes: %s" % (raw_size, e))
            if len(data) != raw_size:
                raise GroupError("LZ4 block decodes to %d bytes, not %d" % (len(data), raw_size))
        else:
            data = body
            if len(data) != raw_size:
                raise GroupError("uncompressed body of %d bytes, x-log-bodyrawsize %d" % (len(data), raw_size))
        rec["raw_group_b64"] = b64(data)
        group = walk_group(data)
        packs = [v for k, v in group["tags"] if k == PACK_ID_KEY]
        if len(packs) != 1 or group["tags"][-1][0] != PACK_ID_KEY:
            raise GroupError("not one __pack_id__ tag, last")
        pm = PACK_RE.fullmatch(packs[0])
        if not pm:
            raise GroupError("__pack_id__ %r is not <16 hex>-<hex index>" % packs[0])
        prefix = hashlib.md5(rec["store"].encode()).hexdigest()[:16].upper()
        if pm.group(1).decode() != prefix:
            raise GroupError("__pack_id__ prefix %s is not %s of the log store" % (pm.group(1).decode(), prefix))
        rec["protobuf"] = False
        if PB is not None:
            try:
                agrees = protobuf_agrees(data, group)
            except Exception as e:  # protobuf's DecodeError and friends
                raise GroupError("protobuf classes cannot decode it: %s" % e)
            if not agrees:
                raise GroupError("protobuf classes decode it differently")
            rec["protobuf"] = True
    except GroupError as e:
        rec["error"] = str(e)
        return None
    rec["logs"] = [{"time": log["time"], "contents": [[b64(k), b64(v)] for k, v in log["contents"]]}
                   for log in group["logs"]]
    rec["log_count"] = len(group["logs"])
    rec["topic_b64"] = None if group["topic"] is None else b64(group["topic"])
    rec["source_b64"] = None if group["source"] is None else b64(group["source"])
    rec["tags"] = [[b64(k), b64(v)] for k, v in group["tags"]]
    rec["pack_prefix"] = pm.group(1).decode()
    rec["pack_index"] = int(pm.group(2), 16)
    digest = hashlib.sha1()
    for log in group["logs"]:
        for k, v in log["contents"]:
            digest.update(b"%d:%s%d:%s" % (len(k), k, len(v), v))
        digest.update(b";")
    rec["digest"] = digest.hexdigest()
    return rec["digest"]


def note_pack(rec, digest):
    """Whether the group repeats an earlier one (a retry) or skips an index;
    under the server's lock."""
    state = PACKS.setdefault(rec["pack_prefix"], {"last": None, "seen": set()})
    index = rec["pack_index"]
    rec["pack_repeat"] = (index, digest) in state["seen"]
    rec["pack_gap"] = False
    if not rec["pack_repeat"]:
        last = state["last"]
        rec["pack_gap"] = index != 0 and (last is None or index != last + 1)
        state["last"] = index
        state["seen"].add((index, digest))


def field_summary(records, key):
    """LogFieldSummary over accepted groups, each retried group once."""
    key = key.encode()
    seen_groups = set()
    values = {}
    logs = missing = 0
    for rec in records:
        if rec.get("error") or rec.get("pack_repeat") or "logs" not in rec:
            continue
        ident = (rec["pack_prefix"], rec["pack_index"], rec.get("digest"))
        if ident in seen_groups:
            continue
        seen_groups.add(ident)
        for log in rec["logs"]:
            logs += 1
            found = None
            for k, v in log["contents"]:
                if base64.b64decode(k) == key:
                    found = base64.b64decode(v)
                    break
            try:
                n = int(found.decode()) if found is not None else None
            except (ValueError, UnicodeDecodeError):
                n = None
            if n is None:
                missing += 1
            else:
                values[n] = values.get(n, 0) + 1
    summary = {"logs": logs, "missing": missing, "distinct": len(values),
               "duplicates": sum(1 for c in values.values() if c > 1), "min": 0, "max": 0, "gaps": 0}
    if values:
        summary["min"], summary["max"] = min(values), max(values)
        summary["gaps"] = summary["max"] - summary["min"] + 1 - len(values)
    return summary


# --- session posts -------------------------------------------------------------

def check_session(body, query):
    """A web-tracking post: {"__topic__":"session", "__logs__":[<compact>]}
    with the query APIVersion=0.6.0."""
    rec = {"error": "", "topic": "", "logs": []}
    try:
        text = body.decode("utf-8")
        value = json.loads(text, object_pairs_hook=list)
    except (UnicodeDecodeError, ValueError):
        rec["error"] = "body is not JSON"
        return rec
    if (not isinstance(value, list) or [k for k, _ in value] != ["__topic__", "__logs__"]
            or not isinstance(value[1][1], list)):
        rec["error"] = "body is not {\"__topic__\", \"__logs__\":[...]}"
        return rec
    rec["topic"] = value[0][1] if isinstance(value[0][1], str) else ""
    rec["logs"] = [json.dumps(item, separators=(",", ":"), ensure_ascii=False) for item in json.loads(text)["__logs__"]]
    if query != "APIVersion=0.6.0":
        rec["error"] = "query %r is not APIVersion=0.6.0" % query
    elif rec["topic"] != "session":
        rec["error"] = "__topic__ is not \"session\""
    elif not text.startswith('{"__topic__":"session", "__logs__":[') or not text.endswith("]}") or "\n" in text:
        rec["error"] = "body is not in the compact session form"
    elif len(rec["logs"]) != 1 or not text[len('{"__topic__":"session", "__logs__":['):-2].startswith("{"):
        rec["error"] = "__logs__ does not hold one record object"
    elif space_outside_strings(text[len('{"__topic__":"session", '):]):
        rec["error"] = "whitespace outside the texts of the record"
    return rec


def space_outside_strings(text):
    in_string = escaped = False
    for ch in text:
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
        elif ch in " \t\r\n":
            return True
    return False
