// StreamFactory: the SDK factory's creation entry points for streams: the
// eight local forms (LocalStreamImpl::Create) and the two remote forms
// (RemoteStreamImpl::Create), each logged with its label and the result
// ("CreateLocalStream g_bMultiInst:" ... " localStream:" ...). Every stream
// made here shares the factory's dependency factory and configuration
// holder.
//
// Threads: any; construction runs on the SDK thread while the caller waits
// (inline there). Every result is empty when the SDK thread does not run or
// the form refuses its arguments (see LocalStreamImpl).
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "sdk/base/streams/local_stream_impl.h"
#include "sdk/base/streams/stream_impl.h"

namespace zuv::base {

class StreamFactory {
 public:
  StreamFactory(std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                std::shared_ptr<ConfigHolder> config_holder);

  // Forms 1 to 8 of LocalStreamImpl.
  std::shared_ptr<LocalStreamImpl> CreateLocalStream(const CustomizedStreamParameters& parameters,
                                                     webrtc::MediaStreamInterface* media_stream,
                                                     StreamSourceInfo source);
  std::shared_ptr<LocalStreamImpl> CreateLocalStream(const CameraStreamParameters& parameters, int32_t& error_code);
  std::shared_ptr<LocalStreamImpl> CreateLocalStream(std::shared_ptr<CustomizedStreamParameters> parameters,
                                                     webrtc::VideoTrackSourceInterface* video_source,
                                                     int32_t& error_code);
  std::shared_ptr<LocalStreamImpl> CreateLocalStream(std::shared_ptr<CustomizedStreamParameters> parameters,
                                                     std::unique_ptr<FrameGenerator> frame_generator);
  std::shared_ptr<LocalStreamImpl> CreateLocalStream(std::shared_ptr<CustomizedStreamParameters> parameters,
                                                     ExternalVideoEncoder* encoder);
  std::shared_ptr<LocalStreamImpl> CreateLocalStream(std::shared_ptr<DesktopStreamParameters> parameters,
                                                     std::unique_ptr<WindowCaptureObserver> observer);
  std::shared_ptr<LocalStreamImpl> CreateLocalStream(std::shared_ptr<CustomizedStreamParameters> parameters,
                                                     EngineVideoCapturer* capturer);
  std::shared_ptr<LocalStreamImpl> CreateLocalStreamOverVideoSource(
      std::shared_ptr<CustomizedStreamParameters> parameters,
      EngineVideoCapturer* video_source);

  // Form A: from the conference client's stream record; form B: around an
  // arriving media stream (null gives nothing).
  std::shared_ptr<RemoteStreamImpl> CreateRemoteStream(const std::string& id,
                                                       std::string owner_id,
                                                       const StreamCapabilities& capabilities,
                                                       const StreamPublishSettings& settings,
                                                       int32_t source_kind,
                                                       int64_t version);
  std::shared_ptr<RemoteStreamImpl> CreateRemoteStream(webrtc::MediaStreamInterface* media_stream,
                                                       int32_t source_kind);

 private:
  const std::shared_ptr<PeerConnectionDependencyFactory> pc_factory_;
  const std::shared_ptr<ConfigHolder> config_holder_;
};

}  // namespace zuv::base
