// The fixture of the one-connection channel's removal tests: collating
// channels on the removal-recording signalling channel, publications and
// subscriptions acknowledged, the removal requests of a batch and the
// acknowledgements accepting all of a request.
//
// Threads: the test thread; the channel is driven on the SDK thread.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_removal_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_test_util.h"

namespace zuv::conference::onepc_test {

// The first ssrc of the channel's subscription pool in the removal tests.
inline constexpr uint32_t kPoolBase = 0x80010000u;

// The removal switches of the configuration.
struct Switches {
  bool resend = true;          // "resendUnpub"
  bool keep_on_fail = true;    // "ssrcUnsubFail"
  bool track_pub_api = false;  // "trackPubApi"
};

// A configuration with the given switches.
std::shared_ptr<vela::media::MvxConfig> Config(const Switches& switches);

// The expected answer of one removal.
struct Expect {
  bool success;
  int32_t code = 0;
  std::string message;
};

// The only outcome of `outcome` is `expect`, on the SDK thread.
void ExpectOutcome(const pc_test::Outcome& outcome, const Expect& expect, const char* name);

// The channel fixture with the removal-recording signalling channel:
// collating channels, publications and subscriptions acknowledged, the
// removal requests and acknowledgements of a batch.
class OnePcRemovalTest : public OnePcChannelTest {
 protected:
  OnePcRemovalTest() { signaling_ = removals_; }

  // Collation on, 50 ms after its cause; resends 100 ms apart.
  std::shared_ptr<Channel> Collating(const Switches& switches, bool negotiate, bool downlink = false,
                                     Channel::RemovalTiming timing = {100, 6});

  // One stream published whole and acknowledged with the given sessions.
  void PublishStream(const std::shared_ptr<Channel>& channel, const std::shared_ptr<pc_test::TestLocalStream>& stream,
                     const std::string& audio_session, const std::string& video_session);

  // Removal requests of one batch; their outcomes in `outcomes`.
  static std::vector<StreamRemovalRequest> Requests(const std::vector<std::string>& ids,
                                                    std::vector<pc_test::Outcome>& outcomes, uint32_t request_id);

  // A subscription as its acknowledgement leaves it: sessions "<id>-a" and
  // "<id>-v", the pool group {ssrc, ssrc + 1} for its video (none for 0).
  static SubscriptionRecord Subscription(const std::string& id, uint32_t ssrc, bool sessions = true);

  size_t InUse(const std::shared_ptr<Channel>& channel);
  // A collation is sent within a second (`expected`), or none within 300 ms.
  void ExpectCollation(size_t before, bool expected);

  static std::string AudioId(const pc_test::TestLocalStream& stream);
  static std::string VideoId(const pc_test::TestLocalStream& stream);
  static size_t SentTracks(const std::shared_ptr<Channel>& channel);
  static size_t ReceivedTracks(const std::shared_ptr<Channel>& channel);

  // A camera stream announcing one audio ssrc; its video comes on pool ssrcs.
  static std::shared_ptr<RemoteStream> Remote(const std::string& id, uint32_t audio_ssrc);
  static std::vector<SubscribeRequest> SubscribeRequests(const std::vector<std::shared_ptr<RemoteStream>>& streams,
                                                         BatchOutcome& outcome);
  // The subscribe acknowledgement accepting every stream of `request`:
  // sessions "<stream id>-a" and "<stream id>-v".
  static sio::message::ptr AcceptEverySubscription(const sio::message::ptr& request);
  // The unsubscribe acknowledgement accepting every session of `request`.
  static sio::message::ptr AcceptEveryRemoval(const sio::message::ptr& request);
  // Real subscriptions of `ids` through the subscribe path, acknowledged.
  void SubscribeAll(const std::shared_ptr<Channel>& channel, const std::vector<std::string>& ids);

  std::shared_ptr<RemovalSignalingChannel> removals_ = std::make_shared<RemovalSignalingChannel>();
};

}  // namespace zuv::conference::onepc_test
