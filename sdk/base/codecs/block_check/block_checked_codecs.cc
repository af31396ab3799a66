/*
 * Wraps video codecs so that their potentially slow calls are listed with the watchdog for exactly
 * as long as they run. WithBlockCheck puts a decorating factory around an existing one, and that
 * factory wraps the codecs it creates. A watched method places a WatchedCall on the stack and then
 * forwards to the wrapped codec; the scope's constructor adds the entry and its destructor removes
 * it. The configuration given to the factory is shared with its codecs and travels in each entry,
 * which lets the watchdog choose the registry to report to.
 */
#include "sdk/base/codecs/block_check/block_checked_codecs.h"

#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/usable_cores.h"
#include "sdk/base/codecs/block_check/function_block_check.h"

namespace vela::media {

// With two usable cores, a request for 16 becomes 2 and a request for 1 stays 1. The comparison is
// signed, so a zero or negative request passes through unchanged.
int CodecCores(int number_of_cores) {
  const int usable = static_cast<int>(base::UsableCores());
  return number_of_cores > usable ? usable : number_of_cores;
}

namespace {

// Lists the enclosing call with the watchdog, when one exists, until the
// scope ends.
class WatchedCall {
 public:
  WatchedCall(int32_t type, const void* instance, const char* info, uint32_t timeout,
              const std::shared_ptr<MvxConfig>& config) {
    // Checked before the entry is built, so that without a watchdog no string is allocated and no
    // reference count is touched. id_ then stays 0.
    if (!FunctionBlockCheck::Active()) return;
    FunctionInfo entry;
    entry.type = type;
    entry.instance = instance;
    entry.info = info;
    entry.timeout = timeout;
    entry.config = config;
    // Enter sets the timestamp, so it is not filled in here. It can still return 0 if the watchdog
    // ended after the check above.
    id_ = FunctionBlockCheck::Enter(std::move(entry));
  }
  // Runs after the wrapped call has returned, on each way out of the method. Leave ignores 0, and
  // also an id whose entry a check has already removed as overdue.
  ~WatchedCall() { FunctionBlockCheck::Leave(id_); }
  // A copy would carry the same id, and its destructor would remove the entry while the original
  // call was still running.
  WatchedCall(const WatchedCall&) = delete;
  WatchedCall& operator=(const WatchedCall&) = delete;

 private:
  // 0 means not listed; ids handed out by Enter start at 1.
  uint64_t id_ = 0;
};

}  // namespace

// ---- encoder -----------------------------------------------------------------

BlockCheckedVideoEncoder::BlockCheckedVideoEncoder(std::unique_ptr<webrtc::VideoEncoder> encoder,
                                                   std::shared_ptr<MvxConfig> config)
    : encoder_(std::move(encoder)), config_(std::move(config)) {}

BlockCheckedVideoEncoder::~BlockCheckedVideoEncoder() = default;

void BlockCheckedVideoEncoder::SetFecControllerOverride(webrtc::FecControllerOverride* fec_controller_override) {
  encoder_->SetFecControllerOverride(fec_controller_override);
}

// Both InitEncode overloads are overridden, so whichever one the caller uses reaches the same
// overload of the wrapped encoder, with the core count bounded.
int32_t BlockCheckedVideoEncoder::InitEncode(const webrtc::VideoCodec* codec_settings, int32_t number_of_cores,
                                             size_t max_payload_size) {
  WatchedCall watched(FunctionInfo::kVideoEncoder, this, "init_encode", kBlockCheckLongCallMs, config_);
  return encoder_->InitEncode(codec_settings, CodecCores(number_of_cores), max_payload_size);
}

int BlockCheckedVideoEncoder::InitEncode(const webrtc::VideoCodec* codec_settings,
                                         const webrtc::VideoEncoder::Settings& settings) {
  WatchedCall watched(FunctionInfo::kVideoEncoder, this, "init_encode", kBlockCheckLongCallMs, config_);
  // The incoming settings are const, so a new object is built with the bounded count. The
  // capabilities and payload size have to be carried over by hand, as would a field added to
  // Settings later.
  const webrtc::VideoEncoder::Settings usable(settings.capabilities, CodecCores(settings.number_of_cores),
                                              settings.max_payload_size);
  return encoder_->InitEncode(codec_settings, usable);
}

// The callback goes straight to the wrapped encoder, so encoded images do not pass through this
// class. If an encoder delivers them from within Encode, the callback's time counts towards that
// call's limit.
int32_t BlockCheckedVideoEncoder::RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) {
  return encoder_->RegisterEncodeCompleteCallback(callback);
}

// Releases the codec's resources but keeps the wrapped object, which lives until this decorator is
// destroyed.
int32_t BlockCheckedVideoEncoder::Release() {
  WatchedCall watched(FunctionInfo::kVideoEncoder, this, "release_encoder", kBlockCheckLongCallMs, config_);
  return encoder_->Release();
}

int32_t BlockCheckedVideoEncoder::Encode(const webrtc::VideoFrame& frame,
                                         const std::vector<webrtc::VideoFrameType>* frame_types) {
  // The instance is this decorator, so the address in a warning is the wrapper's, not that of the
  // wrapped encoder. The name also forms the reported event, here "encode_blocked".
  WatchedCall watched(FunctionInfo::kVideoEncoder, this, "encode", kBlockCheckFrameCallMs, config_);
  return encoder_->Encode(frame, frame_types);
}

void BlockCheckedVideoEncoder::SetRates(const RateControlParameters& parameters) { encoder_->SetRates(parameters); }

void BlockCheckedVideoEncoder::OnPacketLossRateUpdate(float packet_loss_rate) {
  encoder_->OnPacketLossRateUpdate(packet_loss_rate);
}

void BlockCheckedVideoEncoder::OnRttUpdate(int64_t rtt_ms) { encoder_->OnRttUpdate(rtt_ms); }

void BlockCheckedVideoEncoder::OnLossNotification(const LossNotification& loss_notification) {
  encoder_->OnLossNotification(loss_notification);
}

webrtc::VideoEncoder::EncoderInfo BlockCheckedVideoEncoder::GetEncoderInfo() const {
  return encoder_->GetEncoderInfo();
}

// ---- decoder -----------------------------------------------------------------

BlockCheckedVideoDecoder::BlockCheckedVideoDecoder(std::unique_ptr<webrtc::VideoDecoder> decoder,
                                                   std::shared_ptr<MvxConfig> config)
    : decoder_(std::move(decoder)), config_(std::move(config)) {}

BlockCheckedVideoDecoder::~BlockCheckedVideoDecoder() = default;

bool BlockCheckedVideoDecoder::Configure(const Settings& settings) {
  WatchedCall watched(FunctionInfo::kVideoDecoder, this, "configure", kBlockCheckLongCallMs, config_);
  // Configure works on a copy in which only the core count changes; the other settings reach the
  // decoder as given.
  Settings usable = settings;
  usable.set_number_of_cores(CodecCores(settings.number_of_cores()));
  return decoder_->Configure(usable);
}

int32_t BlockCheckedVideoDecoder::Decode(const webrtc::EncodedImage& input_image, bool missing_frames,
                                         int64_t render_time_ms) {
  // As with Encode, a callback made from inside the wrapped Decode counts towards this limit.
  WatchedCall watched(FunctionInfo::kVideoDecoder, this, "decode", kBlockCheckFrameCallMs, config_);
  return decoder_->Decode(input_image, missing_frames, render_time_ms);
}

int32_t BlockCheckedVideoDecoder::RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) {
  return decoder_->RegisterDecodeCompleteCallback(callback);
}

int32_t BlockCheckedVideoDecoder::Release() {
  WatchedCall watched(FunctionInfo::kVideoDecoder, this, "release_decoder", kBlockCheckLongCallMs, config_);
  return decoder_->Release();
}

webrtc::VideoDecoder::DecoderInfo BlockCheckedVideoDecoder::GetDecoderInfo() const {
  return decoder_->GetDecoderInfo();
}

const char* BlockCheckedVideoDecoder::ImplementationName() const { return decoder_->ImplementationName(); }

void BlockCheckedVideoDecoder::SetDecoderEvents(Events* events) {
  // The cast gives null when the wrapped decoder does not implement the extension, and the events
  // pointer is then simply not passed on.
  if (auto* extension = dynamic_cast<VideoDecoderExtension*>(decoder_.get())) extension->SetDecoderEvents(events);
}

// ---- factories -----------------------------------------------------------------

BlockCheckedEncoderFactory::BlockCheckedEncoderFactory(std::unique_ptr<webrtc::VideoEncoderFactory> factory,
                                                       std::shared_ptr<MvxConfig> config)
    : DecoratingEncoderFactory(std::move(factory)), config_(std::move(config)) {}

// config_ is copied rather than moved, because the factory makes more than one encoder. Each
// encoder shares ownership and so does not depend on the factory's lifetime.
std::unique_ptr<webrtc::VideoEncoder> BlockCheckedEncoderFactory::Decorate(std::unique_ptr<webrtc::VideoEncoder> encoder) {
  return std::make_unique<BlockCheckedVideoEncoder>(std::move(encoder), config_);
}

BlockCheckedDecoderFactory::BlockCheckedDecoderFactory(std::unique_ptr<webrtc::VideoDecoderFactory> factory,
                                                       std::shared_ptr<MvxConfig> config)
    : factory_(std::move(factory)), config_(std::move(config)) {}

std::vector<webrtc::SdpVideoFormat> BlockCheckedDecoderFactory::GetSupportedFormats() const {
  return factory_->GetSupportedFormats();
}

webrtc::VideoDecoderFactory::CodecSupport BlockCheckedDecoderFactory::QueryCodecSupport(
    const webrtc::SdpVideoFormat& format, bool reference_scaling) const {
  return factory_->QueryCodecSupport(format, reference_scaling);
}

std::unique_ptr<webrtc::VideoDecoder> BlockCheckedDecoderFactory::CreateVideoDecoder(
    const webrtc::SdpVideoFormat& format) {
  std::unique_ptr<webrtc::VideoDecoder> decoder = factory_->CreateVideoDecoder(format);
  // A decoder that could not be created has to stay null. Wrapped, it would look like a valid
  // decoder to the caller, and the first forwarded call would dereference null.
  if (!decoder) return nullptr;
  return std::make_unique<BlockCheckedVideoDecoder>(std::move(decoder), config_);
}

std::unique_ptr<webrtc::VideoEncoderFactory> WithBlockCheck(std::unique_ptr<webrtc::VideoEncoderFactory> factory,
                                                            std::shared_ptr<MvxConfig> config) {
  // Passing null through keeps a missing factory recognisable to the caller. A null config is
  // accepted: blocked calls are then logged, but no statistics event is sent.
  if (!factory) return nullptr;
  return std::make_unique<BlockCheckedEncoderFactory>(std::move(factory), std::move(config));
}

std::unique_ptr<webrtc::VideoDecoderFactory> WithBlockCheck(std::unique_ptr<webrtc::VideoDecoderFactory> factory,
                                                            std::shared_ptr<MvxConfig> config) {
  // Same null rule as for encoders; the check has to come before the factory is moved into the
  // wrapper.
  if (!factory) return nullptr;
  return std::make_unique<BlockCheckedDecoderFactory>(std::move(factory), std::move(config));
}

}  // namespace vela::media
