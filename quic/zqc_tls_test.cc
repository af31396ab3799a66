// TLS layer: handshakes between a client and a server record in memory,
// with certificates from a test CA made here.
#include "quic/zqc_tls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "quic/tls/boringssl_loader.h"
#include "quic/zqc_test_pki.h"
#include "quic/zqc_stream.h"

namespace {

using zqc_test::Pki;
using zqc_test::TestPki;

// One side: its context, record and everything the callbacks saw.
struct Side {
  // Set once by the pair's constructor and owned here. Both pointers stay null when creation
  // fails, which ready() later reports.
  zqc_tls_engine_ctx_t* ctx = nullptr;
  zqc_tls_conn_t* tls = nullptr;
  // Queue between the sides: the crypto_data callback appends and Pump takes from the front. The
  // level travels with the bytes because the receiver must process them at the level they were
  // sent at.
  std::deque<std::pair<uint32_t, std::vector<uint8_t>>> out;  // level, bytes
  std::vector<uint8_t> peer_tp;
  // Counts deliveries separately, since peer_tp is overwritten on each call and could not show a
  // second one.
  int tp_calls = 0;
  std::vector<int> errors;
  int completed = 0;
  int verify_calls = 0;
  // What the cert_verify callback will answer, 0 accepting the chain. It must be set before the
  // handshake runs.
  int verify_result = 0;
  size_t verify_count = 0;
  std::vector<std::string> sessions;
  std::string alpn_seen;
  std::vector<std::string> snis;
  // What the record logged (all levels; lines written only while the
  // library's log switch is on).
  zqc_logger_t log;
  // The logger's user_data holds this member's address, so a Side has to stay where it was built;
  // a copy or move would leave the logger writing to the old object.
  std::string logged;

  Side() {
    log.log_level = ZQC_LOG_DEBUG;
    log.log_timestamp = 0;
    // The lambda captures nothing, so it converts to a plain function pointer and reaches the
    // string through the user pointer. One newline per call keeps log records apart for searching.
    log.write = [](uint32_t, const char* text, size_t len, void* u) {
      static_cast<std::string*>(u)->append(text, len).push_back('\n');
    };
    log.user_data = &logged;
  }
  // The record goes first because it holds pointers to the context and its callbacks.
  ~Side() {
    zqc_tls_destroy(tls);
    zqc_tls_ctx_destroy(ctx);
  }
};

// Valid only for a pointer that was handed over as a Side; the pair passes &client and &server as
// user_data for this reason.
Side* S(void* u) { return static_cast<Side*>(u); }

// Builds the callback table shared by both roles. Entries not assigned here stay null through the
// value initialisation, including cert_verify when the flag is false, in which case an unanchored
// chain is refused with nobody to ask.
zqc_tls_callbacks_t Callbacks(bool with_cert_verify) {
  zqc_tls_callbacks_t cb{};
  cb.crypto_data = [](uint32_t level, const uint8_t* d, size_t n, void* u) {
    // The bytes are copied, as they are delivered to the peer after this callback has returned.
    S(u)->out.emplace_back(level, std::vector<uint8_t>(d, d + n));
    return 0;
  };
  cb.transport_params = [](const uint8_t* tp, size_t n, void* u) {
    S(u)->peer_tp.assign(tp, tp + n);
    S(u)->tp_calls++;
  };
  cb.alpn_select = [](const char* a, size_t n, void* u) {
    S(u)->alpn_seen.assign(a, n);
    return 0;
  };
  if (with_cert_verify)
    cb.cert_verify = [](const uint8_t* certs[], const size_t lens[], size_t count, void* u) {
      // EXPECT rather than ASSERT, because ASSERT's bare return does not compile in a lambda that
      // returns int. Index 0 is the leaf.
      EXPECT_GT(lens[0], 0u);
      EXPECT_NE(certs[0], nullptr);
      S(u)->verify_calls++;
      S(u)->verify_count = count;
      return S(u)->verify_result;
    };
  // Appends instead of overwriting, since a server may send more than one ticket; the resumption
  // tests take the last.
  cb.new_session = [](const char* s, size_t n, void* u) { S(u)->sessions.emplace_back(s, n); };
  cb.error = [](int code, void* u) { S(u)->errors.push_back(code); };
  cb.handshake_completed = [](void* u) { S(u)->completed++; };
  return cb;
}

// The client's first destination connection ID from the RFC 9001 examples. Initial keys are
// derived from this value, so both sides must be given the same one to read each other's Initial
// packets.
zqc_cid_t Cid() {
  zqc_cid_t c{};
  c.cid_len = 8;
  const uint8_t b[] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  memcpy(c.cid_buf, b, 8);
  return c;
}

// The client's and the server's parameters differ in one byte, so a comparison notices if a side
// is handed its own set instead of the peer's.
const uint8_t kClientTp[] = {0x04, 0x04, 0x80, 0x10, 0x00, 0x00};  // initial_max_data
const uint8_t kServerTp[] = {0x04, 0x04, 0x80, 0x20, 0x00, 0x00};

// The defaults describe a handshake that succeeds with a verified server and no resumption; each
// test changes just the fields it is about.
struct Options {
  const char* ca_file = nullptr;  // null: the test CA
  // Takes precedence over ca_file, which is then ignored.
  bool use_system_store = false;
  const char* host = "quic.test";
  const char* server_cert = "server.pem";
  const char* server_key = "server.key";
  uint32_t verify_flag = ZQC_TLS_VERIFY_PEER;
  bool cert_verify = false;
  int verify_result = 0;
  // Left empty, the server is configured without a ticket key and the client is given no session
  // to save.
  std::vector<uint8_t> ticket_key;
  std::string session;
  const char* alpn = "channel-interop";
};

// Builds both sides and starts the client.
class TlsPair {
 public:
  // Any failure on the way leaves a null record or a non-zero init result instead of stopping the
  // test, as a constructor cannot use ASSERT. Callers check ready() first.
  explicit TlsPair(const Options& o = Options()) {
    const Pki& pki = TestPki();
    // These names are resolved inside the test PKI's directory. The strings are locals, which is
    // enough because the context copies its configuration at creation.
    std::string ca = o.ca_file ? pki.Path(o.ca_file) : pki.Path("ca.pem");
    zqc_tls_config_t ccfg{};
    ccfg.ca_file = o.use_system_store ? nullptr : ca.c_str();
    client.verify_result = o.verify_result;
    auto ccb = Callbacks(o.cert_verify);
    client.ctx = zqc_tls_ctx_create(1, &ccfg, &ccb, nullptr);

    std::string cert = pki.Path(o.server_cert), key = pki.Path(o.server_key);
    zqc_tls_config_t scfg{};
    scfg.cert_file = cert.c_str();
    scfg.private_key_file = key.c_str();
    if (!o.ticket_key.empty()) {
      scfg.session_ticket_key = o.ticket_key.data();
      scfg.session_ticket_key_len = o.ticket_key.size();
    }
    // The server side gets no cert_verify, as checking a chain through the embedder is a client
    // matter.
    auto scb = Callbacks(false);
    server.ctx = zqc_tls_ctx_create(0, &scfg, &scb, nullptr);
    // Without both contexts no record can be made; tls stays null and ready() returns false.
    if (!client.ctx || !server.ctx) return;
    // The registered name is fixed while the client's comes from the options, so a test gets a
    // mismatch by changing o.alpn alone.
    zqc_tls_ctx_register_alpn(server.ctx, "channel-interop", 15);

    zqc_tls_conn_config_t cc{};
    cc.verify_flag = o.verify_flag;
    cc.hostname = o.host;
    cc.alpn = o.alpn;
    cc.trans_params = kClientTp;
    cc.trans_params_len = sizeof kClientTp;
    // An empty string becomes a null pointer, meaning no session to offer.
    cc.session_data = o.session.empty() ? nullptr : o.session.data();
    cc.session_len = o.session.size();
    // The client alone gets a logger, so client.logged holds the lines of one side and cannot be
    // satisfied by the server's output.
    client.tls = zqc_tls_create(client.ctx, &cc, &client.log, &client);
    zqc_tls_conn_config_t sc{};
    sc.trans_params = kServerTp;
    sc.trans_params_len = sizeof kServerTp;
    server.tls = zqc_tls_create(server.ctx, &sc, nullptr, &server);
    zqc_cid_t cid = Cid();
    // Initialising the client also queues its ClientHello in client.out, so there is something to
    // pump as soon as the constructor ends. The server's init derives keys and then waits for
    // data.
    if (client.tls) init_client = zqc_tls_init(client.tls, ZQC_VERSION_INDEX_V1, &cid);
    if (server.tls) init_server = zqc_tls_init(server.tls, ZQC_VERSION_INDEX_V1, &cid);
  }

  // Separates a broken setup from a failed handshake. The init results start at -1, so an init
  // that was never reached counts as a failure too.
  bool ready() const { return client.tls && server.tls && init_client == 0 && init_server == 0; }

  // Moves queued handshake bytes back and forth until nothing moves or one
  // side fails; returns the first failure (0 when none).
  int Pump() {
    // The bound ends an exchange that would otherwise bounce for ever. Running out of work or out
    // of rounds both return 0, so a caller must check completion separately.
    for (int round = 0; round < 20; ++round) {
      bool moved = false;
      for (Side* from : {&client, &server}) {
        Side* to = from == &client ? &server : &client;
        while (!from->out.empty()) {
          // Copied out by value, because pop_front destroys the element and a reference would
          // dangle while the bytes are being processed.
          auto [level, bytes] = from->out.front();
          from->out.pop_front();
          moved = true;
          // Processing can queue an answer on the receiving side. In round one the client's
          // ClientHello makes the server queue its flight, which the second half of the same round
          // delivers; the client's reply then travels in round two.
          int r = zqc_tls_process_crypto_data(to->tls, level, bytes.data(), bytes.size());
          if (r != 0) return r;
        }
      }
      if (!moved) break;
    }
    return 0;
  }

  // Both sides live inside the pair and are destroyed with it, so pointers such as p.client.tls
  // must not be used after its scope ends.
  Side client, server;
  int init_client = -1, init_server = -1;
};

// Seals a packet with one side's keys at `level` and opens it with the other's.
bool Roundtrip(zqc_tls_conn_t* from, zqc_tls_conn_t* to, uint32_t level, uint32_t phase = 0) {
  // Goes in as associated data: it is not encrypted, but opening fails unless the receiver
  // supplies the same four bytes.
  const uint8_t header[] = {0x40, 0x01, 0x02, 0x03};
  // sizeof counts the terminating NUL, so 15 bytes are sealed; with a 16-byte tag that gives 31,
  // well inside the 128-byte buffers.
  const uint8_t payload[] = "stream payload";
  uint8_t sealed[128], opened[128];
  size_t n = 0, m = 0;
  // Packet number 7 and path 0 must be equal in both calls, as the nonce depends on them. The
  // phase is passed to the opening side only; the sealing side uses the phase set on its record. A
  // level without keys makes this return false rather than abort the test.
  if (zqc_tls_encrypt_payload(from, level, 7, 0, header, sizeof header, payload,
                              sizeof payload, sealed, sizeof sealed, &n) != 0)
    return false;
  if (zqc_tls_decrypt_payload(to, level, 7, phase, 0, header, sizeof header, sealed, n, opened,
                              sizeof opened, &m) != 0)
    return false;
  // The length is compared first, so memcmp never looks at bytes that were not written.
  return m == sizeof payload && memcmp(opened, payload, m) == 0;
}

TEST(ZqcTlsHandshake, CompletesWithVerifiedServerAlpnAndTransportParameters) {
  TlsPair p;
  ASSERT_TRUE(p.ready());
  // The ClientHello went out at the Initial level on init.
  ASSERT_FALSE(p.client.out.empty());
  // The first queued chunk decides, since the queue keeps the order of the callbacks.
  EXPECT_EQ(p.client.out.front().first, ZQC_ENC_LEV_INIT);
  ASSERT_EQ(p.Pump(), 0);

  EXPECT_TRUE(zqc_tls_is_handshake_completed(p.client.tls));
  EXPECT_TRUE(zqc_tls_is_handshake_completed(p.server.tls));
  EXPECT_EQ(p.client.completed, 1);
  EXPECT_EQ(p.server.completed, 1);
  EXPECT_TRUE(p.client.errors.empty());
  EXPECT_EQ(p.server.alpn_seen, "channel-interop");
  const char* alpn;
  size_t alen;
  // The name comes with a length and need not end in NUL, so the string is built from both values.
  zqc_tls_get_selected_alpn(p.client.tls, &alpn, &alen);
  EXPECT_EQ(std::string(alpn, alen), "channel-interop");
  EXPECT_EQ(p.client.peer_tp, std::vector<uint8_t>(kServerTp, kServerTp + sizeof kServerTp));
  EXPECT_EQ(p.server.peer_tp, std::vector<uint8_t>(kClientTp, kClientTp + sizeof kClientTp));
  EXPECT_EQ(p.client.tp_calls, 1);
  EXPECT_EQ(p.server.tp_calls, 1);

  // Both sides agree on the keys of every level they share.
  EXPECT_TRUE(Roundtrip(p.client.tls, p.server.tls, ZQC_ENC_LEV_INIT));
  // The Handshake keys are still installed after completion: the record keeps them until they are
  // discarded explicitly.
  EXPECT_TRUE(Roundtrip(p.server.tls, p.client.tls, ZQC_ENC_LEV_HSK));
  EXPECT_TRUE(Roundtrip(p.client.tls, p.server.tls, ZQC_ENC_LEV_1RTT));
  EXPECT_TRUE(Roundtrip(p.server.tls, p.client.tls, ZQC_ENC_LEV_1RTT));
  // AES-GCM and ChaCha20-Poly1305 have a 16-byte tag alike, so the result does not depend on which
  // default cipher was negotiated.
  EXPECT_EQ(zqc_tls_aead_tag_len(p.client.tls, ZQC_ENC_LEV_1RTT), 16);
  // No 0-RTT without a saved session.
  EXPECT_FALSE(zqc_tls_is_early_data_ready(p.client.tls));
  EXPECT_EQ(zqc_tls_is_early_data_accepted(p.client.tls), 0);

  // Discarded Initial keys protect nothing any more.
  zqc_tls_discard_keys(p.client.tls, ZQC_ENC_LEV_INIT);
  // Only the client dropped its keys, so the failure comes from the sealing step and not from the
  // server.
  EXPECT_FALSE(Roundtrip(p.client.tls, p.server.tls, ZQC_ENC_LEV_INIT));
  EXPECT_EQ(zqc_tls_aead_tag_len(p.client.tls, ZQC_ENC_LEV_INIT), ZQC_ETLS_NOT_INIT);
}

TEST(ZqcTlsHandshake, KeyUpdateOnBothSidesKeepsTrafficReadable) {
  TlsPair p;
  ASSERT_TRUE(p.ready());
  ASSERT_EQ(p.Pump(), 0);
  // Traffic from client to server uses the client's send keys and the server's receive keys, so
  // these two updates belong together. The opposite direction is left on its old keys.
  ASSERT_EQ(zqc_tls_update_1rtt_keys(p.client.tls, 1), 0);
  ASSERT_EQ(zqc_tls_update_1rtt_keys(p.server.tls, 0), 0);
  EXPECT_EQ(p.client.tls->key_update_side, 1);
  EXPECT_EQ(p.server.tls->key_update_side, 0);
  ASSERT_EQ(zqc_tls_set_1rtt_key_phase(p.client.tls, 1), 0);
  // Phase-1 packets open only with the phase-1 keys.
  EXPECT_TRUE(Roundtrip(p.client.tls, p.server.tls, ZQC_ENC_LEV_1RTT, 1));
  EXPECT_FALSE(Roundtrip(p.client.tls, p.server.tls, ZQC_ENC_LEV_1RTT, 0));

  // Without 1-RTT protection there is nothing to update.
  TlsPair q;
  ASSERT_TRUE(q.ready());
  // This pair was never pumped, so its client holds Initial keys and nothing for 1-RTT.
  EXPECT_EQ(zqc_tls_update_1rtt_keys(q.client.tls, 1), ZQC_EKEY_UPDATE);
}

// Certificate checks: each case either completes or fails on the client.
struct VerifyCase {
  // Becomes the suffix of the generated test name, so it must be unique and made of letters and
  // digits.
  const char* name;
  const char* ca_file;
  const char* host;
  const char* server_cert;
  const char* server_key;
  uint32_t flags;
  bool cert_verify;
  int verify_result;
  bool succeeds;
  // Compared exactly. A case with cert_verify set and 0 here proves that the embedder was not
  // asked, whatever it would have answered.
  int verify_calls;
  // Compared with the first reported error. A 0 means the errors are not looked at, not that none
  // was reported.
  int error_code;  // X.509 error the error callback must have seen; 0 none
  // The default lets a row leave this column out; null skips the log check.
  const char* line = nullptr;  // a text the client's log must hold
};

class ZqcTlsVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(ZqcTlsVerify, Outcome) {
  const VerifyCase& c = GetParam();
  Options o;
  o.ca_file = c.ca_file;
  o.host = c.host;
  o.server_cert = c.server_cert;
  o.server_key = c.server_key;
  o.verify_flag = c.flags;
  o.cert_verify = c.cert_verify;
  o.verify_result = c.verify_result;
  const bool switch_was = zqc_log_switch();
  zqc_log_switch_set(true);
  TlsPair p(o);
  ASSERT_TRUE(p.ready());
  int r = p.Pump();
  zqc_log_switch_set(switch_was);
  if (c.line) {
    EXPECT_NE(p.client.logged.find(c.line), std::string::npos) << p.client.logged;
  }
  if (c.succeeds) {
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(zqc_tls_is_handshake_completed(p.client.tls));
  } else {
    // The refusal surfaces as the return value of the client's own processing call, which Pump
    // passes on.
    EXPECT_EQ(r, ZQC_ETLS_HANDSHAKE);
    EXPECT_FALSE(zqc_tls_is_handshake_completed(p.client.tls));
    // A refused server must not leave the client with keys that would open its application data.
    EXPECT_FALSE(zqc_tls_is_key_ready(p.client.tls, ZQC_ENC_LEV_1RTT, ZQC_KEY_TYPE_READ));
  }
  EXPECT_EQ(p.client.verify_calls, c.verify_calls);
  if (c.error_code) {
    ASSERT_FALSE(p.client.errors.empty());
    // The callback receives TLS alerts as well as X.509 codes, so later entries may be alerts; the
    // certificate error has to come first.
    EXPECT_EQ(p.client.errors.front(), c.error_code);
  }
}

constexpr uint32_t kPeer = ZQC_TLS_VERIFY_PEER;
constexpr uint32_t kPeerSelf = ZQC_TLS_VERIFY_PEER | ZQC_TLS_VERIFY_ALLOW_SELF_SIGNED;

// Columns follow VerifyCase. Neighbouring rows change one input to isolate a rule: with the wrong
// CA, a chain that includes its root gives error 19 and never reaches the embedder, while the leaf
// alone gives 20 and may be handed over. A self-signed certificate gives 18, or one embedder call
// once bit 1 is set. Keep at least one refusing and one accepting row per rule.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZqcTlsVerify,
    ::testing::Values(
        VerifyCase{"RightCaRightHost", "ca.pem", "quic.test", "server.pem", "server.key", kPeer,
                   false, 0, true, 0, 0},
        // The chain's root is not trusted: refused without asking the embedder.
        VerifyCase{"WrongCaChainWithRoot", "other_ca.pem", "quic.test", "server.pem",
                   "server.key", kPeer, true, 0, false, 0, ZQC_X509_SELF_SIGNED_IN_CHAIN,
                   "|certificate verify failed with err_code:19|"},
        VerifyCase{"WrongCaLeafOnly", "other_ca.pem", "quic.test", "leaf.pem", "server.key",
                   kPeer, false, 0, false, 0, ZQC_X509_NO_LOCAL_ISSUER,
                   "|certificate verify failed with err_code:20|"},
        VerifyCase{"RightCaLeafOnly", "ca.pem", "quic.test", "leaf.pem", "server.key", kPeer,
                   true, 1, true, 0, 0},
        VerifyCase{"WrongHost", "ca.pem", "other.test", "server.pem", "server.key", kPeer,
                   false, 0, false, 0, 62 /* hostname mismatch */},
        VerifyCase{"WrongCaEmbedderRefuses", "other_ca.pem", "quic.test", "leaf.pem",
                   "server.key", kPeer, true, 1, false, 1, 0, "unable to get local issuer certificate"},
        VerifyCase{"WrongCaEmbedderAccepts", "other_ca.pem", "quic.test", "leaf.pem",
                   "server.key", kPeer, true, 0, true, 1, 0},
        // Accepting an unanchored chain never waives the host-name check.
        VerifyCase{"EmbedderAcceptsButHostIsWrong", "other_ca.pem", "other.test", "leaf.pem",
                   "server.key", kPeer, true, 0, false, 1, 0},
        VerifyCase{"SelfSignedRefusedWithoutBit1", "ca.pem", "quic.test", "self.pem",
                   "self.key", kPeer, true, 0, false, 0, ZQC_X509_SELF_SIGNED},
        VerifyCase{"SelfSignedAcceptedByEmbedder", "ca.pem", "quic.test", "self.pem",
                   "self.key", kPeerSelf, true, 0, true, 1, 0},
        VerifyCase{"SelfSignedRefusedByEmbedder", "ca.pem", "quic.test", "self.pem",
                   "self.key", kPeerSelf, true, 7, false, 1, 0},
        // Clearing the verify bit never switches verification off.
        VerifyCase{"VerifyBitOffStillVerifies", "other_ca.pem", "quic.test", "leaf.pem",
                   "server.key", 0, false, 0, false, 0, ZQC_X509_NO_LOCAL_ISSUER}),
    [](const ::testing::TestParamInfo<VerifyCase>& i) { return std::string(i.param.name); });

TEST(ZqcTlsVerifySystemStore, TestCaIsUnknownToTheSystemStore) {
  Options o;
  // Leaves ca_file null in the client's configuration, which selects the system's trust anchors.
  // The result therefore relies on the test CA not being installed on the machine.
  o.use_system_store = true;
  TlsPair p(o);
  ASSERT_TRUE(p.ready());
  EXPECT_EQ(p.Pump(), ZQC_ETLS_HANDSHAKE);
  ASSERT_FALSE(p.client.errors.empty());
  // The chain ends in the test CA, which the system does not trust.
  EXPECT_EQ(p.client.errors.front(), ZQC_X509_SELF_SIGNED_IN_CHAIN);
}

TEST(ZqcTlsContext, ConfigurationChecks) {
  const Pki& pki = TestPki();
  std::string cert = pki.Path("server.pem"), key = pki.Path("server.key");
  zqc_tls_callbacks_t cb = Callbacks(false);
  zqc_tls_config_t cfg{};
  // A server needs a key and a certificate.
  EXPECT_EQ(zqc_tls_ctx_create(0, &cfg, &cb, nullptr), nullptr);
  // The configuration is completed step by step, so each refusal has a single cause left: first
  // both files are absent, then just the certificate, then the ticket key has a bad length.
  cfg.private_key_file = key.c_str();
  EXPECT_EQ(zqc_tls_ctx_create(0, &cfg, &cb, nullptr), nullptr);
  cfg.cert_file = cert.c_str();
  // Ticket key data of 64 bytes is refused; 48 and 80 are taken.
  std::vector<uint8_t> tk(80, 1);
  // The buffer stays at 80 bytes and only the stated length changes, so no case reads past its
  // end.
  cfg.session_ticket_key = tk.data();
  cfg.session_ticket_key_len = 64;
  EXPECT_EQ(zqc_tls_ctx_create(0, &cfg, &cb, nullptr), nullptr);
  for (size_t len : {48u, 80u}) {
    cfg.session_ticket_key_len = len;
    zqc_tls_engine_ctx_t* ctx = zqc_tls_ctx_create(0, &cfg, &cb, nullptr);
    ASSERT_NE(ctx, nullptr) << len;
    EXPECT_EQ(ctx->ticket_key.size, len);
    // The first 16 bytes are the key name. From 80 bytes, 64 remain and split into 32 for HMAC and
    // 32 for AES; from 48, 32 remain and split into 16 and 16.
    EXPECT_EQ(ctx->ticket_key.hmac_len, len == 80 ? 32u : 16u);
    zqc_tls_ctx_destroy(ctx);
  }
  // A key that does not match the certificate is refused.
  std::string self_key = pki.Path("self.key");
  // A valid key file that belongs to another certificate, so loading it works and the pairing is
  // what fails.
  cfg.private_key_file = self_key.c_str();
  cfg.session_ticket_key_len = 0;
  EXPECT_EQ(zqc_tls_ctx_create(0, &cfg, &cb, nullptr), nullptr);
  // A client with a CA bundle that cannot be read fails instead of trusting nothing.
  zqc_tls_config_t ccfg{};
  ccfg.ca_file = "/nonexistent/ca.pem";
  EXPECT_EQ(zqc_tls_ctx_create(1, &ccfg, &cb, nullptr), nullptr);
}

TEST(ZqcTlsContext, AlpnListGrowsAndShrinks) {
  zqc_tls_callbacks_t cb = Callbacks(false);
  zqc_tls_config_t cfg{};
  zqc_tls_engine_ctx_t* ctx = zqc_tls_ctx_create(1, &cfg, &cb, nullptr);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(zqc_tls_ctx_register_alpn(ctx, "", 0), ZQC_EPARAM);
  // One byte above ZQC_TLS_MAX_ALPN_LEN, the shortest name that is too long.
  std::string big(128, 'a');
  EXPECT_EQ(zqc_tls_ctx_register_alpn(ctx, big.c_str(), big.size()), ZQC_EPARAM);
  ASSERT_EQ(zqc_tls_ctx_register_alpn(ctx, "h3", 2), 0);
  size_t cap1 = ctx->alpn_list_cap;
  // The list grows to twice the sum of the new name and the bytes already used, plus one: 2 * (2 +
  // 0) + 1 = 5, enough for the 3-byte entry.
  EXPECT_EQ(cap1, 2u * (2 + 0) + 1);
  // Needs 41 bytes on top of the 3 in use, far beyond a capacity of 5, so the list must be
  // enlarged with its content kept.
  std::string longer(40, 'x');
  ASSERT_EQ(zqc_tls_ctx_register_alpn(ctx, longer.c_str(), longer.size()), 0);
  EXPECT_GT(ctx->alpn_list_cap, cap1);
  ASSERT_EQ(zqc_tls_ctx_register_alpn(ctx, "channel-interop", 15), 0);
  // Each entry costs its name plus one length byte: 1 + 2, 1 + 40 and 1 + 15, together 60.
  EXPECT_EQ(ctx->alpn_list_len, 3u + 41u + 16u);
  EXPECT_EQ(zqc_tls_ctx_unregister_alpn(ctx, "absent", 6), ZQC_ETLS_NO_ALPN);
  // "h" is a prefix of the registered "h3"; the search must compare whole names, lengths included.
  EXPECT_EQ(zqc_tls_ctx_unregister_alpn(ctx, "h", 1), ZQC_ETLS_NO_ALPN);
  // Removes the middle entry, so the one behind it has to move down to close the gap.
  ASSERT_EQ(zqc_tls_ctx_unregister_alpn(ctx, longer.c_str(), longer.size()), 0);
  EXPECT_EQ(ctx->alpn_list_len, 3u + 16u);
  // The expected literal is split after \x0f because the following c is a hex digit and would be
  // read as part of the escape.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ctx->alpn_list), ctx->alpn_list_len),
            std::string("\x02h3\x0f" "channel-interop"));
  zqc_tls_ctx_destroy(ctx);

  // A client refuses an ALPN of 128 bytes or none at all.
  Options o;
  // The pair is built normally up to the client's record, whose creation returns null; the server
  // side is unaffected.
  o.alpn = big.c_str();
  TlsPair p(o);
  EXPECT_EQ(p.client.tls, nullptr);
}

TEST(ZqcTlsServer, MismatchedAlpnFailsTheHandshake) {
  Options o;
  o.alpn = "h3";
  TlsPair p(o);
  ASSERT_TRUE(p.ready());
  // Any non-zero result will do, since which side fails first and with which code is not part of
  // this test.
  EXPECT_NE(p.Pump(), 0);
  EXPECT_FALSE(zqc_tls_is_handshake_completed(p.server.tls));
}

// A fixed 80-byte key, so separately created servers can open each other's tickets. Bytes run 1,
// 8, 15 and so on, wrapping at 256 (index 37 gives 260, stored as 4); the step is odd, so no value
// repeats within the 80.
std::vector<uint8_t> TicketKey() {
  std::vector<uint8_t> k(80);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 7 + 1);
  return k;
}

TEST(ZqcTlsResumption, NoTicketKeyNoSessions) {
  TlsPair p;
  ASSERT_TRUE(p.ready());
  ASSERT_EQ(p.Pump(), 0);
  // The handshake itself succeeds; what is absent is a session allowing early data, the kind
  // new_session reports.
  EXPECT_TRUE(p.client.sessions.empty());
}

TEST(ZqcTlsResumption, SavedSessionResumesWithEarlyDataAccepted) {
  Options o;
  o.ticket_key = TicketKey();
  std::string session;
  {
    // The inner scope destroys the first pair before the second is built. Only the PEM text
    // survives, so resumption has to work from the ticket and the shared key, not from memory in
    // the old server context.
    TlsPair first(o);
    ASSERT_TRUE(first.ready());
    ASSERT_EQ(first.Pump(), 0);
    ASSERT_FALSE(first.client.sessions.empty());
    session = first.client.sessions.back();
    EXPECT_NE(session.find("BEGIN SSL SESSION PARAMETERS"), std::string::npos);
  }
  o.session = session;
  TlsPair second(o);
  ASSERT_TRUE(second.ready());
  // Checked before pumping: the record decides whether to offer the session during setup, without
  // hearing from the server.
  EXPECT_EQ(second.client.tls->resumption, 1u);
  // The ClientHello already gave 0-RTT write keys.
  EXPECT_TRUE(zqc_tls_is_early_data_ready(second.client.tls));
  ASSERT_EQ(second.Pump(), 0);
  // Tried in one direction, as 0-RTT data flows from client to server only.
  EXPECT_TRUE(Roundtrip(second.client.tls, second.server.tls, ZQC_ENC_LEV_0RTT));
  EXPECT_EQ(zqc_tls_is_early_data_accepted(second.client.tls), 1);
  EXPECT_EQ(zqc_tls_is_early_data_accepted(second.server.tls), 1);
}

TEST(ZqcTlsResumption, EarlyDataRejectedUnderAnotherTicketKey) {
  Options o;
  o.ticket_key = TicketKey();
  std::string session;
  {
    TlsPair first(o);
    ASSERT_TRUE(first.ready());
    ASSERT_EQ(first.Pump(), 0);
    ASSERT_FALSE(first.client.sessions.empty());
    session = first.client.sessions.back();
  }
  o.session = session;
  o.ticket_key[0] ^= 0xff;  // another key name: the ticket is not recognised
  TlsPair second(o);
  ASSERT_TRUE(second.ready());
  // The client cannot know yet that the server will not recognise the ticket, so it has its early
  // keys all the same.
  EXPECT_TRUE(zqc_tls_is_early_data_ready(second.client.tls));
  // An unknown ticket is not an error: the server falls back to a full handshake, and just the
  // early data is lost.
  ASSERT_EQ(second.Pump(), 0);
  EXPECT_TRUE(zqc_tls_is_handshake_completed(second.client.tls));
  EXPECT_EQ(zqc_tls_is_early_data_accepted(second.client.tls), -1);
}

// Global because the clock hook is a plain function pointer and its lambda cannot capture a local.
uint64_t g_fake_realtime = 0;

TEST(ZqcTlsResumption, ExpiredSessionIsNotOffered) {
  Options o;
  o.ticket_key = TicketKey();
  std::string session;
  {
    TlsPair first(o);
    ASSERT_TRUE(first.ready());
    ASSERT_EQ(first.Pump(), 0);
    ASSERT_FALSE(first.client.sessions.empty());
    session = first.client.sessions.back();
  }
  // The clock counts microseconds: 8 days are 691,200,000,000, beyond the default lifetime of
  // 604,800 seconds. The ull suffix makes the product 64-bit, as it would overflow 32 bits.
  g_fake_realtime = zqc_realtime_now() + 8ull * 24 * 3600 * 1000000;  // past 7 days
  zqc_set_realtime_now([] { return g_fake_realtime; });
  o.session = session;
  TlsPair second(o);
  // The replaced clock is needed just while the pair is built, when the session's age is judged.
  // It is cleared before the first ASSERT, which would leave the test early and let the fake time
  // reach other tests.
  zqc_set_realtime_now(nullptr);
  ASSERT_TRUE(second.ready());
  EXPECT_EQ(second.client.tls->resumption, 0u);
  EXPECT_FALSE(zqc_tls_is_early_data_ready(second.client.tls));
  ASSERT_EQ(second.Pump(), 0);
  // 0 and not -1: nothing was offered, so there was nothing to reject.
  EXPECT_EQ(zqc_tls_is_early_data_accepted(second.client.tls), 0);
}

TEST(ZqcTlsRecord, NoCryptoNeedsTheLocalSetting) {
  TlsPair p;
  ASSERT_TRUE(p.ready());
  EXPECT_EQ(zqc_tls_set_no_crypto(p.client.tls), ZQC_EPARAM);
  // The refused call must leave the switch untouched, or later packets would go out unprotected.
  EXPECT_EQ(p.client.tls->no_crypto, 0u);
  ASSERT_EQ(p.Pump(), 0);
  // Protected: the sealed bytes differ from the plaintext.
  const uint8_t h[] = {0x40};
  const uint8_t pl[] = "plain";
  uint8_t out[64];
  size_t n = 0;
  ASSERT_EQ(zqc_tls_encrypt_payload(p.client.tls, ZQC_ENC_LEV_1RTT, 1, 0, h, 1, pl, sizeof pl,
                                    out, sizeof out, &n),
            0);
  // Compares the first 6 bytes, the length of the plaintext with its NUL; the sealed output is
  // longer by the tag.
  EXPECT_NE(memcmp(out, pl, sizeof pl), 0);
}

TEST(ZqcTlsRecord, LevelsWithoutProtectionAndRetryTag) {
  TlsPair p;
  ASSERT_TRUE(p.ready());
  uint8_t buf[64];
  size_t n;
  EXPECT_EQ(zqc_tls_encrypt_payload(p.client.tls, ZQC_ENC_LEV_HSK, 0, 0, buf, 1, buf, 1, buf,
                                    sizeof buf, &n),
            ZQC_ETLS_NOT_INIT);
  EXPECT_FALSE(zqc_tls_is_key_ready(p.client.tls, ZQC_ENC_LEV_1RTT, ZQC_KEY_TYPE_WRITE));

  // The Retry tag of RFC 9001 A.4 through the pseudo-packet form.
  std::vector<uint8_t> pseudo = {0x08, 0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  // The Retry packet without its 16-byte tag. It is appended to the length byte and the original
  // connection ID, the same 8 bytes that Cid() returns.
  const uint8_t retry[] = {0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x08, 0xf0, 0x67, 0xa5,
                           0x50, 0x2a, 0x42, 0x62, 0xb5, 0x74, 0x6f, 0x6b, 0x65, 0x6e};
  pseudo.insert(pseudo.end(), retry, retry + sizeof retry);
  uint8_t tag[16];
  ASSERT_EQ(zqc_tls_cal_retry_integrity_tag(p.client.tls, pseudo.data(), pseudo.size(), tag,
                                            sizeof tag, &n),
            0);
  const uint8_t want[] = {0x04, 0xa2, 0x65, 0xba, 0x2e, 0xff, 0x4d, 0x82,
                          0x90, 0x58, 0xfb, 0x3f, 0x0f, 0x24, 0x96, 0xba};
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(memcmp(tag, want, 16), 0);
  // A pseudo-packet whose odcid length runs past its end is refused.
  uint8_t bad[] = {0x09, 0x01};
  // The length byte claims 9 bytes and one follows, so the length must be checked before the ID is
  // read.
  EXPECT_EQ(zqc_tls_cal_retry_integrity_tag(p.client.tls, bad, sizeof bad, tag, sizeof tag, &n),
            ZQC_EPARAM);

  // Initial keys re-derived for a new dcid no longer open the old ones.
  zqc_cid_t other = Cid();
  // One flipped bit is enough to give unrelated Initial keys.
  other.cid_buf[0] ^= 1;
  ASSERT_EQ(zqc_tls_reset_initial(p.client.tls, ZQC_VERSION_INDEX_V1, &other), 0);
  EXPECT_FALSE(Roundtrip(p.client.tls, p.server.tls, ZQC_ENC_LEV_INIT));
  // The server follows with the same ID, after which the two agree again; a reset on one side
  // alone cuts the Initial level off.
  ASSERT_EQ(zqc_tls_reset_initial(p.server.tls, ZQC_VERSION_INDEX_V1, &other), 0);
  EXPECT_TRUE(Roundtrip(p.client.tls, p.server.tls, ZQC_ENC_LEV_INIT));
}


// ---------------------------------------------------------------------------
// A whole handshake through crypto streams: CRYPTO frames are cut in halves
// and delivered in reverse order within each level, so every level is
// reassembled out of order.
struct HsPeer {
  // The stream layer keeps the addresses of state, flags and this object, so an HsPeer must not be
  // copied or moved after construction.
  uint32_t state;
  uint64_t flags = 0;
  zqc_stream_conn_t sc;
  zqc_tls_engine_ctx_t* ctx = nullptr;
  zqc_tls_conn_t* tls = nullptr;
  // One CRYPTO frame in transit. The offset is what lets the receiver put pieces back in order
  // within a level.
  struct Out {
    uint32_t level;
    uint64_t offset;
    std::vector<uint8_t> data;
  };
  std::vector<Out> outbox;
  int sessions = 0;

  // Wires the stream layer to this peer: outgoing crypto bytes land in the outbox, reassembled
  // ones go to the TLS record. The fields and callbacks are filled in before zqc_stream_conn_init
  // runs.
  explicit HsPeer(bool server) : state(server ? ZQC_CONN_STATE_S_INIT : ZQC_CONN_STATE_C_INIT) {
    sc.is_server = server;
    sc.state = &state;
    sc.flags = &flags;
    sc.user_data = this;
    sc.ops.write_crypto = [](void* c, zqc_stream_t* s, uint32_t, uint64_t off, const uint8_t* d,
                             size_t len, size_t* written) {
      // Accepts at most 700 bytes per call and reports the amount through written, so a longer
      // flight must be continued at a later offset: 1500 bytes would take calls of 700, 700 and
      // 100.
      size_t n = std::min<size_t>(len, 700);
      P(c)->outbox.push_back({s->encrypt_level, off, std::vector<uint8_t>(d, d + n)});
      *written = n;
      return 0;
    };
    sc.ops.process_crypto_data = [](void* c, uint32_t level, const uint8_t* d, size_t n) {
      return zqc_tls_process_crypto_data(P(c)->tls, level, d, n);
    };
    EXPECT_EQ(zqc_stream_conn_init(&sc), 0);
  }
  ~HsPeer() {
    // Streams are released while the TLS record still exists, then the record, then the context it
    // points to.
    zqc_stream_conn_release(&sc);
    zqc_tls_destroy(tls);
    zqc_tls_ctx_destroy(ctx);
  }
  static HsPeer* P(void* c) { return static_cast<HsPeer*>(c); }

  static zqc_tls_callbacks_t Callbacks() {
    zqc_tls_callbacks_t cb{};
    cb.crypto_data = [](uint32_t level, const uint8_t* d, size_t n, void* u) {
      // Maps the four levels to the three pending lists. 0-RTT has no list, as TLS sends no
      // handshake data there. The range test comes first in the condition so that the table is
      // never indexed beyond 3.
      static const int kList[] = {0, -1, 1, 2};  // Initial, 0-RTT, Handshake, 1-RTT
      if (level > 3 || kList[level] < 0) return -1;
      // Only queued here; the bytes leave when zqc_process_crypto_write_streams runs in the test's
      // loop.
      return zqc_hs_buffer_append(&P(u)->sc.hs_pending[kList[level]], d, n);
    };
    cb.handshake_completed = [](void* u) { P(u)->flags |= ZQC_CONN_FLAG_TLS_HSK_CMPTD; };
    cb.new_session = [](const char*, size_t, void* u) { P(u)->sessions++; };
    return cb;
  }

  // Delivers `from`'s outbox here, halves in reverse order.
  int Receive(HsPeer& from) {
    std::vector<Out> pieces;
    for (auto& o : from.outbox) {
      // Rounds down, so the second piece takes the odd byte: 701 bytes become 350 at the frame's
      // offset and 351 at offset + 350.
      size_t half = o.data.size() / 2;
      pieces.push_back({o.level, o.offset, std::vector<uint8_t>(o.data.begin(), o.data.begin() + half)});
      pieces.push_back({o.level, o.offset + half, std::vector<uint8_t>(o.data.begin() + half, o.data.end())});
    }
    from.outbox.clear();
    // Reverse within each level; levels stay in order, as keys for a level
    // exist only after the lower level was read.
    std::reverse(pieces.begin(), pieces.end());
    // The sort must be stable, since a plain sort could undo the reversal inside a level. Frames A
    // and B of one level arrive as B2, B1, A2, A1.
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Out& a, const Out& b) { return a.level < b.level; });
    for (auto& p : pieces) {
      zqc_stream_t* s = sc.crypto_streams[p.level];
      // Created on first use: the client starts with its Initial stream and gets the others when
      // data for them arrives.
      if (!s) s = zqc_create_crypto_stream(&sc, p.level, nullptr);
      int r = zqc_crypto_stream_on_frame(s, p.offset, p.data.data(), p.data.size());
      // Read after each piece. Until the gap at the front is filled there is nothing to hand on;
      // once it is, TLS consumes the run and can install the keys that the next level needs.
      if (r == 0) r = zqc_read_crypto_stream(s);
      if (r != 0) return r;
    }
    zqc_process_crypto_read_streams(&sc);
    return sc.err_set ? -1 : 0;
  }
};

TEST(ZqcTlsCryptoStreams, HandshakeReassembledOutOfOrderReachesEstablished) {
  const Pki& pki = TestPki();
  std::string ca = pki.Path("ca.pem"), cert = pki.Path("server.pem"), key = pki.Path("server.key");
  auto ticket = TicketKey();
  HsPeer client(false), server(true);
  // One table serves both roles, because the user pointer tells the callbacks which peer they act
  // for.
  zqc_tls_callbacks_t cb = HsPeer::Callbacks();
  zqc_tls_config_t ccfg{};
  ccfg.ca_file = ca.c_str();
  client.ctx = zqc_tls_ctx_create(1, &ccfg, &cb, nullptr);
  zqc_tls_config_t scfg{};
  scfg.cert_file = cert.c_str();
  scfg.private_key_file = key.c_str();
  scfg.session_ticket_key = ticket.data();
  scfg.session_ticket_key_len = ticket.size();
  server.ctx = zqc_tls_ctx_create(0, &scfg, &cb, nullptr);
  ASSERT_TRUE(client.ctx && server.ctx);
  ASSERT_EQ(zqc_tls_ctx_register_alpn(server.ctx, "channel-interop", 15), 0);
  zqc_tls_conn_config_t cc{};
  cc.hostname = "quic.test";
  cc.alpn = "channel-interop";
  cc.trans_params = kClientTp;
  cc.trans_params_len = sizeof kClientTp;
  client.tls = zqc_tls_create(client.ctx, &cc, nullptr, &client);
  zqc_tls_conn_config_t sc{};
  sc.trans_params = kServerTp;
  sc.trans_params_len = sizeof kServerTp;
  server.tls = zqc_tls_create(server.ctx, &sc, nullptr, &server);
  ASSERT_TRUE(client.tls && server.tls);
  zqc_cid_t cid = Cid();
  // Must exist before the first write pass, which sends the ClientHello that zqc_tls_init queues.
  ASSERT_NE(zqc_create_crypto_stream(&client.sc, ZQC_ENC_LEV_INIT, nullptr), nullptr);
  ASSERT_EQ(zqc_tls_init(client.tls, ZQC_VERSION_INDEX_V1, &cid), 0);
  ASSERT_EQ(zqc_tls_init(server.tls, ZQC_VERSION_INDEX_V1, &cid), 0);
  for (uint32_t l : {ZQC_ENC_LEV_INIT, ZQC_ENC_LEV_HSK, ZQC_ENC_LEV_1RTT})
    ASSERT_NE(zqc_create_crypto_stream(&server.sc, l, nullptr), nullptr);

  // A fixed number of rounds, more than the handshake needs; the later ones move nothing and also
  // give the ticket time to arrive. Each round sends one way, then the other.
  for (int round = 0; round < 10; ++round) {
    zqc_process_crypto_write_streams(&client.sc);
    ASSERT_EQ(server.Receive(client), 0) << round;
    zqc_process_crypto_write_streams(&server.sc);
    ASSERT_EQ(client.Receive(server), 0) << round;
  }
  EXPECT_EQ(client.state, ZQC_CONN_STATE_ESTABED);
  EXPECT_EQ(server.state, ZQC_CONN_STATE_ESTABED);
  EXPECT_TRUE(zqc_tls_is_handshake_completed(client.tls));
  EXPECT_TRUE(zqc_tls_is_handshake_completed(server.tls));
  EXPECT_TRUE(Roundtrip(client.tls, server.tls, ZQC_ENC_LEV_1RTT));
  // The session ticket came as 1-RTT CRYPTO data after the handshake.
  EXPECT_GE(client.sessions, 1);
  // Nothing may be left waiting: bytes still pending would mean that a flight was queued but never
  // written to its stream.
  for (HsPeer* p : {&client, &server})
    for (auto& l : p->sc.hs_pending) EXPECT_TRUE(zqc_list_empty(&l));
}

}  // namespace
