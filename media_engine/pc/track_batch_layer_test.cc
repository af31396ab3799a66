// The track-batch layer without a far side: the checks of one batch as a
// table, and the queue (batches wait for the answer, closing ends them).
// The negotiations themselves run between two channels in the sdk/base
// call tests.
#include "media_engine/pc/track_batch_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "media_engine/pc/media_factory.h"

namespace vela::media {
namespace {

using Booked = std::map<uint32_t, cricket::MediaType>;

// Builds a send-only entry with no `track` set, which is enough for `CheckEntries` since it runs
// without a peer connection. The stream id is derived from the track id ("v" gives "s-v"), so it
// is never empty and differs between entries. The stream ids inside `params` stay unset.
TrackBatchEntry Entry(const std::string& id, cricket::MediaType type, std::vector<uint32_t> ssrcs) {
  TrackBatchEntry entry;
  entry.direction = webrtc::RtpTransceiverDirection::kSendOnly;
  entry.media_type = type;
  entry.stream_id = "s-" + id;
  entry.params.id = id;
  entry.params.ssrcs = std::move(ssrcs);
  return entry;
}

// Takes the entry by value and returns it, so calls can be nested to add several groups. Only the
// group is added: `params.ssrcs` is left as it was, which lets a case name an ssrc in a group that
// the entry does not list.
TrackBatchEntry WithGroup(TrackBatchEntry entry, const char* semantics, std::vector<uint32_t> ssrcs) {
  entry.params.ssrc_groups.emplace_back(semantics, ssrcs);
  return entry;
}

// `accepted` holds indexes into `entries`, and `booked` stands for ssrcs in use before the batch.
struct CheckCase {
  const char* name;
  std::vector<TrackBatchEntry> entries;
  Booked booked;
  std::vector<size_t> accepted;
  std::vector<std::string> reasons;  // of the refused entries, in order
};

class TrackBatchChecksTest : public ::testing::TestWithParam<CheckCase> {};

// The case is copied because `CheckEntries` rewrites the entries in place and the parameter is
// const. Reasons are compared as whole strings, so rewording one in the layer breaks this table.
// Refused indexes are checked by count only.
TEST_P(TrackBatchChecksTest, RefusesWhatTheEngineWouldLatchOn) {
  CheckCase c = GetParam();
  const TrackBatchLayer::Checked checked = TrackBatchLayer::CheckEntries(c.entries, c.booked);
  EXPECT_EQ(checked.accepted, c.accepted);
  EXPECT_EQ(checked.reasons, c.reasons);
  EXPECT_EQ(checked.refused.size(), c.reasons.size());
  // `Entry` left the stream ids of `params` empty, so a match here shows that the check itself
  // filled them in.
  for (size_t index : checked.accepted) {
    EXPECT_EQ(c.entries[index].params.stream_ids(), std::vector<std::string>{c.entries[index].stream_id});
  }
}

const cricket::MediaType kAudio = cricket::MEDIA_TYPE_AUDIO;
const cricket::MediaType kVideo = cricket::MEDIA_TYPE_VIDEO;

// The first entry to use an ssrc keeps it: with 7, 7, 8 in one batch, index 1 is refused and 0 and
// 2 go on. An entry of {4, 4} with a matching FID group is also a duplicate, so its expected
// reason fixes which check speaks first. Case names become test name suffixes and must be unique
// and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table,
    TrackBatchChecksTest,
    ::testing::Values(
        CheckCase{"AllDistinct",
                  {WithGroup(Entry("v", kVideo, {1, 2}), cricket::kFidSsrcGroupSemantics, {1, 2}),
                   Entry("a", kAudio, {3})},
                  {},
                  {0, 1},
                  {}},
        CheckCase{"SsrcZero", {Entry("v", kVideo, {0}), Entry("w", kVideo, {5})}, {}, {1}, {"ssrc 0"}},
        CheckCase{"DuplicateInTheEntry", {Entry("v", kVideo, {7, 7})}, {}, {}, {"duplicate ssrc 7"}},
        CheckCase{"DuplicateInTheBatch",
                  {Entry("v", kVideo, {7}), Entry("w", kVideo, {7}), Entry("x", kVideo, {8})},
                  {},
                  {0, 2},
                  {"duplicate ssrc 7"}},
        CheckCase{"DuplicateOfTheBook", {Entry("v", kVideo, {9})}, {{9, kVideo}}, {}, {"duplicate ssrc 9"}},
        CheckCase{"RtxEqualsPrimary",
                  {WithGroup(Entry("v", kVideo, {4, 4}), cricket::kFidSsrcGroupSemantics, {4, 4})},
                  {},
                  {},
                  {"rtx ssrc equals its primary 4"}},
        CheckCase{"AudioEqualsVideo",
                  {Entry("v", kVideo, {11}), Entry("a", kAudio, {11})},
                  {},
                  {0},
                  {"audio ssrc 11 equals a video ssrc"}},
        CheckCase{"VideoEqualsBookedAudio", {Entry("v", kVideo, {12})}, {{12, kAudio}}, {}, {"video ssrc 12 equals an audio ssrc"}},
        CheckCase{"GroupNamesAnUnlistedSsrc",
                  {WithGroup(Entry("v", kVideo, {1, 3}), cricket::kSimSsrcGroupSemantics, {1, 2, 3})},
                  {},
                  {},
                  {"SIM group names ssrc 2 not listed"}},
        CheckCase{"EmptyGroup",
                  {WithGroup(Entry("v", kVideo, {1}), cricket::kFecFrSsrcGroupSemantics, {})},
                  {},
                  {},
                  {"empty FEC-FR group"}},
        // The stripped rtx ssrc of an audio entry no longer clashes.
        CheckCase{"AudioRtxStrippedFirst",
                  {Entry("v", kVideo, {21}),
                   WithGroup(Entry("a", kAudio, {20, 21}), cricket::kFidSsrcGroupSemantics, {20, 21})},
                  {},
                  {0, 1},
                  {}}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// The entry starts with ssrcs 20 and 21 and two groups. Dropping the FID group must take 21 with
// it, while the FEC-FR group, which names only 20, has to survive.
TEST(TrackBatchChecks, AudioRtxGroupIsStrippedWithItsSsrc) {
  std::vector<TrackBatchEntry> entries{
      WithGroup(WithGroup(Entry("a", kAudio, {20, 21}), cricket::kFidSsrcGroupSemantics, {20, 21}),
                cricket::kFecFrSsrcGroupSemantics, {20})};
  const auto checked = TrackBatchLayer::CheckEntries(entries, {});
  ASSERT_EQ(checked.accepted, std::vector<size_t>{0});
  EXPECT_EQ(entries[0].params.ssrcs, std::vector<uint32_t>{20});
  // Fatal on mismatch, because the next line indexes the first group.
  ASSERT_EQ(entries[0].params.ssrc_groups.size(), 1u);
  EXPECT_EQ(entries[0].params.ssrc_groups[0].semantics, cricket::kFecFrSsrcGroupSemantics);
}

// Ignores every event. The connection keeps a plain pointer to it, so it must outlive the
// connection.
class NullObserver : public webrtc::PeerConnectionObserver {
 public:
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
};

TEST(TrackBatchQueue, BatchesWaitForTheAnswerAndCloseEndsThem) {
  // Declared first and so destroyed last: the connection and the layer both use its signalling
  // thread.
  auto factory = MediaFactory::Create();
  ASSERT_TRUE(factory);
  NullObserver observer;
  webrtc::PeerConnectionInterface::RTCConfiguration configuration;
  configuration.sdp_semantics = webrtc::SdpSemantics::kPlanB_DEPRECATED;
  auto pc = factory->pc_factory()->CreatePeerConnectionOrError(configuration, webrtc::PeerConnectionDependencies(&observer));
  ASSERT_TRUE(pc.ok());
  auto layer = TrackBatchLayer::Create(factory->signaling_thread(), pc.value(), {});
  // Atomic because `done` runs on the signalling thread while the test thread reads the counts.
  // They are captured by reference, so they must outlive the batches.
  std::atomic<int> closed{0};
  std::atomic<int> other{0};
  // The conditional picks one of the two atomics itself, not a copy, so the increment is atomic on
  // the chosen counter.
  auto done = [&](const TrackBatchResult& result) {
    (result.status == TrackBatchStatus::kClosed ? closed : other)++;
  };
  TrackBatchEntry receive = Entry("r", kVideo, {0x80000001u});
  receive.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
  layer->Submit(TrackBatchKind::kAdd, {receive}, done);
  layer->Submit(TrackBatchKind::kRemove, {receive}, done);
  // Gives the signalling thread time to start a batch wrongly. A slow machine can only hide such
  // an error here, not cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // No answer yet: nothing ran, nothing was booked.
  EXPECT_EQ(layer->pending_batches(), 2u);
  EXPECT_EQ(other.load(), 0);
  EXPECT_TRUE(layer->ReceiveParams().empty());
  layer->Close();
  // The callbacks may come after `Close` returns, so the count is polled. This one deadline also
  // bounds the later wait for the third batch.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (closed.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(closed.load(), 2);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(layer->pending_batches(), 0u);
  // Later batches end at once.
  layer->Submit(TrackBatchKind::kAdd, {receive}, done);
  while (closed.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(closed.load(), 3);
  // The test's own reference keeps the connection alive after the layer let go of it, so it can be
  // closed here while the observer and factory still exist.
  layer.reset();
  pc.value()->Close();
}

}  // namespace
}  // namespace vela::media
