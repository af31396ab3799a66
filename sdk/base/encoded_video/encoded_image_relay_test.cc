#include "sdk/base/encoded_video/encoded_image_relay.h"

#include <stdlib.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "gtest/gtest.h"

// Allocations made by this thread while counting is on.
namespace {
thread_local bool g_counting = false;
thread_local int g_allocations = 0;
}  // namespace

void* operator new(size_t size) {
  if (g_counting) ++g_allocations;
  if (void* p = malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  if (g_counting) ++g_allocations;
  if (void* p = malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  free(p);
}
void operator delete[](void* p) noexcept {
  free(p);
}
void operator delete(void* p, size_t) noexcept {
  free(p);
}
void operator delete[](void* p, size_t) noexcept {
  free(p);
}

namespace zuv::base {
namespace {

struct AllocationCount {
  AllocationCount() {
    g_allocations = 0;
    g_counting = true;
  }
  ~AllocationCount() { g_counting = false; }
  int count() const { return g_allocations; }
};

class RecordingObserver : public EncodedImageObserver {
 public:
  std::function<void(EncodedFrameRecord&)> on_frame;
  int calls = 0;
  std::vector<std::vector<uint8_t>> payloads;

  void OnEncodedFrame(EncodedFrameRecord& record) override {
    ++calls;
    payloads.emplace_back(record.payload.get(), record.payload.get() + record.payload_length);
    if (on_frame) on_frame(record);
  }
};

webrtc::EncodedImage Image(const std::vector<uint8_t>& bytes, webrtc::VideoFrameType type) {
  webrtc::EncodedImage image;
  image.SetEncodedData(webrtc::EncodedImageBuffer::Create(bytes.data(), bytes.size()));
  image._frameType = type;
  return image;
}

const std::vector<uint8_t> kRelayedAccessUnit = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce,
                                                 0, 0, 0, 1, 0x65, 0x88, 0x84};

TEST(EncodedImageRelayTest, EachImageReachesTheObserverOnceWithItsBytes) {
  auto observer = std::make_shared<RecordingObserver>();
  EncodedImageRelay relay(observer);
  webrtc::CodecSpecificInfo info;
  info.codecType = webrtc::kVideoCodecH264;
  info.codecSpecific.H264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
  info.codecSpecific.H264.idr_frame = true;
  info.end_of_picture = false;
  observer->on_frame = [](EncodedFrameRecord& record) {
    EXPECT_EQ(record.reserved_a, 0u);
    EXPECT_EQ(record.reserved_b, 0u);
    EXPECT_FALSE(record.flag);
    EXPECT_EQ(record.reserved_e, -1);
    EXPECT_EQ(record.payload_length, kRelayedAccessUnit.size());
    EXPECT_EQ(record.buffer_size, kRelayedAccessUnit.size());
    EXPECT_EQ(record.frame_type, webrtc::VideoFrameType::kVideoFrameKey);
    ASSERT_TRUE(record.codec_info);
    EXPECT_EQ(record.codec_info->codecType, webrtc::kVideoCodecH264);
    EXPECT_TRUE(record.codec_info->codecSpecific.H264.idr_frame);
    // Only the type and the codec-specific part are copied.
    EXPECT_TRUE(record.codec_info->end_of_picture);
    ASSERT_TRUE(record.fragmentation);
    // The Annex-B scan: SPS, PPS, IDR slice after 4-, 3- and 4-byte codes.
    ASSERT_EQ(record.fragmentation->count, 3);
    EXPECT_EQ(std::vector<uint64_t>(record.fragmentation->offset.get(), record.fragmentation->offset.get() + 3),
              (std::vector<uint64_t>{4, 9, 15}));
    EXPECT_EQ(std::vector<uint64_t>(record.fragmentation->length.get(), record.fragmentation->length.get() + 3),
              (std::vector<uint64_t>{2, 2, 3}));
    EXPECT_EQ(std::vector<uint8_t>(record.fragmentation->nal_type.get(), record.fragmentation->nal_type.get() + 3),
              (std::vector<uint8_t>{7, 8, 5}));
    EXPECT_FALSE(record.fragmentation->time_diff);
  };
  const auto result = relay.OnEncodedImage(Image(kRelayedAccessUnit, webrtc::VideoFrameType::kVideoFrameKey), &info);
  EXPECT_EQ(result.error, webrtc::EncodedImageCallback::Result::OK);
  EXPECT_EQ(result.frame_id, 0u);
  EXPECT_FALSE(result.drop_next_frame);
  EXPECT_EQ(observer->calls, 1);
  EXPECT_EQ(observer->payloads, (std::vector<std::vector<uint8_t>>{kRelayedAccessUnit}));
}

TEST(EncodedImageRelayTest, GoneObserverGetsNothingAndNothingIsAllocated) {
  auto observer = std::make_shared<RecordingObserver>();
  EncodedImageRelay relay(observer);
  observer.reset();
  const webrtc::EncodedImage image = Image(kRelayedAccessUnit, webrtc::VideoFrameType::kVideoFrameDelta);
  AllocationCount allocations;
  const auto result = relay.OnEncodedImage(image, nullptr);
  EXPECT_EQ(allocations.count(), 0);
  EXPECT_EQ(result.error, webrtc::EncodedImageCallback::Result::OK);
  // And a live observer does allocate (the count is real).
  auto live = std::make_shared<RecordingObserver>();
  EncodedImageRelay live_relay(live);
  g_allocations = 0;
  live_relay.OnEncodedImage(image, nullptr);
  EXPECT_GT(allocations.count(), 0);
}

TEST(EncodedImageRelayTest, ZeroLengthImageComesWithAnAllocatedPayload) {
  auto observer = std::make_shared<RecordingObserver>();
  observer->on_frame = [](EncodedFrameRecord& record) {
    EXPECT_NE(record.payload, nullptr);
    EXPECT_EQ(record.payload_length, 0u);
    ASSERT_TRUE(record.fragmentation);
    EXPECT_EQ(record.fragmentation->count, 0);
    EXPECT_FALSE(record.fragmentation->offset);
  };
  EncodedImageRelay relay(observer);
  relay.OnEncodedImage(Image({}, webrtc::VideoFrameType::kVideoFrameDelta), nullptr);
  EXPECT_EQ(observer->calls, 1);
}

TEST(EncodedImageRelayTest, FragmentationCopyKeepsTheSourcesArrays) {
  struct Case {
    std::string name;
    uint16_t count;
    bool offset, length, time_diff, payload_type, nal_type;
  };
  const std::vector<Case> cases = {
      {"all arrays", 3, true, true, true, true, true},
      {"offsets and lengths only", 2, true, true, false, false, false},
      {"time differences only", 1, false, false, true, false, false},
      {"count zero", 0, true, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FragmentationHeader source;
    source.count = c.count;
    const uint16_t n = std::max<uint16_t>(c.count, 1);
    if (c.offset) source.offset.reset(new uint64_t[n]{11});
    if (c.length) source.length.reset(new uint64_t[n]{22});
    if (c.time_diff) source.time_diff.reset(new uint16_t[n]{33});
    if (c.payload_type) source.payload_type.reset(new uint8_t[n]{44});
    if (c.nal_type) source.nal_type.reset(new uint8_t[n]{5});
    auto observer = std::make_shared<RecordingObserver>();
    observer->on_frame = [&](EncodedFrameRecord& record) {
      const FragmentationHeader& copy = *record.fragmentation;
      EXPECT_EQ(copy.count, c.count);
      const bool any = c.count > 0;
      EXPECT_EQ(bool(copy.offset), any && c.offset);
      EXPECT_EQ(bool(copy.length), any && c.length);
      EXPECT_EQ(bool(copy.time_diff), any && c.time_diff);
      EXPECT_EQ(bool(copy.payload_type), any && c.payload_type);
      EXPECT_EQ(bool(copy.nal_type), any && c.nal_type);
      if (copy.offset) {
        EXPECT_NE(copy.offset.get(), source.offset.get());
        EXPECT_EQ(copy.offset[0], 11u);
      }
      if (copy.time_diff) {
        EXPECT_EQ(copy.time_diff[0], 33u);
      }
    };
    EncodedImageRelay relay(observer);
    relay.OnEncodedImage(Image(kRelayedAccessUnit, webrtc::VideoFrameType::kVideoFrameDelta), nullptr, &source);
    EXPECT_EQ(observer->calls, 1);
  }
}

// What the observer moves out stays valid after the call; the rest is freed
// (LeakSanitizer checks the latter).
TEST(EncodedImageRelayTest, ObserverMayTakeTheBuffersOver) {
  auto observer = std::make_shared<RecordingObserver>();
  std::unique_ptr<uint8_t[]> taken;
  std::unique_ptr<FragmentationHeader> fragmentation;
  observer->on_frame = [&](EncodedFrameRecord& record) {
    taken = std::move(record.payload);
    fragmentation = std::move(record.fragmentation);
  };
  EncodedImageRelay relay(observer);
  relay.OnEncodedImage(Image(kRelayedAccessUnit, webrtc::VideoFrameType::kVideoFrameKey), nullptr);
  ASSERT_TRUE(taken);
  EXPECT_EQ(std::vector<uint8_t>(taken.get(), taken.get() + kRelayedAccessUnit.size()), kRelayedAccessUnit);
  ASSERT_TRUE(fragmentation);
  EXPECT_EQ(fragmentation->count, 3);
  observer->on_frame = nullptr;
  relay.OnEncodedImage(Image(kRelayedAccessUnit, webrtc::VideoFrameType::kVideoFrameKey), nullptr);
  EXPECT_EQ(observer->calls, 2);
}

// The relay's promotion keeps the observer alive while it runs, even when
// its last other owner lets go from inside the call.
TEST(EncodedImageRelayTest, ObserverReleasedDuringDeliveryIsDisposedAfterIt) {
  struct Observer : EncodedImageObserver {
    std::shared_ptr<Observer>* self = nullptr;
    bool* destroyed = nullptr;
    ~Observer() override { *destroyed = true; }
    void OnEncodedFrame(EncodedFrameRecord& record) override {
      self->reset();
      EXPECT_FALSE(*destroyed);
      EXPECT_EQ(record.payload_length, kRelayedAccessUnit.size());
    }
  };
  bool destroyed = false;
  auto observer = std::make_shared<Observer>();
  observer->self = &observer;
  observer->destroyed = &destroyed;
  EncodedImageRelay relay(observer);
  relay.OnEncodedImage(Image(kRelayedAccessUnit, webrtc::VideoFrameType::kVideoFrameKey), nullptr);
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(observer);
}

TEST(AnnexBScanTest, Table) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> offsets, lengths;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}},
      {"no start code", {0x65, 0, 0, 1, 0x41}, {}, {}},
      {"three-byte code only", {0, 0, 1}, {3}, {0}},
      {"one unit", {0, 0, 1, 0x65, 1, 2}, {3}, {3}},
      {"zero bytes inside a unit", {0, 0, 0, 1, 0x41, 0, 0, 2, 0, 0, 1, 0x41}, {4, 11}, {4, 1}},
      {"trailing zeros belong to the unit", {0, 0, 1, 0x41, 0, 0}, {3}, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FragmentationHeader header;
    ScanAnnexB(c.bytes.data(), c.bytes.size(), &header);
    ASSERT_EQ(header.count, c.offsets.size());
    for (size_t i = 0; i < c.offsets.size(); ++i) {
      EXPECT_EQ(header.offset[i], c.offsets[i]);
      EXPECT_EQ(header.length[i], c.lengths[i]);
    }
  }
}

}  // namespace
}  // namespace zuv::base
