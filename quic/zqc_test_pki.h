// A test PKI made at test time through the BoringSSL shim, shared by the
// QUIC library's tests.
#ifndef VELA_QUIC_ZQC_TEST_PKI_H_
#define VELA_QUIC_ZQC_TEST_PKI_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quic/tls/boringssl_loader.h"

namespace zqc_test {

struct Pem {
  std::string cert, key;
};

inline Pem Generate(const char* cn, const char* dns, bool ca, const Pem* issuer) {
  const zqc_bssl_api* api = zqc_bssl_api_get();
  char *cert = nullptr, *key = nullptr;
  EXPECT_EQ(api->cert_generate(cn, dns, ca ? 1 : 0, 30, issuer ? issuer->cert.c_str() : nullptr,
                               issuer ? issuer->key.c_str() : nullptr, &cert, &key),
            1);
  Pem p{cert ? cert : "", key ? key : ""};
  api->free(cert);
  api->free(key);
  return p;
}

// Files of one test PKI: a CA, a server certificate it signed for
// "quic.test" (sent with the CA as "server.pem", alone as "leaf.pem"), a
// second unrelated CA and a self-signed server certificate.
class Pki {
 public:
  Pki() {
    char tmpl[] = "/tmp/zqc_test_pki_XXXXXX";
    dir_ = mkdtemp(tmpl);
    ca_ = Generate("zqc test ca", nullptr, true, nullptr);
    Pem leaf = Generate("quic.test", "quic.test", false, &ca_);
    Pem other_ca = Generate("zqc other ca", nullptr, true, nullptr);
    self_ = Generate("quic.test", "quic.test", false, nullptr);
    Write("ca.pem", ca_.cert);
    Write("other_ca.pem", other_ca.cert);
    Write("server.pem", leaf.cert + ca_.cert);
    Write("server.key", leaf.key);
    Write("leaf.pem", leaf.cert);
    Write("self.pem", self_.cert);
    Write("self.key", self_.key);
  }
  ~Pki() {
    for (const auto& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  const Pem& ca() const { return ca_; }

 private:
  void Write(const char* name, const std::string& text) {
    std::string path = Path(name);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    files_.push_back(path);
  }
  std::string dir_;
  Pem ca_, self_;
  std::vector<std::string> files_;
};

inline const Pki& TestPki() {
  static const Pki* pki = new Pki();
  return *pki;
}

}  // namespace zqc_test

#endif  // VELA_QUIC_ZQC_TEST_PKI_H_
