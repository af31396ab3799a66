#include "sdk/base/sdp_utils/certificate_generator_helper.h"

#include <algorithm>
#include <utility>

#include "absl/types/optional.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/rtc_certificate_generator.h"
#include "rtc_base/ssl_identity.h"
#include "rtc_base/time_utils.h"

namespace zuv::base {

namespace {

rtc::scoped_refptr<rtc::RTCCertificate> GenerateEcdsaCertificate() {
  return rtc::RTCCertificateGenerator::GenerateCertificate(rtc::KeyParams::ECDSA(rtc::EC_NIST_P256),
                                                           absl::nullopt);
}

}  // namespace

CertificateGeneratorHelper* CertificateGeneratorHelper::GetInstance() {
  // Never destroyed: at exit the TLS library's own clean-up may already have
  // run, and freeing the key after it is unsafe.
  static CertificateGeneratorHelper* const instance = new CertificateGeneratorHelper(nullptr, nullptr);
  return instance;
}

CertificateGeneratorHelper::CertificateGeneratorHelper(Generator generator, Clock clock)
    : generator_(generator ? std::move(generator) : Generator(&GenerateEcdsaCertificate)),
      clock_(clock ? std::move(clock) : Clock([] { return rtc::TimeUTCMillis(); })) {}

void CertificateGeneratorHelper::GenerateLocked() {
  // The previous certificate is released here; connections made with it
  // keep their own references.
  certificate_ = generator_();
}

rtc::scoped_refptr<rtc::RTCCertificate> CertificateGeneratorHelper::GetCertificate() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Certificates state their expiry in wall-clock milliseconds since 1970.
  const uint64_t now_ms = static_cast<uint64_t>(std::max<int64_t>(clock_(), 0));
  if (!certificate_ || certificate_->HasExpired(now_ms)) GenerateLocked();
  return certificate_;
}

bool CertificateGeneratorHelper::UpdateCertificate() {
  VELA_LOG(INFO) << "update certificate";
  std::lock_guard<std::recursive_mutex> lock(lock_);
  GenerateLocked();
  return true;
}

}  // namespace zuv::base
