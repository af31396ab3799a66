// Unit tables of the producer core: configuration, log-group bytes, LZ4,
// the signature pieces, the manager's grouping and limits and the sender's
// classification and back-off.
#include <gtest/gtest.h>
#include <lz4.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <time.h>

#include <string>
#include <vector>

#include "log_producer/log_api.h"
#include "log_producer/log_builder.h"
#include "log_producer/log_producer_client.h"
#include "log_producer/log_producer_config.h"
#include "log_producer/log_producer_manager.h"
#include "log_producer/log_producer_sender.h"

namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values)
    s.push_back(static_cast<char>(v));
  return s;
}

// 1263563523, the least log time, as its 5 varint bytes.
const std::string kMinTimeBytes = Bytes({0x83, 0xE6, 0xC1, 0xDA, 0x04});

void AddLog(loggroup_builder* builder, uint32_t time, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<const char*> keys, values;
  std::vector<size_t> key_lengths, value_lengths;
  for (const auto& p : pairs) {
    keys.push_back(p.first.data());
    key_lengths.push_back(p.first.size());
    values.push_back(p.second.data());
    value_lengths.push_back(p.second.size());
  }
  loggroup_add_log(builder, time, pairs.size(), keys.data(), key_lengths.data(), values.data(),
                   value_lengths.data());
}

TEST(LogProducerConfig, EndpointSchemeAndLength) {
  struct Case {
    const char* name;
    const char* input;
    const char* endpoint;  // null: unchanged (still null)
    int using_https;
  } cases[] = {
      {"https", "https://log.example.net", "log.example.net", 1},
      {"http", "http://log.example.net", "log.example.net", 0},
      {"bare means https", "log.example.net", "log.example.net", 1},
      {"bare of 8", "abcdefgh", "abcdefgh", 1},
      {"bare of 7 ignored", "abcdefg", nullptr, 0},
      {"six-character host ignored", "abcdef", nullptr, 0},
      {"loopback with port", "127.0.0.1:8443", "127.0.0.1:8443", 1},
  };
  for (const Case& c : cases) {
    log_producer_config* config = log_producer_config_new();
    log_producer_config_set_endpoint(config, c.input);
    if (c.endpoint) {
      ASSERT_NE(config->endpoint, nullptr) << c.name;
      EXPECT_EQ(*config->endpoint, c.endpoint) << c.name;
    } else {
      EXPECT_EQ(config->endpoint, nullptr) << c.name;
    }
    EXPECT_EQ(config->using_https, c.using_https) << c.name;
    log_producer_config_free(config);
  }
}

TEST(LogProducerConfig, SettersKeepTheirRules) {
  log_producer_config* config = log_producer_config_new();
  EXPECT_EQ(config->packet_log_bytes, 3145728);
  EXPECT_EQ(config->max_buffer_limit, 67108864u);
  log_producer_config_set_compress_type(config, 2);
  EXPECT_EQ(config->compress_type, 1);
  log_producer_config_set_compress_type(config, 0);
  EXPECT_EQ(config->compress_type, 0);
  log_producer_config_set_connect_timeout_sec(config, 0);
  EXPECT_EQ(config->connect_timeout_sec, 10);
  log_producer_config_set_packet_timeout(config, 0);
  EXPECT_EQ(config->packet_timeout, 0);
  log_producer_config_set_packet_log_count(config, -1);
  EXPECT_EQ(config->packet_log_count, 2048);
  log_producer_config_set_max_buffer_limit(config, 0xA0000);
  EXPECT_EQ(config->max_buffer_limit, 655360u);
  log_producer_config_add_tag(config, "a", "1");
  log_producer_config_add_tag(config, "b", nullptr);
  log_producer_config_add_tag(config, "c", "3");
  ASSERT_EQ(config->tags.size(), 2u);
  EXPECT_EQ(config->tags[1].first, "c");
  log_producer_config_free(config);
}

TEST(LogProducerConfig, CredentialsAndValidation) {
  log_producer_config* config = log_producer_config_new();
  EXPECT_EQ(log_producer_config_is_valid(nullptr), 0);
  EXPECT_EQ(log_producer_config_is_valid(config), 0);  // no destination
  log_producer_config_set_endpoint(config, "https://127.0.0.1:1");
  log_producer_config_set_project(config, "proj");
  log_producer_config_set_logstore(config, "store");
  EXPECT_EQ(log_producer_config_is_valid(config), 0);  // no key id
  log_producer_config_set_access_key(config, "secret");
  EXPECT_EQ(log_producer_config_is_valid(config), 0);
  log_producer_config_set_access_id(config, "id");
  EXPECT_EQ(log_producer_config_is_valid(config), 1);  // a token is optional

  std::string id = "old", secret = "old", token = "old";
  bool has_token = true;
  log_producer_config_copy_credentials(config, &id, &secret, &token, &has_token);
  EXPECT_EQ(id, "id");
  EXPECT_EQ(secret, "secret");
  EXPECT_FALSE(has_token);  // no token without the lock a reset makes

  log_producer_config_reset_security_token(config, "id2", "secret2", "token2");
  log_producer_config_reset_security_token(config, nullptr, "secret3", nullptr);
  log_producer_config_copy_credentials(config, &id, &secret, &token, &has_token);
  EXPECT_EQ(id, "id2");
  EXPECT_EQ(secret, "secret3");
  EXPECT_EQ(token, "token2");  // a null token keeps the previous one
  EXPECT_TRUE(has_token);

  // A token never goes over plain HTTP.
  log_producer_config_set_endpoint(config, "http://127.0.0.1:1");
  EXPECT_EQ(log_producer_config_is_valid(config), 0);
  log_producer_config_set_packet_log_count(config, 5);
  log_producer_config_free(config);

  log_producer_config* plain = log_producer_config_new();
  log_producer_config_set_endpoint(plain, "http://127.0.0.1:1");
  log_producer_config_set_project(plain, "p");
  log_producer_config_set_logstore(plain, "s");
  log_producer_config_set_access_id(plain, "i");
  log_producer_config_set_access_key(plain, "k");
  EXPECT_EQ(log_producer_config_is_valid(plain), 1);  // plain HTTP without a token is allowed
  log_producer_config_free(plain);
}

TEST(LogGroupFormat, LogFieldBytes) {
  loggroup_builder* builder = loggroup_new();
  AddLog(builder, 5, {});
  EXPECT_EQ(builder->logs.bytes, Bytes({0x0A, 0x06, 0x08}) + kMinTimeBytes);
  EXPECT_EQ(builder->size_count, 104u + 8u);
  loggroup_free(builder);

  // A 200-byte value: its length and the content's take two varint bytes.
  builder = loggroup_new();
  std::string value(200, 'v');
  AddLog(builder, 1700000000, {{"k", value}});
  // content = 0A 01 'k' 12 C8 01 value: 206 bytes; log = 08 + 5 + 12 CE 01 + 206 = 215.
  std::string expected = Bytes({0x0A, 0xD7, 0x01, 0x08});
  uint32_t t = 1700000000;
  expected += Bytes({static_cast<int>((t & 0x7F) | 0x80), static_cast<int>(((t >> 7) & 0x7F) | 0x80),
                     static_cast<int>(((t >> 14) & 0x7F) | 0x80), static_cast<int>(((t >> 21) & 0x7F) | 0x80),
                     static_cast<int>(t >> 28)});
  expected += Bytes({0x12, 0xCE, 0x01, 0x0A, 0x01, 'k', 0x12, 0xC8, 0x01}) + value;
  EXPECT_EQ(builder->logs.bytes, expected);
  EXPECT_EQ(builder->size_count, 104u + 218u);
  loggroup_free(builder);

  builder = loggroup_new();
  AddLog(builder, 1700000000, {{"a", "b"}});
  EXPECT_EQ(builder->size_count, 120u);  // 104 + 0A 0E + 14
  loggroup_free(builder);
}

TEST(LogGroupFormat, GroupFieldOrderAndPackId) {
  loggroup_builder* builder = loggroup_new();
  AddLog(builder, 5, {{"k", "v"}});
  std::string logs = builder->logs.bytes;
  loggroup_add_tag(builder, "a", 1, "1", 1);
  loggroup_add_tag(builder, "b", 1, "2", 1);
  loggroup_set_topic(builder, "t", 1);
  loggroup_set_source(builder, "s", 1);
  loggroup_add_pack_id(builder, "0123456789ABCDEF", 16, 26);
  loggroup_buffer* buffer = loggroup_serialize(builder);
  std::string pack = "0123456789ABCDEF-1A";
  std::string expected = logs + Bytes({0x1A, 0x01, 't', 0x22, 0x01, 's'}) +
                         Bytes({0x32, 0x06, 0x0A, 0x01, 'a', 0x12, 0x01, '1'}) +
                         Bytes({0x32, 0x06, 0x0A, 0x01, 'b', 0x12, 0x01, '2'}) +
                         Bytes({0x32, 0x22, 0x0A, 0x0B}) + "__pack_id__" + Bytes({0x12, 0x13}) + pack;
  EXPECT_EQ(buffer->data, expected);
  EXPECT_EQ(buffer->raw_length, expected.size());
  EXPECT_EQ(buffer->compressed_length, expected.size());

  // LZ4: one block that decompresses to exactly the plain message.
  loggroup_buffer* lz4 = loggroup_serialize_lz4(builder);
  ASSERT_NE(lz4, nullptr);
  EXPECT_EQ(lz4->raw_length, expected.size());
  EXPECT_EQ(lz4->compressed_length, lz4->data.size());
  std::string raw(expected.size(), '\0');
  EXPECT_EQ(LZ4_decompress_safe(lz4->data.data(), raw.data(), static_cast<int>(lz4->data.size()),
                                static_cast<int>(raw.size())),
            static_cast<int>(expected.size()));
  EXPECT_EQ(raw, expected);
  loggroup_buffer_free(lz4);

  // Rewriting times touches only the 5 bytes after each log's 08.
  std::string rewritten = buffer->data;
  uint32_t now = 1800000000;
  loggroup_rewrite_time(rewritten.data(), rewritten.size(), now);
  ASSERT_EQ(rewritten.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    bool in_time = i >= 3 && i < 8;
    if (!in_time) {
      EXPECT_EQ(rewritten[i], expected[i]) << i;
    }
  }
  EXPECT_NE(rewritten.substr(3, 5), expected.substr(3, 5));
  std::string unchanged = buffer->data;
  loggroup_rewrite_time(unchanged.data(), unchanged.size(), 1263563522);  // too early: nothing
  EXPECT_EQ(unchanged, expected);
  loggroup_buffer_free(buffer);
  loggroup_free(builder);
}

TEST(LogGroupFormat, RewriteWalksEveryLog) {
  loggroup_builder* builder = loggroup_new();
  AddLog(builder, 5, {{"k", std::string(300, 'x')}});
  AddLog(builder, 5, {});
  AddLog(builder, 5, {{"a", "b"}});
  loggroup_add_tag(builder, "tag", 3, std::string(20, '\x08').c_str(), 20);
  loggroup_buffer* buffer = loggroup_serialize(builder);
  std::string bytes = buffer->data;
  loggroup_rewrite_time(bytes.data(), bytes.size(), 1800000000);
  // Every old time is gone and the tag's 08 bytes are left alone.
  EXPECT_EQ(bytes.find(kMinTimeBytes), std::string::npos);
  EXPECT_EQ(bytes.substr(bytes.size() - 20), std::string(20, '\x08'));
  size_t times = 0;
  for (size_t p = bytes.find("\x08\x80"); p != std::string::npos; p = bytes.find("\x08\x80", p + 1))
    ++times;
  EXPECT_GE(times, 3u);
  loggroup_buffer_free(buffer);
  loggroup_free(builder);
}

std::string OpensslHmacBase64(const std::string& key, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), digest, &length);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

TEST(LogSignature, StringToSignInItsFourForms) {
  const std::string md5 = "D41D8CD98F00B204E9800998ECF8427E";
  const std::string date = "Tue, 05 Mar 2024 07:08:09 GMT";
  struct Case {
    const char* name;
    const char* token;
    bool lz4;
    std::string expected;
  } cases[] = {
      {"token and lz4", "tok", true,
       "POST\n" + md5 + "\napplication/x-protobuf\n" + date +
           "\nx-vxq-security-token:tok\nx-log-apiversion:0.6.0\nx-log-bodyrawsize:1200\nx-log-compresstype:lz4\n"
           "x-log-signaturemethod:hmac-sha1\n/logstores/app-events/shards/lb"},
      {"token, plain", "tok", false,
       "POST\n" + md5 + "\napplication/x-protobuf\n" + date +
           "\nx-vxq-security-token:tok\nx-log-apiversion:0.6.0\nx-log-bodyrawsize:1200\n"
           "x-log-signaturemethod:hmac-sha1\n/logstores/app-events/shards/lb"},
      {"no token, lz4", nullptr, true,
       "POST\n" + md5 + "\napplication/x-protobuf\n" + date +
           "\nx-log-apiversion:0.6.0\nx-log-bodyrawsize:1200\nx-log-compresstype:lz4\n"
           "x-log-signaturemethod:hmac-sha1\n/logstores/app-events/shards/lb"},
      {"no token, plain", nullptr, false,
       "POST\n" + md5 + "\napplication/x-protobuf\n" + date +
           "\nx-log-apiversion:0.6.0\nx-log-bodyrawsize:1200\nx-log-signaturemethod:hmac-sha1\n"
           "/logstores/app-events/shards/lb"},
  };
  for (const Case& c : cases) {
    std::string text = log_string_to_sign(md5, date, c.token, 1200, c.lz4, "app-events");
    EXPECT_EQ(text, c.expected) << c.name;
    std::string signature = log_hmac_sha1_base64("s3cr3t/key+", text);
    EXPECT_EQ(signature.size(), 28u) << c.name;
    EXPECT_EQ(signature, OpensslHmacBase64("s3cr3t/key+", text)) << c.name;
  }
  // The forms differ, so do their signatures.
  EXPECT_NE(log_hmac_sha1_base64("k", cases[0].expected), log_hmac_sha1_base64("k", cases[2].expected));
  // RFC 2202-style known answer.
  EXPECT_EQ(log_hmac_sha1_base64("key", "The quick brown fox jumps over the lazy dog"), "3nybhbi3iqa8ino29wqQcBydtNk=");
  EXPECT_EQ(log_hmac_sha1_base64("", "x"), OpensslHmacBase64("", "x"));
}

TEST(LogSignature, DateAndDigest) {
  struct tm tm = {};
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  std::string date = log_http_date(timegm(&tm));
  EXPECT_EQ(date, "Tue, 05 Mar 2024 07:08:09 GMT");
  EXPECT_EQ(date.size(), 29u);
  EXPECT_EQ(log_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(log_md5_upper_hex("", 0), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(log_md5_upper_hex("abc", 3), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(LogSignature, RetryAfterInSecondsOrAsADate) {
  const time_t now = 1709622489;  // Tue, 05 Mar 2024 07:08:09 GMT
  const struct {
    const char* value;
    int ms;
  } cases[] = {
      {"5", 5000},          {" 12 ", 12000},     {"0", 0},
      {"", -1},             {"soon", -1},        {"-3", -1},
      {"9999999999", INT32_MAX},
      {"Tue, 05 Mar 2024 07:08:39 GMT", 30000}, {"Tue, 05 Mar 2024 07:08:00 GMT", 0},
      {"Tue, 05 Mar 2024 07:08:39 UTC", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(log_retry_after_ms(c.value, now), c.ms) << c.value;
}

// A manager without threads, to drive the add path and the sender's
// classification directly.
struct BareManager {
  BareManager(int32_t count, int32_t bytes, int32_t timeout_ms, int64_t limit) {
    config = log_producer_config_new();
    log_producer_config_set_logstore(config, "store");
    log_producer_config_set_project(config, "proj");
    log_producer_config_set_packet_log_count(config, count);
    log_producer_config_set_packet_log_bytes(config, bytes);
    log_producer_config_set_packet_timeout(config, timeout_ms);
    log_producer_config_set_max_buffer_limit(config, limit);
    manager.producer_config = config;
    manager.lock = osal_mutex_create(1);
    manager.triger_cond = osal_cond_create(nullptr);
    manager.loggroup_queue = log_queue_create(log_producer_queue_size(config));
  }
  ~BareManager() {
    while (auto* b = static_cast<loggroup_builder*>(log_queue_trypop(manager.loggroup_queue)))
      loggroup_free(b);
    loggroup_free(manager.builder);
    log_queue_destroy(manager.loggroup_queue);
    osal_cond_destroy(manager.triger_cond);
    osal_mutex_destroy(manager.lock);
    log_producer_config_free(config);
  }
  int Add(const char* key = "k", const char* value = "v") {
    size_t kl = strlen(key), vl = strlen(value);
    return log_producer_manager_add_log(&manager, 1, &key, &kl, &value, &vl);
  }
  int Closed() { return log_queue_size(manager.loggroup_queue); }
  log_producer_config* config;
  log_producer_manager manager;
};

TEST(LogProducerManager, GroupsCloseOnCountBytesAndAge) {
  log_producer_config* defaults = log_producer_config_new();
  EXPECT_EQ(log_producer_queue_size(defaults), 32);
  log_producer_config_free(defaults);
  {
    BareManager m(10, 10240, 1000, 655360);
    EXPECT_EQ(log_producer_queue_size(m.config), 73);
    // Within one clock second the tenth log closes the group.
    time_t start = time(nullptr);
    int added = 0;
    while (added < 10 && time(nullptr) == start) {
      ASSERT_EQ(m.Add(), LOG_PRODUCER_OK);
      ++added;
    }
    if (time(nullptr) == start) {
      EXPECT_EQ(m.Closed(), 1);
      EXPECT_EQ(m.manager.builder, nullptr);
      ASSERT_EQ(m.Add(), LOG_PRODUCER_OK);  // the eleventh opens a new one
      EXPECT_NE(m.manager.builder, nullptr);
    }
  }
  {
    BareManager m(2048, 104, 3000, 655360);  // a new group already counts 104
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(m.Add(), LOG_PRODUCER_OK);
    EXPECT_EQ(m.Closed(), 3);
  }
  {
    BareManager m(2048, 3145728, 999, 655360);  // below 1 s: every log closes at once
    EXPECT_EQ(m.Add(), LOG_PRODUCER_OK);
    EXPECT_EQ(m.Add(), LOG_PRODUCER_OK);
    EXPECT_EQ(m.Closed(), 2);
  }
}

TEST(LogProducerManager, RefusesAboveTheLimitAndWithAFullQueue) {
  BareManager m(1, 3145728, 3000, 200);
  // Each log closes its group (count 1); a group of one small log counts 120.
  EXPECT_EQ(m.Add(), LOG_PRODUCER_OK);
  EXPECT_EQ(m.manager.totalBufferSize, 120u);
  EXPECT_EQ(m.Add(), LOG_PRODUCER_OK);
  EXPECT_EQ(m.manager.totalBufferSize, 240u);
  EXPECT_EQ(m.Add(), LOG_PRODUCER_DROP_ERROR);  // above 200
  EXPECT_EQ(m.Closed(), 2);
  m.manager.totalBufferSize = 0;  // as after the sends
  EXPECT_EQ(m.Add(), LOG_PRODUCER_OK);

  BareManager full(1, 3145728, 3000, 1 << 30);
  int32_t q = log_producer_queue_size(full.config);
  for (int32_t i = 0; i < q; ++i)
    ASSERT_EQ(full.Add(), LOG_PRODUCER_OK);
  full.manager.totalBufferSize = 0;
  // No open group and a full queue: refused even though the total is small.
  EXPECT_EQ(full.Add(), LOG_PRODUCER_DROP_ERROR);

  // A closed group that cannot be queued is refused too.
  BareManager closing(2, 3145728, 3000, 1 << 30);
  int32_t cq = log_producer_queue_size(closing.config);
  for (int32_t i = 0; i < cq; ++i) {
    ASSERT_EQ(closing.Add(), LOG_PRODUCER_OK);
    ASSERT_EQ(closing.Add(), LOG_PRODUCER_OK);
  }
  ASSERT_EQ(closing.Closed(), cq);
  loggroup_builder* open = loggroup_new();
  closing.manager.builder = open;
  closing.manager.firstLogTime = static_cast<int32_t>(time(nullptr));
  AddLog(open, 5, {{"a", "b"}});
  open->log_count = 1;
  EXPECT_EQ(closing.Add(), LOG_PRODUCER_DROP_ERROR);
  EXPECT_EQ(closing.manager.builder, nullptr);
}

struct Attempt {
  int result;
  int32_t wait;
};
std::vector<Attempt> g_attempts;
void RecordAttempt(const char*, int result, size_t, size_t, const char*, const char*, const unsigned char*) {
  g_attempts.push_back({result, -1});
}

TEST(LogSender, ClassificationBackOffAndAttemptBound) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    std::vector<Attempt> expected;  // result, wait
    std::vector<int> retry_after_ms = {};  // per attempt; none: -1
  } cases[] = {
      {"server errors then success", {500, 502, 503, 200}, {{7, 1000}, {7, 2000}, {7, 4000}, {0, 0}}},
      {"network doublings, then quota restarts", {0, -1, 0, 0, 0, 403, 403},
       {{4, 1000}, {4, 2000}, {4, 4000}, {4, 8000}, {4, 16000}, {5, 3000}, {5, 6000}}},
      {"quota then server restarts", {403, 500}, {{5, 3000}, {7, 1000}}},
      {"401 discarded", {401}, {{6, 0}}},
      {"404 discarded", {404}, {{6, 0}}},
      {"other 4xx discarded", {400}, {{8, 0}}},
      {"3xx discarded", {302}, {{8, 0}}},
      {"1xx discarded", {100}, {{8, 0}}},
      {"204 delivered", {204}, {{0, 0}}},
      {"eight attempts end the group", {500, 0, 0, 403, 403, 500, 500, 500},
       {{7, 1000}, {4, 2000}, {4, 4000}, {5, 3000}, {5, 6000}, {7, 1000}, {7, 2000}, {8, 0}}},
      {"429 retried as a server error", {429, 429, 200}, {{7, 1000}, {7, 2000}, {0, 0}}},
      {"Retry-After honoured up to the longest wait", {429, 429, 429, 503}, {{7, 5000}, {7, 1}, {7, 4096000}, {7, 8000}},
       {5000, 0, 90000000, -1}},
      {"throttling counts toward the bound", {429, 429, 429, 429, 429, 429, 429, 429},
       {{7, 1000}, {7, 2000}, {7, 4000}, {7, 8000}, {7, 16000}, {7, 32000}, {7, 64000}, {8, 0}}},
  };
  for (const Case& c : cases) {
    BareManager m(10, 10240, 1000, 655360);
    m.manager.send_done_function = RecordAttempt;
    auto* buffer = new loggroup_buffer();
    buffer->data = "0123456789";
    buffer->compressed_length = 10;
    buffer->raw_length = 40;
    m.manager.totalBufferSize = 1000;
    log_producer_send_param* param = create_log_producer_send_param(m.config, &m.manager, buffer, 0);
    log_producer_send_error_state state;
    g_attempts.clear();
    std::vector<Attempt> got;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      post_log_result result;
      result.statusCode = c.statuses[i];
      result.retryAfterMs = i < c.retry_after_ms.size() ? c.retry_after_ms[i] : -1;
      int32_t wait = log_producer_on_send_done(param, &result, &state);
      ASSERT_FALSE(g_attempts.empty()) << c.name;
      got.push_back({g_attempts.back().result, wait});
    }
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].result, c.expected[i].result) << c.name << " attempt " << i;
      EXPECT_EQ(got[i].wait, c.expected[i].wait) << c.name << " attempt " << i;
    }
    // Only a finished group (delivered or discarded) leaves the total.
    bool finished = c.expected.back().wait == 0;
    EXPECT_EQ(m.manager.totalBufferSize, finished ? 990u : 1000u) << c.name;
    loggroup_buffer_free(buffer);
    delete param;
  }
}

TEST(LogSender, WaitsStopDoublingAtTheirCaps) {
  BareManager m(10, 10240, 1000, 655360);
  auto* buffer = new loggroup_buffer();
  buffer->compressed_length = buffer->raw_length = 0;
  log_producer_send_param* param = create_log_producer_send_param(m.config, &m.manager, buffer, 0);
  struct Case {
    int status;
    int kind;
    int32_t last, next;
  } cases[] = {
      {0, 1, 2048000, 4096000}, {0, 1, 4096000, 4096000}, {500, 1, 4096000, 4096000},
      {403, 2, 48000, 96000},   {403, 2, 96000, 96000},
  };
  for (const Case& c : cases) {
    log_producer_send_error_state state;
    state.last_send_error = c.kind;
    state.last_sleep_ms = c.last;
    post_log_result result;
    result.statusCode = c.status;
    EXPECT_EQ(log_producer_on_send_done(param, &result, &state), c.next) << c.status << " after " << c.last;
  }
  loggroup_buffer_free(buffer);
  delete param;
}

TEST(LogSender, RebuildRewritesTimesOfACompressedGroup) {
  loggroup_builder* builder = loggroup_new();
  AddLog(builder, 5, {{"k", "v"}});
  AddLog(builder, 5, {{"k2", "v2"}});
  loggroup_add_tag(builder, "t", 1, "x", 1);
  loggroup_buffer* plain = loggroup_serialize(builder);
  loggroup_buffer* lz4 = loggroup_serialize_lz4(builder);
  ASSERT_NE(lz4, nullptr);
  loggroup_buffer* rebuilt = _rebuild_time(lz4, 1800000000);
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(rebuilt->raw_length, plain->raw_length);
  std::string raw(rebuilt->raw_length, '\0');
  ASSERT_EQ(LZ4_decompress_safe(rebuilt->data.data(), raw.data(), static_cast<int>(rebuilt->compressed_length),
                                static_cast<int>(raw.size())),
            static_cast<int>(raw.size()));
  std::string expected = plain->data;
  loggroup_rewrite_time(expected.data(), expected.size(), 1800000000);
  EXPECT_EQ(raw, expected);
  EXPECT_EQ(raw.find(kMinTimeBytes), std::string::npos);
  // Bytes that are not one LZ4 block give no new buffer.
  loggroup_buffer bogus;
  bogus.data = std::string(8, '\xFF');
  bogus.compressed_length = 8;
  bogus.raw_length = 100;
  EXPECT_EQ(_rebuild_time(&bogus, 1800000000), nullptr);
  loggroup_buffer_free(rebuilt);
  loggroup_buffer_free(lz4);
  loggroup_buffer_free(plain);
  loggroup_free(builder);
}

TEST(LogSender, WrongMagicIsLeftAloneAndPoolInitOnlyOnce) {
  log_producer_send_param param;
  param.magic_num = 0x12345678;
  log_producer_send_fun(&param);  // refused, nothing released (a stack object survives)
  EXPECT_EQ(param.magic_num, 0x12345678u);
  EXPECT_EQ(log_producer_global_send_thread_init(0, 8), LOG_PRODUCER_INVALID);
  EXPECT_EQ(log_producer_env_init(), LOG_PRODUCER_OK);
  EXPECT_EQ(log_producer_global_send_thread_init(1, 8), LOG_PRODUCER_OK);
  EXPECT_EQ(log_producer_global_send_thread_init(1, 8), LOG_PRODUCER_INVALID);
  EXPECT_TRUE(log_producer_global_pool_running());
  EXPECT_EQ(log_producer_env_destroy(), 0);
  EXPECT_FALSE(log_producer_global_pool_running());
}

TEST(LogProducerClient, InvalidClientsAndAddLogPairs) {
  EXPECT_EQ(log_producer_client_add_log(nullptr, 2, "a", "b"), LOG_PRODUCER_INVALID);
  EXPECT_EQ(log_producer_get_client(nullptr, nullptr), nullptr);
  log_producer_config* bad = log_producer_config_new();
  EXPECT_EQ(create_log_producer(bad, nullptr), nullptr);  // the caller keeps it
  log_producer_config_free(bad);
  log_producer_free(nullptr);
}

}  // namespace
