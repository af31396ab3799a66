// Test support: a loopback object store (object_store_server.py) that checks
// the request signatures, keeps objects in memory and injects faults, started
// and stopped by the test that uses it.
//
//   vela::testing::TestPki pki;
//   auto store = ObjectStoreServer::Start(pki, {});    // bucket "vela-test"
//   ... client on store->https_endpoint(), CA pki.ca_file(),
//       credentials store->long_term() ...
//   store->AddFault({.method = "PUT"}, {{.times = 3, .status = 503}});
//   auto requests = store->Requests();                 // verdict, connection
//   auto object = store->Object("vela-test", "a/b c");
//
// One port takes TLS (first byte 0x16) and clear HTTP, and keeps connections
// alive. Buckets come from the host ("<bucket>.<domain>", a custom domain) or,
// for an IP address or the bare domain, from the first path segment.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/test_pki/test_pki.h"

namespace vela::testing {

using ObjectStoreHeaders = std::vector<std::pair<std::string, std::string>>;

// An access key the store accepts. A non-empty token makes it temporary: each
// request must carry it ("x-yorb-security-token" or the "security-token"
// query key) and nothing else; a long-term key must carry none.
struct ObjectStoreCredentials {
  std::string id;
  std::string secret;
  std::string token;
};

// Which requests a fault rule applies to; an empty field matches anything.
// `op` is one of "put", "get", "head", "meta", "delete", "multi-delete",
// "copy", "append", the multipart operations "initiate" (POST ?uploads),
// "upload-part" and "part-copy" (PUT ?partNumber&uploadId, without and with
// x-yorb-copy-source), "complete" (POST ?uploadId), "abort" (DELETE
// ?uploadId), "list-parts" (GET ?uploadId), "list-uploads" (GET /<bucket>/
// ?uploads); the service root's "list-buckets" and "user-qos" (?qosInfo);
// bucket requests "create-bucket", "delete-bucket", "bucket-config" (the
// stored configurations: cors, lifecycle, logging, referer, website, qos,
// policy, requestPayment, encryption, tagging, qosInfo, versioning,
// inventory), "bucket-acl", "bucket-info", "bucket-location", "bucket-stat",
// "bucket-worm" (worm, wormId, wormExtend), "list-objects",
// "list-objects-v2" (list-type=2), "list-versions", "list-live-channels"
// (?live); object requests "object-acl", "object-tagging", "symlink",
// "restore", "process", "select" and "select-meta" (x-yorb-process
// "<type>/select" or "<type>/meta"), "live-channel" (?live on a channel:
// create, status, info, stat, history, delete), "vod-playlist" (?vod); or
// "other" (answered 501).
struct ObjectStoreMatch {
  std::string method;
  std::string bucket;
  std::string key;  // exact (decoded) key
  std::string op;
  int part = 0;     // the partNumber of an upload-part or part-copy; 0: any
};

// One fault; a rule's faults are taken in order by the requests it matches,
// each by `times` requests (-1: every one from then on). A request that
// fails the store's checks (signature, date, digest) takes none.
struct ObjectStoreFault {
  int times = 1;
  // Answered instead of the operation when not 0: an "Error" document with
  // `code` and `message` (defaults by status), or `body` when set, plus
  // `headers`. With `perform` the operation is carried out first (the object
  // is stored, as for a 203 of a failed callback).
  int status = 0;
  std::string code;
  std::string message;
  std::string body;
  ObjectStoreHeaders headers;
  bool perform = false;
  // The Error document padded to this many bytes, sent without keeping it in
  // memory.
  int64_t error_body_bytes = 0;
  // Read this many request body bytes, then close the connection.
  int64_t drop_request_after = -1;
  // Announce the whole answer body, close after this many of its bytes.
  int64_t drop_response_after = -1;
  // Send nothing for `stall_ms` after `stall_at` answer body bytes (-1:
  // before the status line).
  int stall_ms = 0;
  int64_t stall_at = -1;
  // The answer body at this many bytes per second (0: at once).
  int64_t throttle_bytes_per_s = 0;
  // "wrong": a CRC-64 header that does not match; "missing": none.
  std::string crc;
  // Wait this long before answering.
  int delay_ms = 0;
  // Carry the operation out (a part stored, an upload completed), then close
  // the connection without answering. libcurl sends a request again by
  // itself when a connection it reused closes before any answer byte, so on
  // a reused connection the record shows the request twice.
  bool drop_answer = false;
  // Hostile answers. The whole answer, status line on, one byte every
  // `drip_ms` (0: off).
  int drip_ms = 0;
  // A chunked body of `endless_head`, then `endless_unit` again and again
  // until the client hangs up, under `status` (200 when 0).
  std::string endless_head;
  std::string endless_unit;
  // A list-parts answer that claims more for ever, its next marker one past
  // the request's: "stale" lists the stored parts every time, "climbing" only
  // the part after the marker (invented past the stored ones).
  std::string parts_listing;
};

// One request as the store saw it.
struct ObjectStoreRequest {
  int64_t seq = 0;         // 1, 2, ... in arrival order
  int connection = 0;      // the TCP connection's number (1, 2, ...)
  std::string scheme;      // "https" or "http"
  std::string sni;         // TLS server name, "" for none
  std::string method;
  std::string host;        // the Host header
  std::string target;      // the request target as sent (raw path and query)
  std::string path;        // raw path (still percent-encoded)
  std::string query;       // raw query, without "?"
  std::string bucket;      // "" when the request names none
  std::string key;         // decoded key, "" for none
  std::string style;       // "virtual", "path" or "domain" (a custom domain)
  std::string op;          // as in ObjectStoreMatch
  std::string auth;        // "header", "presigned" or "none"
  std::string access_key_id;
  ObjectStoreHeaders headers;  // in arrival order
  int64_t body_bytes = 0;      // request body bytes received
  // Answer body bytes handed to the connection (those of a cut or abandoned
  // answer included, up to where it stopped); counted before they go, so a
  // client holding them finds them here.
  int64_t sent_bytes = 0;
  // The store's checks: "" until they ran, "ok", or the error code it
  // answered for the first check that failed ("SignatureDoesNotMatch",
  // "RequestTimeTooSkewed", "AccessDenied", "InvalidAccessKeyId",
  // "InvalidSecurityToken", "InvalidDigest", "InvalidRequest", ...), with its
  // message.
  std::string verdict;
  std::string message;
  // The text the store signed to check the request ("" when not signed).
  std::string canonical;
  int status = 0;          // HTTP status answered, 0 when none was sent
  std::string code;        // error code answered ("" on success)
  std::string fault;       // the fault the request took, "" for none
                           // ("status:503", "drop_request", "drop_answer", ...)
  // The query keys that are signed sub-resources, sorted and joined by "&"
  // ("acl", "inventory&inventoryId", "partNumber&uploadId", ...).
  std::string sub;
  // The request body when it was at most 64 KiB and not an object's (put,
  // upload-part and append bodies are not kept).
  std::string body;
  int part_number = 0;     // the query's partNumber, 0 for none
  std::string upload_id;   // the query's uploadId (or the id an initiate opened)
  int64_t arrival_ms = 0;  // store's monotonic clock, at the request line
  // ... when the answer's last bytes went out or the connection was cut; 0
  // while the request is still in the store (stalled, paced, delayed).
  int64_t end_ms = 0;

  std::string Header(const std::string& name) const;  // case-insensitive, "" if absent
  bool HasHeader(const std::string& name) const;
  // Query keys and values, percent-decoded.
  std::map<std::string, std::string> Query() const;
};

// An object as the store holds it.
struct StoredObject {
  std::string type;          // "Normal" or "Appendable"
  int64_t size = 0;
  std::string etag;          // without quotes
  uint64_t crc64 = 0;
  std::string last_modified; // as answered in "Last-Modified"
  ObjectStoreHeaders headers;  // stored headers: Content-Type, x-yorb-meta-*, ...
  std::string data;          // only when asked for

  std::string Header(const std::string& name) const;
};

// A bucket's state besides its objects.
struct StoredBucket {
  std::string storage_class;  // "Standard", "IA", "Archive", "ColdArchive"
  std::string redundancy;     // "LRS" or "ZRS"
  std::string acl;            // "private", "public-read", "public-read-write"
  std::string versioning;     // "", "Enabled" or "Suspended"
  // Stored configuration bodies by sub-resource ("inventory:<id>" for an
  // inventory configuration).
  std::map<std::string, std::string> configs;
  std::string worm_state;     // "", "InProgress" or "Locked"
  std::vector<std::string> channels;  // live channel names
};

// A part of an unfinished multipart upload.
struct StoredPart {
  int number = 0;
  int64_t size = 0;
  uint64_t crc64 = 0;
  std::string etag;  // without quotes: the CRC-64 and size in hex, as for objects
};

// An unfinished multipart upload as the store holds it.
struct StoredUpload {
  std::string upload_id;
  std::string bucket;
  std::string key;
  std::string initiated;          // ISO 8601, as in the listings
  std::vector<StoredPart> parts;  // by number
};

// Multipart uploads: the store serves initiate (InitiateMultipartUploadResult),
// parts from the body or copied from an object (x-yorb-copy-source-range
// "bytes=<first>-<last>", both inclusive, and the x-yorb-copy-source-if-*
// conditions; CopyPartResult), list parts (paged by max-parts, at most 1000,
// and part-number-marker; each part with HashCrc64ecma), complete, abort and
// list uploads (prefix, delimiter, key-marker, upload-id-marker, max-uploads).
// Complete refuses a part it does not hold or whose ETag differs
// (InvalidPart, 400), parts out of ascending order (InvalidPartOrder, 400) and
// an empty or malformed list (MalformedXML); an unknown upload id is
// NoSuchUpload (404). The completed object holds the listed parts' bytes, its
// CRC-64 is theirs combined (answered in x-yorb-hash-crc64ecma), its ETag the
// CRC-64 and size in hex followed by "-<parts>", its type "Multipart", and it
// keeps the initiate's headers. With x-yorb-callback the answer is the JSON
// {"Status":"OK"}. Conditions (If-Match, ...) hold on ranged GETs as on whole
// ones.
//
// Buckets, listings, object extras, live channels and select are served as
// docs/object-storage-wire.md writes them: the configuration sub-resources
// stored as sent and echoed (defaults when never set), bucket creation,
// deletion (BucketNotEmpty), ACL, info, location, stat and WORM; object
// listings V1 (marker), V2 (continuation-token, start-after) and versions
// (key-marker, version-id-marker; delete markers), paged by max-keys (1 to
// 1000), with delimiters and common prefixes and encoding-type=url; a
// bucket's versioning follows its stored "versioning" configuration. Object
// ACL, tagging, symlinks (followed by GET and HEAD), restore (202, then 409
// while in progress, then 200, for archived objects), process (the bytes as
// stored), select (the object's bytes in CRC-32 checked frames; the fault
// crc "wrong" spoils the first frame's checksum) and select meta, and live
// channels with VOD playlists. A request signed without a sub-resource it
// carries fails its signature like any other change.
class ObjectStoreServer {
 public:
  struct Options {
    // Empty: one long-term and one temporary key (see long_term(),
    // temporary()).
    std::vector<ObjectStoreCredentials> credentials;
    std::vector<std::string> buckets = {"vela-test"};
    // A leaf made with the TestPki; "": one for 127.0.0.1, the domain and
    // "*.<domain>" is made (named "object-store").
    std::string cert;
    std::string domain = "store.vela.test";
    // Host names that each stand for one bucket.
    std::map<std::string, std::string> custom_domains;
    // Largest distance of "Date" from the store's clock, in seconds.
    int skew_limit_s = 900;
  };

  // Null when the server could not be started (the reason is printed).
  static std::unique_ptr<ObjectStoreServer> Start(TestPki& pki, const Options& options);
  ~ObjectStoreServer();
  ObjectStoreServer(const ObjectStoreServer&) = delete;
  ObjectStoreServer& operator=(const ObjectStoreServer&) = delete;

  int port() const { return port_; }
  std::string address() const;          // "127.0.0.1:<port>"
  std::string http_endpoint() const;    // "http://127.0.0.1:<port>"
  std::string https_endpoint() const;   // "https://127.0.0.1:<port>"
  // The store by name: "https://<domain>:<port>"; the names need resolve().
  std::string https_domain_endpoint() const;
  const std::string& domain() const { return domain_; }
  // "<name>:<port>:127.0.0.1" (libcurl's resolve form) for the domain and, for
  // each bucket given, "<bucket>.<domain>".
  std::vector<std::string> resolve(const std::vector<std::string>& buckets = {}) const;
  const std::string& ca_file() const { return ca_file_; }
  const std::vector<ObjectStoreCredentials>& credentials() const { return credentials_; }
  // The first key without a token and the first with one.
  const ObjectStoreCredentials& long_term() const;
  const ObjectStoreCredentials& temporary() const;

  // Faults for the requests that `match` selects (after earlier rules).
  bool AddFault(const ObjectStoreMatch& match, const std::vector<ObjectStoreFault>& faults);
  bool ClearFaults();
  // The store's clock runs this many seconds ahead of the system's.
  bool SetClockOffset(int64_t seconds);

  // Objects, bypassing HTTP. `headers` are stored with the object.
  bool PutObject(const std::string& bucket, const std::string& key, const std::string& data,
                 const ObjectStoreHeaders& headers = {});
  bool PutObjectFromFile(const std::string& bucket, const std::string& key, const std::string& path,
                         const ObjectStoreHeaders& headers = {});
  // Empty when the object does not exist.
  std::optional<StoredObject> Object(const std::string& bucket, const std::string& key, bool with_data = false);
  // The object's bytes into a file; false when it does not exist.
  bool SaveObject(const std::string& bucket, const std::string& key, const std::string& path);
  bool DeleteObject(const std::string& bucket, const std::string& key);
  std::vector<std::string> Keys(const std::string& bucket);
  // New bytes for an existing object, its headers kept: a new ETag, and a
  // Last-Modified at least a second later. False when it does not exist.
  bool ReplaceObject(const std::string& bucket, const std::string& key, const std::string& data);

  // A bucket's state; empty when the bucket does not exist.
  std::optional<StoredBucket> Bucket(const std::string& bucket);
  // Select answers cut the object's bytes into data frames of this many
  // bytes (65536 until set).
  bool SetSelectFrameBytes(int bytes);

  // The unfinished multipart uploads ("": of every bucket), by upload id (so
  // in the order they were opened).
  std::vector<StoredUpload> Uploads(const std::string& bucket = "");
  // The store forgets an upload, or every upload of a bucket (and key, when
  // given): its later requests get NoSuchUpload. The number forgotten, -1 on
  // failure.
  int ForgetUpload(const std::string& upload_id);
  int ForgetUploads(const std::string& bucket, const std::string& key = "");
  bool CreateBucket(const std::string& bucket);

  // Requests received, in order, those still in flight included; those after
  // `since_seq` only. A request's record is complete by the time its answer
  // has reached the client.
  std::vector<ObjectStoreRequest> Requests(int64_t since_seq = 0);
  bool ClearRequests();
  // TCP connections accepted so far.
  int Connections();

  // The store's canonical text and signature for a request's parts (the
  // shared vectors check the store's reading against the hand-worked ones).
  // `date` is the "Date" value, or the expiry of a signed URL.
  bool Sign(const std::string& method, const std::string& resource, const std::string& date,
            const ObjectStoreHeaders& headers, const ObjectStoreHeaders& parameters, const std::string& secret,
            std::string* canonical, std::string* signature);

  // One command line of object_store_server.py and its one-line reply.
  bool Command(const std::string& line, std::string* reply);

 private:
  ObjectStoreServer() = default;
  bool ReadLine(std::string* line, int timeout_ms);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int port_ = 0;
  std::string buffer_;
  std::string domain_;
  std::string ca_file_;
  std::string config_path_;
  std::vector<std::string> buckets_;
  std::vector<ObjectStoreCredentials> credentials_;
};

// The path of canonical_vectors.json: hand-worked canonical strings and
// signatures that the store and the client check.
std::string ObjectStoreCanonicalVectorsPath();

}  // namespace vela::testing
