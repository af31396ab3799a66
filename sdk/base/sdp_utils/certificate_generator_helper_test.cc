/*
 * Checks the certificate cache with real ECDSA certificates: one object is handed out until an
 * update or its expiry, a failed generation is tried again, and parallel callers end up with the
 * same object. The first test works on the process instance, whose certificate outlives the test;
 * the others build their own helper and steer it through an injected generator or clock. Comparing
 * two scoped_refptr values compares pointers, so equality here means the very same certificate
 * object.
 */
#include "sdk/base/sdp_utils/certificate_generator_helper.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/rtc_certificate_generator.h"
#include "rtc_base/ssl_certificate.h"
#include "rtc_base/ssl_identity.h"
#include "rtc_base/time_utils.h"

namespace zuv::base {
namespace {

// Without a lifetime the generator applies its own default; a value is taken as milliseconds from
// now.
rtc::scoped_refptr<rtc::RTCCertificate> Generate(absl::optional<uint64_t> lifetime_ms = absl::nullopt) {
  return rtc::RTCCertificateGenerator::GenerateCertificate(rtc::KeyParams::ECDSA(), lifetime_ms);
}

TEST(CertificateGeneratorHelperTest, TheProcessCertificateIsSharedUntilUpdated) {
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kInfo);
  CertificateGeneratorHelper* helper = CertificateGeneratorHelper::GetInstance();
  ASSERT_EQ(helper, CertificateGeneratorHelper::GetInstance());
  rtc::scoped_refptr<rtc::RTCCertificate> first = helper->GetCertificate();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetSSLCertificate().GetStats()->fingerprint_algorithm, "sha-256");
  // The engine's default lifetime, far from over.
  EXPECT_GT(first->Expires(), static_cast<uint64_t>(rtc::TimeUTCMillis()) + 24 * 3600 * 1000ull);
  EXPECT_EQ(helper->GetCertificate(), first);
  EXPECT_TRUE(helper->UpdateCertificate());
  EXPECT_TRUE(sink.Contains("update certificate"));
  rtc::scoped_refptr<rtc::RTCCertificate> second = helper->GetCertificate();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  // Different pointers could still wrap one certificate, so the encoded contents are compared as
  // well.
  EXPECT_NE(second->GetSSLCertificate().ToPEMString(), first->GetSSLCertificate().ToPEMString());
  // Earlier holders keep theirs.
  EXPECT_TRUE(first->GetSSLCertificate().ToPEMString().size() > 0);
}

TEST(CertificateGeneratorHelperTest, FirstCallOfEitherOperationCreatesTheCertificate) {
  std::atomic<int> made{0};
  auto counting = [&made] {
    ++made;
    return Generate();
  };
  CertificateGeneratorHelper by_get(counting, nullptr);
  EXPECT_TRUE(by_get.GetCertificate());
  EXPECT_EQ(made.load(), 1);
  // Both helpers share the counter, so 2 means one generation each. The later GetCertificate finds
  // the certificate that UpdateCertificate cached and leaves the count at 2.
  CertificateGeneratorHelper by_update(counting, nullptr);
  EXPECT_TRUE(by_update.UpdateCertificate());
  EXPECT_EQ(made.load(), 2);
  EXPECT_TRUE(by_update.GetCertificate());
  EXPECT_EQ(made.load(), 2);
}

TEST(CertificateGeneratorHelperTest, FailedGenerationGivesNullAndIsRetried) {
  int calls = 0;
  // Call 1 comes from UpdateCertificate and call 2 from the first GetCertificate, both null. Call
  // 3 succeeds and is cached, so the last request leaves the count at 3.
  CertificateGeneratorHelper helper(
      [&calls]() -> rtc::scoped_refptr<rtc::RTCCertificate> { return ++calls < 3 ? nullptr : Generate(); },
      nullptr);
  EXPECT_TRUE(helper.UpdateCertificate());  // true although nothing was made
  EXPECT_FALSE(helper.GetCertificate());
  rtc::scoped_refptr<rtc::RTCCertificate> made = helper.GetCertificate();
  EXPECT_TRUE(made);
  EXPECT_EQ(helper.GetCertificate(), made);
  EXPECT_EQ(calls, 3);
}

TEST(CertificateGeneratorHelperTest, ExpiryIsJudgedOnTheWallClockInMilliseconds) {
  // A certificate whose lifetime is over at once: with the default clock
  // (milliseconds since 1970) the next request renews it.
  int made = 0;
  CertificateGeneratorHelper helper(
      [&made] {
        ++made;
        return Generate(made == 1 ? absl::optional<uint64_t>(0) : absl::nullopt);
      },
      nullptr);
  // The helper checks expiry only on what it has cached, not on what it has just generated, so
  // this first call returns the zero-lifetime certificate.
  rtc::scoped_refptr<rtc::RTCCertificate> expired = helper.GetCertificate();
  ASSERT_TRUE(expired);
  ASSERT_LE(expired->Expires(), static_cast<uint64_t>(rtc::TimeUTCMillis()));
  rtc::scoped_refptr<rtc::RTCCertificate> renewed = helper.GetCertificate();
  EXPECT_NE(renewed, expired);
  EXPECT_EQ(helper.GetCertificate(), renewed);
  EXPECT_EQ(made, 2);

  // An injected clock: renewal exactly when the expiry time is reached.
  int64_t now_ms = rtc::TimeUTCMillis();
  // The clock lambda reads now_ms by reference, so each assignment below moves the helper's time.
  // One millisecond before Expires() the certificate is kept; at Expires() itself it counts as
  // expired.
  CertificateGeneratorHelper clocked([] { return Generate(); }, [&now_ms] { return now_ms; });
  rtc::scoped_refptr<rtc::RTCCertificate> cert = clocked.GetCertificate();
  ASSERT_TRUE(cert);
  now_ms = static_cast<int64_t>(cert->Expires()) - 1;
  EXPECT_EQ(clocked.GetCertificate(), cert);
  now_ms = static_cast<int64_t>(cert->Expires());
  EXPECT_NE(clocked.GetCertificate(), cert);
}

TEST(CertificateGeneratorHelperTest, ConcurrentCallersShareOneCertificate) {
  CertificateGeneratorHelper helper(nullptr, nullptr);
  // Sized before the threads start, so each one writes its own element and nothing reallocates.
  std::vector<rtc::scoped_refptr<rtc::RTCCertificate>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = helper.GetCertificate(); });
  for (auto& t : threads) t.join();
  for (const auto& c : got) EXPECT_EQ(c, got.front());
  // Eight nulls would also compare equal, hence this check.
  EXPECT_TRUE(got.front());
}

}  // namespace
}  // namespace zuv::base
