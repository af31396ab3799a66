// CertificateGeneratorHelper: the one DTLS certificate of the process. The
// conference client puts it into the configuration of every peer connection
// it builds, so all of them share it, and renews it at every join. Any
// thread may call; one recursive lock serialises the calls, and generation
// (ECDSA P-256, the engine's default lifetime) runs inside it.
#pragma once

#include <stdint.h>

#include <functional>
#include <mutex>

#include "api/scoped_refptr.h"
#include "rtc_base/rtc_certificate.h"

namespace zuv::base {

class CertificateGeneratorHelper {
 public:
  using Generator = std::function<rtc::scoped_refptr<rtc::RTCCertificate>()>;
  // Wall-clock milliseconds since 1970, as certificates state their expiry.
  using Clock = std::function<int64_t()>;

  // The process instance, made on first use and kept until exit.
  static CertificateGeneratorHelper* GetInstance();

  // A separate instance (tests); empty functions take the defaults
  // (rtc::RTCCertificateGenerator, rtc::TimeUTCMillis).
  CertificateGeneratorHelper(Generator generator, Clock clock);

  CertificateGeneratorHelper(const CertificateGeneratorHelper&) = delete;
  CertificateGeneratorHelper& operator=(const CertificateGeneratorHelper&) = delete;

  // The cached certificate while it has not expired, else a new one (cached).
  // Null when generation fails; the next call tries again.
  rtc::scoped_refptr<rtc::RTCCertificate> GetCertificate();
  // Replaces the certificate with a new one (null when generation fails).
  // Logs "update certificate". Returns true.
  bool UpdateCertificate();

 private:
  void GenerateLocked();

  const Generator generator_;
  const Clock clock_;
  std::recursive_mutex lock_;
  rtc::scoped_refptr<rtc::RTCCertificate> certificate_;
};

}  // namespace zuv::base
