// The video codec factories the dependency factory hands to the engine: the
// choice table and the factory each choice stands for. Every codec they make
// lists its long calls with the blocked-call watchdog while one exists.
#include <memory>
#include <mutex>
#include <utility>

#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/codecs/block_check/block_checked_codecs.h"
#include "sdk/base/codecs/decoder_factory/customized_video_decoder_factory.h"
#include "sdk/base/codecs/decoder_factory/video_software_decoder_factory.h"
#include "sdk/base/codecs/dummy_codec/dummy_codecs.h"
#include "sdk/base/codecs/encoder_factory/simulcast_encoder_adapter_factory.h"
#include "sdk/base/factory/pc_dependency_factory.h"


namespace zuv::base {

VideoFactoryChoice ChooseVideoFactories(bool simulcast_encoder_adapter,
                                        bool encoded_frame,
                                        bool use_fallback_factory,
                                        bool dummy_codec,
                                        bool application_decoder) {
  VideoFactoryChoice choice;
  if (!simulcast_encoder_adapter) {
    // The fallback flag and the dummy section do not change the classic choice.
    choice.encoder = encoded_frame ? VideoEncoderChoice::kEncodedFrame
                                   : VideoEncoderChoice::kEngineDefault;
    choice.decoder = application_decoder ? VideoDecoderChoice::kCustomized
                                         : VideoDecoderChoice::kEngineDefault;
    return choice;
  }
  choice.simulcast_path = true;
  choice.encoder = VideoEncoderChoice::kSimulcastAdapter;
  if (dummy_codec) {
    choice.decoder = VideoDecoderChoice::kDummy;
  } else if (application_decoder) {
    choice.decoder = VideoDecoderChoice::kCustomized;
  } else if (use_fallback_factory) {
    choice.decoder = VideoDecoderChoice::kEngineDefault;
  } else {
    choice.decoder = VideoDecoderChoice::kSoftware;
  }
  return choice;
}

namespace {

std::mutex& DefaultEncodedMakerMutex() {
  static std::mutex mutex;
  return mutex;
}

EncodedFrameEncoderFactoryMaker& DefaultEncodedMaker() {
  static EncodedFrameEncoderFactoryMaker maker;
  return maker;
}

}  // namespace

void SetDefaultEncodedFrameEncoderFactory(EncodedFrameEncoderFactoryMaker maker) {
  std::lock_guard<std::mutex> lock(DefaultEncodedMakerMutex());
  DefaultEncodedMaker() = std::move(maker);
}

EncodedFrameEncoderFactoryMaker DefaultEncodedFrameEncoderFactory() {
  std::lock_guard<std::mutex> lock(DefaultEncodedMakerMutex());
  return DefaultEncodedMaker();
}

std::unique_ptr<webrtc::VideoEncoderFactory> PeerConnectionDependencyFactory::MakeEncoderFactory(
    VideoEncoderChoice choice) {
  const EncodedFrameEncoderFactoryMaker encoded_maker = environment_.encoded_frame_encoder_factory
                                                            ? environment_.encoded_frame_encoder_factory
                                                            : DefaultEncodedFrameEncoderFactory();
  switch (choice) {
    case VideoEncoderChoice::kEncodedFrame:
      if (encoded_maker) return vela::media::WithBlockCheck(encoded_maker(), config());
      VELA_LOG_T(WARNING) << "no encoded-frame encoder factory; the engine's built-in one is used";
      break;
    case VideoEncoderChoice::kSimulcastAdapter:
      // The older entry point passed 0 for the hardware acceleration value.
      // The adapter's inner encoders get the error relay; the watchdog
      // wraps the adapters.
      return vela::media::WithBlockCheck(
          std::make_unique<SimulcastEncoderAdapterFactory>(use_fallback_factory_, 0, encoded_frame_, config(),
                                                           encoded_maker, encode_errors_),
          config());
    case VideoEncoderChoice::kEngineDefault:
      break;
  }
  // The older factory made its built-in encoders when given none; the
  // release needs them named.
  return vela::media::WithBlockCheck(webrtc::CreateBuiltinVideoEncoderFactory(), config());
}

std::unique_ptr<webrtc::VideoDecoderFactory> PeerConnectionDependencyFactory::MakeDecoderFactory(
    VideoDecoderChoice choice) {
  // The build paths choose without the environment's application decoder;
  // the table places it.
  if (environment_.external_video_decoder) {
    video_choice_ = ChooseVideoFactories(video_choice_.simulcast_path, encoded_frame_,
                                         use_fallback_factory_, choice == VideoDecoderChoice::kDummy,
                                         true);
    choice = video_choice_.decoder;
  }
  switch (choice) {
    case VideoDecoderChoice::kDummy:
      if (environment_.dummy_decoder_factory)
        return vela::media::WithBlockCheck(environment_.dummy_decoder_factory(config()), config());
      return vela::media::WithBlockCheck(CreateDummyVideoDecoderFactory(config()), config());
    case VideoDecoderChoice::kSoftware:
      return vela::media::WithBlockCheck(std::make_unique<VideoSoftwareDecoderFactory>(config()), config());
    case VideoDecoderChoice::kCustomized: {
      std::unique_ptr<ExternalVideoDecoder> prototype =
          environment_.external_video_decoder ? environment_.external_video_decoder->Clone()
                                              : nullptr;
      if (!prototype)
        VELA_LOG_T(ERROR) << "the application decoder gave no clone; received video is dropped";
      return vela::media::WithBlockCheck(
          std::make_unique<CustomizedVideoDecoderFactory>(std::move(prototype), config()), config());
    }
    case VideoDecoderChoice::kEngineDefault:
      break;
  }
  return vela::media::WithBlockCheck(webrtc::CreateBuiltinVideoDecoderFactory(), config());
}

}  // namespace zuv::base
