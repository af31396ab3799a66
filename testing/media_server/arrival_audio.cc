/*
 * Decodes Opus frames on their way through a receiver and hands the samples to a hub in equal
 * blocks. Transform does the work for each frame: it copies the hub and callback under the mutex,
 * decodes, fills a timestamp gap with silence, lets Deliver cut the blocks, and passes the frame
 * on. The decoder, the expected timestamp and the leftover samples are used without the lock, so
 * SetHub does not touch them but raises a flag that the next Transform acts on.
 */
#include "testing/media_server/arrival_audio.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <utility>

#include "absl/strings/match.h"
#include "api/audio_codecs/audio_format.h"
#include "api/make_ref_counted.h"

namespace vela::media_server {

namespace {

// The most samples one Opus frame decodes into (120 ms).
constexpr size_t kMostFrameSamples = 120 * ArrivalAudio::kRate / 1000;

}  // namespace

rtc::scoped_refptr<ArrivalAudio> ArrivalAudio::Create(std::shared_ptr<StreamHub> hub, std::set<int> opus_types,
                                                      const rtc::scoped_refptr<webrtc::AudioDecoderFactory>& decoders) {
  if (!decoders) return nullptr;
  // Mono: without "stereo" the decoder mixes down what it gets.
  std::unique_ptr<webrtc::AudioDecoder> decoder =
      decoders->MakeAudioDecoder(webrtc::SdpAudioFormat("opus", kRate, 2), absl::nullopt);
  if (!decoder) return nullptr;
  return rtc::scoped_refptr<ArrivalAudio>(new rtc::RefCountedObject<ArrivalAudio>(
      std::move(hub), std::move(opus_types), std::move(decoder)));
}

rtc::scoped_refptr<ArrivalAudio> ArrivalAudio::Tap(webrtc::RtpReceiverInterface* receiver,
                                                   std::shared_ptr<StreamHub> hub,
                                                   const rtc::scoped_refptr<webrtc::AudioDecoderFactory>& decoders,
                                                   std::set<int> opus_types) {
  if (!receiver) return nullptr;
  std::set<int> opus = std::move(opus_types);
  if (opus.empty()) {
    for (const webrtc::RtpCodecParameters& codec : receiver->GetParameters().codecs) {
      if (absl::EqualsIgnoreCase(codec.name, "opus")) opus.insert(codec.payload_type);
    }
  }
  if (opus.empty()) return nullptr;
  rtc::scoped_refptr<ArrivalAudio> tap = Create(std::move(hub), std::move(opus), decoders);
  if (tap) receiver->SetDepacketizerToDecoderFrameTransformer(tap);
  return tap;
}

std::set<int> ArrivalAudio::OpusPayloadTypes(const std::string& sdp) {
  std::set<int> out;
  std::istringstream lines(sdp);
  for (std::string line; std::getline(lines, line);) {
    int pt = -1;
    // Seven characters and the terminator fit. "a=rtpmap:111 opus/48000/2" yields 111 and "opus";
    // a longer name is cut to seven characters and so cannot match.
    char name[8] = {};
    if (std::sscanf(line.c_str(), "a=rtpmap:%d %7[^/]/", &pt, name) == 2 && absl::EqualsIgnoreCase(name, "opus") &&
        pt >= 0 && pt < 128)
      out.insert(pt);
  }
  return out;
}

ArrivalAudio::ArrivalAudio(std::shared_ptr<StreamHub> hub, std::set<int> opus_types,
                           std::unique_ptr<webrtc::AudioDecoder> decoder)
    : opus_types_(std::move(opus_types)), hub_(std::move(hub)), decoder_(std::move(decoder)) {}

void ArrivalAudio::SetHub(std::shared_ptr<StreamHub> hub) {
  std::lock_guard<std::mutex> lock(mutex_);
  hub_ = std::move(hub);
  restart_ = true;
}

void ArrivalAudio::RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = std::move(callback);
}

void ArrivalAudio::UnregisterTransformedFrameCallback() {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = nullptr;
}

void ArrivalAudio::Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
  if (!frame) return;
  std::shared_ptr<StreamHub> hub;
  rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback;
  bool restart = false;
  {
    // Decoding and the calls to hub and callback happen after the lock is released; the copied
    // pointers keep both alive if another thread replaces them meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    hub = hub_;
    callback = callback_;
    std::swap(restart, restart_);
  }
  if (restart) {
    // With no expected timestamp the next frame counts as on time, and leftover samples of the old
    // stream do not open the new hub's first block.
    next_timestamp_.reset();
    pending_.clear();
  }
  if (hub && opus_types_.count(frame->GetPayloadType())) {
    const uint32_t timestamp = frame->GetTimestamp();
    // The signed difference survives the 32-bit wrap: expected 4294967200 and received 100 give
    // 196 ahead. A negative value means an old or repeated frame.
    const int32_t ahead = next_timestamp_ ? static_cast<int32_t>(timestamp - *next_timestamp_) : 0;
    if (ahead >= 0) {
      decoded_samples_.resize(kMostFrameSamples * decoder_->Channels());
      const rtc::ArrayView<const uint8_t> data = frame->GetData();
      webrtc::AudioDecoder::SpeechType type = webrtc::AudioDecoder::kSpeech;
      const int count = decoder_->Decode(data.data(), data.size(), kRate, decoded_samples_.size() * sizeof(int16_t),
                                         decoded_samples_.data(), &type);
      const size_t channels = std::max<size_t>(1, decoder_->Channels());
      // A failed decode leaves next_timestamp_ alone, so the next good frame sees the gap and
      // fills it: after one such 20 ms frame, ahead is 960.
      if (count > 0) {
        const size_t frames = static_cast<size_t>(count) / channels;
        if (ahead > 0) {
          // A gap of 1920 gives 1920 zeros (40 ms); one of 48000 is cut to 9600.
          const size_t silence = std::min<size_t>(static_cast<size_t>(ahead), kMostSilenceMs * kRate / 1000);
          const std::vector<int16_t> zeros(silence, 0);
          silence_samples_ += static_cast<int64_t>(silence);
          Deliver(hub.get(), zeros.data(), zeros.size());
        }
        if (channels > 1) {
          // Keeps the first channel only; this works in place because the read index is never
          // behind the write index.
          for (size_t i = 0; i < frames; ++i) decoded_samples_[i] = decoded_samples_[i * channels];
        }
        Deliver(hub.get(), decoded_samples_.data(), frames);
        next_timestamp_ = timestamp + static_cast<uint32_t>(frames);
        ++decoded_;
      }
    }
  }
  // The frame goes on even when it was not decoded. The move comes last because data points into
  // the frame.
  if (callback) callback->OnTransformedFrame(std::move(frame));
}

void ArrivalAudio::Deliver(StreamHub* hub, const int16_t* samples, size_t count) {
  pending_.insert(pending_.end(), samples, samples + count);
  size_t at = 0;
  // With 200 samples left over and 960 new ones, two blocks of 480 go out and 200 stay for the
  // next call.
  for (; pending_.size() - at >= kBlock; at += kBlock) hub->OnData(pending_.data() + at, 16, kRate, 1, kBlock);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace vela::media_server
