// A test-only conference channel on the peer connection channel base
// (sdk/base/pc_channel/peer_connection_channel.h): the client side of one publication
// or subscription, negotiated as the conference channel does it. It adds
// the published stream or asks to receive, makes the offer, sets it through
// the base (with its codec edits), hands the local description's text to
// the test client to send as "soac", and applies the server's answer. The
// test client (media_test_client.h) does the signalling around it.
//
// Threads: Create, Offer and ApplyAnswer run on the SDK thread, like the
// base; the hooks' `event` may be called on any thread, `remote_stream` on
// the engine's signalling thread, `send_offer` on the SDK thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sdk/base/pc_channel/peer_connection_channel.h"

namespace vela::media_server::test {

class ConferenceTestChannel : public zuv::base::PeerConnectionChannel {
 public:
  struct Hooks {
    std::function<void(const std::string& sdp)> send_offer;
    std::function<void(const std::string& event)> event;
    std::function<void(rtc::scoped_refptr<webrtc::MediaStreamInterface>)> remote_stream;
  };

  // The codec edits of the test channel, run by the base on every offer:
  // VP8 first, Opus first. Other channels measured against it use the same.
  static void UseTestCodecs(zuv::base::PeerConnectionChannelConfiguration& configuration);

  static std::shared_ptr<ConferenceTestChannel> Create(
      std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
      std::shared_ptr<zuv::base::MvxConfigHolder> config,
      Hooks hooks);
  ConferenceTestChannel(zuv::base::PeerConnectionChannelConfiguration configuration,
                        std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
                        std::shared_ptr<zuv::base::MvxConfigHolder> config,
                        Hooks hooks);

  // Publishes `stream` (null: a subscription receiving the kinds asked for),
  // then makes and sends the offer.
  void Offer(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream, bool receive_audio, bool receive_video);
  // The server's answer (text that parses).
  void ApplyAnswer(const std::string& sdp);

  // Signalling thread.
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override;
  void OnAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override;

 protected:
  void OnCreateSessionDescriptionSuccess(webrtc::SessionDescriptionInterface* description) override;
  void OnCreateSessionDescriptionFailure(const std::string& error) override;

 private:
  const Hooks hooks_;
};

}  // namespace vela::media_server::test
