// The client against the loopback object store, which checks every
// signature, date, digest and token on its own reading of the scheme.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "object_storage/http/curl_http_client.h"
#include "object_storage/model/model_error.h"
#include "object_storage/sdk.h"
#include "object_storage/utils.h"
#include "object_storage/yorb_client.h"
#include "testing/common/child_process.h"
#include "testing/common/loopback_util.h"
#include "object_storage/store_test_support.h"
#include "testing/object_store/object_store_fixture.h"
#include "testing/socks5/tinyproxy.h"

namespace NimbusCloud::YORB {
namespace {

using vela::testing::ObjectStoreFault;
using vela::testing::ObjectStoreMatch;
using vela::testing::ObjectStoreRequest;
using vela::testing::ObjectStoreServer;
using Clock = std::chrono::steady_clock;

constexpr char kProxyUser[] = "velaproxy";
constexpr char kProxyPassword[] = "pr0xy-s3cret";

// The steady clock keeps the measured time right when the system time is changed during a test.
int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The same size and seed give the same bytes, so a failure can be repeated. Whole 8-byte words are
// filled and a remainder stays zero: for n = 20, two words cover 16 bytes and the last 4 are zero.
std::string RandomData(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// A file that cannot be opened reads as an empty string, so a check that needs the file to exist
// should compare with text that is not empty.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios_base::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string StreamText(const IOStreamPtr& s) {
  if (!s) return {};
  // A stream that was written or read to its end may carry eof or fail bits, and seekg does
  // nothing while the fail bit is set. Clearing first lets the whole content be read from the
  // start.
  s->clear();
  s->seekg(0);
  return std::string(std::istreambuf_iterator<char>(*s), {});
}

// Runs a program to its end; its exit status.
int RunProgram(const std::vector<std::string>& args) {
  pid_t pid = -1;
  // A failed start gives -1, as does a child ended by a signal below. A check for a nonzero status
  // therefore accepts those cases too, while a check for 0 does not.
  if (!vela::testing::SpawnChild(args, {}, &pid)) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every log line of the client, from its callback.
std::mutex g_log_mutex;
// Guarded by g_log_mutex, because the callback can run on the test's worker threads while the test
// itself reads the text.
std::string g_log;
// The line is kept in memory and also echoed to standard error. During a test descriptor 2 points
// at a file, so the echo ends up in the text that TearDown scans.
void CollectLog(LogLevel, const std::string& line) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log += line;
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// A limiter that reports the rate it was last given. The rate is atomic because a transfer may
// read it on one thread while another sets it.
class FixedRate : public RateLimiter {
 public:
  explicit FixedRate(int kbps) : rate_(kbps) {}
  void setRate(int rate) override { rate_ = rate; }
  int Rate() const override { return rate_; }

 private:
  std::atomic<int> rate_;
};

// One store serves the whole suite, while SetUp gives each test a fresh log, a zero clock offset,
// default transport settings and a directory of its own. TearDown then searches what the test
// logged for secrets, so every test here is also a check on the log. A test that overrides SetUp
// or TearDown must still call these.
class YorbStoreTest : public StoreSuiteTest {
 protected:
  static void SetUpTestSuite() {
    // The whole suite logs everything, so that the secrets check below sees
    // every line the client can write.
    setenv("YORB_SDK_LOG_LEVEL", "all", 1);
    ASSERT_EQ(InitializeSdk(), 0);
    // Confirms that the environment variable took effect; at a lower level the secrets check would
    // pass on lines that were never written.
    ASSERT_EQ(LogUtils::GetLogLevel(), LogAll);
    StartStore();
  }
  static void TearDownTestSuite() {
    // The reverse of the order in SetUpTestSuite: the store goes first, then the library.
    StopStore();
    ShutdownSdk();
    unsetenv("YORB_SDK_LOG_LEVEL");
  }

  void SetUp() override {
    StoreSuiteTest::SetUp();
    // A fatal failure in the base only returns from the base, so without this check the lines
    // below would use a store_ or pki_ that may not have been set up.
    if (HasFatalFailure()) return;
    store_->SetClockOffset(0);
    // Default settings undo name overrides that an earlier test installed, since they are set for
    // the process and not for one client.
    SetTransportSettings({});
    {
      std::lock_guard<std::mutex> lock(g_log_mutex);
      g_log.clear();
    }
    SetSdkLogCallback(&CollectLog);
    // Standard error as well: libcurl or the library writing there directly
    // would show up in the scan.
    stderr_path_ = pki_->dir() + "/stderr-" + std::to_string(getpid()) + ".txt";
    // Text still buffered from before the test goes to the real standard error; after the dup2 it
    // would land in this test's file.
    fflush(stderr);
    // This duplicate is the only way back to the real standard error, and TearDown needs it to
    // restore descriptor 2.
    saved_stderr_ = dup(2);
    const int fd = ::open(stderr_path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    dup2(fd, 2);
    ::close(fd);
    config_.caFile = pki_->ca_file();
    // Named after the test so that tests do not see each other's files. Some tests count the
    // entries here, which is why the stderr file sits in the parent directory instead.
    dir_ = pki_->dir() + "/t-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
  }

  void TearDown() override {
    // The last buffered lines must reach the file before descriptor 2 is pointed back, or the scan
    // below would miss them and they would show on the real standard error.
    fflush(stderr);
    dup2(saved_stderr_, 2);
    ::close(saved_stderr_);
    SetTransportSettings({});
    std::string text;
    {
      std::lock_guard<std::mutex> lock(g_log_mutex);
      text = g_log;
    }
    const std::string err = FileText(stderr_path_);
    // The list is built from what the test really used: the proxy password, the secret and token
    // of each credential, and the signatures the store received in a header or a query.
    std::vector<std::string> secrets = {kProxyPassword};
    for (const auto& c : store_->credentials()) {
      secrets.push_back(c.secret);
      if (!c.token.empty()) secrets.push_back(c.token);
    }
    for (const ObjectStoreRequest& r : store_->Requests()) {
      const std::string auth = r.Header("Authorization");
      // The signature is the part after the first colon, so the key id before it may appear in the
      // log.
      if (auth.find(':') != std::string::npos) secrets.push_back(auth.substr(auth.find(':') + 1));
      const auto q = r.Query();
      if (auto it = q.find("Signature"); it != q.end()) secrets.push_back(it->second);
    }
    for (const std::string& s : secrets) {
      // A very short value could turn up in ordinary log text by chance, so anything under six
      // characters is not searched for.
      if (s.size() < 6) continue;
      EXPECT_EQ(text.find(s), std::string::npos) << "log shows a secret";
      EXPECT_EQ(err.find(s), std::string::npos) << "stderr shows a secret";
      // A signature or token with characters such as + or / appears percent-encoded in a URL,
      // where the plain search above would not find it.
      EXPECT_EQ(text.find(UrlEncode(s)), std::string::npos) << "log shows an encoded secret";
    }
    // The log did run: a suite at level all that wrote nothing checks nothing.
    if (!store_->Requests().empty()) {
      // Applies when the store saw at least one request; a test whose input is refused before
      // sending may leave no transport lines.
      EXPECT_NE(text.find("[CurlHttpClient]"), std::string::npos);
    }
    SetSdkLogCallback(&CollectLog);
    // The directory goes last, and the stderr file outside it is left in place.
    std::filesystem::remove_all(dir_);
  }

  // An empty endpoint means the store's HTTPS one. config_ is read at the moment of the call, so a
  // test has to change it before it asks for a client.
  std::unique_ptr<YorbClient> Client(const std::string& endpoint = "", bool temporary = false) {
    const auto& c = temporary ? store_->temporary() : store_->long_term();
    return std::make_unique<YorbClient>(endpoint.empty() ? store_->https_endpoint() : endpoint, c.id, c.secret,
                                        c.token, config_);
  }
  std::string WriteFile(const std::string& name, const std::string& data) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // its path is returned.
    std::ofstream(path, std::ios_base::binary) << data;
    return path;
  }
  // Returns copies of the requests seen so far, in the store's order. Later requests do not show
  // up in a result already taken, so tests call this again after each step.
  std::vector<ObjectStoreRequest> Ops(const std::string& op) {
    std::vector<ObjectStoreRequest> out;
    for (auto& r : store_->Requests())
      if (r.op == op) out.push_back(r);
    return out;
  }

  ClientConfiguration config_;
  std::string dir_;
  std::string stderr_path_;
  int saved_stderr_ = -1;
};

TEST_F(YorbStoreTest, PutOf64MiBReportsProgressAndMatchesTheStore) {
  const std::string data = RandomData(64u << 20, 1);
  const std::string path = WriteFile("big.zip", data);
  auto client = Client();
  struct Progress {
    uint64_t sum = 0;
    // The starting values cannot equal the data size, so a callback that never ran fails the
    // checks below.
    int64_t last_transferred = -1, last_total = -2;
    bool within = true;
    int calls = 0;
  } progress;
  PutObjectRequest request(kBucket, "logs/big.zip", std::make_shared<std::fstream>(path, std::ios_base::in | std::ios_base::binary));
  // The lambda captures nothing and gets its state through the user pointer, so progress has to
  // outlive the PutObject call.
  request.setTransferProgress({[](size_t inc, int64_t transferred, int64_t total, void* user) {
                                 auto* p = static_cast<Progress*>(user);
                                 p->sum += inc;
                                 p->within = p->within && transferred <= total;
                                 p->last_transferred = transferred;
                                 p->last_total = total;
                                 ++p->calls;
                               },
                               &progress});
  const auto outcome = client->PutObject(request);
  ASSERT_TRUE(outcome.isSuccess()) << outcome.error().Code() << " " << outcome.error().Message();
  // The increments must add up to the file size exactly. A chunk reported twice would raise the
  // sum even if the last transferred value looked right.
  EXPECT_EQ(progress.sum, data.size());
  EXPECT_TRUE(progress.within);
  // One report at the end would satisfy the sums, so the count shows that progress arrives during
  // the transfer.
  EXPECT_GT(progress.calls, 10);
  EXPECT_EQ(progress.last_transferred, static_cast<int64_t>(data.size()));
  EXPECT_EQ(progress.last_total, static_cast<int64_t>(data.size()));
  const auto stored = store_->Object(kBucket, "logs/big.zip");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(outcome.result().ETag(), stored->etag);
  EXPECT_EQ(outcome.result().CRC64(), stored->crc64);
  // The checksum is computed here from the source bytes, which ties the stored object to the data
  // without holding a second 64 MiB copy for comparison.
  EXPECT_EQ(stored->crc64, LzmaCrc(data));
  // The request sets no content type, so this one has to come from the .zip ending.
  EXPECT_EQ(stored->Header("Content-Type"), "application/zip");
  const auto puts = Ops("put");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].verdict, "ok");
  EXPECT_EQ(puts[0].scheme, "https");
  // A body sent with a transfer encoding would mean that the length was not announced up front.
  EXPECT_FALSE(puts[0].HasHeader("Transfer-Encoding"));
}

TEST_F(YorbStoreTest, GetToStreamAndToFile) {
  const std::string data = RandomData(3u << 20, 2);
  ASSERT_TRUE(store_->PutObject(kBucket, "g/obj.bin", data));
  auto client = Client();
  auto stream = StreamOf("");
  const auto to_stream = client->GetObject(kBucket, "g/obj.bin", stream);
  ASSERT_TRUE(to_stream.isSuccess()) << to_stream.error().Message();
  // The caller's own stream comes back in the result, not a copy of it.
  EXPECT_EQ(to_stream.result().Content(), stream);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 3 MiB of binary data.
  EXPECT_TRUE(StreamText(stream) == data);
  EXPECT_EQ(to_stream.result().Metadata().ContentLength(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(to_stream.result().Metadata().CRC64(), LzmaCrc(data));
  const std::string file = dir_ + "/out.bin";
  const auto to_file = client->GetObject(kBucket, "g/obj.bin", file);
  ASSERT_TRUE(to_file.isSuccess()) << to_file.error().Message();
  EXPECT_TRUE(FileText(file) == data);
  // One entry means that out.bin is there and no temporary file was left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
  // A missing object leaves the destination as it was.
  const auto missing = client->GetObject(kBucket, "g/none", file);
  EXPECT_EQ(missing.error().Code(), "NoSuchKey");
  EXPECT_TRUE(FileText(file) == data);
}

TEST_F(YorbStoreTest, ObjectOperationsWithAwkwardKeys) {
  auto client = Client();
  // Spaces, slashes and bytes above 0x7F must be escaped the same way in the URL and in the text
  // that is signed; a difference shows up as a failed verdict at the store.
  const std::string key = "dir/a b/\xC3\xA9t\xC3\xA9 x.txt";
  const std::string copy_key = "copy/\xE2\x82\xAC b";
  // The space after the slash would be lost if a key were trimmed anywhere on the way.
  const std::string append_key = "app/ x y";
  ObjectMetaData meta;
  meta.addUserHeader("Owner", "vela");
  meta.addUserHeader("Empty", "");
  const auto put = client->PutObject(kBucket, key, StreamOf("hello world"), meta);
  ASSERT_TRUE(put.isSuccess()) << put.error().Code() << " " << put.error().Message();
  auto stored = store_->Object(kBucket, key);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Header("x-yorb-meta-Owner"), "vela");
  // An empty entry is left out, and the request still verifies.
  EXPECT_EQ(stored->Header("x-yorb-meta-Empty"), "");
  EXPECT_EQ(Ops("put").back().verdict, "ok");

  // An empty content type goes out as such, on a PUT and on a POST (where
  // libcurl would otherwise add one of its own), and is signed as sent.
  ObjectMetaData untyped;
  untyped.setContentType("");
  ASSERT_TRUE(client->PutObject(kBucket, "untyped", StreamOf("u"), untyped).isSuccess());
  EXPECT_EQ(Ops("put").back().Header("Content-Type"), "");
  // An absent header may read as an empty string as well, so the presence check is what shows that
  // the header was sent.
  EXPECT_TRUE(Ops("put").back().HasHeader("Content-Type"));
  AppendObjectRequest untyped_append(kBucket, "untyped-append", StreamOf("a"), untyped);
  const auto appended = client->AppendObject(untyped_append);
  ASSERT_TRUE(appended.isSuccess()) << appended.error().Code() << " " << appended.error().Message();
  EXPECT_EQ(Ops("append").back().Header("Content-Type"), "");

  const auto head = client->HeadObject(kBucket, key);
  ASSERT_TRUE(head.isSuccess());
  EXPECT_EQ(head.result().ContentLength(), 11);
  EXPECT_EQ(head.result().ETag(), stored->etag);
  EXPECT_EQ(head.result().UserMetaData().at("Owner"), "vela");
  EXPECT_TRUE(client->ObjectExists(kBucket, key));
  // A missing object gives plain false here, while HeadObject below reports it as a failed
  // outcome.
  EXPECT_FALSE(client->ObjectExists(kBucket, key + "-missing"));
  const auto missing_head = client->HeadObject(kBucket, key + "-missing");
  EXPECT_FALSE(missing_head.isSuccess());

  CopyObjectRequest copy(kBucket, copy_key);
  copy.setCopySource(kBucket, key);
  const auto copied = client->CopyObject(copy);
  ASSERT_TRUE(copied.isSuccess()) << copied.error().Code() << " " << copied.error().Message();
  // The copy has the same bytes as its source, and the store gives it the same ETag.
  EXPECT_EQ(copied.result().ETag(), stored->etag);
  ASSERT_TRUE(store_->Object(kBucket, copy_key, true).has_value());
  EXPECT_EQ(store_->Object(kBucket, copy_key, true)->data, "hello world");

  ObjectMetaData replaced;
  replaced.addUserHeader("Owner", "other");
  ASSERT_TRUE(client->ReplaceObjectMeta(kBucket, copy_key, replaced).isSuccess());
  // The new metadata takes the place of the old Owner value, which the copy had taken over from
  // its source.
  EXPECT_EQ(store_->Object(kBucket, copy_key)->Header("x-yorb-meta-Owner"), "other");

  AppendObjectRequest first(kBucket, append_key, StreamOf("part one,"));
  const auto a1 = client->AppendObject(first);
  ASSERT_TRUE(a1.isSuccess()) << a1.error().Code() << " " << a1.error().Message();
  // The first text has 9 bytes, so the second append starts at position 9 and its 8 bytes move the
  // next position to 17.
  EXPECT_EQ(a1.result().NextAppendPosition(), 9u);
  AppendObjectRequest second(kBucket, append_key, StreamOf("part two"));
  second.setPosition(a1.result().NextAppendPosition());
  const auto a2 = client->AppendObject(second);
  ASSERT_TRUE(a2.isSuccess()) << a2.error().Code() << " " << a2.error().Message();
  EXPECT_EQ(a2.result().NextAppendPosition(), 17u);
  // The checksum returned for an append covers the whole object so far, not just the piece that
  // was added.
  EXPECT_EQ(a2.result().CRC64(), LzmaCrc("part one,part two"));
  EXPECT_EQ(store_->Object(kBucket, append_key, true)->data, "part one,part two");

  const auto got = client->GetObject(kBucket, append_key);
  ASSERT_TRUE(got.isSuccess());
  EXPECT_EQ(StreamText(got.result().Content()), "part one,part two");

  const auto multi = client->DeleteObjects(kBucket, DeletedKeyList{copy_key, append_key});
  ASSERT_TRUE(multi.isSuccess()) << multi.error().Code() << " " << multi.error().Message();
  // The result lists both keys that were asked for, in the same order.
  EXPECT_EQ(multi.result().KeyList(), (DeletedKeyList{copy_key, append_key}));
  ASSERT_TRUE(client->DeleteObject(kBucket, key).isSuccess());
  for (const std::string& k : {key, copy_key, append_key}) EXPECT_FALSE(store_->Object(kBucket, k).has_value()) << k;
  // Goes over the whole test once more: each request signed in a header must have passed the
  // store's check, including those whose verdict was not looked at above.
  for (const auto& r : store_->Requests())
    if (r.auth == "header") {
      EXPECT_EQ(r.verdict, "ok") << r.method << " " << r.target << " " << r.message;
    }
}

TEST_F(YorbStoreTest, TemporaryCredentialsSendAndSignTheToken) {
  auto client = Client("", true);
  ASSERT_TRUE(client->PutObject(kBucket, "t/k", StreamOf("x")).isSuccess());
  const auto puts = Ops("put");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].verdict, "ok");
  EXPECT_EQ(puts[0].Header("x-yorb-security-token"), store_->temporary().token);
  // Sending the token is not enough; it must also be a line of the text the store rebuilds for the
  // signature, or it could be changed on the way unnoticed.
  EXPECT_NE(puts[0].canonical.find("x-yorb-security-token:" + store_->temporary().token + "\n"), std::string::npos);
  // Without the token the same key is refused.
  auto tokenless = std::make_unique<YorbClient>(store_->https_endpoint(), store_->temporary().id,
                                                store_->temporary().secret, config_);
  EXPECT_FALSE(tokenless->PutObject(kBucket, "t/k", StreamOf("x")).isSuccess());
  // And never over clear HTTP.
  EXPECT_EQ(Client(store_->http_endpoint(), true)->PutObject(kBucket, "t/k", StreamOf("x")).error().Message(),
            "The security token is not sent over plain http.");
}

TEST_F(YorbStoreTest, VirtualHostStyleByName) {
  TransportSettings settings;
  // Maps the bucket's host name to the loopback store, so no DNS entry is needed for it.
  settings.resolve = store_->resolve({kBucket});
  SetTransportSettings(settings);
  auto client = Client(store_->https_domain_endpoint());
  const auto put = client->PutObject(kBucket, "v/k", StreamOf("virtual"));
  ASSERT_TRUE(put.isSuccess()) << put.error().Code() << " " << put.error().Message();
  const auto puts = Ops("put");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].style, "virtual");
  // The bucket is part of the name offered in the TLS handshake, as it is in the host.
  EXPECT_EQ(puts[0].sni, std::string(kBucket) + "." + store_->domain());
  // With the bucket in the host, the path holds just the key, and the slash inside the key is sent
  // encoded.
  EXPECT_EQ(puts[0].path, "/v%2Fk");
  // A bare name is reached over TLS as well.
  const std::string bare = store_->domain() + ":" + std::to_string(store_->port());
  ASSERT_TRUE(Client(bare)->GetObject(kBucket, "v/k").isSuccess());
  EXPECT_EQ(store_->Requests().back().scheme, "https");
}

TEST_F(YorbStoreTest, PresignedGetAndPutUsedByCurl) {
  // Both kinds of credentials take the same route. The difference is the token, which travels in
  // the query of the URL for the temporary ones.
  for (bool temporary : {false, true}) {
    auto client = Client("", temporary);
    const std::string key = temporary ? "pre/t k" : "pre/k";
    // The expiry is an absolute time in seconds, ten minutes ahead, and not a duration.
    const int64_t expires = static_cast<int64_t>(std::time(nullptr)) + 600;
    const auto put_url = client->GeneratePresignedUrl(kBucket, key, expires, HttpMethod::Put);
    ASSERT_TRUE(put_url.isSuccess());
    const std::string data = RandomData(200000, 3);
    const std::string in = WriteFile("in.bin", data);
    // With -f curl exits nonzero on an HTTP error, so status 0 means the store accepted the URL.
    // The -T option sends the file as a PUT, matching the method the URL was signed for.
    ASSERT_EQ(RunProgram({"curl", "-sS", "-f", "--cacert", pki_->ca_file(), "-T", in, put_url.result()}), 0);
    ASSERT_TRUE(store_->Object(kBucket, key, true).has_value());
    EXPECT_TRUE(store_->Object(kBucket, key, true)->data == data);
    const auto get_url = client->GeneratePresignedUrl(kBucket, key, expires);
    const std::string out = dir_ + "/out.bin";
    ASSERT_EQ(RunProgram({"curl", "-sS", "-f", "--cacert", pki_->ca_file(), "-o", out, get_url.result()}), 0);
    EXPECT_TRUE(FileText(out) == data);
    // Runs before the by-URL calls below, so the requests checked here are the ones curl made.
    for (const auto& r : store_->Requests()) {
      EXPECT_EQ(r.auth, "presigned");
      EXPECT_EQ(r.verdict, "ok") << r.message;
      EXPECT_EQ(r.Query().count("security-token"), temporary ? 1u : 0u);
    }
    // The client's own by-URL forms use the same URLs.
    const auto by_url = client->GetObjectByUrl(get_url.result());
    ASSERT_TRUE(by_url.isSuccess()) << by_url.error().Message();
    EXPECT_TRUE(StreamText(by_url.result().Content()) == data);
    EXPECT_TRUE(client->PutObjectByUrl(put_url.result(), StreamOf("again")).isSuccess());
    EXPECT_EQ(store_->Object(kBucket, key, true)->data, "again");
    // An expired URL is refused.
    const auto old = client->GeneratePresignedUrl(kBucket, key, std::time(nullptr) - 10);
    EXPECT_NE(RunProgram({"curl", "-sS", "-f", "-o", "/dev/null", "--cacert", pki_->ca_file(), old.result()}), 0);
    // The next round expects a token in each request; the ones from this round have none and would
    // fail its check.
    store_->ClearRequests();
  }
}

TEST_F(YorbStoreTest, ServerErrorsAreRetriedWithDoublingWaits) {
  auto client = Client();
  // Three failures leave the fourth and last attempt to succeed.
  store_->AddFault({.op = "put"}, {{.times = 3, .status = 503}});
  ASSERT_TRUE(client->PutObject(kBucket, "r/k", StreamOf("abc")).isSuccess());
  auto puts = Ops("put");
  ASSERT_EQ(puts.size(), 4u);
  // The wait starts at 300 ms and doubles: 300, 600, 1200.
  const int64_t expected[] = {300, 600, 1200};
  for (int i = 0; i < 3; ++i) {
    // Measured from the end of one request to the arrival of the next, so the time a request
    // itself takes is not counted as waiting.
    const int64_t gap = puts[i + 1].arrival_ms - puts[i].end_ms;
    EXPECT_GE(gap, expected[i] - 20) << i;
    EXPECT_LT(gap, expected[i] + 250) << i;
    // Each repeat carries the full 3 bytes, which shows that the stream was rewound before it was
    // read again.
    EXPECT_EQ(puts[i + 1].body_bytes, 3);
  }
  EXPECT_EQ(store_->Object(kBucket, "r/k", true)->data, "abc");

  store_->ClearRequests();
  // Four failures use up all the attempts, and the caller gets the code and message the store
  // sent.
  store_->AddFault({.op = "put"}, {{.times = 4, .status = 503, .code = "ServiceUnavailable", .message = "busy now"}});
  const auto failed = client->PutObject(kBucket, "r/k", StreamOf("abc"));
  EXPECT_EQ(Ops("put").size(), 4u);
  EXPECT_EQ(failed.error().Code(), "ServiceUnavailable");
  EXPECT_EQ(failed.error().Message(), "busy now");
  EXPECT_FALSE(failed.error().RequestId().empty());

  store_->ClearRequests();
  const auto missing = client->GetObject(kBucket, "r/none");
  EXPECT_EQ(missing.error().Code(), "NoSuchKey");
  // A missing key will not appear by asking again, so this error is returned after a single
  // request.
  EXPECT_EQ(Ops("get").size(), 1u);
}

TEST_F(YorbStoreTest, DroppedUploadIsSentAgainFromTheStart) {
  const std::string data = RandomData(4u << 20, 4);
  const std::string path = WriteFile("up.bin", data);
  // The store drops the connection once it has received 1 MiB of the 4 MiB body.
  store_->AddFault({.op = "put"}, {{.times = 1, .drop_request_after = 1 << 20}});
  auto client = Client();
  const auto put = client->PutObject(kBucket, "d/up.bin", path);
  ASSERT_TRUE(put.isSuccess()) << put.error().Code() << " " << put.error().Message();
  const auto puts = Ops("put");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].body_bytes, 1 << 20);
  // The second request carries the whole file and does not continue at the 1 MiB mark.
  EXPECT_EQ(puts[1].body_bytes, static_cast<int64_t>(data.size()));
  // The dropped connection cannot be used again, so the repeat has to open another one.
  EXPECT_NE(puts[0].connection, puts[1].connection);
  EXPECT_EQ(store_->Object(kBucket, "d/up.bin")->crc64, LzmaCrc(data));
  // A checksum that still included the bytes of the first attempt would differ from that of the
  // file.
  EXPECT_EQ(put.result().CRC64(), LzmaCrc(data));
}

TEST_F(YorbStoreTest, DroppedDownloadLeavesExactlyTheObject) {
  const std::string data = RandomData(3u << 20, 5);
  ASSERT_TRUE(store_->PutObject(kBucket, "d/down.bin", data));
  // The first answer breaks off after 1 MiB, with part of the body already in the caller's stream.
  store_->AddFault({.op = "get"}, {{.times = 1, .drop_response_after = 1 << 20}});
  auto client = Client();
  auto stream = StreamOf("");
  const auto got = client->GetObject(kBucket, "d/down.bin", stream);
  ASSERT_TRUE(got.isSuccess()) << got.error().Code() << " " << got.error().Message();
  EXPECT_EQ(Ops("get").size(), 2u);
  const std::string text = StreamText(stream);
  // Appending the second attempt to the first would give 4 MiB instead of 3. The size is compared
  // separately because its failure message is readable.
  EXPECT_EQ(text.size(), data.size());
  EXPECT_TRUE(text == data);

  // Every attempt cut: the destination file keeps what it had.
  store_->AddFault({.op = "get"}, {{.times = -1, .drop_response_after = 1 << 20}});
  const std::string file = WriteFile("keep.bin", "precious");
  const auto cut = client->GetObject(kBucket, "d/down.bin", file);
  EXPECT_EQ(cut.error().Code(), "ClientError:200018");
  EXPECT_EQ(FileText(file), "precious");
  // The destination is the sole entry, so the partial data of the failed attempts was removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(YorbStoreTest, SkewedClockIsCorrectedOnTheSecondAttempt) {
  // The store's clock runs one hour ahead, beyond the difference it accepts.
  store_->SetClockOffset(3600);
  auto client = Client();
  ASSERT_TRUE(client->PutObject(kBucket, "s/k", StreamOf("x")).isSuccess());
  const auto puts = Ops("put");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].verdict, "RequestTimeTooSkewed");
  // The first refusal gives the client what it needs to shift its clock, and the repeat is signed
  // with the shifted date.
  EXPECT_EQ(puts[1].verdict, "ok");
  EXPECT_NE(puts[0].Header("Date"), puts[1].Header("Date"));
  EXPECT_EQ(puts[1].Header("Date"), FormatRfc1123Time(std::time(nullptr) + 3600)) << "within the second";
}

TEST_F(YorbStoreTest, Crc64MismatchAndMissingHeader) {
  auto client = Client();
  // The two faults are used up in order: the first PUT is answered with a wrong checksum, the
  // second with none.
  store_->AddFault({.op = "put"}, {{.times = 1, .crc = "wrong"}, {.times = 1, .crc = "missing"}});
  const auto wrong = client->PutObject(kBucket, "c/k", StreamOf("abc"));
  EXPECT_EQ(wrong.error().Code(), "ClientError:100001");
  EXPECT_EQ(wrong.error().Message().rfind("Crc64 validation failed. Expected hash:", 0), 0u);
  // A mismatch is reported at once and the upload is not repeated.
  EXPECT_EQ(Ops("put").size(), 1u);
  const auto missing = client->PutObject(kBucket, "c/k", StreamOf("abc"));
  ASSERT_TRUE(missing.isSuccess());
  // Without the header there is nothing to compare, so the upload succeeds and the result holds 0.
  EXPECT_EQ(missing.result().CRC64(), 0u);
  // The download side compares as well; the object it reads was stored by the second PUT.
  store_->AddFault({.op = "get"}, {{.times = 1, .crc = "wrong"}});
  EXPECT_EQ(client->GetObject(kBucket, "c/k").error().Code(), "ClientError:100001");
}

TEST_F(YorbStoreTest, StallTimesOutAfterTheRequestTimeout) {
  ASSERT_TRUE(store_->PutObject(kBucket, "st/k", "data"));
  config_.requestTimeoutMs = 1000;
  // Without a retry strategy there is one attempt, so the time measured is that of a single
  // timeout.
  config_.retryStrategy.reset();
  auto client = Client();
  // The stall lasts 5 s, well beyond the 1 s timeout, so an answer cannot arrive before the client
  // gives up.
  store_->AddFault({.op = "get"}, {{.times = 1, .stall_ms = 5000, .stall_at = -1}});
  const auto start = Clock::now();
  const auto got = client->GetObject(kBucket, "st/k");
  const int64_t took = MsSince(start);
  EXPECT_EQ(got.error().Code(), "ClientError:200028");
  EXPECT_GE(took, 900);
  // The upper bound lies below the 5 s stall, which shows that the client ended the wait and not
  // the store.
  EXPECT_LT(took, 3000);
}

TEST_F(YorbStoreTest, DisableCutsWaitsAndTransfersShort) {
  auto client = Client();
  store_->AddFault({.op = "put"}, {{.times = -1, .status = 503}});
  std::thread waiter([&] {
    // The first attempt fails at about 0 ms and the second at about 300 ms; the next is due near
    // 900 ms. Disabling at 600 ms therefore falls into the second wait, which explains the count
    // of two PUTs below.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    client->DisableRequest();
  });
  auto start = Clock::now();
  const auto waited = client->PutObject(kBucket, "x/k", StreamOf("x"));
  waiter.join();
  EXPECT_EQ(waited.error().Code(), "ClientError:100002");
  EXPECT_LT(MsSince(start), 600 + 1500);
  EXPECT_EQ(Ops("put").size(), 2u);
  // Disabling lasts until this call; without it the next request would be refused too.
  client->EnableRequest();
  store_->ClearFaults();
  ASSERT_TRUE(client->PutObject(kBucket, "x/k", StreamOf("x")).isSuccess());

  ASSERT_TRUE(store_->PutObject(kBucket, "x/slow", RandomData(2u << 20, 6)));
  // At 256 KiB per second the 2 MiB body needs about 8 s, so the cut at 700 ms comes in the middle
  // of it.
  store_->AddFault({.op = "get"}, {{.times = 1, .throttle_bytes_per_s = 256 * 1024}});
  // Written by the cutter thread and read after its join, so it needs no lock.
  Clock::time_point disabled_at;
  std::thread cutter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    disabled_at = Clock::now();
    client->DisableRequest();
  });
  const auto cut = client->GetObject(kBucket, "x/slow");
  // Taken before the join, so that waiting for the thread does not count as time the transfer took
  // to stop.
  const auto ended = Clock::now();
  cutter.join();
  EXPECT_EQ(cut.error().Code(), "ClientError:100002");
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - disabled_at).count(), 1500);
  client->EnableRequest();
  // The throttle applied to one request and is used up, so this download runs at full speed.
  EXPECT_TRUE(client->GetObject(kBucket, "x/slow").isSuccess());

  // An upload held back by the client's own speed cap stops the same way.
  config_.sendRateLimiter = std::make_shared<FixedRate>(256);
  auto capped = Client();
  std::thread upload_cutter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    disabled_at = Clock::now();
    capped->DisableRequest();
  });
  const auto capped_put = capped->PutObject(kBucket, "x/capped", StreamOf(RandomData(2u << 20, 7)));
  const auto capped_end = Clock::now();
  upload_cutter.join();
  // The send loop must notice the disable while the limiter is holding it back, not just between
  // transfers.
  EXPECT_EQ(capped_put.error().Code(), "ClientError:100002");
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(capped_end - disabled_at).count(), 1500);
}

TEST_F(YorbStoreTest, CallbackStatus203) {
  auto client = Client();
  // With perform set the store carries out the PUT and still answers 203, which is how a stored
  // object and a failed callback occur together.
  store_->AddFault({.op = "put"}, {{.times = 2, .status = 203, .code = "CallbackFailed", .message = "callback says no",
                                    .perform = true}});
  const auto plain = client->PutObject(kBucket, "cb/k", StreamOf("x"));
  // This request asked for no callback, so a 203 counts as an ordinary success.
  EXPECT_TRUE(plain.isSuccess()) << plain.error().Code();
  PutObjectRequest with_callback(kBucket, "cb/k2", StreamOf("y"));
  // The callback is passed as Base64 of its JSON description, encoded here by the caller.
  with_callback.setCallback(Base64Encode(std::string("{\"callbackUrl\":\"127.0.0.1:9\"}")));
  const auto failed = client->PutObject(with_callback);
  EXPECT_EQ(failed.error().Code(), "CallbackFailed");
  EXPECT_EQ(failed.error().Message(), "callback says no");
  // The object was stored all the same, and the failure was not retried.
  EXPECT_TRUE(store_->Object(kBucket, "cb/k2").has_value());
  // One PUT from each call: the 203 with a callback is an error, yet repeating it would store the
  // object again.
  EXPECT_EQ(Ops("put").size(), 2u);
}

TEST_F(YorbStoreTest, HugeErrorBodyIsCapped) {
  auto client = Client();
  store_->AddFault({.op = "get"}, {{.times = 1, .status = 400, .error_body_bytes = 100ll << 20}});
  // The implementation class is used directly because AttemptRequest makes a single try and
  // returns the raw error with the body as its message.
  YorbClientImpl impl(store_->https_endpoint(),
                      std::make_shared<SimpleCredentialsProvider>(store_->long_term().id, store_->long_term().secret),
                      config_);
  const auto raw = impl.AttemptRequest(store_->https_endpoint(), GetObjectRequest(kBucket, "huge"), HttpMethod::Get);
  ASSERT_FALSE(raw.isSuccess());
  EXPECT_EQ(raw.error().code, "ServerError:400");
  // Of the 100 MiB sent, 1 MiB is kept, so a large error answer cannot fill the client's memory.
  EXPECT_EQ(raw.error().message.size(), 1u << 20);
  // The part that is kept is the beginning of the body.
  EXPECT_EQ(raw.error().message.rfind("<?xml", 0), 0u);
  // The connection was drained, not kept half-read: the next request works.
  ASSERT_TRUE(store_->PutObject(kBucket, "huge", "small"));
  EXPECT_TRUE(client->GetObject(kBucket, "huge").isSuccess());
}

TEST_F(YorbStoreTest, TlsTrust) {
  // Trust through caFile works (every other case), through caPath too.
  const std::string ca_dir = dir_ + "/ca";
  std::filesystem::create_directories(ca_dir);
  std::filesystem::copy_file(pki_->ca_file(), ca_dir + "/ca.pem");
  // OpenSSL finds certificates in a directory by names built from a hash of the subject, and
  // rehash creates them. A plain ca.pem alone would not be found.
  ASSERT_EQ(RunProgram({"openssl", "rehash", ca_dir}), 0);
  // Cleared so that a success can come from caPath alone.
  config_.caFile.clear();
  config_.caPath = ca_dir;
  EXPECT_TRUE(Client()->PutObject(kBucket, "tls/k", StreamOf("x")).isSuccess());
  config_.caPath.clear();
  // Turning verifySsl off does not lift the check: both values must end in the same error.
  for (bool verify : {true, false}) {
    config_.verifySsl = verify;
    config_.caFile = pki_->wrong_ca_file();
    const auto wrong = Client()->PutObject(kBucket, "tls/k", StreamOf("x"));
    EXPECT_EQ(wrong.error().Code(), "ClientError:200060") << verify << " " << wrong.error().Message();
  }
  // A leaf from a CA nobody trusts, for the right names.
  ASSERT_TRUE(pki_->MakeUntrustedLeaf("rogue-store", {store_->domain(), "*." + store_->domain()}));
  ObjectStoreServer::Options options;
  options.cert = "rogue-store";
  auto rogue = ObjectStoreServer::Start(*pki_, options);
  ASSERT_NE(rogue, nullptr);
  TransportSettings settings;
  // The rogue server answers for the bucket's name, so the client connects to it as it would to
  // the real store.
  settings.resolve = rogue->resolve({kBucket});
  SetTransportSettings(settings);
  for (bool verify : {true, false}) {
    config_.verifySsl = verify;
    config_.caFile = pki_->ca_file();
    // Uses the rogue server's own credentials, so that a refusal cannot be blamed on the
    // signature.
    auto client = std::make_unique<YorbClient>(rogue->https_domain_endpoint(), rogue->long_term().id,
                                               rogue->long_term().secret, config_);
    EXPECT_EQ(client->PutObject(kBucket, "tls/k", StreamOf("x")).error().Code(), "ClientError:200060") << verify;
  }
  // The handshake fails before any HTTP is sent, so no signature or token reached the server.
  EXPECT_TRUE(rogue->Requests().empty());
  // The host name is checked too: the store's own leaf under a name it lacks.
  settings.resolve = {"other.vela.test:" + std::to_string(store_->port()) + ":127.0.0.1"};
  SetTransportSettings(settings);
  config_.verifySsl = false;
  // With the path style the bucket is not put in front of the host, so the name checked is exactly
  // the one resolved above.
  config_.usePathStyle = true;
  const auto renamed = Client("https://other.vela.test:" + std::to_string(store_->port()))
                           ->PutObject(kBucket, "tls/k", StreamOf("x"));
  EXPECT_EQ(renamed.error().Code(), "ClientError:200060") << renamed.error().Message();
}

TEST_F(YorbStoreTest, BadInputNeverReachesTheStore) {
  auto client = Client();
  // Each entry makes one call and returns its error message. They run together further down, and
  // an entry's index there names the one that failed.
  std::vector<std::function<std::string()>> calls;
  // Bucket names that are too short or too long, have capitals, an underscore or a hyphen at
  // either end, or are empty. Each is copied into its lambda because the loop variable is gone
  // when the call runs.
  for (const std::string& b : std::vector<std::string>{"ab", "Abc", "-abc", "abc-", "a_b", std::string(64, 'a'), ""})
    calls.push_back([&client, b] { return client->PutObject(b, "k", StreamOf("x")).error().Message(); });
  // Each of these keys is tried with a PUT and a GET, so both directions have to check it.
  for (const std::string& k : std::vector<std::string>{"", "/a", "\\a", ".", "..", std::string(1024, 'k')}) {
    calls.push_back([&client, k] { return client->PutObject(kBucket, k, StreamOf("x")).error().Message(); });
    calls.push_back([&client, k] { return client->GetObject(kBucket, k).error().Message(); });
  }
  calls.push_back([&client] {
    ObjectMetaData meta;
    // Sent as it stands, the line break would end this header and start a second one of the
    // caller's choosing.
    meta.addUserHeader("a", "x\r\nx-yorb-meta-b: y");
    return client->PutObject(kBucket, "k", StreamOf("x"), meta).error().Message();
  });
  calls.push_back([&client] {
    GetObjectRequest get(kBucket, "k");
    // Line breaks are refused in request conditions too, here a lone newline and in the next case
    // a lone carriage return.
    get.setModifiedSinceConstraint("Mon\n, 01 Jan 2024");
    return client->GetObject(get).error().Message();
  });
  calls.push_back([&client] {
    CopyObjectRequest copy(kBucket, "k");
    copy.setCopySource(kBucket, "src");
    copy.setCopySourceIfMatch("a\rb");
    return client->CopyObject(copy).error().Message();
  });
  for (const std::string& e : std::vector<std::string>{"file:///etc", "ftp://127.0.0.1:" + std::to_string(store_->port()),
                                                       "https://a b:1", ""})
    calls.push_back([this, e] {
      // Built directly, because the Client helper replaces an empty endpoint with the store's own.
      YorbClient bad(e, store_->long_term().id, store_->long_term().secret, config_);
      return bad.PutObject(kBucket, "k", StreamOf("x")).error().Message();
    });
  calls.push_back([this] { return Client(store_->http_endpoint(), true)->GetObject(kBucket, "k").error().Message(); });
  calls.push_back([&client] {
    auto s = StreamOf("x");
    // The stream holds data but is already marked as failed, which must be noticed before a
    // request is made.
    s->setstate(std::ios_base::failbit);
    return client->PutObject(kBucket, "k", s).error().Message();
  });
  calls.push_back([&client, this] { return client->PutObject(kBucket, "k", dir_ + "/missing").error().Message(); });
  // An empty message would mean that the call succeeded or failed without a reason.
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_FALSE(calls[i]().empty()) << i;
  // All the calls above were refused locally, so the store has seen nothing.
  EXPECT_TRUE(store_->Requests().empty());
  EXPECT_EQ(client->PutObject(kBucket, "k", dir_ + "/missing").error().Message(), GetModelErrorMsg(101017));
}

TEST_F(YorbStoreTest, ProxyCredentialsStayOutOfTheLog) {
  // Yields nothing when the proxy cannot be started, and the test is then skipped instead of
  // failed.
  const auto proxy = vela::testing::Tinyproxy::Start(dir_, kProxyUser, kProxyPassword);
  if (!proxy) GTEST_SKIP() << "tinyproxy cannot run here";
  const int port = proxy->port();
  config_.proxyHost = "127.0.0.1";
  config_.proxyPort = static_cast<unsigned>(port);
  config_.proxyUserName = kProxyUser;
  config_.proxyPassword = kProxyPassword;
  // Temporary credentials are used so that a security token, too, passes through the requests that
  // are logged.
  auto client = Client("", true);
  const auto put = client->PutObject(kBucket, "p/k", StreamOf("through the proxy"));
  ASSERT_TRUE(put.isSuccess()) << put.error().Code() << " " << put.error().Message();
  EXPECT_EQ(store_->Object(kBucket, "p/k", true)->data, "through the proxy");
  config_.proxyPassword = "wrong";
  // A wrong password makes the same upload fail, which shows that the traffic really goes through
  // the proxy.
  EXPECT_FALSE(Client("", true)->PutObject(kBucket, "p/k", StreamOf("x")).isSuccess());
  std::lock_guard<std::mutex> lock(g_log_mutex);
  // The header must appear with its value masked. Its mere absence would not show that the masking
  // works; TearDown searches for the password itself.
  EXPECT_NE(g_log.find("Proxy-Authorization: ******"), std::string::npos);
}

TEST_F(YorbStoreTest, ConnectionsAreKeptAndThePoolGrows) {
  auto client = Client(store_->http_endpoint());
  // The requests run one after the other, so a single connection is enough for all of them.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(client->PutObject(kBucket, "pool/k", StreamOf("x")).isSuccess()) << i;
  const auto puts = Ops("put");
  ASSERT_EQ(puts.size(), 1000u);
  // ASSERT stops at the first differing connection and does not report up to a thousand failures.
  for (const auto& r : puts) ASSERT_EQ(r.connection, puts[0].connection);

  // The transport is created here and passed in through config_, so the test can read its pool
  // size.
  auto transport = std::make_shared<CurlHttpClient>(config_);
  config_.httpClient = transport;
  auto shared = Client();
  ASSERT_TRUE(shared->PutObject(kBucket, "pool/k", StreamOf("x")).isSuccess());
  EXPECT_EQ(transport->PoolSize(), 2u);
  // The delay holds each GET for 400 ms so that the three threads overlap and need a handle each
  // at the same time.
  store_->AddFault({.op = "get"}, {{.times = -1, .delay_ms = 400}});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] { ok += shared->GetObject(kBucket, "pool/k").isSuccess() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 3);
  // Three requests at once do not fit the two handles, and the pool goes from 2 to 6 rather than
  // to 3.
  EXPECT_EQ(transport->PoolSize(), 6u);

  // A pool of at most 0 handles holds one: requests take turns on it.
  config_.maxConnections = 0;
  auto single = std::make_shared<CurlHttpClient>(config_);
  config_.httpClient = single;
  auto serial = Client();
  // The threads have been joined, so the vector can be emptied for the next round; ok is set back
  // for the same reason.
  threads.clear();
  ok = 0;
  const auto start = Clock::now();
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] { ok += serial->GetObject(kBucket, "pool/k").isSuccess() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(single->PoolSize(), 1u);
  // The 400 ms delay is still active. Two requests sharing one handle need at least 800 ms, while
  // side by side they would take about 400; 50 ms are allowed for timer error.
  EXPECT_GE(MsSince(start), 2 * 400 - 50);
}

}  // namespace
}  // namespace NimbusCloud::YORB
