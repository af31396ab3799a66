#include "testing/test_pki/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <filesystem>

namespace vela::testing {

namespace {

EVP_PKEY* NewKey() {
  return EVP_EC_gen("P-256");
}

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext)
    return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

X509* NewCert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
              bool is_ca, const std::string& san) {
  static std::atomic<long> serial{1};
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial.fetch_add(1) + time(nullptr));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  bool ok = true;
  if (is_ca) {
    ok = ok && AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok = ok && AddExtension(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
    ok = ok && AddExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    ok = ok && AddExtension(cert, signer, NID_authority_key_identifier, "keyid");
    if (!san.empty())
      ok = ok && AddExtension(cert, signer, NID_subject_alt_name, san);
  }
  ok = ok && X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f)
    return false;
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  fclose(f);
  return ok;
}

std::string SanText(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) {
  std::string san;
  for (const auto& n : dns_names)
    san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
  for (const auto& ip : ips)
    san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  return san;
}

}  // namespace

TestPki::TestPki() {
  char pattern[] = "/tmp/vela-pki-XXXXXX";
  if (!mkdtemp(pattern))
    return;
  dir_ = pattern;
  EVP_PKEY* key = NewKey();
  X509* cert = key ? NewCert(key, "Vela Test CA", nullptr, nullptr, true, "") : nullptr;
  ca_key_ = key;
  ca_cert_ = cert;
  ok_ = cert && WritePem(ca_file(), cert, nullptr);
  // A second CA that signs nothing of ours: trusting it must fail verification.
  EVP_PKEY* wrong_key = ok_ ? NewKey() : nullptr;
  X509* wrong = wrong_key ? NewCert(wrong_key, "Vela Wrong CA", nullptr, nullptr, true, "") : nullptr;
  ok_ = ok_ && wrong && WritePem(wrong_ca_file(), wrong, nullptr);
  X509_free(wrong);
  EVP_PKEY_free(wrong_key);
}

TestPki::~TestPki() {
  X509_free(static_cast<X509*>(ca_cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(ca_key_));
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool TestPki::MakeLeaf(const std::string& name, const std::vector<std::string>& dns_names,
                       const std::vector<std::string>& ip_addresses) {
  if (!ok_)
    return false;
  EVP_PKEY* key = NewKey();
  X509* cert = key ? NewCert(key, dns_names.empty() ? name : dns_names[0], static_cast<X509*>(ca_cert_),
                             static_cast<EVP_PKEY*>(ca_key_), false, SanText(dns_names, ip_addresses))
                   : nullptr;
  bool ok = cert && WritePem(dir_ + "/" + name + ".pem", cert, nullptr) &&
            WritePem(dir_ + "/" + name + ".key", nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

bool TestPki::MakeUntrustedLeaf(const std::string& name, const std::vector<std::string>& dns_names) {
  if (!ok_)
    return false;
  EVP_PKEY* other_ca_key = NewKey();
  X509* other_ca = NewCert(other_ca_key, "Untrusted CA", nullptr, nullptr, true, "");
  EVP_PKEY* key = NewKey();
  X509* cert = other_ca ? NewCert(key, dns_names.empty() ? name : dns_names[0], other_ca, other_ca_key,
                                  false, SanText(dns_names, {}))
                        : nullptr;
  bool ok = cert && WritePem(dir_ + "/" + name + ".pem", cert, nullptr) &&
            WritePem(dir_ + "/" + name + ".key", nullptr, key);
  X509_free(cert);
  X509_free(other_ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(other_ca_key);
  return ok;
}

bool TestPki::MakeLocalhostLeaf(const std::string& name) {
  return MakeLeaf(name, {"localhost"}, {"127.0.0.1", "::1"});
}

TestPki& SharedServerPki() {
  static auto* p = [] {
    auto* made = new TestPki();
    made->MakeLeaf("server", {"vela.test"}, {"127.0.0.1", "::1"});
    made->MakeUntrustedLeaf("rogue", {"vela.test"});
    return made;
  }();
  return *p;
}

}  // namespace vela::testing
