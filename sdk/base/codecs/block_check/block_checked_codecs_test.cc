// The decorators' core count: what the wrapped codec is told under an
// affinity mask narrower than the machine, for both encoder entries and
// the decoder's Configure.
#include "sdk/base/codecs/block_check/block_checked_codecs.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <memory>
#include <vector>

#include "media_engine/rtc_base/usable_cores.h"

namespace vela::media {
namespace {

// Filled in by the recording codecs. -1 means the entry point was not called, and since each
// expected count is at least 1, a call that was not forwarded fails the comparison.
struct Seen {
  int legacy_init = -1;
  int init = -1;
  int configure = -1;
};

// Overrides both InitEncode overloads and records them separately, so a decorator that sent one
// overload through the other would be noticed.
class RecordingEncoder : public webrtc::VideoEncoder {
 public:
  explicit RecordingEncoder(Seen* seen) : seen_(seen) {}
  int32_t InitEncode(const webrtc::VideoCodec*, int32_t number_of_cores, size_t) override {
    seen_->legacy_init = number_of_cores;
    return 0;
  }
  int InitEncode(const webrtc::VideoCodec*, const Settings& settings) override {
    seen_->init = settings.number_of_cores;
    // This and the next check cover the fields the decorator copies when it rebuilds the settings
    // around the new core count.
    EXPECT_EQ(settings.max_payload_size, 1200u);
    EXPECT_TRUE(settings.capabilities.loss_notification);
    return 0;
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback*) override { return 0; }
  int32_t Release() override { return 0; }
  int32_t Encode(const webrtc::VideoFrame&, const std::vector<webrtc::VideoFrameType>*) override { return 0; }
  void SetRates(const RateControlParameters&) override {}

 private:
  Seen* const seen_;
};

class RecordingDecoder : public webrtc::VideoDecoder {
 public:
  explicit RecordingDecoder(Seen* seen) : seen_(seen) {}
  bool Configure(const Settings& settings) override {
    seen_->configure = settings.number_of_cores();
    // Shows that bounding the core count left the rest of the decoder settings intact.
    EXPECT_EQ(settings.codec_type(), webrtc::kVideoCodecVP8);
    return true;
  }
  int32_t Decode(const webrtc::EncodedImage&, bool, int64_t) override { return 0; }
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback*) override { return 0; }
  int32_t Release() override { return 0; }

 private:
  Seen* const seen_;
};

// The calling thread pinned to the first `cpus` CPUs of its mask for the
// scope's lifetime.
class ScopedAffinity {
 public:
  // Pid 0 means the calling thread. The narrow mask is taken from the CPUs already allowed, since
  // low CPU numbers may not be: from a mask of {3, 5, 7}, two CPUs gives {3, 5}.
  explicit ScopedAffinity(int cpus) {
    CPU_ZERO(&saved_);
    sched_getaffinity(0, sizeof(saved_), &saved_);
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      CPU_SET(cpu, &narrow);
      ++taken;
    }
    // A constructor cannot return a result, so success is kept for the test to assert through
    // ok().
    ok_ = sched_setaffinity(0, sizeof(narrow), &narrow) == 0;
  }
  // Restoring the saved mask at the end of each case lets the next one choose from the full set
  // again.
  ~ScopedAffinity() { sched_setaffinity(0, sizeof(saved_), &saved_); }
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

// Returns 0 when the mask cannot be read, which the test's first assertion turns into a failure.
int MaskCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
}

TEST(BlockCheckedCodecsTest, CodecsAreToldNoMoreCoresThanTheProcessMayRunOn) {
  struct Case {
    int mask_cpus;  // 0: the whole mask
    int asked;
    int told;       // -1: the whole mask's count
  };
  const Case cases[] = {
      {1, 16, 1},   // a pinned process: one thread, not sixteen spinning on one CPU
      {2, 16, 2},
      {2, 2, 2},
      {2, 1, 1},    // fewer asked than usable: unchanged
      {0, 1, 1},
      {0, 4096, -1},
  };
  const int all = MaskCpus();
  ASSERT_GT(all, 0);
  // A cgroup quota may bound the whole mask further.
  const int usable = static_cast<int>(base::UsableCores());
  ASSERT_LE(usable, all);
  for (const Case& c : cases) {
    // On a machine with one usable CPU, the cases that need a mask of two are skipped rather than
    // failed.
    if (c.mask_cpus > usable) continue;
    SCOPED_TRACE(::testing::Message() << "mask of " << c.mask_cpus << " CPUs, " << c.asked << " asked");
    // A mask of 0 becomes the full count, which pins the thread to the mask it already had.
    ScopedAffinity affinity(c.mask_cpus ? c.mask_cpus : all);
    ASSERT_TRUE(affinity.ok());
    const int told = c.told < 0 ? usable : c.told;
    Seen seen;
    // The decorators only pass the configuration on to watch entries, so null is enough here.
    BlockCheckedVideoEncoder encoder(std::make_unique<RecordingEncoder>(&seen), nullptr);
    webrtc::VideoCodec codec;
    encoder.InitEncode(&codec, c.asked, 1200);
    webrtc::VideoEncoder::Capabilities capabilities(true);
    encoder.InitEncode(&codec, webrtc::VideoEncoder::Settings(capabilities, c.asked, 1200));
    BlockCheckedVideoDecoder decoder(std::make_unique<RecordingDecoder>(&seen), nullptr);
    webrtc::VideoDecoder::Settings settings;
    settings.set_codec_type(webrtc::kVideoCodecVP8);
    settings.set_number_of_cores(c.asked);
    EXPECT_TRUE(decoder.Configure(settings));
    EXPECT_EQ(seen.legacy_init, told);
    EXPECT_EQ(seen.init, told);
    EXPECT_EQ(seen.configure, told);
  }
}

}  // namespace
}  // namespace vela::media
