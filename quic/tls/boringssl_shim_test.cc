// The BoringSSL shim through its loader: QUIC TLS 1.3 handshakes in memory,
// packet protection against RFC 9001's vectors, and OpenSSL 3 working in the
// same process.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quic/tls/boringssl_loader.h"

#ifdef VELA_QUIC_TLS_TEST_OPENSSL
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::HasSubstr;

// Takes the digits two at a time, so "4200bff4" gives the four bytes 42 00 bf f4. The bound i + 1
// < size drops a lone last digit, and a pair that does not start with a hex digit makes std::stoi
// throw, which ends the test.
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Copies the characters without a terminating NUL, so B("header") has 6 bytes and can be used as
// associated data or payload as it stands.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Unix seconds on the clock the TLS library stamps sessions with. time()
// reads a coarse clock that lags it by up to a tick: just past a second's
// turn a session made a moment ago would read as made in the future.
uint64_t NowSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec);
}

// Returns just after CLOCK_REALTIME entered a new second, when a coarse clock
// (time() lagged it by up to 14 ms here) may still read the old one: a
// session made now is checked where the clocks disagree most.
void JustPastASecondsTurn() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const time_t second = now.tv_sec;
  // Whole milliseconds to the next second, rounded down: at tv_nsec 400000000 that is 600, so the
  // nap takes 597 ms. The value is at most 1000, which keeps the nap below a full second, as
  // nanosleep requires of tv_nsec.
  long left_ms = (1000000000L - now.tv_nsec) / 1000000;
  if (left_ms > 3) {
    timespec nap{0, (left_ms - 3) * 1000000L};
    nanosleep(&nap, nullptr);
  }
  // Spins through the last few milliseconds, because a sleep may end late and miss the moment just
  // after the turn. The loop also covers a nap cut short by a signal: it goes on until tv_sec has
  // really changed.
  do {
    clock_gettime(CLOCK_REALTIME, &now);
  } while (now.tv_sec == second);
}

// Builds the ALPN wire format, in which one length byte precedes each name: {"h3"} gives 02 68 33.
// The length is cast to a byte, so names must stay within 255 characters.
Bytes Alpn(std::initializer_list<std::string> names) {
  Bytes out;
  for (const auto& n : names) {
    out.push_back(static_cast<uint8_t>(n.size()));
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// DER of every certificate in a PEM text.
std::vector<Bytes> PemToDer(const std::string& pem) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<Bytes> certs;
  size_t pos = 0;
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const std::string end = "-----END CERTIFICATE-----";
  // The search resumes from the END marker of the previous certificate, so a PEM chain gives its
  // certificates in file order. Text without a BEGIN marker gives an empty vector, which the
  // callers' .at(0) turns into an exception.
  while ((pos = pem.find(begin, pos)) != std::string::npos) {
    size_t stop = pem.find(end, pos);
    Bytes der;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = pos + begin.size(); i < stop; ++i) {
      size_t v = kAlphabet.find(pem[i]);
      if (v == std::string::npos) continue;  // newlines, padding
      // Each character adds six bits at the low end, and the older bits leave through the top of
      // the 32-bit word. That is harmless because a byte is cut out as soon as eight bits are
      // waiting.
      acc = (acc << 6) | static_cast<uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        // The cast keeps the low eight bits, so bytes already written that still sit above them do
        // not matter. "MIIB" (12, 8, 8, 1) gives 30, then 82, then 01. Fewer than eight bits left
        // at the end are padding and are dropped.
        der.push_back(static_cast<uint8_t>(acc >> bits));
      }
    }
    certs.push_back(der);
    pos = stop;
  }
  return certs;
}

const zqc_bssl_api* LoadShim() {
  // The initialiser runs once per process, and the path has to be set before zqc_bssl_api_get()
  // for the first load to find the shim. The result is kept even when it is null, so later changes
  // of the library path do not alter what this function returns.
  static const zqc_bssl_api* api = [] {
    if (!zqc_bssl_linked_directly())
      zqc_bssl_set_library_path(VELA_QUIC_TLS_SHIM_PATH);
    return zqc_bssl_api_get();
  }();
  return api;
}

// Certificates made once per process by the shim itself.
struct Pki {
  std::string ca_cert, ca_key;          // "Vela Test CA"
  std::string leaf_cert, leaf_key;      // localhost, issued by the CA
  std::string alt_cert, alt_key;        // alt.example, issued by the CA
  // A second root that signs none of the other certificates. A client that trusts only this one
  // must reject the leaf.
  std::string other_ca_cert, other_ca_key;
  std::string self_cert, self_key;      // self-signed localhost
};

// Copies a PEM text into a string and gives the memory back through the shim's own free, since the
// shim allocated it. A null pointer becomes an empty string.
std::string Take(const zqc_bssl_api* tls, char* p) {
  std::string s = p ? p : "";
  tls->free(p);
  return s;
}

// Makes one certificate and key with a 30-day life. Null issuer arguments ask for a self-signed
// one. Both outputs are taken over whatever the result, and since c and k start as null, a failure
// that sets neither leaves two empty strings.
bool Generate(const zqc_bssl_api* tls, const char* cn, const char* dns,
              int is_ca, const std::string* issuer_cert,
              const std::string* issuer_key, std::string* cert,
              std::string* key) {
  char* c = nullptr;
  char* k = nullptr;
  int ok = tls->cert_generate(cn, dns, is_ca, 30,
                              issuer_cert ? issuer_cert->c_str() : nullptr,
                              issuer_key ? issuer_key->c_str() : nullptr, &c,
                              &k);
  *cert = Take(tls, c);
  *key = Take(tls, k);
  return ok == 1;
}

const Pki& TestPki() {
  static const Pki pki = [] {
    const zqc_bssl_api* tls = LoadShim();
    Pki p;
    // The order matters: the leaf and alt certificates are signed with p.ca_cert and p.ca_key,
    // which the first call fills. The && chain stops at the first failure.
    bool ok =
        Generate(tls, "Vela Test CA", nullptr, 1, nullptr, nullptr, &p.ca_cert,
                 &p.ca_key) &&
        Generate(tls, "localhost", "localhost", 0, &p.ca_cert, &p.ca_key,
                 &p.leaf_cert, &p.leaf_key) &&
        Generate(tls, "alt", "alt.example", 0, &p.ca_cert, &p.ca_key,
                 &p.alt_cert, &p.alt_key) &&
        Generate(tls, "Other CA", nullptr, 1, nullptr, nullptr,
                 &p.other_ca_cert, &p.other_ca_key) &&
        Generate(tls, "localhost", "localhost", 0, nullptr, nullptr,
                 &p.self_cert, &p.self_key);
    // A partial set is thrown away, so one look at ca_cert in SetUp tells whether all five pairs
    // exist.
    if (!ok) p = Pki{};
    return p;
  }();
  return pki;
}

// One side of an in-memory QUIC handshake: records what the shim hands up
// and carries the handshake bytes per encryption level.
struct Side {
  const zqc_bssl_api* tls = nullptr;
  // Owned, and freed by the destructor. The shim holds this object's address as its user pointer,
  // so a Side has to stay where it is while the connection lives; a copy would also free conn a
  // second time.
  zqc_bssl_conn* conn = nullptr;
  // Indexed by ZQC_BSSL_LEVEL_*: 0 Initial, 1 early data, 2 Handshake, 3 application. The
  // add_handshake_data callback fills it and Deliver empties it. The secret and cipher arrays
  // below use the same index.
  std::array<Bytes, 4> out;  // bytes to send, per level
  std::array<Bytes, 4> read_secret, write_secret;
  std::array<uint32_t, 4> read_cipher{}, write_cipher{};
  Bytes peer_tp_at_1rtt;  // peer transport parameters when 1-RTT keys came
  int alert = -1, alert_level = -1;
  int flushes = 0;
  // Last result of conn_do_handshake. Step reads it to choose between another handshake step and
  // post-handshake processing.
  int hs = ZQC_BSSL_HS_PENDING;
  bool early_rejected = false;
  std::vector<std::string> sessions;
  // Runs parallel to sessions: entry i says whether ticket i allows early data.
  std::vector<int> session_early;
  std::vector<std::string> keylog;
  std::string alpn_seen;
  bool alpn_no_overlap = false;
  // What alpn_select returns when a protocol matched. 0 accepts it and anything else refuses it,
  // so a test can force a refusal by setting this before the handshake runs.
  int alpn_result = 0;
  // Decides on a failed certificate check: 0 accepts, anything else refuses. When it is empty the
  // callback refuses, which matches the shim's behaviour without a cert_verify callback.
  std::function<int(int, const std::vector<Bytes>&)> verify;
  std::function<int(const char*)> select_cert;

  // Frees the connection while its context still exists, because the tests declare their CtxPtr
  // objects before the Sides and C++ destroys locals in reverse order.
  ~Side() {
    if (conn) tls->conn_free(conn);
  }

  static Side* Of(void* user) { return static_cast<Side*>(user); }

  // Common end of both secret callbacks. It stores the secret and its suite under the direction
  // and level, which lets a test compare one side's write secret with the other side's read
  // secret.
  static int SetSecret(Side* s, bool read, int level, uint32_t cipher,
                       const uint8_t* secret, size_t len) {
    (read ? s->read_secret : s->write_secret)[level].assign(secret,
                                                            secret + len);
    (read ? s->read_cipher : s->write_cipher)[level] = cipher;
    // Whichever 1-RTT secret comes first takes the snapshot, and the empty() check keeps the
    // second from replacing it. If the peer's parameters were not there yet, the length would be 0
    // and the snapshot would stay empty for the test to notice.
    if (level == ZQC_BSSL_LEVEL_APPLICATION && s->peer_tp_at_1rtt.empty()) {
      const uint8_t* tp = nullptr;
      size_t tp_len = 0;
      s->tls->conn_get_peer_transport_params(s->conn, &tp, &tp_len);
      s->peer_tp_at_1rtt.assign(tp, tp + tp_len);
    }
    return 1;
  }

  // Lambdas without captures convert to plain C function pointers, so all state travels through
  // the user pointer. The braces zero the structure first, which leaves log_line null, as that
  // optional callback may be.
  static zqc_bssl_callbacks Callbacks() {
    zqc_bssl_callbacks cb{};
    cb.set_read_secret = [](void* u, int level, uint32_t cipher,
                            const uint8_t* secret, size_t len) {
      return SetSecret(Of(u), true, level, cipher, secret, len);
    };
    cb.set_write_secret = [](void* u, int level, uint32_t cipher,
                             const uint8_t* secret, size_t len) {
      return SetSecret(Of(u), false, level, cipher, secret, len);
    };
    cb.add_handshake_data = [](void* u, int level, const uint8_t* data,
                               size_t len) {
      // Appends rather than assigns, since a flight may arrive in several pieces at one level
      // before Deliver collects them.
      Of(u)->out[level].insert(Of(u)->out[level].end(), data, data + len);
      return 1;
    };
    cb.flush_flight = [](void* u) {
      ++Of(u)->flushes;
      return 1;
    };
    cb.send_alert = [](void* u, int level, uint8_t alert) {
      // A later alert overwrites an earlier one. The alert is only recorded here and is not
      // carried to the other side, so the peer in these tests does not learn of it.
      Of(u)->alert = alert;
      Of(u)->alert_level = level;
      return 1;
    };
    cb.alpn_select = [](void* u, const uint8_t* alpn, size_t len,
                        const uint8_t*, size_t) {
      // A null name means that nothing in the client's list matched. The return value has no
      // effect in that case, so the flag is what tells a test that this path was taken.
      if (!alpn) {
        Of(u)->alpn_no_overlap = true;
        return 0;
      }
      Of(u)->alpn_seen.assign(reinterpret_cast<const char*>(alpn), len);
      return Of(u)->alpn_result;
    };
    cb.cert_verify = [](void* u, int err, const uint8_t* const* der,
                        const size_t* der_len, size_t count) {
      if (!Of(u)->verify) return 1;
      // The DER buffers belong to the shim, so they are copied into vectors that a test can keep
      // after the callback has returned.
      std::vector<Bytes> chain;
      for (size_t i = 0; i < count; ++i)
        chain.emplace_back(der[i], der[i] + der_len[i]);
      return Of(u)->verify(err, chain);
    };
    cb.new_session = [](void* u, const char* pem, size_t len, int early) {
      Of(u)->sessions.emplace_back(pem, len);
      Of(u)->session_early.push_back(early);
    };
    cb.keylog = [](void* u, const char* line) {
      Of(u)->keylog.emplace_back(line);
    };
    cb.select_cert = [](void* u, const char* sni) {
      // Without a hook the answer is 1, which lets the handshake go on with the context's
      // certificate.
      return Of(u)->select_cert ? Of(u)->select_cert(sni) : 1;
    };
    return cb;
  }

  // Creates the connection with this Side as user pointer and sets the local transport parameters,
  // which must be in place before the first handshake bytes are made. The local callback table may
  // go out of scope because conn_new copies it. A null connection gives false without touching the
  // parameters.
  bool Create(const zqc_bssl_api* api, zqc_bssl_ctx* ctx, const Bytes& tp) {
    tls = api;
    zqc_bssl_callbacks cb = Callbacks();
    conn = tls->conn_new(ctx, &cb, this);
    return conn && tls->conn_set_transport_params(conn, tp.data(), tp.size());
  }

  bool HasOutput() const {
    for (const auto& o : out)
      if (!o.empty()) return true;
    return false;
  }

  // One handshake step, or post-handshake processing once done.
  bool Step() {
    // After completion the bytes that still arrive are post-handshake messages such as session
    // tickets, which need a different call. hs then stays at DONE.
    if (hs == ZQC_BSSL_HS_DONE)
      return tls->conn_process_post_handshake(conn) == 1;
    hs = tls->conn_do_handshake(conn);
    // The server turned down 0-RTT. The connection has to be reset before it is stepped again, and
    // the second step continues as an ordinary 1-RTT handshake. The flag lets the resumption test
    // see that this path was taken.
    if (hs == ZQC_BSSL_HS_EARLY_DATA_REJECTED) {
      early_rejected = true;
      tls->conn_reset_early_data_reject(conn);
      hs = tls->conn_do_handshake(conn);
    }
    // PENDING counts as success: it means that the side waits for its peer. Callers that need a
    // finished handshake look at hs.
    return hs != ZQC_BSSL_HS_ERROR;
  }
};

// Hands `from`'s pending bytes to `to`, level by level, stepping after each.
bool Deliver(Side& from, Side& to) {
  // The levels go in ascending order because later ones depend on earlier ones. In the server's
  // first flight the ServerHello travels at level 0, and the client needs it to derive the keys
  // for the messages at level 2.
  for (int level = 0; level < 4; ++level) {
    if (from.out[level].empty()) continue;
    Bytes data;
    // The swap empties the queue as it takes the bytes, so they are delivered once, and HasOutput
    // no longer counts them.
    data.swap(from.out[level]);
    if (!to.tls->conn_provide_data(to.conn, level, data.data(), data.size()))
      return false;
    // Stepping before the next level is offered lets the receiver process the messages and move
    // its read level up.
    if (!to.Step()) return false;
  }
  return true;
}

// Client's first flight, then flights both ways until both are quiet.
bool RunHandshake(Side& client, Side& server) {
  // The client speaks first. In a plain handshake round 0 carries the ClientHello and the server's
  // flight, round 1 the client's Finished and what the server sends after it, and the next check
  // finds both queues empty. True therefore means quiet without an error, tickets included.
  if (!client.Step()) return false;
  for (int round = 0; round < 8; ++round) {
    if (!client.HasOutput() && !server.HasOutput()) return true;
    if (!Deliver(client, server) || !Deliver(server, client)) return false;
  }
  // Still talking after eight rounds is treated as a failure, so a handshake that keeps producing
  // output cannot hang the test.
  return false;
}

struct CtxDeleter {
  // The shim's functions are reached through the loaded table, so the deleter fetches it from
  // LoadShim(). unique_ptr does not call its deleter for a null pointer, so a failed ctx_new is
  // fine here; the same holds for the two deleters below.
  void operator()(zqc_bssl_ctx* c) const { LoadShim()->ctx_free(c); }
};
using CtxPtr = std::unique_ptr<zqc_bssl_ctx, CtxDeleter>;
struct AeadDeleter {
  void operator()(zqc_bssl_aead* a) const { LoadShim()->aead_free(a); }
};
using AeadPtr = std::unique_ptr<zqc_bssl_aead, AeadDeleter>;
struct HpDeleter {
  void operator()(zqc_bssl_hp* h) const { LoadShim()->hp_free(h); }
};
using HpPtr = std::unique_ptr<zqc_bssl_hp, HpDeleter>;

// Arbitrary text that stands in for encoded parameters. The two values differ so that a side
// receiving its own parameters back would be noticed.
const Bytes kClientTp = B("client transport parameters");
const Bytes kServerTp = B("server transport parameters");
const Bytes kInterop = Alpn({"channel-interop"});

class QuicTlsTest : public ::testing::Test {
 protected:
  // The shim is checked before TestPki(), because making the certificates dereferences the table.
  // A failed ASSERT in SetUp makes GoogleTest skip the test body.
  void SetUp() override {
    tls = LoadShim();
    ASSERT_NE(tls, nullptr) << zqc_bssl_load_error();
    ASSERT_FALSE(TestPki().ca_cert.empty()) << "certificate generation failed";
  }

  // Builds a server context from one certificate and key. The certificate goes in before the key,
  // so that the key can be matched against it. EXPECT is used because ASSERT needs a function
  // returning void.
  CtxPtr ServerCtx(const std::string& cert, const std::string& key,
                   const Bytes& alpn = kInterop) {
    CtxPtr ctx(tls->ctx_new(ZQC_BSSL_SERVER));
    EXPECT_TRUE(ctx);
    EXPECT_EQ(tls->ctx_use_cert_chain_pem(ctx.get(), cert.data(), cert.size()),
              1);
    EXPECT_EQ(tls->ctx_use_private_key_pem(ctx.get(), key.data(), key.size()),
              1);
    EXPECT_EQ(tls->ctx_check_private_key(ctx.get()), 1);
    EXPECT_EQ(tls->ctx_set_alpn(ctx.get(), alpn.data(), alpn.size()), 1);
    return ctx;
  }

  // An empty ca adds no trust anchor. The string is otherwise trusted as given, which is how one
  // test trusts a self-signed leaf directly.
  CtxPtr ClientCtx(const std::string& ca) {
    CtxPtr ctx(tls->ctx_new(ZQC_BSSL_CLIENT));
    EXPECT_TRUE(ctx);
    if (!ca.empty()) {
      EXPECT_EQ(tls->ctx_add_ca_pem(ctx.get(), ca.data(), ca.size()), 1);
    }
    return ctx;
  }

  // Client conn: SNI, one-name ALPN, verification of `host` when non-null.
  void SetUpClient(Side& client, zqc_bssl_ctx* ctx, const char* host,
                   const Bytes& alpn = kInterop) {
    ASSERT_TRUE(client.Create(tls, ctx, kClientTp));
    // With a null host the client still sends "localhost" as server name, while conn_set_verify
    // receives the null and checks the chain without a name.
    ASSERT_EQ(tls->conn_set_server_name(client.conn, host ? host : "localhost"),
              1);
    ASSERT_EQ(tls->conn_set_alpn(client.conn, alpn.data(), alpn.size()), 1);
    ASSERT_EQ(tls->conn_set_verify(client.conn, ZQC_BSSL_VERIFY_PEER, host), 1);
  }

  const zqc_bssl_api* tls = nullptr;
};

// ---------------------------------------------------------------- loader

TEST(QuicTlsLoaderTest, CandidatePathsFollowOverrideEnvironmentAndModule) {
  // Clears both overrides first, so that the paths seen next come from the module and the
  // executable alone. A variable left over from the caller's shell would change the result.
  ASSERT_EQ(unsetenv(kZqcBsslPathEnv), 0);
  zqc_bssl_set_library_path("");
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string exe_dir(exe, static_cast<size_t>(n));
  // readlink adds no NUL, so the string is built from the returned length. Cutting at the last
  // slash leaves the folder: /a/b/test becomes /a/b.
  exe_dir.resize(exe_dir.rfind('/'));
  // The folder of the loader's module first, then the executable's: the
  // loader is linked into this executable, or (in a sanitizer tree) into
  // the shared object the tests share.
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&zqc_bssl_candidate_paths), &info), 0);
  char module[PATH_MAX];
  // dladdr may report a relative or symlinked path, while /proc/self/exe is already resolved. Both
  // need the same form for the folder comparison below.
  ASSERT_NE(realpath(info.dli_fname, module), nullptr) << info.dli_fname;
  std::string module_dir(module);
  module_dir.resize(module_dir.rfind('/'));
  // When the loader sits in the executable itself the two folders are the same, and the path must
  // be listed once instead of twice.
  if (module_dir == exe_dir) {
    EXPECT_THAT(zqc_bssl_candidate_paths(),
                ::testing::ElementsAre(exe_dir + "/" + ZQC_BSSL_LIBRARY_NAME));
  } else {
    EXPECT_THAT(zqc_bssl_candidate_paths(),
                ::testing::ElementsAre(module_dir + "/" + ZQC_BSSL_LIBRARY_NAME,
                                       exe_dir + "/" + ZQC_BSSL_LIBRARY_NAME));
  }

  ASSERT_EQ(setenv(kZqcBsslPathEnv, "/from/env/libshim.so", 1), 0);
  EXPECT_THAT(zqc_bssl_candidate_paths(),
              ::testing::ElementsAre("/from/env/libshim.so"));
  // The variable is still set at this point, so the result shows that the setter takes precedence
  // over the environment. An override also replaces the default folders instead of being put in
  // front of them.
  zqc_bssl_set_library_path("/from/setter/libshim.so");
  EXPECT_THAT(zqc_bssl_candidate_paths(),
              ::testing::ElementsAre("/from/setter/libshim.so"));
  // Both settings are process-wide, so they are put back for the tests that run later.
  zqc_bssl_set_library_path("");
  unsetenv(kZqcBsslPathEnv);
}

TEST(QuicTlsLoaderTest, OpenReportsMissingFileFunctionsAndAbiMismatch) {
  struct Case {
    std::string path;
    std::vector<std::string> error_parts;
  } cases[] = {
      {"/nonexistent/libvela_quic_tls.so",
       {"cannot load QUIC TLS shim /nonexistent/libvela_quic_tls.so"}},
      // BoringSSL's own libssl: loadable, but none of our functions.
      {VELA_BORINGSSL_SSL_PATH,
       {"lacks zqc_bssl_abi_version", "zqc_bssl_hmac"}},
      {VELA_QUIC_TLS_ABI_STUB_PATH,
       {"ABI version 57005, expected " + std::to_string(ZQC_BSSL_ABI_VERSION)}},
  };
  for (const auto& c : cases) {
    zqc_bssl_api api;
    std::string error;
    EXPECT_FALSE(zqc_bssl_open(c.path, &api, &error)) << c.path;
    // The second case looks for the name of the first and the last entry of ZQC_BSSL_FUNCTIONS in
    // the message, so the error has to list the missing functions beyond the first one found.
    for (const auto& part : c.error_parts)
      EXPECT_THAT(error, HasSubstr(part)) << c.path;
    // The table is filled completely or not at all. This matters for the version mismatch, where
    // the library does load and yet none of its functions may be handed out.
    EXPECT_EQ(api.abi_version, nullptr) << "table filled on failure";
  }
  zqc_bssl_api api;
  std::string error;
  ASSERT_TRUE(zqc_bssl_open(VELA_QUIC_TLS_SHIM_PATH, &api, &error)) << error;
  EXPECT_EQ(api.abi_version(), ZQC_BSSL_ABI_VERSION);
  EXPECT_NE(api.hp_mask, nullptr);
}

TEST(QuicTlsLoaderTest, FindsTheShimBesideTheLibraryHoldingTheLoader) {
  if (zqc_bssl_linked_directly()) GTEST_SKIP() << "shim linked directly";
  ASSERT_EQ(unsetenv(kZqcBsslPathEnv), 0);
  // With the environment variable cleared, the probe's loader has to find the shim by location.
  // RTLD_LOCAL keeps the probe's symbols out of the global scope.
  void* probe = dlopen(VELA_QUIC_TLS_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(probe, nullptr) << dlerror();
  auto run = reinterpret_cast<int (*)(char*, size_t)>(
      dlsym(probe, "vela_quic_tls_probe"));
  ASSERT_NE(run, nullptr);
  char first[4096];
  // The probe returns the ABI version it read from the shim and writes the path it used into the
  // buffer, which the lines below compare.
  EXPECT_EQ(run(first, sizeof first), static_cast<int>(ZQC_BSSL_ABI_VERSION));
  // The shim found is the one beside the probe (paths resolved).
  char shim[PATH_MAX];
  ASSERT_NE(realpath(VELA_QUIC_TLS_SHIM_PATH, shim), nullptr);
  EXPECT_STREQ(first, shim);
}

// The shim is deep-bound: its own dependencies are searched before the
// process. Allocation and locking inside BoringSSL must still reach the
// functions the process uses (a sanitizer runtime's, in sanitizer builds,
// which the shim then carries ahead of libc).
TEST(QuicTlsLoaderTest, ShimScopeReachesTheProcessAllocatorAndLocks) {
  ASSERT_NE(LoadShim(), nullptr) << zqc_bssl_load_error();
  // RTLD_NOLOAD gives a handle only if the library is already loaded, which is why LoadShim()
  // comes first. The handle still counts as a reference, and dlclose at the end returns it.
  void* shim = dlopen(VELA_QUIC_TLS_SHIM_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(shim, nullptr) << dlerror();
  for (const char* name : {"malloc", "free", "pthread_mutex_lock"}) {
    void* process = dlsym(RTLD_DEFAULT, name);
    ASSERT_NE(process, nullptr) << name;
    // A lookup through the handle searches the shim and its dependencies, and must end at the same
    // address as a process-wide lookup. With two allocators, memory obtained from one could be
    // passed to the other's free.
    EXPECT_EQ(dlsym(shim, name), process) << name;
  }
  dlclose(shim);
}

// A fresh process (threadsafe death-test style re-runs the binary), so that
// the process-wide table has not been loaded yet.
TEST(QuicTlsLoaderDeathTest, MissingShimIsAClearErrorAndALaterPathLoads) {
  if (zqc_bssl_linked_directly()) GTEST_SKIP() << "shim linked directly";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child process, and the parent judges it by exit code and stderr. The
  // child first asks with a bad path and then with the good one, so a failed attempt must not be
  // remembered: the second call has to load the shim and clear the error text.
  EXPECT_EXIT(
      {
        zqc_bssl_set_library_path("/nonexistent/dir/libvela_quic_tls.so");
        bool missing = zqc_bssl_api_get() == nullptr;
        fprintf(stderr, "%s\n", zqc_bssl_load_error().c_str());
        zqc_bssl_set_library_path(VELA_QUIC_TLS_SHIM_PATH);
        const zqc_bssl_api* api = zqc_bssl_api_get();
        bool loaded = api && api->abi_version() == ZQC_BSSL_ABI_VERSION &&
                      zqc_bssl_load_error().empty();
        // The shim stays private to its own lookup scope.
        bool hidden = dlsym(RTLD_DEFAULT, "zqc_bssl_abi_version") == nullptr;
        exit(missing && loaded && hidden ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "libvela_quic_tls.so not found \\(tried: "
      "/nonexistent/dir/libvela_quic_tls.so\\).*VELA_QUIC_TLS_LIBRARY");
}

// A thread that still loads the shim and reads the loader's error while the
// process exits (a worker making a QUIC engine after its owner let go) finds
// the loader's state whole through exit's static destructors.
TEST(QuicTlsLoaderDeathTest, LoadingWhileTheProcessExitsFindsTheLoaderWhole) {
  if (zqc_bssl_linked_directly()) GTEST_SKIP() << "shim linked directly";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child passes when it exits with 0. A crash in the thread or the thread's own exit code 3
  // fails the test, which is why no text is expected on stderr.
  EXPECT_EXIT(
      {
        zqc_bssl_set_library_path("/nonexistent/dir/libvela_quic_tls.so");
        std::atomic<bool> looping{false};
        std::thread loader([&looping] {
          for (;;) {
            // The path does not exist, so a null table is normal, but an error text has to come
            // with it. An empty text would mean that the loader's strings were already destroyed.
            // _exit ends the process at once, without running the static destructors again.
            if (zqc_bssl_api_get() == nullptr && zqc_bssl_load_error().empty()) _exit(3);
            // Tells the main thread that at least one full attempt is over, so exit starts while
            // the thread is busy in the loader and not before it has begun.
            looping = true;
          }
        });
        loader.detach();
        while (!looping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- handshake

TEST_F(QuicTlsTest, FullHandshakeDerivesMatchingSecretsAndExchangesParameters) {
  // The server's ALPN list and the client's share one name, so channel-interop is the only
  // possible outcome even though neither side lists it first.
  const Pki& pki = TestPki();
  CtxPtr sctx = ServerCtx(pki.leaf_cert, pki.leaf_key,
                          Alpn({"other", "channel-interop"}));
  CtxPtr cctx = ClientCtx(pki.ca_cert);
  ASSERT_EQ(tls->ctx_set_groups(cctx.get(), "P-256:X25519:P-384:P-521"), 1);
  // An unknown group name must be refused. The handshake below runs on this same context, so the
  // refused call must not leave it unusable.
  EXPECT_EQ(tls->ctx_set_groups(cctx.get(), "P-999"), 0);
  // Key logging is switched on for the client's context alone, and the check further down relies
  // on the server's log staying empty.
  tls->ctx_enable_keylog(cctx.get(), 1);
  Side client, server;
  SetUpClient(client, cctx.get(), "localhost",
              Alpn({"h3", "channel-interop"}));
  ASSERT_TRUE(server.Create(tls, sctx.get(), kServerTp));

  ASSERT_TRUE(RunHandshake(client, server))
      << "client alert " << client.alert << ", server alert " << server.alert;
  EXPECT_EQ(client.hs, ZQC_BSSL_HS_DONE);
  EXPECT_EQ(server.hs, ZQC_BSSL_HS_DONE);
  EXPECT_EQ(tls->conn_handshake_done(client.conn), 1);
  EXPECT_EQ(tls->conn_handshake_done(server.conn), 1);
  EXPECT_EQ(tls->conn_verify_result(client.conn), 0);
  EXPECT_EQ(client.alert, -1);
  EXPECT_EQ(server.alert, -1);
  EXPECT_GT(client.flushes, 0);
  EXPECT_GT(server.flushes, 0);

  // Secrets: each direction matches, at Handshake and 1-RTT.
  uint32_t cipher = tls->conn_cipher_id(client.conn);
  EXPECT_NE(tls->alg_from_cipher_id(cipher), ZQC_BSSL_ALG_NONE);
  EXPECT_EQ(cipher, tls->conn_cipher_id(server.conn));
  // What one side writes the other reads, so the secrets are compared crosswise. The inequality
  // guards against a callback that hands out the same secret for both directions.
  for (int level : {ZQC_BSSL_LEVEL_HANDSHAKE, ZQC_BSSL_LEVEL_APPLICATION}) {
    SCOPED_TRACE(level);
    ASSERT_FALSE(client.write_secret[level].empty());
    ASSERT_FALSE(client.read_secret[level].empty());
    EXPECT_EQ(client.write_secret[level], server.read_secret[level]);
    EXPECT_EQ(client.read_secret[level], server.write_secret[level]);
    EXPECT_NE(client.write_secret[level], client.read_secret[level]);
    EXPECT_EQ(client.write_cipher[level], cipher);
    EXPECT_EQ(server.read_cipher[level], cipher);
  }
  EXPECT_NE(client.write_secret[2], client.write_secret[3]);
  // Initial keys are QUIC's own; 0-RTT was not attempted.
  EXPECT_TRUE(client.write_secret[0].empty());
  EXPECT_TRUE(client.write_secret[1].empty());
  EXPECT_EQ(tls->conn_read_level(client.conn), ZQC_BSSL_LEVEL_APPLICATION);

  // ALPN: server preference among what the client offered.
  const uint8_t* alpn = nullptr;
  size_t alpn_len = 0;
  tls->conn_get_alpn(client.conn, &alpn, &alpn_len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn), alpn_len),
            "channel-interop");
  tls->conn_get_alpn(server.conn, &alpn, &alpn_len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn), alpn_len),
            "channel-interop");
  EXPECT_EQ(server.alpn_seen, "channel-interop");
  EXPECT_STREQ(tls->conn_get_server_name(server.conn), "localhost");

  // Transport parameters, already there when the 1-RTT keys arrived.
  EXPECT_EQ(client.peer_tp_at_1rtt, kServerTp);
  EXPECT_EQ(server.peer_tp_at_1rtt, kClientTp);

  // The server's tickets reached the client after the handshake.
  ASSERT_FALSE(client.sessions.empty());
  EXPECT_THAT(client.sessions, ::testing::Each(HasSubstr(
                                   "BEGIN SSL SESSION PARAMETERS")));
  EXPECT_EQ(tls->conn_session_reused(client.conn), 0);

  // Key log lines only where enabled.
  EXPECT_THAT(client.keylog,
              ::testing::Contains(HasSubstr("CLIENT_TRAFFIC_SECRET_0")));
  EXPECT_TRUE(server.keylog.empty());

  // The 1-RTT secrets give working packet protection across the two sides.
  int alg = tls->alg_from_cipher_id(cipher);
  size_t key_len = 0, iv_len = 0, tag_len = 0;
  int md = 0;
  ASSERT_EQ(tls->alg_info(alg, &key_len, &iv_len, &tag_len, nullptr, &md), 1);
  // Derives the packet key and IV from a traffic secret, with the digest that belongs to the
  // negotiated suite. The numbers 8 and 7 are the label lengths without the NUL.
  auto keys = [&](const Bytes& secret) {
    Bytes key(key_len), iv(iv_len);
    EXPECT_EQ(tls->hkdf_expand_label(md, key.data(), key.size(), secret.data(),
                                     secret.size(), "quic key", 8),
              1);
    EXPECT_EQ(tls->hkdf_expand_label(md, iv.data(), iv.size(), secret.data(),
                                     secret.size(), "quic iv", 7),
              1);
    return std::make_pair(key, iv);
  };
  // One pair comes from the client's write secret and the other from the server's read secret, so
  // opening works only if both sides derived the same values. The IV serves directly as nonce,
  // which equals packet number 0.
  auto [ckey, civ] = keys(client.write_secret[3]);
  auto [skey, siv] = keys(server.read_secret[3]);
  AeadPtr seal(tls->aead_new(alg, ckey.data(), ckey.size()));
  AeadPtr open(tls->aead_new(alg, skey.data(), skey.size()));
  ASSERT_TRUE(seal && open);
  Bytes msg = B("stream data"), ad = B("short header");
  // The AEAD adds its tag behind the ciphertext: 11 bytes of text and a 16-byte tag make 27 bytes
  // sealed. The opened text has the length of the original.
  Bytes sealed(msg.size() + tag_len), opened(msg.size());
  size_t n = 0;
  ASSERT_EQ(tls->aead_seal(seal.get(), civ.data(), civ.size(), ad.data(),
                           ad.size(), msg.data(), msg.size(), sealed.data(),
                           sealed.size(), &n),
            1);
  // n enters as the sealed length and comes back as the plaintext length. Passing it by value and
  // by address in one call works because the value is copied before the function runs.
  ASSERT_EQ(tls->aead_open(open.get(), siv.data(), siv.size(), ad.data(),
                           ad.size(), sealed.data(), n, opened.data(),
                           opened.size(), &n),
            1);
  EXPECT_EQ(opened, msg);
}

TEST_F(QuicTlsTest, CertificateChecksFailWithAnAlertOrDeferToTheCallback) {
  const Pki& pki = TestPki();
  const Bytes leaf_der = PemToDer(pki.leaf_cert).at(0);
  const Bytes self_der = PemToDer(pki.self_cert).at(0);
  // A verify callback that accepts only the self-signed case.
  auto accept_self_signed = [](int err, const std::vector<Bytes>&) {
    return err == 18 ? 0 : 1;
  };
  struct Case {
    const char* name;
    // The references point into the static Pki, so they outlive the table, and their addresses can
    // be compared later to tell which certificate a case uses.
    const std::string& server_cert;
    const std::string& server_key;
    const std::string& client_ca;
    const char* host;
    std::function<int(int, const std::vector<Bytes>&)> verify;
    bool ok;
    long verify_result;  // X.509 result on the client
    int alert;           // client's alert, -1 none
  } cases[] = {
      {"trusted CA", pki.leaf_cert, pki.leaf_key, pki.ca_cert, "localhost",
       nullptr, true, 0, -1},
      {"self-signed trusted directly", pki.self_cert, pki.self_key,
       pki.self_cert, "localhost", nullptr, true, 0, -1},
      {"untrusted CA", pki.leaf_cert, pki.leaf_key, pki.other_ca_cert,
       "localhost", nullptr, false, 20 /* unable to get local issuer */,
       48 /* unknown_ca */},
      {"wrong host name", pki.leaf_cert, pki.leaf_key, pki.ca_cert,
       "wrong.example", nullptr, false, 62 /* hostname mismatch */,
       42 /* bad_certificate */},
      {"self-signed, callback accepts", pki.self_cert, pki.self_key,
       pki.ca_cert, "localhost", accept_self_signed, true, 18, -1},
      {"untrusted CA, callback refuses", pki.leaf_cert, pki.leaf_key,
       pki.other_ca_cert, "localhost", accept_self_signed, false, 20, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CtxPtr sctx = ServerCtx(c.server_cert, c.server_key);
    CtxPtr cctx = ClientCtx(c.client_ca);
    Side client, server;
    SetUpClient(client, cctx.get(), c.host);
    ASSERT_TRUE(server.Create(tls, sctx.get(), kServerTp));
    std::vector<std::pair<int, std::vector<Bytes>>> calls;
    // The hook is installed only for cases that have one. The others go through the default
    // refusal, which shows that a missing hook does not weaken the check.
    if (c.verify)
      client.verify = [&](int err, const std::vector<Bytes>& chain) {
        calls.emplace_back(err, chain);
        return c.verify(err, chain);
      };
    EXPECT_EQ(RunHandshake(client, server), c.ok);
    EXPECT_EQ(client.hs == ZQC_BSSL_HS_DONE, c.ok);
    // The result keeps the error even when the callback accepts it: the accepted self-signed case
    // completes its handshake and still reports 18. A caller cannot take a finished handshake to
    // mean a result of 0.
    EXPECT_EQ(tls->conn_verify_result(client.conn), c.verify_result)
        << tls->verify_error_string(tls->conn_verify_result(client.conn));
    EXPECT_EQ(client.alert, c.alert) << tls->alert_string(client.alert);
    EXPECT_EQ(tls->conn_sent_alert(client.conn), c.alert);
    if (!c.ok) {
      // The server's certificate arrives at the Handshake level, so the client's alert belongs
      // there too. A QUIC sender has to pick the packet type from this level.
      EXPECT_EQ(client.alert_level, ZQC_BSSL_LEVEL_HANDSHAKE);
      EXPECT_TRUE(client.write_secret[3].empty()) << "1-RTT keys after a failure";
      char text[256];
      // Reading the error also pops the queue of this thread, so the next case does not inherit
      // the text of this one.
      EXPECT_NE(tls->error_string(text, sizeof text), 0u);
      EXPECT_STRNE(text, "");
    }
    if (c.verify) {
      // The callback saw the failing check with the peer's chain, leaf first.
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls[0].first, c.verify_result);
      ASSERT_FALSE(calls[0].second.empty());
      // Compares addresses, not contents: a case whose server_cert refers to pki.self_cert expects
      // that DER, and the others expect the leaf's.
      EXPECT_EQ(calls[0].second[0],
                &c.server_cert == &pki.self_cert ? self_der : leaf_der);
    }
  }
}

TEST_F(QuicTlsTest, AlpnMismatchOrRefusalFailsTheServerSide) {
  const Pki& pki = TestPki();
  struct Case {
    const char* name;
    Bytes client_alpn;
    int alpn_result;
    bool no_overlap;
  } cases[] = {
      {"no common protocol", Alpn({"h3"}), 0, true},
      {"callback refuses", kInterop, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CtxPtr sctx = ServerCtx(pki.leaf_cert, pki.leaf_key);
    CtxPtr cctx = ClientCtx(pki.ca_cert);
    Side client, server;
    SetUpClient(client, cctx.get(), "localhost", c.client_alpn);
    ASSERT_TRUE(server.Create(tls, sctx.get(), kServerTp));
    // Can be set after Create because the callback reads the field when it runs, which is during
    // the server's first step.
    server.alpn_result = c.alpn_result;
    EXPECT_FALSE(RunHandshake(client, server));
    EXPECT_EQ(server.alpn_no_overlap, c.no_overlap);
    // 120 is TLS's no_application_protocol. Both ways of failing must give it, and at the Initial
    // level, because ALPN is settled while the ClientHello is processed and no Handshake keys are
    // in use yet.
    EXPECT_EQ(server.alert, 120) << tls->alert_string(server.alert);
    EXPECT_EQ(server.alert_level, ZQC_BSSL_LEVEL_INITIAL);
    EXPECT_TRUE(server.write_secret[3].empty());
  }
}

TEST_F(QuicTlsTest, ServerPicksCertificateByServerName) {
  const Pki& pki = TestPki();
  CtxPtr sctx = ServerCtx(pki.leaf_cert, pki.leaf_key);
  CtxPtr cctx = ClientCtx(pki.ca_cert);
  for (bool install : {true, false}) {
    SCOPED_TRACE(install ? "callback installs alt.example" : "callback fails");
    Side client, server;
    SetUpClient(client, cctx.get(), "alt.example");
    ASSERT_TRUE(server.Create(tls, sctx.get(), kServerTp));
    std::string sni_seen;
    // Runs inside the server's first step, while the ClientHello is being processed. The
    // certificate is installed before its key so that the two can be matched, and the && chain
    // turns a failed install into 0, which aborts the handshake.
    server.select_cert = [&](const char* sni) {
      sni_seen = sni ? sni : "(none)";
      if (!install) return 0;
      return tls->conn_use_certificate_pem(server.conn, pki.alt_cert.data(),
                                           pki.alt_cert.size()) == 1 &&
                     tls->conn_set_chain_pem(server.conn, pki.ca_cert.data(),
                                             pki.ca_cert.size()) == 1 &&
                     tls->conn_use_private_key_pem(server.conn,
                                                   pki.alt_key.data(),
                                                   pki.alt_key.size()) == 1
                 ? 1
                 : 0;
    };
    EXPECT_EQ(RunHandshake(client, server), install);
    EXPECT_EQ(sni_seen, "alt.example");
    // Without the callback's certificate the client would see localhost's
    // and fail the host name check; with a failing callback the server aborts.
    if (install) {
      EXPECT_EQ(tls->conn_verify_result(client.conn), 0);
      EXPECT_EQ(server.alert, -1);
    } else {
      // The alert's number is left open; what counts is that the server raised one. It also stays
      // on the server's side, because Deliver moves handshake bytes and not alerts.
      EXPECT_NE(server.alert, -1);
      EXPECT_EQ(client.alert, -1) << "the client never saw a certificate";
    }
  }
}

TEST_F(QuicTlsTest, ResumptionAndZeroRttFollowTheTicketKey) {
  const Pki& pki = TestPki();
  Bytes key80(80), key48(48), other80(80);
  ASSERT_EQ(tls->rand_bytes(key80.data(), key80.size()), 1);
  ASSERT_EQ(tls->rand_bytes(key48.data(), key48.size()), 1);
  other80 = key80;
  // The first 16 bytes of the key data are the key name. Flipping one of them leaves the HMAC and
  // AES secrets equal, so the ticket is turned down because its name is unknown and not because
  // decryption fails.
  other80[0] ^= 0xff;  // another key name
  const Bytes kContext = B("zquic");
  struct Case {
    const char* name;
    Bytes issue_key, accept_key;
    bool resumed;
    bool at_second_turn;  // the ticket is made and offered just past a second's turn
  } cases[] = {
      {"80-byte key", key80, key80, true, false},
      {"48-byte key", key48, key48, true, false},
      {"ticket under another key name", key80, other80, false, false},
      {"ticket made just past a second's turn", key80, key80, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two server contexts sharing only the key data: the second one can
    // decrypt the first one's tickets only through that key.
    auto make_server_ctx = [&](const Bytes& key) {
      CtxPtr ctx = ServerCtx(pki.leaf_cert, pki.leaf_key);
      EXPECT_EQ(tls->ctx_set_ticket_key(ctx.get(), key.data(), key.size()), 1);
      return ctx;
    };
    CtxPtr issuing = make_server_ctx(c.issue_key);
    CtxPtr accepting = make_server_ctx(c.accept_key);
    CtxPtr cctx = ClientCtx(pki.ca_cert);

    std::string ticket;
    // The wait comes directly before the first handshake, so the ticket is stamped and then
    // offered within moments of the second's turn. A check that used a lagging clock would see a
    // ticket from the future and return -1.
    if (c.at_second_turn) JustPastASecondsTurn();
    {
      Side client, server;
      SetUpClient(client, cctx.get(), "localhost");
      ASSERT_TRUE(server.Create(tls, issuing.get(), kServerTp));
      tls->conn_enable_early_data(server.conn, 1);
      // The same context bytes are set on the issuing and on the accepting connection. Early data
      // is bound to them, so a difference would make the server reject 0-RTT even with the right
      // ticket key.
      ASSERT_EQ(tls->conn_set_early_data_context(server.conn, kContext.data(),
                                                 kContext.size()),
                1);
      ASSERT_TRUE(RunHandshake(client, server));
      ASSERT_FALSE(client.sessions.empty());
      EXPECT_THAT(client.session_early, ::testing::Each(1));
      ticket = client.sessions[0];
    }

    Side client, server;
    SetUpClient(client, cctx.get(), "localhost");
    // The session has to be installed before the first step, because the ClientHello made there
    // carries the ticket and the 0-RTT offer.
    ASSERT_EQ(tls->conn_set_session_pem(client.conn, ticket.data(),
                                        ticket.size(), NowSeconds()),
              1);
    tls->conn_enable_early_data(client.conn, 1);
    ASSERT_TRUE(server.Create(tls, accepting.get(), kServerTp));
    tls->conn_enable_early_data(server.conn, 1);
    ASSERT_EQ(tls->conn_set_early_data_context(server.conn, kContext.data(),
                                               kContext.size()),
              1);
    // The ClientHello comes with 0-RTT keys.
    ASSERT_TRUE(client.Step());
    // PENDING does not mean that nothing can be sent: in early data the client already has a write
    // secret for 0-RTT packets.
    EXPECT_EQ(client.hs, ZQC_BSSL_HS_PENDING);
    EXPECT_EQ(tls->conn_in_early_data(client.conn), 1);
    ASSERT_FALSE(client.write_secret[ZQC_BSSL_LEVEL_EARLY_DATA].empty());

    // RunHandshake would step the client once more at the start, and that first step has been
    // taken above, so the exchange is driven here with the same limit of eight rounds.
    for (int round = 0; round < 8 && (client.HasOutput() || server.HasOutput());
         ++round)
      ASSERT_TRUE(Deliver(client, server) && Deliver(server, client));
    EXPECT_EQ(client.hs, ZQC_BSSL_HS_DONE);
    EXPECT_EQ(tls->conn_session_reused(client.conn), c.resumed);
    EXPECT_EQ(tls->conn_session_reused(server.conn), c.resumed);
    EXPECT_EQ(tls->conn_early_data_accepted(client.conn), c.resumed);
    EXPECT_EQ(tls->conn_early_data_accepted(server.conn), c.resumed);
    // A rejected ticket must take the client through the EARLY_DATA_REJECTED branch of Step. The
    // handshake still has to finish, now as a full one, so hs is DONE in each case.
    EXPECT_EQ(client.early_rejected, !c.resumed);
    if (c.resumed) {
      EXPECT_EQ(server.read_secret[ZQC_BSSL_LEVEL_EARLY_DATA],
                client.write_secret[ZQC_BSSL_LEVEL_EARLY_DATA]);
    } else {
      // A server that does not accept the ticket cannot derive the early secret, so it must not
      // report one.
      EXPECT_TRUE(server.read_secret[ZQC_BSSL_LEVEL_EARLY_DATA].empty());
    }
    // The 1-RTT secrets have to agree after a rejection as well, which shows that the reset left
    // no trace of the early attempt in the key schedule.
    EXPECT_EQ(client.write_secret[3], server.read_secret[3]);
  }
}

TEST_F(QuicTlsTest, SessionsAndTicketKeysAreCheckedBeforeUse) {
  const Pki& pki = TestPki();
  CtxPtr sctx = ServerCtx(pki.leaf_cert, pki.leaf_key);
  Bytes key(64);
  // The two accepted lengths are 48 and 80. The list holds the empty key, the neighbours 47 and
  // 81, and a length between the two.
  for (size_t len : {0u, 47u, 64u, 81u})
    EXPECT_EQ(tls->ctx_set_ticket_key(sctx.get(), key.data(), len), 0) << len;
  CtxPtr cctx = ClientCtx(pki.ca_cert);
  EXPECT_EQ(tls->ctx_set_ticket_key(cctx.get(), key.data(), 48), 0)
      << "ticket keys are a server setting";

  // Get a real session, then offer it outside its lifetime.
  std::string ticket;
  {
    Side client, server;
    SetUpClient(client, cctx.get(), "localhost");
    ASSERT_TRUE(server.Create(tls, sctx.get(), kServerTp));
    ASSERT_TRUE(RunHandshake(client, server));
    ASSERT_FALSE(client.sessions.empty());
    ticket = client.sessions[0];
  }
  Side client;
  SetUpClient(client, cctx.get(), "localhost");
  uint64_t now = NowSeconds();
  // An hour before it was issued, the ticket counts as made in the future. The second call goes
  // eight days ahead, beyond the seven days that TLS 1.3 allows a ticket. Both give -1, apart from
  // the 0 for unreadable text.
  EXPECT_EQ(tls->conn_set_session_pem(client.conn, ticket.data(), ticket.size(),
                                      now - 3600),
            -1);
  EXPECT_EQ(tls->conn_set_session_pem(client.conn, ticket.data(), ticket.size(),
                                      now + 8 * 86400),
            -1);
  // Has the right first line but no valid body or end line, so it gets past a check of the heading
  // and must fail in decoding.
  std::string garbage = "-----BEGIN SSL SESSION PARAMETERS-----\nAAAA\n";
  EXPECT_EQ(tls->conn_set_session_pem(client.conn, garbage.data(),
                                      garbage.size(), now),
            0);
  // The same connection takes the session after three refusals, so a refused one must not block a
  // later valid offer.
  EXPECT_EQ(tls->conn_set_session_pem(client.conn, ticket.data(), ticket.size(),
                                      now),
            1);
}

TEST_F(QuicTlsTest, TicketsCanBeSwitchedOff) {
  const Pki& pki = TestPki();
  CtxPtr sctx = ServerCtx(pki.leaf_cert, pki.leaf_key);
  tls->ctx_enable_tickets(sctx.get(), 0);
  CtxPtr cctx = ClientCtx(pki.ca_cert);
  Side client, server;
  SetUpClient(client, cctx.get(), "localhost");
  ASSERT_TRUE(server.Create(tls, sctx.get(), kServerTp));
  ASSERT_TRUE(RunHandshake(client, server));
  // RunHandshake goes on until both sides are quiet, so a ticket the server had sent would have
  // arrived by now.
  EXPECT_TRUE(client.sessions.empty());
}

TEST_F(QuicTlsTest, RejectsBadConfiguration) {
  // The roles are 0 for the server and 1 for the client, and any other number must give null
  // instead of a context with some default role.
  EXPECT_EQ(tls->ctx_new(7), nullptr);
  CtxPtr ctx(tls->ctx_new(ZQC_BSSL_SERVER));
  ASSERT_TRUE(ctx);
  std::string junk = "not a pem";
  EXPECT_EQ(tls->ctx_use_cert_chain_pem(ctx.get(), junk.data(), junk.size()), 0);
  EXPECT_EQ(tls->ctx_use_private_key_pem(ctx.get(), junk.data(), junk.size()),
            0);
  EXPECT_EQ(tls->ctx_add_ca_pem(ctx.get(), junk.data(), junk.size()), 0);
  EXPECT_EQ(tls->ctx_use_cert_chain_file(ctx.get(), "/nonexistent.pem"), 0);
  // Failed calls leave entries in the thread's error queue. They are cleared so that a later
  // failure does not report the text of an old one.
  tls->clear_errors();
  // A key that does not belong to the certificate.
  const Pki& pki = TestPki();
  ASSERT_EQ(tls->ctx_use_cert_chain_pem(ctx.get(), pki.leaf_cert.data(),
                                        pki.leaf_cert.size()),
            1);
  // The mismatch is caught when the key is installed, because the certificate is already there.
  // ctx_check_private_key is not needed to find it.
  ASSERT_EQ(tls->ctx_use_private_key_pem(ctx.get(), pki.alt_key.data(),
                                         pki.alt_key.size()),
            0);
  tls->clear_errors();
  // ALPN lists: zero-length names and truncated entries are refused.
  Bytes zero = {0}, truncated = {5, 'a', 'b'};
  EXPECT_EQ(tls->ctx_set_alpn(ctx.get(), zero.data(), zero.size()), 0);
  EXPECT_EQ(tls->ctx_set_alpn(ctx.get(), truncated.data(), truncated.size()),
            0);
  // Connections need the five QUIC callbacks.
  zqc_bssl_callbacks cb = Side::Callbacks();
  cb.flush_flight = nullptr;
  // The context is otherwise usable, so the missing flush_flight is the reason for the null. A
  // null user is fine here because no connection comes into being that could use it.
  EXPECT_EQ(tls->conn_new(ctx.get(), &cb, nullptr), nullptr);
}

// ---------------------------------------------------------------- protection

// RFC 9001 Appendix A: Initial keys from the client's destination cid, and
// the header protection masks of the client's and the server's Initial.
TEST_F(QuicTlsTest, InitialKeysAndHeaderMasksMatchRfc9001AppendixA) {
  const Bytes salt = Hex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
  const Bytes dcid = Hex("8394c8f03e515708");
  Bytes initial(32);
  size_t n = 0;
  // hkdf_extract takes the input secret before the salt. For Initial packets the connection id is
  // the secret and the fixed QUIC version 1 salt is the salt; swapping them would still run but
  // give other bytes.
  ASSERT_EQ(tls->hkdf_extract(ZQC_BSSL_MD_SHA256, initial.data(),
                              initial.size(), &n, dcid.data(), dcid.size(),
                              salt.data(), salt.size()),
            1);
  ASSERT_EQ(n, 32u);
  EXPECT_EQ(initial, Hex("7db5df06e7a69e432496adedb0085192"
                         "3595221596ae2ae9fb8115c1e9ed0a44"));
  // Expands one label with SHA-256, which Initial packets use whatever suite is negotiated later.
  // The "tls13 " prefix is added by the shim, so the labels are given without it.
  auto label = [&](const Bytes& secret, const char* l, size_t len) {
    Bytes out(len);
    EXPECT_EQ(tls->hkdf_expand_label(ZQC_BSSL_MD_SHA256, out.data(), len,
                                     secret.data(), secret.size(), l,
                                     strlen(l)),
              1);
    return out;
  };
  Bytes client = label(initial, "client in", 32);
  Bytes server = label(initial, "server in", 32);
  EXPECT_EQ(client, Hex("c00cf151ca5be075ed0ebfb5c80323c4"
                        "2d6b7db67881289af4008f1f6c357aea"));
  struct Expected {
    const char* name;
    Bytes secret;
    const char *key, *iv, *hp, *sample, *mask;
  } sides[] = {
      {"client", client, "1f369613dd76d5467730efcbe3b1a22d",
       "fa044b2f42a3fd3b46fb255c", "9f50449e04a0e810283a1e9933adedd2",
       "d1b1c98dd7689fb8ec11d242b123dc9b", "437b9aec36"},
      {"server", server, "cf3a5331653c364c88f0f379b6067e37",
       "0ac1493ca1905853b0bba03e", "c206b8d9b9f0f37644430b490eeaa314",
       "2cd0991cd25b0aac406a5816b6394100", "2ec0d8356a"},
  };
  for (const auto& s : sides) {
    SCOPED_TRACE(s.name);
    // Initial packets use AES-128-GCM, hence 16 bytes of key, 12 of IV and 16 of header-protection
    // key. All three come from the same directional secret and differ only by label.
    EXPECT_EQ(label(s.secret, "quic key", 16), Hex(s.key));
    EXPECT_EQ(label(s.secret, "quic iv", 12), Hex(s.iv));
    Bytes hp_key = label(s.secret, "quic hp", 16);
    EXPECT_EQ(hp_key, Hex(s.hp));
    HpPtr hp(tls->hp_new(ZQC_BSSL_ALG_AES_128_GCM, hp_key.data(),
                         hp_key.size()));
    ASSERT_TRUE(hp);
    uint8_t mask[5] = {};
    Bytes sample = Hex(s.sample);
    ASSERT_EQ(tls->hp_mask(hp.get(), sample.data(), sample.size(), mask), 1);
    EXPECT_EQ(Bytes(mask, mask + 5), Hex(s.mask));
  }
}

// RFC 9001 A.5: a whole ChaCha20-Poly1305 short header packet.
TEST_F(QuicTlsTest, ChaChaShortHeaderPacketMatchesRfc9001A5) {
  const Bytes secret = Hex("9a821d72d1760738fae71b55c6f72b43"
                           "5443f18203a07d6060f688f30f21632b");
  auto label = [&](const Bytes& s, const char* l) {
    // The IV takes 12 bytes; the key, the header-protection key and the next secret take 32.
    // Wrapping the literal in std::string makes this a comparison of text instead of pointers.
    Bytes out(l == std::string("quic iv") ? 12 : 32);
    EXPECT_EQ(tls->hkdf_expand_label(ZQC_BSSL_MD_SHA256, out.data(),
                                     out.size(), s.data(), s.size(), l,
                                     strlen(l)),
              1);
    return out;
  };
  Bytes key = label(secret, "quic key"), iv = label(secret, "quic iv"),
        hp_key = label(secret, "quic hp");
  EXPECT_EQ(key, Hex("c6d98ff3441c3fe1b2182094f69caa2e"
                     "d4b716b65488960a7a984979fb23e1c8"));
  EXPECT_EQ(iv, Hex("e0459b3474bdd0e44a41c144"));
  EXPECT_EQ(hp_key, Hex("25a282b9e82f06f21f488917a4fc8f1b"
                        "73573685608597d0efcb076b0ab7a7a4"));
  // "quic ku" gives the secret for the next key phase, and its length is that of the digest, 32
  // bytes.
  EXPECT_EQ(label(secret, "quic ku"), Hex("1223504755036d556342ee9361d25342"
                                          "1a826c9ecdf3c7148684b36b714881f9"));

  // Packet number 654360564 XORed into the IV.
  Bytes nonce = iv;
  const uint64_t pn = 654360564;
  // Puts the number in big-endian order into the last eight bytes. 654360564 is 0x2700bff4, so the
  // IV's last four bytes 4a 41 c1 44 become 6d 41 7e b0, and the four above them are XORed with
  // zero.
  for (int i = 0; i < 8; ++i)
    nonce[nonce.size() - 1 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
  EXPECT_EQ(nonce, Hex("e0459b3474bdd0e46d417eb0"));
  AeadPtr aead(tls->aead_new(ZQC_BSSL_ALG_CHACHA20_POLY1305, key.data(),
                             key.size()));
  ASSERT_TRUE(aead);
  // The low two bits of 0x42 hold the packet number length minus one: 2 means the three bytes 00
  // bf f4 that follow. One payload byte and a 16-byte tag make the 17 sealed bytes.
  Bytes header = Hex("4200bff4"), payload = Hex("01"), sealed(17);
  size_t n = 0;
  ASSERT_EQ(tls->aead_seal(aead.get(), nonce.data(), nonce.size(),
                           header.data(), header.size(), payload.data(),
                           payload.size(), sealed.data(), sealed.size(), &n),
            1);
  EXPECT_EQ(sealed, Hex("655e5cd55c41f69080575d7999c25a5bfb"));

  HpPtr hp(tls->hp_new(ZQC_BSSL_ALG_CHACHA20_POLY1305, hp_key.data(),
                       hp_key.size()));
  ASSERT_TRUE(hp);
  // The sample starts 4 bytes after the packet number (offset 1).
  Bytes sample(sealed.begin() + 1, sealed.begin() + 17);
  uint8_t mask[5];
  ASSERT_EQ(tls->hp_mask(hp.get(), sample.data(), sample.size(), mask), 1);
  EXPECT_EQ(Bytes(mask, mask + 5), Hex("aefefe7d03"));
  Bytes packet = header;
  // A short header protects the low five bits of its first byte: 0xae & 0x1f is 0x0e, and 0x42 ^
  // 0x0e is 0x4c. The next three mask bytes turn 00 bf f4 into fe 41 89. This follows sealing,
  // because the mask is taken from the ciphertext and the AEAD covers the unmasked header.
  packet[0] ^= mask[0] & 0x1f;
  for (int i = 0; i < 3; ++i) packet[1 + i] ^= mask[1 + i];
  packet.insert(packet.end(), sealed.begin(), sealed.end());
  EXPECT_EQ(packet, Hex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb"));
  // A sample one byte short must be refused instead of being read past its end.
  EXPECT_EQ(tls->hp_mask(hp.get(), sample.data(), 15, mask), 0);
}

TEST_F(QuicTlsTest, AeadRoundTripsAndDetectsTampering) {
  struct Case {
    int alg;
    uint32_t cipher_id;
    size_t key_len, hp_key_len;
    int md;
  } cases[] = {
      {ZQC_BSSL_ALG_AES_128_GCM, ZQC_BSSL_CIPHER_AES_128_GCM_SHA256, 16, 16,
       ZQC_BSSL_MD_SHA256},
      {ZQC_BSSL_ALG_AES_256_GCM, ZQC_BSSL_CIPHER_AES_256_GCM_SHA384, 32, 32,
       ZQC_BSSL_MD_SHA384},
      {ZQC_BSSL_ALG_CHACHA20_POLY1305,
       ZQC_BSSL_CIPHER_CHACHA20_POLY1305_SHA256, 32, 32, ZQC_BSSL_MD_SHA256},
  };
  // The id right after the three supported ones, so a check for a range that is too wide would let
  // it through.
  EXPECT_EQ(tls->alg_from_cipher_id(0x03001304), ZQC_BSSL_ALG_NONE);
  EXPECT_EQ(tls->alg_info(ZQC_BSSL_ALG_NONE, nullptr, nullptr, nullptr,
                          nullptr, nullptr),
            0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    EXPECT_EQ(tls->alg_from_cipher_id(c.cipher_id), c.alg);
    size_t key_len = 0, nonce_len = 0, tag_len = 0, hp_len = 0;
    int md = 0;
    ASSERT_EQ(tls->alg_info(c.alg, &key_len, &nonce_len, &tag_len, &hp_len,
                            &md),
              1);
    EXPECT_EQ(key_len, c.key_len);
    EXPECT_EQ(nonce_len, 12u);
    EXPECT_EQ(tag_len, 16u);
    EXPECT_EQ(hp_len, c.hp_key_len);
    EXPECT_EQ(md, c.md);
    // Key lengths have to match exactly: one byte too few is tried for the AEAD and one too many
    // for header protection. Padding or cutting a key without an error would give two endpoints
    // different keys.
    EXPECT_EQ(tls->aead_new(c.alg, Bytes(key_len - 1).data(), key_len - 1),
              nullptr);
    EXPECT_EQ(tls->hp_new(c.alg, Bytes(hp_len + 1).data(), hp_len + 1),
              nullptr);

    Bytes key(key_len), nonce(nonce_len);
    ASSERT_EQ(tls->rand_bytes(key.data(), key.size()), 1);
    ASSERT_EQ(tls->rand_bytes(nonce.data(), nonce.size()), 1);
    AeadPtr aead(tls->aead_new(c.alg, key.data(), key.size()));
    ASSERT_TRUE(aead);
    Bytes ad = Hex("c3000000010883"), msg(1200);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i);

    // Sealed in place, as packets are.
    Bytes buf = msg;
    // Grows the buffer from 1200 to 1216 bytes, so that the tag fits behind the text. The input
    // length given to aead_seal stays msg.size(); with buf.size() the room for the tag would be
    // encrypted as well.
    buf.resize(msg.size() + tag_len);
    size_t n = 0;
    ASSERT_EQ(tls->aead_seal(aead.get(), nonce.data(), nonce.size(), ad.data(),
                             ad.size(), buf.data(), msg.size(), buf.data(),
                             buf.size(), &n),
              1);
    ASSERT_EQ(n, msg.size() + tag_len);
    EXPECT_NE(Bytes(buf.begin(), buf.begin() + 1200), msg);
    const Bytes sealed = buf;
    // Opens with the associated data and nonce it is given, into a buffer as long as the input,
    // which leaves room to spare for the tag. On failure the output is cut to nothing, so callers
    // look at the result first.
    auto open = [&](const Bytes& in, const Bytes& a, const Bytes& nn) {
      Bytes out(in.size());
      size_t len = 0;
      int ok = tls->aead_open(aead.get(), nn.data(), nn.size(), a.data(),
                              a.size(), in.data(), in.size(), out.data(),
                              out.size(), &len);
      out.resize(ok ? len : 0);
      return std::make_pair(ok, out);
    };
    auto [ok, plain] = open(sealed, ad, nonce);
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(plain, msg);

    // Each copy changes one input by a single bit, so each failure below can be traced to that
    // input: ciphertext, tag, associated data or nonce.
    Bytes flipped_body = sealed, flipped_tag = sealed, bad_ad = ad,
          bad_nonce = nonce;
    flipped_body[10] ^= 1;
    flipped_tag.back() ^= 0x80;
    bad_ad[0] ^= 0x01;
    bad_nonce[11] ^= 0x01;
    EXPECT_EQ(open(flipped_body, ad, nonce).first, 0);
    EXPECT_EQ(open(flipped_tag, ad, nonce).first, 0);
    EXPECT_EQ(open(sealed, bad_ad, nonce).first, 0);
    EXPECT_EQ(open(sealed, ad, bad_nonce).first, 0);
    // 15 bytes are fewer than the tag alone. Subtracting the tag length without a check would wrap
    // round to a huge size.
    EXPECT_EQ(open(Bytes(sealed.begin(), sealed.begin() + 15), ad, nonce).first,
              0);
    // Too small an output buffer is a failure, not an overflow.
    Bytes small(10);
    EXPECT_EQ(tls->aead_seal(aead.get(), nonce.data(), nonce.size(), ad.data(),
                             ad.size(), msg.data(), msg.size(), small.data(),
                             small.size(), &n),
              0);
    tls->clear_errors();
  }
}

TEST_F(QuicTlsTest, HmacMd5MatchesRfc2104) {
  // The first test case of RFC 2104: sixteen bytes of 0x0b as key and "Hi There" as data.
  const Bytes key(16, 0x0b), data = B("Hi There");
  Bytes out(16);
  size_t n = 0;
  ASSERT_EQ(tls->hmac(ZQC_BSSL_MD_MD5, key.data(), key.size(), data.data(),
                      data.size(), out.data(), out.size(), &n),
            1);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(out, Hex("9294727a3638bb1c13f48ef8158bfc9d"));
  EXPECT_EQ(tls->hmac(ZQC_BSSL_MD_SHA256, key.data(), key.size(), data.data(),
                      data.size(), out.data(), out.size(), &n),
            0)
      << "32-byte digest into 16 bytes";
  EXPECT_EQ(tls->md_size(ZQC_BSSL_MD_SHA384), 48u);
  // An unknown digest number gives size 0, which a caller can tell from any real digest.
  EXPECT_EQ(tls->md_size(99), 0u);
}

#ifdef VELA_QUIC_TLS_TEST_OPENSSL
// ---------------------------------------------------------------- OpenSSL 3

template <class T, void (*F)(T*)>
struct Free {
  // The release function is a template argument, so it is fixed at compile time and the deleter
  // holds no state. unique_ptr calls it for non-null pointers only.
  void operator()(T* p) const { F(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, Free<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Free<SSL, SSL_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;

X509Ptr OsslCert(const std::string& pem) {
  // The BIO reads straight from pem without a copy and is freed before the return. The parsed
  // certificate does not depend on it. Unreadable text gives a null pointer, which the caller
  // asserts on.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr x(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return x;
}

PkeyPtr OsslKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  PkeyPtr k(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return k;
}

// While a QUIC handshake through the shim is half-way, OpenSSL 3 runs a whole
// TLS 1.3 connection (with the shim's certificates) in the same process; then
// the QUIC handshake finishes.
TEST_F(QuicTlsTest, OpenSsl3WorksBesideTheShim) {
  // OpenSSL 3 packs its version with the major number in the top four bits, so 0x30000000 is
  // 3.0.0.
  ASSERT_GE(OpenSSL_version_num(), 0x30000000UL);
  // The process's SSL_new is OpenSSL 3's; the shim is not in the global scope.
  Dl_info info{};
  // dlsym gives the address that a process-wide lookup finds, and dladdr names the file it lies
  // in. That shows which library would answer an ordinary SSL_new call.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(dlsym(RTLD_DEFAULT, "SSL_new")),
                   &info),
            0);
  EXPECT_THAT(info.dli_fname, HasSubstr("libssl.so.3"));
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "zqc_bssl_abi_version"), nullptr);

  const Pki& pki = TestPki();
  CtxPtr qsctx = ServerCtx(pki.leaf_cert, pki.leaf_key);
  CtxPtr qcctx = ClientCtx(pki.ca_cert);
  Side qclient, qserver;
  SetUpClient(qclient, qcctx.get(), "localhost");
  ASSERT_TRUE(qserver.Create(tls, qsctx.get(), kServerTp));
  ASSERT_TRUE(qclient.Step());
  // Stops half-way on purpose: the server has handled the ClientHello and its answer waits in
  // qserver.out, so the shim holds live handshake state while OpenSSL runs.
  ASSERT_TRUE(Deliver(qclient, qserver));  // server flight pending

  SslCtxPtr sctx(SSL_CTX_new(TLS_server_method()));
  SslCtxPtr cctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(sctx && cctx);
  for (SSL_CTX* c : {sctx.get(), cctx.get()})
    ASSERT_EQ(SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION), 1);
  X509Ptr cert = OsslCert(pki.leaf_cert), ca = OsslCert(pki.ca_cert);
  PkeyPtr key = OsslKey(pki.leaf_key);
  ASSERT_TRUE(cert && ca && key);
  // OpenSSL takes its own reference to the certificate, the key and the CA added below, so the
  // smart pointers here keep and release theirs.
  ASSERT_EQ(SSL_CTX_use_certificate(sctx.get(), cert.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(sctx.get(), key.get()), 1);
  ASSERT_EQ(X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx.get()), ca.get()),
            1);
  SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_PEER, nullptr);

  SslPtr server(SSL_new(sctx.get())), client(SSL_new(cctx.get()));
  ASSERT_TRUE(server && client);
  // Adds the host name to the checks, so X509_V_OK further down covers the name as well as the
  // chain.
  ASSERT_EQ(SSL_set1_host(client.get(), "localhost"), 1);
  BIO *cbio = nullptr, *sbio = nullptr;
  // Two memory BIOs joined back to back: what one side writes the other reads. Size 0 selects
  // OpenSSL's default buffer.
  ASSERT_EQ(BIO_new_bio_pair(&cbio, 0, &sbio, 0), 1);
  // SSL_set_bio takes over the BIO, and passing it for both directions uses up one reference.
  // SSL_free releases it later, so there is no BIO_free here.
  SSL_set_bio(client.get(), cbio, cbio);
  SSL_set_bio(server.get(), sbio, sbio);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  int crc = 0, src = 0;
  // A side returns -1 when it needs bytes the other has not written yet, so the two take turns
  // until both return 1. A side that is done is not called again, and the limit of 20 ends a
  // handshake that gets nowhere.
  for (int i = 0; i < 20 && (crc != 1 || src != 1); ++i) {
    if (crc != 1) crc = SSL_do_handshake(client.get());
    if (src != 1) src = SSL_do_handshake(server.get());
  }
  ASSERT_EQ(crc, 1) << ERR_error_string(ERR_get_error(), nullptr);
  ASSERT_EQ(src, 1);
  EXPECT_EQ(SSL_version(client.get()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_get_verify_result(client.get()), X509_V_OK);
  const char msg[] = "over OpenSSL";
  // sizeof msg counts the NUL, 13 bytes in all, so the received text is terminated and can be
  // compared as a string.
  ASSERT_EQ(SSL_write(client.get(), msg, sizeof msg), static_cast<int>(sizeof msg));
  char got[sizeof msg] = {};
  ASSERT_EQ(SSL_read(server.get(), got, sizeof got), static_cast<int>(sizeof msg));
  EXPECT_STREQ(got, msg);

  // Back to the shim's handshake.
  ASSERT_TRUE(Deliver(qserver, qclient));
  for (int round = 0; round < 4 && (qclient.HasOutput() || qserver.HasOutput());
       ++round)
    ASSERT_TRUE(Deliver(qclient, qserver) && Deliver(qserver, qclient));
  EXPECT_EQ(qclient.hs, ZQC_BSSL_HS_DONE);
  EXPECT_EQ(qserver.hs, ZQC_BSSL_HS_DONE);
  EXPECT_EQ(qclient.write_secret[3], qserver.read_secret[3]);
}

// AES-256 and SHA-384 have no RFC 9001 vector: compare them with OpenSSL 3.
TEST_F(QuicTlsTest, Aes256AndSha384AgreeWithOpenSsl3) {
  // The inputs are random on each run, because the expected values come from a second
  // implementation and not from a fixed table.
  Bytes key(32), nonce(12), secret(48), sample(16);
  for (Bytes* b : {&key, &nonce, &secret, &sample})
    ASSERT_EQ(tls->rand_bytes(b->data(), b->size()), 1);
  const Bytes ad = B("header"), msg = B("payload of a 1-RTT packet");

  // AES-256-GCM seal.
  AeadPtr aead(tls->aead_new(ZQC_BSSL_ALG_AES_256_GCM, key.data(), key.size()));
  ASSERT_TRUE(aead);
  Bytes sealed(msg.size() + 16);
  size_t n = 0;
  ASSERT_EQ(tls->aead_seal(aead.get(), nonce.data(), nonce.size(), ad.data(),
                           ad.size(), msg.data(), msg.size(), sealed.data(),
                           sealed.size(), &n),
            1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes expect(msg.size() + 16);
  int len = 0, fin = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(),
                               nonce.data()),
            1);
  // A null output buffer tells OpenSSL that these bytes are associated data, which has to be
  // supplied before the payload.
  ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(),
                              static_cast<int>(ad.size())),
            1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, expect.data(), &len, msg.data(),
                              static_cast<int>(msg.size())),
            1);
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx, expect.data() + len, &fin), 1);
  // OpenSSL hands the tag out separately. Copying it behind the ciphertext gives the same layout
  // as aead_seal, so both buffers can be compared whole.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16,
                                expect.data() + msg.size()),
            1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(sealed, expect);

  // AES-256 header protection mask = first 5 bytes of AES-256-ECB(sample).
  HpPtr hp(tls->hp_new(ZQC_BSSL_ALG_AES_256_GCM, key.data(), key.size()));
  ASSERT_TRUE(hp);
  uint8_t mask[5];
  ASSERT_EQ(tls->hp_mask(hp.get(), sample.data(), sample.size(), mask), 1);
  ctx = EVP_CIPHER_CTX_new();
  Bytes block(32);
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(),
                               nullptr),
            1);
  // The sample is exactly one AES block, so no padding is wanted, and one update call yields the
  // whole block.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, block.data(), &len, sample.data(), 16), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(Bytes(mask, mask + 5), Bytes(block.begin(), block.begin() + 5));

  // HKDF-Expand-Label with SHA-384, computed by hand from HMAC-SHA384.
  Bytes out(48);
  ASSERT_EQ(tls->hkdf_expand_label(ZQC_BSSL_MD_SHA384, out.data(), out.size(),
                                   secret.data(), secret.size(), "quic ku", 7),
            1);
  // The HkdfLabel structure of TLS 1.3: output length 48 in two bytes, then the label length 13,
  // which is 6 for "tls13 " and 7 for "quic ku". The zero added after the text is the length of
  // the empty context.
  Bytes info = {0, 48, 13};
  for (char ch : std::string("tls13 quic ku")) info.push_back(ch);
  info.push_back(0);
  info.push_back(1);  // T(1): one block is 48 bytes
  unsigned hlen = 0;
  Bytes t1(48);
  // 48 bytes are one SHA-384 output, so the expansion is a single HMAC over info and the counter
  // byte 1. A longer output would need further blocks chained to this one.
  ASSERT_NE(HMAC(EVP_sha384(), secret.data(), static_cast<int>(secret.size()),
                 info.data(), info.size(), t1.data(), &hlen),
            nullptr);
  EXPECT_EQ(out, t1);
}
#endif  // VELA_QUIC_TLS_TEST_OPENSSL

}  // namespace
