/*
 * Supplies the two concrete parts request signing needs: credentials read from the process
 * environment, and a Base64-encoded HMAC-SHA1 signature.
 */
#include "object_storage/auth/credentials.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

namespace NimbusCloud::YORB {

Credentials EnvironmentVariableCredentialsProvider::getCredentials() {
  Credentials credentials;
  const char* id = std::getenv("YORB_ACCESS_KEY_ID");
  // Without an id the result is entirely empty, even if a secret or token is set; a missing secret
  // or token just leaves its own field empty.
  if (!id) return credentials;
  credentials.setAccessKeyId(id);
  if (const char* secret = std::getenv("YORB_ACCESS_KEY_SECRET")) credentials.setAccessKeySecret(secret);
  if (const char* token = std::getenv("YORB_SESSION_TOKEN")) credentials.setSecurityToken(token);
  return credentials;
}

std::string HmacSha1Signer::generate(const std::string& data, const std::string& secret) const {
  if (data.empty()) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (!HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &md_len))
    return {};
  // A SHA-1 digest of 20 bytes encodes to 28 characters plus the terminating NUL that
  // EVP_EncodeBlock writes but leaves out of n.
  unsigned char encoded[64];
  const int n = EVP_EncodeBlock(encoded, md, static_cast<int>(md_len));
  return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
}

}  // namespace NimbusCloud::YORB
