// RemoteMixedStreamImpl: a stream the media server composes from several
// publishers. It is a remote stream in every respect and adds the label of
// the mixer view that produced it and two events, the layout change and the
// active audio inputs, which reach each observer of the stream (each with
// its own copy of the inputs) on the application-observer queue.
//
// Threads: Create may be called from any thread (it waits for the SDK
// thread "zuv-sdk-main"); the two events run on the SDK thread only (a call
// elsewhere fails the check "sdk_thread::IsCurrent()"); View from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sdk/base/streams/conference_remote_stream.h"
#include "sdk/base/streams/stream_impl.h"

namespace zuv::base {

class RemoteMixedStreamImpl : public RemoteStreamImpl, public zuv::conference::RemoteMixedStream {
 public:
  // Empty when the SDK thread does not run. The stream's source kind is 3.
  static std::shared_ptr<RemoteMixedStreamImpl> Create(const std::string& id,
                                                       const std::string& owner_id,
                                                       const std::string& view,
                                                       const SubscribableMediaOptions& capabilities,
                                                       const PublishedMediaSettings& settings,
                                                       int64_t version,
                                                       std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                       std::shared_ptr<ConfigHolder> config_holder);
  ~RemoteMixedStreamImpl() override;

  std::string View() const override;
  void OnVideoLayoutChanged() override;
  void OnActiveAudioInputChange(const std::vector<std::string>& stream_ids) override;

 private:
  RemoteMixedStreamImpl(const std::string& id,
                        const std::string& owner_id,
                        const std::string& view,
                        const SubscribableMediaOptions& capabilities,
                        const PublishedMediaSettings& settings,
                        int64_t version,
                        std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                        std::shared_ptr<ConfigHolder> config_holder);

  const std::string view_;
};

}  // namespace zuv::base
