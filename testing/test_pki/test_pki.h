// Test support: a throw-away PKI made at test time: a CA ("ca.pem"), a
// second CA that signs nothing ("wrong-ca.pem") and leaf certificates.
//
//   vela::testing::TestPki pki;
//   pki.MakeLocalhostLeaf("server");   // server.pem / server.key
//   ... trust pki.ca_file(); pki.wrong_ca_file() must be refused ...
#pragma once

#include <string>
#include <vector>

namespace vela::testing {

// A temporary directory with a fresh CA ("ca.pem") in it; removed with the
// object.
class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  // A CA that signed nothing here: trusting it instead of ca_file() must fail.
  std::string wrong_ca_file() const { return dir_ + "/wrong-ca.pem"; }
  std::string cert_file(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string key_file(const std::string& name) const { return dir_ + "/" + name + ".key"; }
  // Writes <name>.pem and <name>.key: a certificate signed by the CA for the
  // given DNS names and IP addresses. False on failure.
  bool MakeLeaf(const std::string& name,
                const std::vector<std::string>& dns_names,
                const std::vector<std::string>& ip_addresses);
  // A leaf for "localhost", 127.0.0.1 and ::1 signed by the CA.
  bool MakeLocalhostLeaf(const std::string& name);
  // A certificate for the names signed by a CA that nobody trusts.
  bool MakeUntrustedLeaf(const std::string& name, const std::vector<std::string>& dns_names);

 private:
  std::string dir_;
  bool ok_ = false;
  void* ca_key_ = nullptr;   // EVP_PKEY*
  void* ca_cert_ = nullptr;  // X509*
};

// A process-wide PKI for the connection tests: "server" for "vela.test",
// 127.0.0.1 and ::1, and "rogue" for "vela.test" signed by a CA nobody trusts.
TestPki& SharedServerPki();

}  // namespace vela::testing
