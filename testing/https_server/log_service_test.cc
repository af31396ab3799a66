// The loopback log service seen through posts signed and packed here by
// hand (OpenSSL's MD5 and HMAC, liblz4, libcurl): it takes a correctly signed
// group in each of the four signed forms and decodes it exactly, refuses a
// wrong secret, a changed or missing header, a stale date, a bad MD5 or a
// group that breaks the wire format, tells retries from gaps, checks session
// posts, and rotates credentials on a refresh.
#include <curl/curl.h>
#include <lz4.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/json.h>

#include "log_group.pb.h"
#include "testing/https_server/scheduling_fixture.h"
#include "testing/https_server/test_server.h"

namespace vela::testing {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
namespace pb = vela::testing::logservice;

// The lowest log time the service takes: a log at this value is accepted and one a second lower is
// refused as out of range. It lies above 2^28, so an ordinary varint encoder spends 5 bytes on it
// as well, which the comparison with the generated classes relies on.
constexpr uint32_t kMinTime = 1263563523;

// --- the wire format, written out byte by byte ------------------------------

std::string Varint(uint64_t v) {
  // Low seven bits first, with the high bit set on each byte but the last. 300 gives AC 02: 300 &
  // 0x7F is 0x2C, marked 0xAC, and 300 >> 7 is 2.
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  // Outside the loop so that 0 still yields one byte, 00.
  out += static_cast<char>(v);
  return out;
}

// A length-delimited protobuf field. The tag byte is (field number << 3) | 2, so 0x0A, 0x12, 0x1A,
// 0x22 and 0x32 are fields 1, 2, 3, 4 and 6; a one-byte tag reaches field 15 at most. Field(0x0A,
// "k") gives 0A 01 6B.
std::string Field(uint8_t tag, const std::string& data) {
  return std::string(1, static_cast<char>(tag)) + Varint(data.size()) + data;
}

// A time always takes 5 varint bytes: four with the continuation bit.
std::string Time5(uint32_t t) {
  std::string out;
  // Four groups of seven bits cover bits 0 to 27; the top four bits follow as the fifth byte. A
  // small time is padded rather than shortened: 1 becomes 81 80 80 80 00.
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>(((t >> (7 * i)) & 0x7F) | 0x80);
  out += static_cast<char>(t >> 28);
  return out;
}

// Shared by log contents and tags, which have the same inner message. An empty value is still
// written, as 12 00, so the pair keeps both members.
std::string KeyValue(const std::string& k, const std::string& v) { return Field(0x0A, k) + Field(0x12, v); }

// One log: tag 08 with the time, then each content as field 2, all wrapped as field 1 of the
// group. With one content {"a", "1"} the pair takes 6 bytes, its field 8, the log 1 + 5 + 8 = 14,
// and the whole result 16.
std::string LogField(uint32_t t, const Pairs& contents) {
  std::string log = "\x08" + Time5(t);
  for (const auto& [k, v] : contents)
    log += Field(0x12, KeyValue(k, v));
  return Field(0x0A, log);
}

// Group field 6. The pack id travels as an ordinary tag, told apart by its key alone.
std::string TagField(const std::string& k, const std::string& v) { return Field(0x32, KeyValue(k, v)); }

// Gives the 16 raw digest bytes, not text; callers pass them through UpperHex. EVP_MAX_MD_SIZE is
// larger than MD5 needs, so n decides how much is kept.
std::string Md5(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(d), n);
}

std::string UpperHex(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned char: where char is signed, a byte such as 0xC3 would turn negative and index
  // before the start of the table.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The first 8 digest bytes as 16 hex digits. It depends on the store name alone, so a test can
// build the prefix of any other store, as the "pack id of another log store" case does.
std::string PackPrefix(const std::string& store) { return UpperHex(Md5(store).substr(0, 8)); }

std::string PackId(const std::string& store, unsigned index) {
  char hex[16];
  // Upper-case hex without padding: index 0 ends the id in "-0", index 26 in "-1A".
  snprintf(hex, sizeof(hex), "%X", index);
  return PackPrefix(store) + "-" + hex;
}

// A group as the tests describe it, before encoding. The defaults pack for the store "rtc", and a
// null topic or source leaves its field out altogether.
struct Group {
  std::vector<std::pair<uint32_t, Pairs>> logs;
  const char* topic = nullptr;
  const char* source = "127.0.0.1";
  Pairs tags;  // before the pack id
  std::string store = "rtc";
  unsigned pack_index = 0;

  // Writes logs, topic, source, tags and finally the pack id. This order is part of the format:
  // the service refuses a group whose fields come in another order or whose pack id is not the
  // last tag, so a new field has to go in at its proper place.
  std::string Bytes() const {
    std::string out;
    for (const auto& [t, contents] : logs)
      out += LogField(t, contents);
    // Tests for null, not for emptiness: an empty topic would still be written, as 1A 00.
    if (topic) out += Field(0x1A, topic);
    if (source) out += Field(0x22, source);
    for (const auto& [k, v] : tags)
      out += TagField(k, v);
    return out + TagField("__pack_id__", PackId(store, pack_index));
  }
};

// The smallest useful group: one log stamped with the current time, whose "qlsseq" value the tests
// later follow through LogField. The pack index is separate from seq, so a test can make the two
// disagree.
Group OneLogGroup(const std::string& seq, unsigned pack_index = 0) {
  Group g;
  g.logs = {{static_cast<uint32_t>(time(nullptr)), {{"qlsseq", seq}, {"event", "join"}}}};
  g.pack_index = pack_index;
  return g;
}

std::string Lz4(const std::string& raw) {
  // The bound for the worst case, so that data which does not shrink still fits. The result is a
  // bare LZ4 block without a length in front; the receiver learns the raw size from
  // x-log-bodyrawsize.
  std::string out(LZ4_compressBound(static_cast<int>(raw.size())), '\0');
  const int n = LZ4_compress_default(raw.data(), out.data(), static_cast<int>(raw.size()), static_cast<int>(out.size()));
  // Cuts the buffer to the bytes written. LZ4 reports failure as 0, which leaves an empty string.
  out.resize(n > 0 ? n : 0);
  return out;
}

std::string Base64(const std::string& in) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // appends. A 20-byte SHA-1 digest needs 4 * 7 + 1 = 29, and the resize to the returned 28 drops
  // the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n);
  return out;
}

// Encodes the raw digest, not its hex form, so a signature is 28 characters long.
std::string HmacSha1Base64(const std::string& key, const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), d, &n);
  return Base64(std::string(reinterpret_cast<char*>(d), n));
}

std::string ImfDate(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  // The day is padded to two digits and sits at offset 5, which the malformed-date case relies on
  // when it cuts one digit. Day and month names follow the C locale, which a program has until it
  // calls setlocale.
  strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// --- a signed post and its transport ---------------------------------------------

struct SignedPost {
  std::string path;
  Pairs headers;  // in the producer's order
  std::string body;

  // Replaces a header where it stands, so the order is kept, and appends it only if absent. Names
  // are compared exactly, including case. Used after Sign, it leaves the signature as it was,
  // which is how the tests make header and signature disagree.
  void Set(const std::string& name, const std::string& value) {
    for (auto& [n, v] : headers) {
      if (n == name) {
        v = value;
        return;
      }
    }
    headers.emplace_back(name, value);
  }
  // Drops every header of that name, again without signing anew.
  void Remove(const std::string& name) {
    headers.erase(std::remove_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; }),
                  headers.end());
  }
};

// What Sign may vary. The defaults give a compressed post with a token, dated now and consistent
// in itself.
struct SignOptions {
  bool lz4 = true;
  bool with_token = true;
  time_t date = 0;  // 0: now
  std::string secret;  // "": the set's
  int64_t raw_size = -1;  // x-log-bodyrawsize; -1: the group's size
};

// Builds a complete signed post. The MD5 covers the body as sent, after compression, while the raw
// size is that of the group before it. The text to sign is then put together from the same values
// that go into the headers, so every override in the options is signed too; a mismatch has to be
// made afterwards with Set or Remove.
SignedPost Sign(const LogKeySet& keys, const std::string& store, const std::string& group, SignOptions o = {}) {
  SignedPost p;
  p.path = "/logstores/" + store + "/shards/lb";
  p.body = o.lz4 ? Lz4(group) : group;
  const std::string md5 = UpperHex(Md5(p.body));
  const std::string date = ImfDate(o.date ? o.date : time(nullptr));
  // An override of 0 counts as given; only a negative value falls back to the size of the group.
  const std::string raw = std::to_string(o.raw_size >= 0 ? o.raw_size : static_cast<int64_t>(group.size()));
  // The text to sign is method, MD5, content type and date, one per line, then the x- headers as
  // name:value lines, and last the path with no line break after it. Each byte counts, the breaks
  // included.
  std::string to_sign = "POST\n" + md5 + "\napplication/x-protobuf\n" + date + "\n";
  // The token line comes before the x-log- lines, though the token header is sent after some of
  // them: the signed order is fixed on its own. A header that is not sent has no line at all, not
  // an empty one.
  if (o.with_token) to_sign += "x-vxq-security-token:" + keys.security_token + "\n";
  to_sign += "x-log-apiversion:0.6.0\nx-log-bodyrawsize:" + raw + "\n";
  if (o.lz4) to_sign += "x-log-compresstype:lz4\n";
  to_sign += "x-log-signaturemethod:hmac-sha1\n/logstores/" + store + "/shards/lb";
  // Another secret changes only the HMAC key. The key id in Authorization stays that of the set,
  // so the service finds the credentials and then sees a signature that does not match.
  const std::string signature = HmacSha1Base64(o.secret.empty() ? keys.access_key_secret : o.secret, to_sign);

  p.headers = {{"Content-Type", "application/x-protobuf"}, {"x-log-apiversion", "0.6.0"}};
  if (o.lz4) p.headers.emplace_back("x-log-compresstype", "lz4");
  if (o.with_token) p.headers.emplace_back("x-vxq-security-token", keys.security_token);
  // With both optional headers present, this one is at index 4 and Date at index 5. The "date not
  // IMF-fixdate" case reads headers[5], so inserting or moving a header above Date breaks it.
  p.headers.emplace_back("x-log-signaturemethod", "hmac-sha1");
  p.headers.emplace_back("Date", date);
  p.headers.emplace_back("Content-MD5", md5);
  // Taken from the body as signed. A test that alters the body later has to keep its length, as
  // the bit flip in the refusal table does.
  p.headers.emplace_back("Content-Length", std::to_string(p.body.size()));
  p.headers.emplace_back("x-log-bodyrawsize", raw);
  // Project and endpoint joined by a dot, unlike the address the connection goes to. Host is not
  // in the signed text, so the service checks it separately.
  p.headers.emplace_back("Host", keys.project + "." + keys.endpoint);
  p.headers.emplace_back("Authorization", "LOG " + keys.access_key_id + ":" + signature);
  return p;
}

// The write callback for libcurl. Returning the full count lets the transfer go on; another count
// would end it with CURLE_WRITE_ERROR.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One POST over its own connection; the HTTP status, or -1 (no answer).
int CurlPost(const std::string& ca_file, const std::string& url, const Pairs& headers, const std::string& body,
             std::string* answer = nullptr) {
  // A new handle for each call, so no connection, header or option carries over from one post to
  // the next.
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  // An empty token therefore goes out as a header without a value. Written as "Name:" with nothing
  // behind it, libcurl would take it as a request to leave the header out, and the "empty token
  // sent" case would test something else.
  for (const auto& [n, v] : headers)  // "Name;" is how curl sends an empty value
    list = curl_slist_append(list, (v.empty() ? n + ";" : n + ": " + v).c_str());
  // The colon with nothing after it does remove a header: without it libcurl may add "Expect:
  // 100-continue" to a larger body and wait for an interim answer.
  list = curl_slist_append(list, "Expect:");
  std::string sink;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  // Entries here take the place of the headers libcurl would make itself, such as Host,
  // Content-Type and Content-Length, so the signed values are what goes out.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // libcurl keeps this pointer and does not copy the data, so the body must outlive the transfer.
  // The explicit size on the next line is needed because a packed body may contain zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  // The callback needs a string to append to even when the caller does not want the answer.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, answer ? answer : &sink);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  // Keeps a proxy set in the environment from being used for the loopback address.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // A long because curl_easy_getinfo writes one. It stays -1 unless the transfer completes, so a
  // failed connection cannot be taken for an HTTP status.
  long status = -1;
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Freed only now, since the handle uses the list during the transfer.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return static_cast<int>(status);
}

// The parse result is not returned, so an answer that is not JSON shows up in the callers' checks
// of its members.
Json::Value ParseJson(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder b;
  std::string errors;
  std::istringstream in(text);
  Json::parseFromStream(b, in, &root, &errors);
  return root;
}

// Holds the certificates and one HTTPS server per test. The server is not started in SetUp,
// because the refresh tests derive from this class and start a scheduling service with the same
// certificate instead.
class LogServiceFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki_.ok());
    ASSERT_TRUE(pki_.MakeLeaf("logs", {"localhost"}, {"127.0.0.1"}));
  }
  void StartServer() {
    HttpsTestServer::Options options;
    // One listener using the leaf "logs" from SetUp; Send reaches it as address(0).
    options.listeners = {{"logs"}};
    server_ = HttpsTestServer::Start(pki_, options);
    ASSERT_TRUE(server_);
  }
  // Registers a credential set whose values are derived from the id, so two sets differ whenever
  // their ids do. The set is passed by pointer and returned after the call because the server
  // fills in the endpoint, which Sign needs for the Host header.
  LogKeySet AddKeys(const std::string& id, bool has_token = true, int lifetime_s = 3600) {
    LogKeySet keys;
    keys.access_key_id = id;
    keys.access_key_secret = "secret-of-" + id;
    keys.security_token = has_token ? "token-of-" + id : "";
    // Kept apart from the token text, since an empty token and no token are different cases: the
    // first must be sent and signed, the second must not appear.
    keys.has_token = has_token;
    keys.lifetime_s = lifetime_s;
    EXPECT_TRUE(server_->AddLogKeys(&keys));
    return keys;
  }
  int Send(const SignedPost& p, std::string* answer = nullptr) {
    return CurlPost(pki_.ca_file(), "https://" + server_->address(0) + p.path, p.headers, p.body, answer);
  }

  TestPki pki_;
  // Declared after pki_ and so destroyed before it, which stops the server while the PKI it was
  // started from still exists.
  std::unique_ptr<HttpsTestServer> server_;
};

// Each of the four signed forms (compressed or not, with or without a
// token) is taken, and the group comes back exactly as it was packed: the raw
// body as sent, the decompressed group, every log in order and the tags.
TEST_F(LogServiceFixtureTest, TakesEachSignedFormAndDecodesTheGroupExactly) {
  StartServer();
  // Whether a token belongs to a set is fixed when the set is registered, so the forms with and
  // without a token need a set each.
  const LogKeySet with_token = AddKeys("id-token");
  const LogKeySet without_token = AddKeys("id-plain", false);
  const LogDecoders decoders = server_->Decoders();
  EXPECT_TRUE(decoders.lz4 == "python3-lz4" || decoders.lz4 == "liblz4") << decoders.lz4;
  RecordProperty("lz4_decoder", decoders.lz4);
  RecordProperty("protobuf_classes", decoders.protobuf ? "yes" : "no");
  EXPECT_EQ(with_token.endpoint, server_->address(0));
  EXPECT_EQ(with_token.project, "vela-test");

  Group g;
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  // The length is given because the literal begins with a zero byte, which would otherwise end it
  // at once.
  const std::string binary("\x00\xFF\x0A\x12 \xC3", 6);  // keys and values need not be text
  // Three logs that each test an edge: a 200-byte value, whose length takes two varint bytes (C8
  // 01); a log at the lowest time without contents; and an empty value. The times do not rise, so
  // a service that sorted the logs would be noticed.
  g.logs = {{now, {{"qlsseq", "7"}, {"event", "join"}, {binary, std::string(200, 'v')}}},
            {kMinTime, {}},
            {now + 1, {{"qlsseq", "8"}, {"k", ""}}}};
  g.topic = "topic-a";
  // Not in alphabetical order, so sorting would show here too. The pack id follows as the third
  // tag.
  g.tags = {{"tag-b", "2"}, {"tag-a", "1"}};
  // 26 is written as "1A", so the test tells a hex index from a decimal one.
  g.pack_index = 26;
  const std::string raw = g.Bytes();

  // The hand-written bytes are what the generated classes write too: the
  // schema and the wire format agree (times this large take 5 bytes anyway).
  pb::LogGroup message;
  ASSERT_TRUE(message.ParseFromString(raw));
  ASSERT_EQ(message.logs_size(), 3);
  EXPECT_EQ(message.SerializeAsString(), raw);
  EXPECT_EQ(message.tags(2).value(), PackPrefix("rtc") + "-1A");

  struct Form {
    const char* name;
    bool lz4, token;
  } forms[] = {{"lz4 and token", true, true}, {"lz4, no token", true, false},
               {"plain and token", false, true}, {"plain, no token", false, false}};
  for (const Form& f : forms) {
    // Forgets the previous form's post and counts, which is why exactly one post is expected in
    // each round and why the counts after the loop cover only the last form.
    ASSERT_TRUE(server_->Clear());
    SignOptions o;
    o.lz4 = f.lz4;
    o.with_token = f.token;
    const LogKeySet& keys = f.token ? with_token : without_token;
    const SignedPost post = Sign(keys, "rtc", raw, o);
    EXPECT_EQ(Send(post), 200) << f.name;
    const auto posts = server_->LogPosts();
    ASSERT_EQ(posts.size(), 1u) << f.name;
    const LogGroupPost& p = posts[0];
    EXPECT_EQ(p.error, "") << f.name;
    EXPECT_EQ(p.request.status, 200) << f.name;
    EXPECT_EQ(p.request.body, post.body) << f.name;  // the raw bytes, not text
    EXPECT_EQ(p.raw_group, raw) << f.name;
    EXPECT_EQ(p.key_set, keys.index) << f.name;
    EXPECT_EQ(p.access_key_id, keys.access_key_id) << f.name;
    EXPECT_EQ(p.has_token, f.token) << f.name;
    EXPECT_EQ(p.lz4, f.lz4) << f.name;
    EXPECT_EQ(p.raw_size, static_cast<int64_t>(raw.size())) << f.name;
    EXPECT_EQ(p.log_store, "rtc");
    EXPECT_EQ(p.decoded_by_protobuf, decoders.protobuf) << f.name;
    ASSERT_EQ(p.logs.size(), 3u) << f.name;
    EXPECT_EQ(p.logs[0].time, now);
    EXPECT_EQ(p.logs[0].contents, g.logs[0].second);
    // Looks a content up by a key holding a zero byte, which works only if keys are handled by
    // length.
    EXPECT_EQ(p.logs[0].Get(binary), std::string(200, 'v'));
    EXPECT_EQ(p.logs[1].time, kMinTime);
    EXPECT_TRUE(p.logs[1].contents.empty());
    EXPECT_TRUE(p.logs[2].Has("k"));
    EXPECT_FALSE(p.logs[2].Has("event"));
    EXPECT_TRUE(p.has_topic);
    EXPECT_EQ(p.topic, "topic-a");
    EXPECT_EQ(p.source, "127.0.0.1");
    ASSERT_EQ(p.tags.size(), 3u);
    EXPECT_EQ(p.tags[0], (std::pair<std::string, std::string>("tag-b", "2")));
    EXPECT_EQ(p.tags[2].first, "__pack_id__");
    EXPECT_EQ(p.pack_prefix, PackPrefix("rtc"));
    EXPECT_EQ(p.pack_index, 26);
  }
  // Four posts were accepted in all, but each round began with a clear, so one post with its three
  // logs remains.
  const LogServiceCounts counts = server_->LogCounts();
  EXPECT_EQ(counts.accepted, 1);
  EXPECT_EQ(counts.logs, 3);
}

// Whatever is wrong with the signed part of a post, it is refused with 401
// and counted, and the record says why; dates just inside the tolerance pass.
TEST_F(LogServiceFixtureTest, RefusesWhatTheSignatureOrCredentialsDoNotCover) {
  StartServer();
  const LogKeySet keys = AddKeys("id-1");
  const LogKeySet plain = AddKeys("id-plain", false);
  // A lifetime of zero seconds: the set is registered normally and is past its end as soon as any
  // time has gone by.
  const LogKeySet brief = AddKeys("id-brief", true, 0);  // good until its issue
  LogKeySet empty_token;  // an empty token counts as one
  empty_token.access_key_id = "id-empty-token";
  empty_token.access_key_secret = "s-empty";
  ASSERT_TRUE(server_->AddLogKeys(&empty_token));
  const LogKeySet other_store = [&] {
    LogKeySet k;
    k.access_key_id = "id-other";
    k.access_key_secret = "s-other";
    k.security_token = "t-other";
    k.log_store = "other";
    EXPECT_TRUE(server_->AddLogKeys(&k));
    return k;
  }();
  // Lets the zero lifetime of the "id-brief" set run out before its post is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string group = OneLogGroup("1").Bytes();
  // One reading of the clock for the whole table. The date cases lie a minute to either side of
  // the tolerance, at 14 and 16 minutes, so the time the loop itself takes does not change their
  // outcome.
  const time_t now = time(nullptr);

  struct Case {
    const char* name;
    // A function rather than a finished post, so that each one is signed just before it is sent.
    std::function<SignedPost()> make;
    int status;
    // Searched for as a part of the recorded reason. Since "" is found in any text, accepted cases
    // also need the separate check that the reason is empty.
    const char* error;  // part of the recorded reason ("" when accepted)
  } cases[] = {
      {"14 minutes early", [&] { SignOptions o; o.date = now - 14 * 60; return Sign(keys, "rtc", group, o); }, 200, ""},
      {"14 minutes late", [&] { SignOptions o; o.date = now + 14 * 60; return Sign(keys, "rtc", group, o); }, 200, ""},
      {"empty token sent", [&] { return Sign(empty_token, "rtc", group); }, 200, ""},
      {"empty token left out", [&] { SignOptions o; o.with_token = false; return Sign(empty_token, "rtc", group, o); },
       401, "security token"},
      {"wrong secret", [&] { SignOptions o; o.secret = "not-the-secret"; return Sign(keys, "rtc", group, o); }, 401,
       "signature does not match"},
      {"stale date", [&] { SignOptions o; o.date = now - 16 * 60; return Sign(keys, "rtc", group, o); }, 401, "s off"},
      {"future date", [&] { SignOptions o; o.date = now + 16 * 60; return Sign(keys, "rtc", group, o); }, 401, "s off"},
      {"date not IMF-fixdate",
       [&] {
         SignedPost p = Sign(keys, "rtc", group);
         // Index 5 is Date when both optional headers are sent. Leaving out the character at
         // offset 5 always gives a one-digit day: the 5th becomes "5", and so does the 15th.
         std::string d = p.headers[5].second;  // "Tue, 05 Mar ..." -> "Tue, 5 Mar ..."
         p.Set("Date", d.substr(0, 5) + d.substr(6));
         return p;
       },
       401, "not an IMF-fixdate"},
      {"date with the wrong day name",
       [&] {
         SignedPost p = Sign(keys, "rtc", group);
         const std::string d = ImfDate(now);
         // Everything but the day name stays valid. The name is picked to be wrong on any day:
         // "Tue" on a Monday, "Mon" on the others.
         p.Set("Date", (d.compare(0, 3, "Mon") == 0 ? "Tue" : "Mon") + d.substr(3));
         return p;
       },
       401, "not an IMF-fixdate"},
      {"lower-case MD5",
       [&] {
         SignedPost p = Sign(keys, "rtc", group);
         std::string md5 = UpperHex(Md5(p.body));
         std::transform(md5.begin(), md5.end(), md5.begin(), ::tolower);
         p.Set("Content-MD5", md5);
         return p;
       },
       401, "Content-MD5"},
      {"MD5 of another body",
       [&] {
         SignedPost p = Sign(keys, "rtc", group);
         p.Set("Content-MD5", UpperHex(Md5("other")));
         return p;
       },
       401, "Content-MD5"},
      {"body changed after signing",
       [&] {
         SignedPost p = Sign(keys, "rtc", group);
         // Flipping one bit is certain to change the byte and keeps the length, so Content-Length
         // still holds and only the MD5 disagrees.
         p.body[p.body.size() / 2] ^= 1;
         return p;
       },
       401, "Content-MD5"},
      {"token changed after signing",
       [&] {
         SignedPost p = Sign(keys, "rtc", group);
         p.Set("x-vxq-security-token", "token-of-someone-else");
         return p;
       },
       401, "security token"},
      {"token left out of a set that has one", [&] { SignOptions o; o.with_token = false; return Sign(keys, "rtc", group, o); },
       401, "security token"},
      {"token sent with a set that has none", [&] { return Sign(plain, "rtc", group); }, 401, "security token"},
      {"apiversion changed",
       [&] {
         SignedPost p = Sign(keys, "rtc", group);
         // The expected reason names the header, not the signature, although the signed text no
         // longer matches either: the fixed header values are judged on their own. The content
         // type and signature method cases below work alike.
         p.Set("x-log-apiversion", "0.6.1");
         return p;
       },
       401, "x-log-apiversion"},
      {"content type changed",
       [&] {
         SignedPost p = Sign(keys, "rtc", group);
         p.Set("Content-Type", "application/json");
         return p;
       },
       401, "Content-Type"},
      {"signature method missing",
       [&] {
         SignedPost p = Sign(keys, "rtc", group);
         p.Remove("x-log-signaturemethod");
         return p;
       },
       401, "x-log-signaturemethod"},
      {"raw size changed after signing",
       [&] {
         SignedPost p = Sign(keys, "rtc", group);
         // Nothing but the signature reveals this change, so the mismatch must be reported as such
         // and not as a fault in the group.
         p.Set("x-log-bodyrawsize", std::to_string(group.size() + 1));
         return p;
       },
       401, "signature does not match"},
      {"compression header dropped after signing",
       [&] {
         SignedPost p = Sign(keys, "rtc", group);
         // The service has to build its signed text from the headers it received; with this one
         // gone, the line for lz4 is missing and the signatures differ.
         p.Remove("x-log-compresstype");
         return p;
       },
       401, "signature does not match"},
      {"Host without the project",
       [&] {
         SignedPost p = Sign(keys, "rtc", group);
         p.Set("Host", keys.endpoint);
         return p;
       },
       401, "Host"},
      {"unknown key id",
       [&] {
         LogKeySet k = keys;
         // The secret and token stay right, so the id alone causes the refusal.
         k.access_key_id = "id-unknown";
         return Sign(k, "rtc", group);
       },
       401, "unknown access key id"},
      {"another log store's credentials", [&] { return Sign(other_store, "rtc", group); }, 401, "log store"},
      {"expired credentials", [&] { return Sign(brief, "rtc", group); }, 401, "expired"},
      {"path off the form",
       [&] {
         SignedPost p = Sign(keys, "rtc", group);
         // Only the request path changes; the signature still covers the usual one.
         p.path = "/logstores/rtc/shards/lb/x";
         return p;
       },
       401, "path"},
  };
  int refused = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(server_->Clear());
    EXPECT_EQ(Send(c.make()), c.status) << c.name;
    const auto posts = server_->LogPosts();
    ASSERT_EQ(posts.size(), 1u) << c.name;
    // Besides the status, the reason has to match, or a case could pass by being refused for
    // something it was not meant to test.
    EXPECT_NE(posts[0].error.find(c.error), std::string::npos) << c.name << ": " << posts[0].error;
    EXPECT_EQ(posts[0].error.empty(), c.status == 200) << c.name << ": " << posts[0].error;
    EXPECT_TRUE(c.status == 200 || posts[0].logs.empty()) << c.name;  // nothing decoded from a refused post
    const LogServiceCounts counts = server_->LogCounts();
    EXPECT_EQ(counts.refused_signature, c.status == 401 ? 1 : 0) << c.name;
    EXPECT_EQ(counts.accepted, c.status == 200 ? 1 : 0) << c.name;
    refused += c.status == 401;
  }
  EXPECT_GT(refused, 0);

  // A refusal is not covered by a script: the script answers signed posts only.
  ASSERT_TRUE(server_->Clear());
  ASSERT_TRUE(server_->Script(0, "/logstores/", {{500, "busy"}}));
  SignOptions wrong;
  wrong.secret = "x";
  // Sent first on purpose: if the refused post used up the scripted answer, the correctly signed
  // one after it would get 200 instead of 500.
  EXPECT_EQ(Send(Sign(keys, "rtc", group, wrong)), 401);
  EXPECT_EQ(Send(Sign(keys, "rtc", group)), 500);
  // The signed post counts as accepted although its scripted answer was 500: the count follows the
  // check of the post, not the status sent back.
  EXPECT_EQ(server_->LogCounts().accepted, 1);
}

// A signed post whose group breaks the wire format is refused with 400.
TEST_F(LogServiceFixtureTest, RefusesGroupsThatDoNotDecode) {
  StartServer();
  const LogKeySet keys = AddKeys("id-1");
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  // A valid pack id and a valid log for the cases to build on, so that each group is wrong in one
  // place. Together they take 16 + 35 = 51 bytes, which is why a field claiming 0x7F = 127 bytes
  // runs past the end.
  const std::string pack = TagField("__pack_id__", PackId("rtc", 0));
  const std::string log = LogField(now, {{"a", "1"}});
  // 1000000 is encoded as C0 84 3D. It is also below kMinTime, yet the expected reason is the byte
  // count, so the length of the encoding is reported ahead of the range.
  std::string short_time = "\x08" + Varint(1000000) + Field(0x12, KeyValue("a", "1"));  // 3-byte time
  struct Case {
    const char* name;
    std::string group;
    bool lz4;
    // 0 leaves the true size in place. With +1 an LZ4 block unpacks to one byte less than was
    // signed; with -1 a plain body is one byte longer than its header says.
    int64_t raw_size_delta;  // added to the signed x-log-bodyrawsize
    const char* error;
  } cases[] = {
      {"time in 3 bytes", Field(0x0A, short_time) + pack, true, 0, "5 varint bytes"},
      {"time below the floor", LogField(kMinTime - 1, {}) + pack, true, 0, "out of range"},
      {"topic after a tag", log + TagField("t", "1") + Field(0x1A, "topic") + pack, true, 0, "out of order"},
      {"log after the source", Field(0x22, "src") + log + pack, true, 0, "out of order"},
      {"two topics", log + Field(0x1A, "a") + Field(0x1A, "b") + pack, true, 0, "out of order"},
      {"unknown field", log + Field(0x2A, "x") + pack, true, 0, "unexpected field"},
      {"no pack id", log + TagField("t", "1"), true, 0, "__pack_id__"},
      {"pack id not last", log + pack + TagField("t", "1"), true, 0, "__pack_id__"},
      {"pack id of another log store", log + TagField("__pack_id__", PackId("other", 0)), true, 0, "prefix"},
      {"pack index with a leading zero", log + TagField("__pack_id__", PackPrefix("rtc") + "-01"), true, 0,
       "__pack_id__"},
      {"field longer than the group", "\x0A\x7F" + log + pack, true, 0, "runs past"},
      {"content without its value", Field(0x0A, "\x08" + Time5(now) + Field(0x12, Field(0x0A, "k"))) + pack, true, 0,
       "value"},
      {"LZ4 block short of the raw size", log + pack, true, 1, "LZ4"},
      {"plain body and raw size differ", log + pack, false, -1, "x-log-bodyrawsize"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(server_->Clear());
    SignOptions o;
    o.lz4 = c.lz4;
    // The sizes are signed as sent: the signature holds, the group does not.
    if (c.raw_size_delta != 0) o.raw_size = static_cast<int64_t>(c.group.size()) + c.raw_size_delta;
    const SignedPost p = Sign(keys, "rtc", c.group, o);
    EXPECT_EQ(Send(p), 400) << c.name;
    const auto posts = server_->LogPosts();
    ASSERT_EQ(posts.size(), 1u) << c.name;
    EXPECT_NE(posts[0].error.find(c.error), std::string::npos) << c.name << ": " << posts[0].error;
    const LogServiceCounts counts = server_->LogCounts();
    // Counted as a bad group and not as a bad signature, which shows that the post passed the
    // signature check first.
    EXPECT_EQ(counts.refused_group, 1) << c.name;
    EXPECT_EQ(counts.refused_signature, 0) << c.name;
  }
}

// A resent group is a repeat, a skipped index a gap, a restart at 0 neither;
// the summary of a record field counts each group once and finds the hole.
TEST_F(LogServiceFixtureTest, TellsRetriesFromGapsAndSummarisesAField) {
  StartServer();
  const LogKeySet keys = AddKeys("id-1");
  // One post and how the service should classify it, judged against the posts before it, so the
  // order of the steps matters.
  struct Step {
    std::string seq;
    unsigned index;
    uint32_t time_shift;  // a resent group may carry rewritten times
    bool repeat, gap;
  } steps[] = {
      {"1", 0, 0, false, false}, {"2", 1, 0, false, false},
      {"2", 1, 7, true, false},   // the same group again, its times rewritten
      {"4", 3, 0, false, true},   // index 2 never came
      {"5", 0, 0, false, false},  // a new producer
      {"6", 1, 0, false, false},
  };
  for (const Step& s : steps) {
    Group g = OneLogGroup(s.seq, s.index);
    // Shifting the time changes the body, its MD5 and the signature, yet the step marked as a
    // repeat must still be seen as one: a retry is not recognised by identical bytes.
    g.logs[0].first += s.time_shift;
    ASSERT_EQ(Send(Sign(keys, "rtc", g.Bytes())), 200) << s.seq;
  }
  const auto posts = server_->LogPosts();
  ASSERT_EQ(posts.size(), std::size(steps));
  for (size_t i = 0; i < posts.size(); ++i) {
    EXPECT_EQ(posts[i].pack_index, steps[i].index) << i;
    EXPECT_EQ(posts[i].pack_repeat, steps[i].repeat) << i;
    EXPECT_EQ(posts[i].pack_gap, steps[i].gap) << i;
  }
  // Six posts were taken and the repeat is left out, so the field has the values 1, 2, 4, 5 and 6.
  // From 1 to 6 there are six possible values and five are present, hence one gap.
  const LogFieldSummary seq = server_->LogField("qlsseq");
  EXPECT_EQ(seq.logs, 5);  // the repeat once
  EXPECT_EQ(seq.missing, 0);
  EXPECT_EQ(seq.distinct, 5);
  EXPECT_EQ(seq.duplicates, 0);
  EXPECT_EQ(seq.min, 1);
  EXPECT_EQ(seq.max, 6);
  EXPECT_EQ(seq.gaps, 1);  // 3
  const LogFieldSummary event = server_->LogField("event");
  EXPECT_EQ(event.missing, 5);  // "join" is no integer
  // A key that no log has is missing from each of the five logs and yields no values, in contrast
  // to a failed call.
  const LogFieldSummary absent = server_->LogField("no-such-key");
  EXPECT_EQ(absent.missing, 5);
  EXPECT_EQ(absent.distinct, 0);

  // A clear forgets the posts but not where each producer's sequence stands.
  ASSERT_TRUE(server_->Clear());
  // Index 1 was the last one taken before the clear, so sending it again is a repeat and index 2
  // follows on without a gap.
  ASSERT_EQ(Send(Sign(keys, "rtc", OneLogGroup("6", 1).Bytes())), 200);  // the last group, retried
  ASSERT_EQ(Send(Sign(keys, "rtc", OneLogGroup("7", 2).Bytes())), 200);
  const auto after = server_->LogPosts();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(after[0].pack_repeat);
  EXPECT_FALSE(after[1].pack_repeat);
  EXPECT_FALSE(after[1].pack_gap);
  // Only "7" counts. The retried "6" stays out even though the clear removed the post it repeats.
  EXPECT_EQ(server_->LogField("qlsseq").logs, 1);
}

// Captured posts replay through one curl invocation byte for byte: still
// signed, each seen as a repeat of its group.
TEST_F(LogServiceFixtureTest, CapturedPostsReplayThroughCurl) {
  StartServer();
  const LogKeySet keys = AddKeys("id-1");
  SignOptions plain;
  // The middle post is uncompressed, so the replay covers a plain body as well as LZ4 blocks.
  plain.lz4 = false;
  ASSERT_EQ(Send(Sign(keys, "rtc", OneLogGroup("1", 0).Bytes())), 200);
  ASSERT_EQ(Send(Sign(keys, "rtc", OneLogGroup("2", 1).Bytes(), plain)), 200);
  ASSERT_EQ(Send(Sign(keys, "rtc", OneLogGroup("3", 2).Bytes())), 200);
  // A copy taken before the replay, because the server's list grows to six posts while this one
  // keeps the three originals for comparison.
  const auto captured = server_->LogPosts();
  ASSERT_EQ(captured.size(), 3u);
  // The captured headers go out again with their old Date and signature, so the replay works only
  // while those dates are within the tolerance.
  const std::string config =
      WriteCurlReplay(captured, pki_.dir(), "https://" + server_->address(0), pki_.ca_file());
  ASSERT_FALSE(config.empty());
  FILE* curl = popen(("curl -K '" + config + "'").c_str(), "r");
  ASSERT_NE(curl, nullptr);
  std::string out;
  char buf[256];
  // Reads until curl closes its end; only then does pclose collect the exit status.
  while (fgets(buf, sizeof(buf), curl))
    out += buf;
  EXPECT_EQ(pclose(curl), 0);
  // One status line for each post, all from a single run of curl.
  EXPECT_EQ(out, "200\n200\n200\n");
  const auto posts = server_->LogPosts();
  ASSERT_EQ(posts.size(), 6u);
  // Posts 3 to 5 are the replays of 0 to 2. The first of them goes back to pack index 0 and must
  // count as a repeat, whereas the retry test expects a new group at index 0 to be neither repeat
  // nor gap: the index alone does not decide.
  for (size_t i = 3; i < 6; ++i) {
    EXPECT_EQ(posts[i].error, "") << i;
    EXPECT_EQ(posts[i].request.body, captured[i - 3].request.body) << i;
    EXPECT_TRUE(posts[i].pack_repeat) << i;
    EXPECT_FALSE(posts[i].pack_gap) << i;
  }
  EXPECT_EQ(server_->LogField("qlsseq").logs, 3);
}

// Session posts: exactly the compact form with the one blank after the
// topic member is taken; the record comes back as compact JSON.
TEST_F(LogServiceFixtureTest, TakesSessionPostsOnlyInTheirForm) {
  StartServer();
  const std::string query = "?APIVersion=0.6.0";
  // Only the first body is in the accepted form; each of the others departs from it in one
  // respect, in the body or in the query. These posts carry no signature headers.
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* error;
    // Cases that give four values get the valid query; only those about the API version state
    // their own, and there "" means no query at all.
    std::string query = "?APIVersion=0.6.0";
  } cases[] = {
      {"session form", R"({"__topic__":"session", "__logs__":[{"event":"leave","n":1,"s":"a b"}]})", 200, ""},
      {"no query", R"({"__topic__":"session", "__logs__":[{"event":"leave"}]})", 400, "APIVersion", ""},
      {"another API version", R"({"__topic__":"session", "__logs__":[{"event":"leave"}]})", 400, "APIVersion",
       "?APIVersion=0.5.0"},
      {"no blank after the topic", R"({"__topic__":"session","__logs__":[{"event":"leave"}]})", 400, "form"},
      {"blank inside the record", R"({"__topic__":"session", "__logs__":[{"event": "leave"}]})", 400, "whitespace"},
      {"another topic", R"({"__topic__":"other", "__logs__":[{"event":"leave"}]})", 400, "__topic__ is not"},
      {"members swapped", R"({"__logs__":[{"event":"leave"}], "__topic__":"session"})", 400, "__topic__"},
      {"two records", R"({"__topic__":"session", "__logs__":[{"a":1},{"b":2}]})", 400, "one record"},
      {"a line break", "{\"__topic__\":\"session\", \"__logs__\":[{\"a\":1}]}\n", 400, "form"},
      {"not JSON", "session", 400, "not JSON"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(server_->Clear());
    EXPECT_EQ(CurlPost(pki_.ca_file(), "https://" + server_->address(0) + "/logstores/webtracking/track" + c.query,
                       {{"Content-Type", "application/json"}}, c.body),
              c.status)
        << c.name;
    const auto posts = server_->SessionPosts();
    ASSERT_EQ(posts.size(), 1u) << c.name;
    EXPECT_NE(posts[0].error.find(c.error), std::string::npos) << c.name << ": " << posts[0].error;
    EXPECT_EQ(posts[0].error.empty(), c.status == 200) << c.name;
    // The recorded query has no question mark, so one is added before comparing; without a query
    // both sides come down to "?".
    EXPECT_EQ("?" + posts[0].request.query, c.query.empty() ? "?" : c.query) << c.name;
    EXPECT_EQ(posts[0].request.body, c.body);
    // Refused session posts are counted as well: the expected count is 1 for every case, whatever
    // its status.
    EXPECT_EQ(server_->LogCounts().session_posts, 1);
  }
  ASSERT_TRUE(server_->Clear());
  // No Content-Type is passed, so libcurl labels the body as a URL-encoded form. The post is still
  // taken: a session post is judged by its query and body.
  EXPECT_EQ(CurlPost(pki_.ca_file(), "https://" + server_->address(0) + "/logstores/webtracking/track" + query, {},
                     cases[0].body),
            200);
  const auto posts = server_->SessionPosts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].topic, "session");
  ASSERT_EQ(posts[0].logs.size(), 1u);
  // The blank inside the string value survives; only whitespace between the JSON tokens is
  // refused.
  EXPECT_EQ(posts[0].logs[0], R"({"event":"leave","n":1,"s":"a b"})");
}

// An endless body goes on until the client hangs up; the record tells how
// much was written.
TEST_F(LogServiceFixtureTest, EndlessBodyRunsUntilTheClientLeaves) {
  StartServer();
  ScriptedResponse endless;
  endless.endless = true;
  ASSERT_TRUE(server_->Script(0, "/endless", {endless}));
  struct Sink {
    size_t bytes = 0;
    static size_t Write(char*, size_t size, size_t n, void* self) {
      auto* s = static_cast<Sink*>(self);
      s->bytes += size * n;
      // Returning 0 for a block that is not empty makes libcurl end the transfer. The limit is 2
      // << 20 = 2097152 bytes.
      return s->bytes > (2u << 20) ? 0 : size * n;  // hang up after 2 MiB
    }
  } sink;
  CURL* curl = curl_easy_init();
  const std::string url = "https://" + server_->address(0) + "/endless";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, pki_.ca_file().c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Sink::Write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  // The write error shows that the sink ended the transfer; an answer that finished by itself or
  // ran into the timeout would give another code.
  EXPECT_EQ(curl_easy_perform(curl), CURLE_WRITE_ERROR);
  curl_easy_cleanup(curl);
  EXPECT_GT(sink.bytes, 2u << 20);
  // The server notices the closed connection and stops writing.
  int64_t written = 0;
  // Polls because the server records the byte count only after a write to the closed connection
  // fails. 200 rounds of 20 ms allow it about 4 seconds.
  for (int i = 0; i < 200 && written == 0; ++i) {
    const auto requests = server_->Requests("/endless");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].status, 200);
    written = requests[0].answer_bytes;
    if (written == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The client received more than 2 MiB, so the server must have written at least that. The bound
  // of 64 MiB leaves room for data in the socket buffers and still shows that the writing stopped.
  EXPECT_GE(written, static_cast<int64_t>(2u << 20));
  EXPECT_LT(written, int64_t{64} << 20);
}

// The scheduling service as the issuer: the join's credentials sign posts;
// a refresh with the join's security token gives new keys and a new token,
// the old keys lapse after the grace, and answers can leave members out.
class LogServiceFixtureRefreshTest : public LogServiceFixtureTest {
 protected:
  void StartScheduling(int lifetime_s = 3600) {
    SchedulingFixture::Options options;
    // The same leaf that SetUp made, so the posts verify this service with the same CA file.
    options.cert_file = pki_.dir() + "/logs.pem";
    options.key_file = pki_.dir() + "/logs.key";
    options.conference_host = "127.0.0.1:4433";
    options.with_log_service = true;
    options.log_lifetime_s = lifetime_s;
    scheduling_ = SchedulingFixture::Start(options);
    ASSERT_TRUE(scheduling_);
  }
  std::string Url(const std::string& path) { return scheduling_->url() + path; }
  // Joins as alice in room-7. The refresh bodies below have to name the same application and
  // channel.
  Json::Value Join() {
    std::string answer;
    EXPECT_EQ(CurlPost(pki_.ca_file(), Url("/v1/users/alice/access/"),
                       {{"Content-Type", "application/json"},
                        {"Authorization", SchedulingFixture::AppToken("app-test", "alice")}},
                       R"({"channelId":"room-7"})", &answer),
              200);
    return ParseJson(answer);
  }
  // (status, answer) of a refresh with this token.
  std::pair<int, Json::Value> Refresh(const std::string& token, const std::string& body = "") {
    // The token goes both into the Authorization header and into the default body. A body passed
    // in replaces only the latter, which lets a test make the two disagree. Its members must stay
    // in this order and without blanks, since the service refuses other forms.
    std::string answer;
    const int status = CurlPost(pki_.ca_file(), Url("/v1/users/alice/log-service/"),
                                {{"Content-Type", "application/json"}, {"Authorization", token}},
                                body.empty() ? R"({"appId":"app-test","channelId":"room-7","securityToken":")" + token +
                                                   "\"}"
                                             : body,
                                &answer);
    return {status, ParseJson(answer)};
  }
  // Turns the JSON of a join or a refresh into the set that Sign takes. The endpoint comes from
  // the caller, because the service's host and port are needed for the Host header.
  static LogKeySet KeysOf(const Json::Value& log_service, const std::string& endpoint) {
    LogKeySet k;
    k.endpoint = endpoint;
    k.project = log_service["project"].asString();
    k.log_store = log_service["logstore"].asString();
    k.access_key_id = log_service["credentials"]["accessKeyId"].asString();
    k.access_key_secret = log_service["credentials"]["accessKeySecret"].asString();
    k.security_token = log_service["credentials"]["securityToken"].asString();
    return k;
  }
  // Each call packs a group with index 0, so the callers look at the status and not at the repeat
  // or gap flags.
  int SendTo(const LogKeySet& keys, const std::string& seq) {
    const SignedPost p = Sign(keys, "rtc", OneLogGroup(seq).Bytes());
    return CurlPost(pki_.ca_file(), Url(p.path), p.headers, p.body);
  }

  // A member of the derived class is destroyed before those of the base, so the service stops
  // before pki_, whose directory holds its certificate.
  std::unique_ptr<SchedulingFixture> scheduling_;
};

TEST_F(LogServiceFixtureRefreshTest, RefreshRotatesKeysAndTheOldOnesLapseAfterTheGrace) {
  StartScheduling();
  const std::string endpoint = "127.0.0.1:" + std::to_string(scheduling_->port());
  const Json::Value joined = Join();
  // Two tokens are in play: this one authorises a refresh, while the one inside the log service's
  // credentials signs posts.
  const std::string security = joined["securityToken"]["securityToken"].asString();
  ASSERT_FALSE(security.empty());
  EXPECT_EQ(joined["logService"]["endpoint"].asString(), endpoint);
  EXPECT_EQ(joined["logService"]["credentials"]["durationSeconds"].asInt(), 3600);
  const LogKeySet first = KeysOf(joined["logService"], endpoint);
  EXPECT_EQ(SendTo(first, "1"), 200);

  ASSERT_TRUE(scheduling_->server().SetLogServiceTimes(1000, 900));
  const auto [status, refreshed] = Refresh(security);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(refreshed["statusCode"].asInt(), 200);
  const std::string new_security = refreshed["securityToken"]["securityToken"].asString();
  EXPECT_FALSE(new_security.empty());
  EXPECT_NE(new_security, security);
  EXPECT_EQ(refreshed["logService"]["storeBucket"].asString(), "vela-logs");
  EXPECT_EQ(refreshed["logService"]["storeEndpoint"].asString(), endpoint);
  const LogKeySet second = KeysOf(refreshed["logService"], endpoint);
  EXPECT_NE(second.access_key_secret, first.access_key_secret);
  EXPECT_NE(second.access_key_id, first.access_key_id);

  // A refresh does not cut the old keys off at once, so posts signed just before it still get
  // through.
  EXPECT_EQ(SendTo(first, "2"), 200);  // within the grace
  EXPECT_EQ(SendTo(second, "3"), 200);
  // Longer than the grace: afterwards the old keys are refused, while the new ones, issued by the
  // same refresh, go on working.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(SendTo(first, "4"), 401);
  EXPECT_EQ(SendTo(second, "5"), 200);
  const auto keys = scheduling_->server().LogKeys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].origin, "join");
  EXPECT_EQ(keys[1].origin, "refresh");
  const auto posts = scheduling_->server().LogPosts();
  // The refused post is recorded too, so index 3 is the one with seq "4" and index 4 the last one,
  // signed with the refreshed keys.
  ASSERT_EQ(posts.size(), 5u);
  EXPECT_EQ(posts[3].error, "credentials expired or replaced");
  EXPECT_EQ(posts[4].key_set, keys[1].index);

  // The new security token refreshes again; every secret is listed.
  EXPECT_EQ(Refresh(new_security).first, 200);
  const auto secrets = scheduling_->IssuedSecrets();
  for (const std::string& s : {security, new_security, first.access_key_secret, first.security_token,
                               second.access_key_secret, second.security_token})
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), s), secrets.end()) << s;
  EXPECT_EQ(scheduling_->server().LogCounts().refreshes, 2);
}

TEST_F(LogServiceFixtureRefreshTest, RefreshRefusalsAndPartialAnswers) {
  StartScheduling();
  const std::string security = Join()["securityToken"]["securityToken"].asString();
  ASSERT_FALSE(security.empty());

  // Refused requests issue nothing.
  struct Refusal {
    const char* name;
    // An empty body makes Refresh build the regular one around the token.
    std::string token, body;
    int status;
  } refusals[] = {
      {"unknown token", "st-unknown", "", 401},
      {"members out of order", security,
       R"({"channelId":"room-7","appId":"app-test","securityToken":")" + security + "\"}", 400},
      {"another token in the body", security, R"({"appId":"app-test","channelId":"room-7","securityToken":"st-x"})",
       400},
      {"another channel", security,
       R"({"appId":"app-test","channelId":"room-8","securityToken":")" + security + "\"}", 400},
      {"another application", security,
       R"({"appId":"app-other","channelId":"room-7","securityToken":")" + security + "\"}", 400},
      {"blanks in the body", security,
       R"({"appId": "app-test","channelId":"room-7","securityToken":")" + security + "\"}", 400},
  };
  for (const Refusal& r : refusals) {
    const auto [status, answer] = Refresh(r.token, r.body);
    EXPECT_EQ(status, r.status) << r.name;
    // The answer repeats the HTTP status in its JSON, for refusals as for successes.
    EXPECT_EQ(answer["statusCode"].asInt(), r.status) << r.name;
    EXPECT_FALSE(answer.isMember("logService")) << r.name;
  }
  // Still only the set from the join: six refused refreshes added none.
  EXPECT_EQ(scheduling_->server().LogKeys().size(), 1u);

  // Which members an answer has once some are left out. The first three still issue new keys;
  // leaving out the whole log service issues none.
  struct Partial {
    std::vector<std::string> omit;
    bool has_token, has_service, has_bucket, has_duration, new_keys;
  } partials[] = {
      {{"securityToken"}, false, true, true, true, true},
      {{"storeBucket"}, true, true, false, true, true},
      {{"durationSeconds"}, true, true, true, false, false},
      {{"logService"}, true, false, false, false, false},
  };
  for (const Partial& p : partials) {
    ASSERT_TRUE(scheduling_->SetRefreshOmits(p.omit));
    const size_t before = scheduling_->server().LogKeys().size();
    // The same token from the join serves for all four refreshes, so a refresh does not use it up.
    const auto [status, answer] = Refresh(security);
    EXPECT_EQ(status, 200) << p.omit[0];
    EXPECT_EQ(answer.isMember("securityToken"), p.has_token) << p.omit[0];
    EXPECT_EQ(answer.isMember("logService"), p.has_service) << p.omit[0];
    // Also holds when logService itself is left out: looking it up in the const answer gives a
    // null value, which has no members.
    EXPECT_EQ(answer["logService"].isMember("storeBucket"), p.has_bucket) << p.omit[0];
    EXPECT_EQ(answer["logService"]["credentials"].isMember("durationSeconds"), p.has_duration) << p.omit[0];
    EXPECT_EQ(scheduling_->server().LogKeys().size(), before + (p.new_keys ? 1 : 0)) << p.omit[0];
  }

  // A scripted answer replaces the service's.
  ASSERT_TRUE(scheduling_->server().Script(-1, "/v1/users/alice/log-service/", {BlockedByServiceResponse()}));
  // The HTTP status stays 200; only the code inside the JSON tells that the request was blocked.
  const auto [status, blocked] = Refresh(security);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(blocked["code"].asString(), "CLIENT_ERROR_BLOCK_BY_SERVICE");
  // The count takes in every refresh request, whatever its outcome: 6 + 4 + 1 = 11.
  EXPECT_EQ(scheduling_->server().LogCounts().refreshes, 6 + 4 + 1);  // refused, partial, scripted
}

TEST_F(LogServiceFixtureRefreshTest, LifetimeIsScriptableAndExpiredKeysAreRefused) {
  StartScheduling(2);
  const Json::Value joined = Join();
  EXPECT_EQ(joined["logService"]["credentials"]["durationSeconds"].asInt(), 2);
  const LogKeySet keys = KeysOf(joined["logService"], "127.0.0.1:" + std::to_string(scheduling_->port()));
  EXPECT_EQ(SendTo(keys, "1"), 200);
  // Just beyond the two-second lifetime, with no refresh in between: the keys lapse by age alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(SendTo(keys, "2"), 401);
  ASSERT_TRUE(scheduling_->SetLogLifetime(8));
  // The security token from the join still gets a refresh after the log credentials issued with it
  // have expired, and the new lifetime applies to the keys issued now.
  const auto [status, answer] = Refresh(joined["securityToken"]["securityToken"].asString());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer["logService"]["credentials"]["durationSeconds"].asInt(), 8);
}

}  // namespace
}  // namespace vela::testing
