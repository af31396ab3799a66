/*
 * Checks the decoding of batch acknowledgements and the look-ups that tie an answer to its request
 * item. JSON texts are turned into message trees by Tree and run through the decoders listed in
 * kDecoders, so an envelope fault or an odd entry is tried on all five kinds. AckLog collects the
 * warnings that carry one owner's address, and AllEntries joins the result lists so that the same
 * expectations fit decoders that split by kind and those that don't. The matching tests work on
 * hand-built items and records, and one of them counts track list reads through a wrapping media
 * stream.
 */
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_acks.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_messages_test_util.h"

namespace zuv::conference {
namespace {

using test::Tree;

// The texts pair up by envelope check: `a` and `b` for an acknowledgement that is no object, `c`
// and `d` for "globalStatus", `e` and `f` for "detailStatus".
struct DecoderTexts {
  BatchAckKind kind;
  const char* name;
  const char* a;  // warnings
  const char* c;
  const char* e;  // "" when the decoder logs none
  const char* b;  // failure texts
  const char* d;
  const char* f;
};

// The texts are compared whole, so small differences between rows count: the "detailStatus"
// warning ends with a full stop for unsubscribe but not for the two unpublish decoders. The tests
// loop over this table, so a new BatchAckKind is covered by them only once it has a row here.
const DecoderTexts kDecoders[] = {
    {BatchAckKind::kUnpublishStreams, "unpublish streams", "Ignore invalid unpublish ack.",
     "Ignore erizo message without globalStatus.", "Ignore erizo message without detailStatus",
     "Received unknown message from server - OnBatchUnpublishAck: bad flag",
     "Received unknown message from server - OnBatchUnpublishAck: bad globalStatus section",
     "Received unknown message from server - OnBatchUnpublishAck: bad detailStatus section"},
    {BatchAckKind::kUnpublishTracks, "unpublish tracks", "Ignore invalid unpublish ack.",
     "Ignore erizo message without globalStatus.", "Ignore erizo message without detailStatus",
     "Received unknown message from server - OnBatchUnPublishTrackAck: bad flag",
     "Received unknown message from server - OnBatchUnPublishTrackAck: bad globalStatus section",
     "Received unknown message from server - OnBatchUnPublishTrackAck: bad detailStatus section"},
    {BatchAckKind::kUnsubscribe, "unsubscribe", "Ignore invalid unsubscribe ack.",
     "Ignore erizo message without globalStatus.", "Ignore erizo message without detailStatus.",
     "Received unknown message from server - DecodeUnsubMessageTrack: bad flag",
     "Received unknown message from server - DecodeUnsubMessageTrack: bad globalStatus section",
     "Received unknown message from server - DecodeUnsubMessageTrack: bad detailStatus section"},
    {BatchAckKind::kPublish, "publish", "Ignore invalid publish ack.", "Ignore erizo message without globalStatus.", "",
     "Received unknown message from server - DecodeBatchPublishAckMessage: bad flag",
     "Received unknown message from server - DecodeBatchPublishAckMessage: bad globalStatus section",
     "Ack for batch publish is not expected."},
    {BatchAckKind::kSubscribe, "subscribe", "Ignore invalid subscribe ack", "Ignore erizo message without globalStatus",
     "", "Received unknown message from server - DecodeBatchSubscribeAckMessage: bad flag",
     "Received unknown message from server - DecodeBatchSubscribeAckMessage: bad globalStatus section",
     "Ack for batch subscribe is not expected."},
};

// Every warning line of the decoders carries the owner's address.
class AckLog {
 public:
  explicit AckLog(const void* owner) : prefix_(vela::base::AddressText(owner) + ": ") {}
  // Returns the captured lines that hold the owner's prefix, cut down to the bare text:
  // "<head><address>: Ignore invalid publish ack.\n" gives "Ignore invalid publish ack.". Lines
  // without the prefix are dropped, so a decoder warning logged without its owner shows up as a
  // missing one.
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& line : capture_.Lines()) {
      // Searched for anywhere in the line, not just at its start, so text placed ahead of the
      // message doesn't matter.
      const size_t at = line.find(prefix_);
      if (at != std::string::npos) out.push_back(line.substr(at + prefix_.size()));
    }
    // Line ends are cut off because the tests compare with texts that have none.
    for (auto& line : out) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return out;
  }

 private:
  vela::media::testing::LogCapture capture_{rtc::LS_WARNING};
  const std::string prefix_;
};

// The entries of an acknowledgement, whatever list the decoder put them in.
std::vector<DetailStatus> AllEntries(const BatchAck& ack) {
  // The order is `entries`, then `audio`, then `video`. For the publish decoder this is not the
  // array order: a video entry that came before an audio one ends up after it.
  std::vector<DetailStatus> all = ack.entries;
  all.insert(all.end(), ack.audio.begin(), ack.audio.end());
  all.insert(all.end(), ack.video.begin(), ack.video.end());
  return all;
}

TEST(OnePcAckEnvelope, EveryDecoderFailsEachFaultWithItsTextsAndLooksAtNoEntry) {
  // The valid entry inside each faulty envelope must never come out.
  const std::string entry = R"([{"id":"s1","msg":"ok","code":0,"origin":{"type":"audio","id":"a"}}])";
  struct Fault {
    const char* name;
    std::string ack;
    // One letter selects both expectations: 'b' goes with warning `a`, 'd' with `c` and 'f' with
    // `e`.
    char which;  // 'b', 'd' or 'f'
  };
  // The "globalStatus" rows carry a good "detailStatus", and the "detailStatus" rows a good
  // "globalStatus", so only the check under test can fail. The "detailStatus object" row wraps a
  // valid list in an object, which must not be taken for an array.
  const Fault faults[] = {
      {"array", "[" + entry + "]", 'b'},
      {"string", R"("ok")", 'b'},
      {"number", "7", 'b'},
      {"globalStatus number", R"({"globalStatus":1,"detailStatus":)" + entry + "}", 'd'},
      {"globalStatus missing", R"({"detailStatus":)" + entry + "}", 'd'},
      {"detailStatus object", R"({"globalStatus":"ok","detailStatus":{"0":)" + entry + "}}", 'f'},
      {"detailStatus missing", R"({"globalStatus":"ok"})", 'f'},
      {"detailStatus string", R"({"globalStatus":"ok","detailStatus":"x"})", 'f'},
  };
  // Only the address is used, as the log prefix; the value plays no part.
  const int owner = 0;
  for (const DecoderTexts& decoder : kDecoders) {
    for (const Fault& fault : faults) {
      SCOPED_TRACE(std::string(decoder.name) + ", " + fault.name);
      // Made anew for each pair of decoder and fault, so that the comparison below sees the
      // warnings of this one call.
      AckLog log(&owner);
      const BatchAck ack = DecodeBatchAck(decoder.kind, Tree(fault.ack), &owner);
      EXPECT_FALSE(ack.ok);
      // The number is written out instead of kAckMalformed, so changing the constant fails here.
      EXPECT_EQ(ack.error_type, 3003);
      EXPECT_TRUE(AllEntries(ack).empty());
      const char* text = fault.which == 'b' ? decoder.b : fault.which == 'd' ? decoder.d : decoder.f;
      const char* warning = fault.which == 'b' ? decoder.a : fault.which == 'd' ? decoder.c : decoder.e;
      EXPECT_EQ(ack.error_text, text);
      // An empty `e` means that no line at all is expected, not one empty line. This is how the
      // silent "detailStatus" failure of the publish and subscribe decoders is pinned down.
      const std::vector<std::string> expected_log =
          *warning ? std::vector<std::string>{warning} : std::vector<std::string>{};
      EXPECT_EQ(log.Warnings(), expected_log);
    }
    SCOPED_TRACE(decoder.name);
    // A null pointer must end at the first check with the same text as a non-object, before
    // anything reads through it.
    const BatchAck null_ack = DecodeBatchAck(decoder.kind, nullptr, &owner);
    EXPECT_FALSE(null_ack.ok);
    EXPECT_EQ(null_ack.error_text, decoder.b);
  }
}

// `ok` speaks for the form of the envelope only. A "globalStatus" of "error" passes like "ok"
// does, an unknown member is ignored, and success or refusal is left to the single entries.
TEST(OnePcAckEnvelope, AnyGlobalStatusTextAndAnEmptyListPass) {
  for (const DecoderTexts& decoder : kDecoders) {
    SCOPED_TRACE(decoder.name);
    for (const char* text : {R"({"globalStatus":"ok","detailStatus":[]})",
                             R"({"globalStatus":"error","detailStatus":[],"other":1})"}) {
      const BatchAck ack = DecodeBatchAck(decoder.kind, Tree(text));
      EXPECT_TRUE(ack.ok);
      EXPECT_EQ(ack.error_type, 0);
      EXPECT_TRUE(ack.error_text.empty());
      EXPECT_TRUE(AllEntries(ack).empty());
    }
  }
}

// One entry through every decoder: whether it is kept and the verdict on it.
TEST(OnePcAckEntries, SkippedEntriesAndTheVerdictOverTheFiveDecoders) {
  struct Case {
    const char* name;
    const char* entry;
    bool kept;     // by every decoder (the publish and subscribe ones need "origin" too)
    bool success;  // verdict when kept
    // Compared only for kept rows; in the skipped ones the 0 is a filler.
    int64_t code;
  };
  // The second and third rows show that either half of the verdict is enough: code 0 with msg
  // "error", and code 7 with msg "ok". The rows that are objects all hold a complete "origin", so
  // when the publish or subscribe decoder skips one, the cause is the member under test and not
  // the origin.
  const Case cases[] = {
      {"ok", R"({"id":"s","msg":"ok","code":0,"origin":{"type":"audio","id":"t"}})", true, true, 0},
      {"code 0, msg error", R"({"id":"s","msg":"error","code":0,"origin":{"type":"video","id":"t"}})", true, true,
       0},
      {"code 7, msg ok", R"({"id":"s","msg":"ok","code":7,"origin":{"type":"video","id":"t"}})", true, true, 7},
      {"code 7, msg busy", R"({"id":"s","msg":"busy","code":7,"origin":{"type":"video","id":"t"}})", true, false, 7},
      {"negative code", R"({"id":"s","msg":"no","code":-1,"origin":{"type":"video","id":"t"}})", true, false, -1},
      // 0 in its low 32 bits: still a refusal.
      {"code 2^32", R"({"id":"s","msg":"busy","code":4294967296,"origin":{"type":"video","id":"t"}})", true, false,
       4294967296},
      {"float code", R"({"id":"s","msg":"ok","code":0.0,"origin":{"type":"audio","id":"t"}})", false, false, 0},
      {"string code", R"({"id":"s","msg":"ok","code":"0","origin":{"type":"audio","id":"t"}})", false, false, 0},
      {"no code", R"({"id":"s","msg":"ok","origin":{"type":"audio","id":"t"}})", false, false, 0},
      {"numeric id", R"({"id":5,"msg":"ok","code":0,"origin":{"type":"audio","id":"t"}})", false, false, 0},
      {"no id", R"({"msg":"ok","code":0,"origin":{"type":"audio","id":"t"}})", false, false, 0},
      {"numeric msg", R"({"id":"s","msg":0,"code":0,"origin":{"type":"audio","id":"t"}})", false, false, 0},
      {"no msg", R"({"id":"s","code":0,"origin":{"type":"audio","id":"t"}})", false, false, 0},
      {"not an object", R"(["s","ok",0])", false, false, 0},
      {"null", "null", false, false, 0},
  };
  for (const DecoderTexts& decoder : kDecoders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(decoder.name) + ", " + c.name);
      // The entry between two good ones: a skipped entry changes nothing else.
      const std::string text = std::string(R"({"globalStatus":"ok","detailStatus":[)") +
                               R"({"id":"first","msg":"ok","code":0,"origin":{"type":"audio","id":"x"}},)" + c.entry +
                               R"(,{"id":"last","msg":"ok","code":0,"origin":{"type":"video","id":"y"}}]})";
      const BatchAck ack = DecodeBatchAck(decoder.kind, Tree(text));
      // A malformed entry doesn't turn the whole acknowledgement into a failure; its neighbours
      // are still delivered.
      ASSERT_TRUE(ack.ok);
      std::vector<std::string> ids;
      for (const auto& status : AllEntries(ack)) ids.push_back(status.id);
      if (!c.kept) {
        // This order also holds for the publish decoder, because "first" is audio and "last" is
        // video, and AllEntries puts audio ahead of video. Swapping the two types would break the
        // comparison.
        EXPECT_EQ(ids, (std::vector<std::string>{"first", "last"}));
        continue;
      }
      ASSERT_EQ(ids.size(), 3u);
      // Kept in a variable because AllEntries builds a new vector on each call, and begin() and
      // end() must come from the same one.
      const auto all = AllEntries(ack);
      const auto it = std::find_if(all.begin(), all.end(), [](const DetailStatus& s) { return s.id == "s"; });
      ASSERT_NE(it, all.end());
      // Compared in 64 bits: a code of 4294967296 cut to 32 bits would arrive as 0 and pass for a
      // success.
      EXPECT_EQ(it->code, c.code);
      EXPECT_EQ(IsDetailStatusSuccess(*it), c.success);
    }
  }
}

TEST(OnePcAckEntries, OriginIsReadOnlyByThePublishAndSubscribeDecoders) {
  // The type "screen" stands for a value that is neither "audio" nor "video", to show where the
  // publish decoder puts it.
  const std::string with_origin =
      R"({"globalStatus":"ok","detailStatus":[{"id":"s1","msg":"ok","code":0,"origin":{"type":"audio","id":"a1"}},)"
      R"({"id":"s2","msg":"ok","code":0,"origin":{"type":"screen","id":"v1"}},)"
      R"({"id":"s3","msg":"ok","code":0,"origin":{"type":"video","id":"v2"}}]})";
  // Three ways to lack a usable origin: the member is absent, it is a string instead of an object,
  // or the object has no "type".
  const std::string without_origin =
      R"({"globalStatus":"ok","detailStatus":[{"id":"s1","msg":"ok","code":0},)"
      R"({"id":"s2","msg":"ok","code":0,"origin":"audio"},{"id":"s3","msg":"ok","code":0,"origin":{"id":"a"}}]})";

  // Publish: split by the origin's type, "audio" exactly; any other type is video.
  const BatchAck publish = DecodeBatchAck(BatchAckKind::kPublish, Tree(with_origin));
  ASSERT_TRUE(publish.ok);
  EXPECT_TRUE(publish.entries.empty());
  // The braces follow the member order of DetailStatus: code, id, origin_id, origin_type, msg. The
  // track id therefore comes before the type, unlike in the JSON above.
  EXPECT_EQ(publish.audio, (std::vector<DetailStatus>{{0, "s1", "a1", "audio", "ok"}}));
  EXPECT_EQ(publish.video,
            (std::vector<DetailStatus>{{0, "s2", "v1", "screen", "ok"}, {0, "s3", "v2", "video", "ok"}}));
  // Without a complete origin the publish and subscribe decoders skip the entry.
  for (BatchAckKind kind : {BatchAckKind::kPublish, BatchAckKind::kSubscribe}) {
    const BatchAck ack = DecodeBatchAck(kind, Tree(without_origin));
    ASSERT_TRUE(ack.ok);
    EXPECT_TRUE(AllEntries(ack).empty());
  }

  const BatchAck subscribe = DecodeBatchAck(BatchAckKind::kSubscribe, Tree(with_origin));
  ASSERT_EQ(subscribe.entries.size(), 3u);
  EXPECT_EQ(subscribe.entries[1], (DetailStatus{0, "s2", "v1", "screen", "ok"}));

  // The removal decoders read neither origin nor need one.
  for (BatchAckKind kind :
       {BatchAckKind::kUnpublishStreams, BatchAckKind::kUnpublishTracks, BatchAckKind::kUnsubscribe}) {
    for (const std::string* text : {&with_origin, &without_origin}) {
      const BatchAck ack = DecodeBatchAck(kind, Tree(*text));
      ASSERT_TRUE(ack.ok);
      // An assertion that stops the test, since the index 2 below needs three entries.
      ASSERT_EQ(ack.entries.size(), 3u);
      for (const auto& status : ack.entries) {
        EXPECT_TRUE(status.origin_id.empty());
        EXPECT_TRUE(status.origin_type.empty());
      }
      EXPECT_EQ(ack.entries[2].id, "s3");
    }
  }
}

// Of 5000 entries those with index 0 to 4095 are read, and the other 904 share a single warning.
TEST(OnePcAckEntries, AtMost4096EntriesAreReadWithOneWarning) {
  auto array = sio::array_message::create();
  for (int i = 0; i < 5000; ++i) {
    auto entry = sio::object_message::create();
    entry->get_map()["id"] = sio::string_message::create("s" + std::to_string(i));
    entry->get_map()["msg"] = sio::string_message::create("ok");
    entry->get_map()["code"] = sio::int_message::create(0);
    array->get_vector().push_back(entry);
  }
  const int owner = 0;
  AckLog log(&owner);
  std::vector<DetailStatus> list;
  DecodeDetailStatus(array, list, false, &owner);
  ASSERT_EQ(list.size(), kMaxDetailStatusEntries);
  EXPECT_EQ(list.back().id, "s4095");
  EXPECT_EQ(log.Warnings().size(), 1u);

  // At the bound exactly: every entry, no warning.
  array->get_vector().resize(kMaxDetailStatusEntries);
  AckLog quiet(&owner);
  // DecodeDetailStatus appends, so without this the list would end up with 8192 entries.
  list.clear();
  DecodeDetailStatus(array, list, false, &owner);
  EXPECT_EQ(list.size(), kMaxDetailStatusEntries);
  EXPECT_TRUE(quiet.Warnings().empty());
}

TEST(OnePcAckEntries, GetStringFieldLeavesTheOutputUnlessTheMemberIsAString) {
  const auto object = Tree(R"({"s":"text","n":1,"e":""})");
  // A marker value that shows whether a failed read touched the output.
  std::string out = "kept";
  EXPECT_FALSE(GetStringField(object, "n", out));
  EXPECT_FALSE(GetStringField(object, "absent", out));
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(GetStringField(object, "s", out));
  EXPECT_EQ(out, "text");
  // An empty string is a present member: the call returns true and overwrites the output. Callers
  // must go by the result, not by whether the text is empty.
  EXPECT_TRUE(GetStringField(object, "e", out));
  EXPECT_EQ(out, "");
}

// ---- Matching entries to request items ------------------------------------------------

std::shared_ptr<zuv::base::LocalStream> StreamWith(const std::string& id, std::vector<std::string> audio,
                                                    std::vector<std::string> video) {
  test::TestStreamSpec spec;
  spec.id = id;
  spec.audio_tracks = std::move(audio);
  spec.video_tracks = std::move(video);
  return std::make_shared<test::TestLocalStream>(spec);
}

TEST(OnePcAckMatching, StreamItemsAreFoundByTheirTracksOfTheEntrysKind) {
  std::vector<StreamPublishItem> items(4);
  items[0].stream = StreamWith("s0", {"a0"}, {"v0"});
  // items[1] has no stream (skipped, not a crash)
  items[2].stream = StreamWith("s2", {"a2", "shared"}, {"v2"});
  items[3].stream = StreamWith("s3", {"shared"}, {});
  const StreamItemTracks tracks(items);
  // Index 0 is a genuine hit; a miss is std::nullopt.
  EXPECT_EQ(tracks.Find(true, "a0"), 0u);
  EXPECT_EQ(tracks.Find(false, "v2"), 2u);
  // The first item holding the track wins.
  EXPECT_EQ(tracks.Find(true, "shared"), 2u);
  // A video entry never matches an audio track, and the reverse.
  EXPECT_EQ(tracks.Find(false, "a0"), std::nullopt);
  EXPECT_EQ(tracks.Find(true, "v0"), std::nullopt);
  EXPECT_EQ(tracks.Find(true, "unknown"), std::nullopt);
}

// The engine's stream proxy makes every read of a stream's tracks a blocking
// call onto the signalling thread: matching an acknowledgement of a batch
// reads each stream's two lists once, however many entries it answers.
TEST(OnePcAckMatching, MatchingABatchReadsEachStreamsTrackListsOnce) {
  // Counts the reads that would each be a hop on the proxy.
  class CountingMedia : public webrtc::MediaStreamInterface {
   public:
    explicit CountingMedia(rtc::scoped_refptr<webrtc::MediaStreamInterface> inner) : inner_(std::move(inner)) {}
    std::string id() const override { return inner_->id(); }
    webrtc::AudioTrackVector GetAudioTracks() override {
      ++reads;
      return inner_->GetAudioTracks();
    }
    webrtc::VideoTrackVector GetVideoTracks() override {
      ++reads;
      return inner_->GetVideoTracks();
    }
    rtc::scoped_refptr<webrtc::AudioTrackInterface> FindAudioTrack(const std::string& id) override {
      // The Find calls count as well, so a matcher that asked each stream for a track by id would
      // not escape the count.
      ++reads;
      return inner_->FindAudioTrack(id);
    }
    rtc::scoped_refptr<webrtc::VideoTrackInterface> FindVideoTrack(const std::string& id) override {
      ++reads;
      return inner_->FindVideoTrack(id);
    }
    void RegisterObserver(webrtc::ObserverInterface*) override {}
    void UnregisterObserver(webrtc::ObserverInterface*) override {}
    int reads = 0;

   private:
    const rtc::scoped_refptr<webrtc::MediaStreamInterface> inner_;
  };
  class CountingStream : public test::TestLocalStream {
   public:
    // The base is built before `media`, so its stream exists when it is wrapped. The call must
    // name TestLocalStream: a plain MediaStream() would reach the override below, which returns
    // `media` before it is initialised.
    explicit CountingStream(test::TestStreamSpec spec)
        : test::TestLocalStream(std::move(spec)),
          media(rtc::make_ref_counted<CountingMedia>(test::TestLocalStream::MediaStream())) {}
    rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return media; }
    const rtc::scoped_refptr<CountingMedia> media;
  };
  constexpr int kStreams = 20;
  std::vector<StreamPublishItem> items(kStreams);
  // Holds the streams by their concrete type, because the items' base pointers give no access to
  // `media` and its counter.
  std::vector<std::shared_ptr<CountingStream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    test::TestStreamSpec spec;
    spec.id = "s" + std::to_string(i);
    spec.audio_tracks = {"a" + std::to_string(i)};
    spec.video_tracks = {"v" + std::to_string(i)};
    streams.push_back(std::make_shared<CountingStream>(spec));
    items[i].stream = streams.back();
  }
  const StreamItemTracks tracks(items);
  // Answered in the server's order: audio, then video, the last stream first.
  for (const bool audio : {true, false}) {
    for (int i = kStreams - 1; i >= 0; --i) {
      // Scanning the items for each answer would read i + 1 lists for stream i: 20 * 21 / 2 = 210
      // per kind, 420 in all. The index needs 40, and these look-ups add none.
      EXPECT_EQ(tracks.Find(audio, (audio ? "a" : "v") + std::to_string(i)), static_cast<size_t>(i));
    }
  }
  // One read of the audio list and one of the video list, both made when `tracks` was built.
  for (const auto& stream : streams) EXPECT_EQ(stream->media->reads, 2) << stream->Id();
}

TEST(OnePcAckMatching, TrackItemsNeedStreamKindAndTrackId) {
  auto stream = StreamWith("s", {"a"}, {"v"});
  // The first three items share the track id "a" and differ in stream or kind, so each condition
  // of the look-up has an item that fails it alone.
  std::vector<TrackPublishItem> items(4);
  items[0].track_id = "a";  // no stream
  items[0].track_kind = 1;
  items[1].stream = stream;
  items[1].track_id = "a";
  items[1].track_kind = 2;  // other kind
  items[2].stream = stream;
  items[2].track_id = "a";
  items[2].track_kind = 1;
  items[3].stream = stream;
  items[3].track_id = "v";
  items[3].track_kind = 2;
  items[3].group_by_stream = true;
  // Item 0 is passed over for its missing stream and item 1 for its kind, which leaves item 2.
  EXPECT_EQ(FindTrackItem(items, 1, "a"), 2u);
  EXPECT_EQ(FindTrackItem(items, 2, "a"), 1u);
  EXPECT_EQ(FindTrackItem(items, 2, "v"), 3u);
  EXPECT_EQ(FindTrackItem(items, 1, "v"), std::nullopt);
  EXPECT_EQ(TrackSuccessGroupKey(items[2], "a"), "a");
  // With group_by_stream set the key is the id of the stream, "s", so answers for several tracks
  // of one stream join the same group.
  EXPECT_EQ(TrackSuccessGroupKey(items[3], "v"), "s");

  TrackPublicationRecord record;
  record.tracks.resize(2);
  record.tracks[0].track_id = "a";
  record.tracks[0].request_id = 1;
  record.tracks[1].track_id = "a";
  record.tracks[1].request_id = 2;
  // Compared by address: the result points into record.tracks, so it is valid only until that
  // vector reallocates or drops the element.
  EXPECT_EQ(FindPublishedTrack(record, "a", 2), &record.tracks[1]);
  // The same track published again under a new request: the old answer finds nothing.
  EXPECT_EQ(FindPublishedTrack(record, "a", 3), nullptr);
  // Request id 1 exists in the record, but for track "a"; both ids must match in the same element.
  EXPECT_EQ(FindPublishedTrack(record, "v", 1), nullptr);
}

}  // namespace
}  // namespace zuv::conference
