// Test support for the deep concealment in NetEq: an Opus tone as packets
// of one frame length, a decoder factory that records every sample its
// decoders decode (in decoding order), and a pair of jitter buffers inside
// StatsNetEqFactory, one through DeepConcealmentNetEqFactory and one the
// release's, fed the same packets and pulled in step.
#pragma once

#include <stdint.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/audio/audio_frame.h"
#include "api/audio_codecs/audio_decoder_factory.h"
#include "api/neteq/neteq.h"
#include "media_engine/api/mvx_config.h"
#include "rtc_base/buffer.h"
#include "system_wrappers/include/clock.h"

namespace vela::media::test {

// The stub library's folders (testing/dplc_stub).
inline constexpr char kDplcStub[] = VELA_DPLC_STUB_DIR;
inline constexpr char kDplcStubWithoutLogLevel[] = VELA_DPLC_STUB_WITHOUT_SET_LOG_LEVEL_DIR;

// A configuration with `dplc` as the "dplcConfigV3" section and `folder` as
// the application's "dplcPath".
std::shared_ptr<MvxConfig> DplcConfig(const std::string& dplc, const std::string& folder);

inline constexpr int kOpusPayloadType = 111;
inline constexpr int kL16PayloadType = 96;

struct TestPacket {
  uint16_t seq;
  uint32_t timestamp;  // RTP, at the codec's clock
  int send_ms;         // when it is due at the jitter buffer
  rtc::Buffer payload;
};

// `duration_ms` of a 440 Hz tone at 48 kHz mono as Opus packets of
// `frame_ms` (10 to 120) at 32 kbit/s.
std::vector<TestPacket> OpusTone(int frame_ms, int duration_ms);
// The same tone as 20-ms L16 packets at 16 kHz.
std::vector<TestPacket> L16Tone16k(int duration_ms);

// Every sample the decoders it made decoded, appended in decoding order
// (`decoded` null: nothing recorded).
rtc::scoped_refptr<webrtc::AudioDecoderFactory> RecordingDecoderFactory(std::vector<int16_t>* decoded);

// One output frame as the comparisons read it.
struct Pulled {
  std::vector<int16_t> samples;
  int speech_type;
  bool muted;
  bool operator==(const Pulled&) const = default;
};

// A jitter buffer from `factory` (wrapped in StatsNetEqFactory) with its
// decoders recording.
struct Receiver {
  Receiver(std::unique_ptr<webrtc::NetEqFactory> inner, bool muted_state, const std::string& codec);
  ~Receiver();
  // Inserts what is due at `now_ms` (all but `lost` sequence numbers) and
  // pulls 10 ms.
  Pulled Step(const std::vector<TestPacket>& packets, size_t* next, int now_ms, const std::set<uint16_t>& lost);
  // `steps` pulls from the start.
  std::vector<Pulled> PullAll(const std::vector<TestPacket>& packets, const std::set<uint16_t>& lost, int steps);

  webrtc::SimulatedClock clock;
  std::vector<int16_t> decoded;
  std::unique_ptr<webrtc::NetEqFactory> factory;  // the statistics' around `inner`
  std::unique_ptr<webrtc::NetEq> neteq;
};

}  // namespace vela::media::test
