/*
 * Turns the arguments of a stream request into a LocalStreamImpl or RemoteStreamImpl and logs what
 * came of it. A local request goes straight to a Create function, whose result passes through one
 * shared logging helper and back to the caller. The two stored pointers, the dependency factory
 * and the configuration holder, are handed to the Create calls and are the state the streams have
 * in common. Nothing made here is kept, so the caller owns the result.
 */
#include "sdk/base/streams/stream_factory.h"

#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/factory/zuv_factory.h"

namespace zuv::base {
namespace {

// Passes the result through unchanged, so a caller can wrap its Create call in a return statement.
// The stream is built while the arguments are evaluated, so the log line comes after creation and
// shows a null address when creation gave nothing.
template <class Result>
Result Logged(const char* label, const void* argument, Result result) {
  // An empty label means there is no source object to show, so the argument's address is left out
  // as well. With " encoder:" the line reads label, address, " localStream:" and result; with ""
  // it goes straight from the flag to " localStream:".
  VELA_LOG(INFO) << "CreateLocalStream g_bMultiInst:" << ZuvFactory::IsMultiInst() << label
                 << (label[0] ? vela::base::AddressText(argument) : std::string())
                 << " localStream:" << vela::base::AddressText(result.get());
  return result;
}

}  // namespace

// The remote streams store their own copies of both pointers, so such a stream may outlive this
// object.
StreamFactory::StreamFactory(std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                             std::shared_ptr<ConfigHolder> config_holder)
    : pc_factory_(std::move(pc_factory)), config_holder_(std::move(config_holder)) {}

std::shared_ptr<LocalStreamImpl> StreamFactory::CreateLocalStream(const CustomizedStreamParameters& parameters,
                                                                  webrtc::MediaStreamInterface* media_stream,
                                                                  StreamSourceInfo source) {
  // The scoped_refptr takes a reference of its own for the call; the caller's reference to the
  // media stream is neither used up nor released.
  return Logged(" media_stream:", media_stream,
                LocalStreamImpl::Create(parameters, rtc::scoped_refptr<webrtc::MediaStreamInterface>(media_stream),
                                        source, pc_factory_, config_holder_));
}

std::shared_ptr<LocalStreamImpl> StreamFactory::CreateLocalStream(const CameraStreamParameters& parameters,
                                                                  int32_t& error_code) {
  // This form has no source object, hence the empty label and null argument. The error code is the
  // caller's variable, passed through by reference and not logged.
  return Logged("", nullptr, LocalStreamImpl::Create(parameters, error_code, pc_factory_, config_holder_));
}

std::shared_ptr<LocalStreamImpl> StreamFactory::CreateLocalStream(std::shared_ptr<CustomizedStreamParameters> parameters,
                                                                  webrtc::VideoTrackSourceInterface* video_source,
                                                                  int32_t& error_code) {
  return Logged(" video_source:", video_source,
                LocalStreamImpl::Create(std::move(parameters), video_source, error_code, pc_factory_, config_holder_));
}

std::shared_ptr<LocalStreamImpl> StreamFactory::CreateLocalStream(std::shared_ptr<CustomizedStreamParameters> parameters,
                                                                  std::unique_ptr<FrameGenerator> frame_generator) {
  // The address must be read in a statement of its own: the move below empties the unique_ptr, and
  // the order in which Logged's arguments are evaluated is not fixed.
  const void* generator = frame_generator.get();
  return Logged(" framerGenerator:", generator,
                LocalStreamImpl::Create(std::move(parameters), std::move(frame_generator), pc_factory_, config_holder_));
}

std::shared_ptr<LocalStreamImpl> StreamFactory::CreateLocalStream(std::shared_ptr<CustomizedStreamParameters> parameters,
                                                                  ExternalVideoEncoder* encoder) {
  return Logged(" encoder:", encoder, LocalStreamImpl::Create(std::move(parameters), encoder, pc_factory_, config_holder_));
}

std::shared_ptr<LocalStreamImpl> StreamFactory::CreateLocalStream(std::shared_ptr<DesktopStreamParameters> parameters,
                                                                  std::unique_ptr<WindowCaptureObserver> observer) {
  // Read before the move for the same reason as the frame generator's address. It serves the log
  // only and is not dereferenced.
  const void* address = observer.get();
  return Logged(" observer:", address,
                LocalStreamImpl::Create(std::move(parameters), std::move(observer), pc_factory_, config_holder_));
}

std::shared_ptr<LocalStreamImpl> StreamFactory::CreateLocalStream(std::shared_ptr<CustomizedStreamParameters> parameters,
                                                                  EngineVideoCapturer* capturer) {
  return Logged(" capturer:", capturer,
                LocalStreamImpl::Create(std::move(parameters), capturer, pc_factory_, config_holder_));
}

// Needs a name of its own because its parameter types equal those of the capturer form above, so
// the two could not be overloads.
std::shared_ptr<LocalStreamImpl> StreamFactory::CreateLocalStreamOverVideoSource(
    std::shared_ptr<CustomizedStreamParameters> parameters,
    EngineVideoCapturer* video_source) {
  return Logged(" video_source:", video_source,
                LocalStreamImpl::CreateOverVideoSource(std::move(parameters), video_source, pc_factory_, config_holder_));
}

std::shared_ptr<RemoteStreamImpl> StreamFactory::CreateRemoteStream(const std::string& id,
                                                                    std::string owner_id,
                                                                    const StreamCapabilities& capabilities,
                                                                    const StreamPublishSettings& settings,
                                                                    int32_t source_kind,
                                                                    int64_t version) {
  return RemoteStreamImpl::Create(id, std::move(owner_id), capabilities, settings, source_kind, version, pc_factory_,
                                  config_holder_);
}

std::shared_ptr<RemoteStreamImpl> StreamFactory::CreateRemoteStream(webrtc::MediaStreamInterface* media_stream,
                                                                    int32_t source_kind) {
  // A null media stream skips Create and gives null, yet the log line below is still written, with
  // both addresses null.
  std::shared_ptr<RemoteStreamImpl> stream =
      media_stream ? RemoteStreamImpl::Create(rtc::scoped_refptr<webrtc::MediaStreamInterface>(media_stream),
                                              source_kind, pc_factory_, config_holder_)
                   : nullptr;
  VELA_LOG(INFO) << "CreateRemoteStream g_bMultiInst:" << ZuvFactory::IsMultiInst()
                 << " media_stream:" << vela::base::AddressText(media_stream)
                 << " remoteStream:" << vela::base::AddressText(stream.get());
  return stream;
}

}  // namespace zuv::base
