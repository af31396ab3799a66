// Access keys, their providers, and the request signer.
#pragma once

#include <cstdint>
#include <string>

namespace NimbusCloud::YORB {

// A plain value of three strings with no validation; a field that was never set reads as an empty
// string, so absent and empty look the same.
class Credentials {
 public:
  Credentials() = default;
  Credentials(const std::string& accessKeyId, const std::string& accessKeySecret,
              const std::string& securityToken = "")
      : id_(accessKeyId), secret_(accessKeySecret), token_(securityToken) {}
  const std::string& AccessKeyId() const { return id_; }
  const std::string& AccessKeySecret() const { return secret_; }
  const std::string& SecurityToken() const { return token_; }
  void setAccessKeyId(const std::string& v) { id_ = v; }
  void setAccessKeySecret(const std::string& v) { secret_ = v; }
  void setSecurityToken(const std::string& v) { token_ = v; }

 private:
  std::string id_;
  std::string secret_;
  std::string token_;
};

// getCredentials returns by value, so a caller holds its own snapshot and must ask again to see
// changed keys.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual Credentials getCredentials() = 0;
};

// Hands out the copy taken at construction; later changes to the caller's Credentials object do
// not reach it.
class SimpleCredentialsProvider : public CredentialsProvider {
 public:
  explicit SimpleCredentialsProvider(const Credentials& credentials) : credentials_(credentials) {}
  SimpleCredentialsProvider(const std::string& accessKeyId, const std::string& accessKeySecret,
                            const std::string& securityToken = "")
      : credentials_(accessKeyId, accessKeySecret, securityToken) {}
  Credentials getCredentials() override { return credentials_; }

 private:
  Credentials credentials_;
};

// Reads the environment on each call and caches nothing, so a changed variable shows up in the
// next result. The environment must not be modified by another thread during the call.
class EnvironmentVariableCredentialsProvider : public CredentialsProvider {
 public:
  Credentials getCredentials() override;
};

class Signer {
 public:
  Signer(int32_t type, const std::string& name, const std::string& version)
      : type_(type), name_(name), version_(version) {}
  virtual ~Signer() = default;
  // The secret is passed on each call and not kept in the base class, so one signer can serve
  // changing credentials.
  virtual std::string generate(const std::string& data, const std::string& secret) const = 0;
  int32_t type() const { return type_; }
  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }

 private:
  int32_t type_;
  std::string name_;
  std::string version_;
};

class HmacSha1Signer : public Signer {
 public:
  // These labels only describe the algorithm; generate does not read them.
  HmacSha1Signer() : Signer(0, "HMAC-SHA1", "1.0") {}
  std::string generate(const std::string& data, const std::string& secret) const override;
};

}  // namespace NimbusCloud::YORB
