#include "sdk/base/streams/remote_mixed_stream_impl.h"

#include <utility>

#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/stream_thread_helpers.h"

namespace zuv::base {

std::shared_ptr<RemoteMixedStreamImpl> RemoteMixedStreamImpl::Create(
    const std::string& id,
    const std::string& owner_id,
    const std::string& view,
    const SubscribableMediaOptions& capabilities,
    const PublishedMediaSettings& settings,
    int64_t version,
    std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
    std::shared_ptr<ConfigHolder> config_holder) {
  return stream_internal::MakeOnSdkThread<RemoteMixedStreamImpl>(RTC_FROM_HERE_WITH_FUNCTION("Create"), [&] {
    return std::shared_ptr<RemoteMixedStreamImpl>(new RemoteMixedStreamImpl(
        id, owner_id, view, capabilities, settings, version, std::move(pc_factory), std::move(config_holder)));
  });
}

RemoteMixedStreamImpl::RemoteMixedStreamImpl(const std::string& id,
                                             const std::string& owner_id,
                                             const std::string& view,
                                             const SubscribableMediaOptions& capabilities,
                                             const PublishedMediaSettings& settings,
                                             int64_t version,
                                             std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                             std::shared_ptr<ConfigHolder> config_holder)
    : RemoteStreamImpl(id, owner_id, capabilities, settings, 3, version, std::move(pc_factory),
                       std::move(config_holder)),
      view_(view) {
  VELA_LOG_T(INFO) << "RemoteMixedStreamImpl::ctor";
}

RemoteMixedStreamImpl::~RemoteMixedStreamImpl() {
  VELA_LOG_T(INFO) << "RemoteMixedStreamImpl::dtor";
}

std::string RemoteMixedStreamImpl::View() const {
  return view_;
}

void RemoteMixedStreamImpl::OnVideoLayoutChanged() {
  RTC_CHECK(sdk_thread::IsCurrent());
  core()->TriggerStreamEvent([](const std::weak_ptr<StreamObserver>& weak) {
    VELA_LOG(INFO) << "Call App::RemoteMixedStream::OnVideoLayoutChanged";
    if (const std::shared_ptr<StreamObserver> observer = weak.lock()) observer->OnVideoLayoutChanged();
  });
}

void RemoteMixedStreamImpl::OnActiveAudioInputChange(const std::vector<std::string>& stream_ids) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Every delivery task owns a copy of the function and so of the list.
  core()->TriggerStreamEvent([stream_ids](const std::weak_ptr<StreamObserver>& weak) {
    VELA_LOG(INFO) << "Call App::RemoteMixedStream::OnActiveAudioInputChange";
    if (const std::shared_ptr<StreamObserver> observer = weak.lock()) observer->OnActiveAudioInputChange(stream_ids);
  });
}

}  // namespace zuv::base
