// A new sender of a hub starts from the stream's latest picture at once; a
// sender made again for the same receiver (its resume key) never gets a
// picture that key had before; one without a key or moved from another hub
// does not start from it, nor from a paused hub's or a stale picture.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "media_engine/pc/video_pattern.h"
#include "rtc_base/time_utils.h"
#include "testing/media_server/stream_hub.h"

namespace vela::media_server {
namespace {

// What a sender's encoder gets: the pictures by their width (each picture
// of a test has a width of its own).
class WidthSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override { widths.push_back(frame.width()); }
  std::vector<int> widths;
};

// The process's clock for rtc::TimeMillis, moved by hand.
class HandClock : public rtc::ClockInterface {
 public:
  HandClock() { previous_ = rtc::SetClockForTesting(this); }
  ~HandClock() override { rtc::SetClockForTesting(previous_); }
  int64_t TimeNanos() const override { return nanos_; }
  void AdvanceMs(int64_t ms) { nanos_ += ms * 1000000; }

 private:
  rtc::ClockInterface* previous_ = nullptr;
  int64_t nanos_ = 1000000000;
};

webrtc::VideoFrame Picture(int width) {
  return webrtc::VideoFrame::Builder().set_video_frame_buffer(webrtc::I420Buffer::Create(width, 8)).build();
}

// A sender: its source with an encoder-like sink already on it.
struct Sender {
  Sender() : source(PushedVideoSource::Create()) {
    static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(source.get())
        ->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  }
  ~Sender() { static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(source.get())->RemoveSink(&sink); }
  rtc::scoped_refptr<PushedVideoSource> source;
  WidthSink sink;
};

// The steps of a case: pictures the hub takes, senders attached or
// detached, the clock moved, the hub paused or played.
struct Step {
  // kMove: attached with a resume key but not from the latest picture.
  enum Kind { kPicture, kAttach, kMove, kDetach, kWaitMs, kPause, kPlay } kind;
  int value = 0;            // the picture's width; the sender's index; ms
  std::string key = "";     // kAttach, kMove: the resume key
};

struct StartCase {
  const char* name;
  std::vector<Step> steps;
  // The widths each sender got, in order.
  std::vector<std::vector<int>> got;
};

TEST(StreamHubStartTest, NewSendersStartFromTheLatestPictureAndNeverRepeatOneToTheirReceiver) {
  using S = Step;
  const StartCase cases[] = {
      {"a new sender gets the latest picture at once, then the next ones",
       {{S::kPicture, 16}, {S::kPicture, 24}, {S::kAttach, 0, "ssrc:1"}, {S::kPicture, 32}},
       {{24, 32}}},
      {"no picture yet: the first one when it comes",
       {{S::kAttach, 0, "ssrc:1"}, {S::kPicture, 16}},
       {{16}}},
      {"without a resume key: only pictures after the attach",
       {{S::kPicture, 16}, {S::kAttach, 0}, {S::kPicture, 24}},
       {{24}}},
      // The failover case: the receiver had picture 24 from its first
      // sender; the sender made again for it waits for a new one.
      {"made again for the same receiver, nothing new: no repeat",
       {{S::kPicture, 16}, {S::kAttach, 0, "ssrc:1"}, {S::kPicture, 24}, {S::kDetach, 0},
        {S::kAttach, 1, "ssrc:1"}, {S::kPicture, 32}},
       {{16, 24}, {32}}},
      {"made again after a picture it never had: that one at once",
       {{S::kAttach, 0, "ssrc:1"}, {S::kPicture, 16}, {S::kDetach, 0}, {S::kPicture, 24},
        {S::kAttach, 1, "ssrc:1"}, {S::kPicture, 32}},
       {{16}, {24, 32}}},
      // A sender moved from another hub: that hub's pictures may be newer.
      {"a moved sender waits for the next picture, which its receiver then had",
       {{S::kPicture, 16}, {S::kMove, 0, "ssrc:1"}, {S::kPicture, 24}, {S::kDetach, 0}, {S::kAttach, 1, "ssrc:1"},
        {S::kPicture, 32}},
       {{24}, {32}}},
      {"another receiver's sender gets the picture this one had",
       {{S::kAttach, 0, "ssrc:1"}, {S::kPicture, 16}, {S::kAttach, 1, "ssrc:2"}},
       {{16}, {16}}},
      {"a paused hub hands on nothing, its latest picture neither",
       {{S::kPicture, 16}, {S::kPause}, {S::kAttach, 0, "ssrc:1"}, {S::kPicture, 24}, {S::kPlay},
        {S::kPicture, 32}},
       {{32}}},
      {"a picture older than the limit is not sent again",
       {{S::kPicture, 16}, {S::kWaitMs, StreamHub::kLatestPictureMs + 1}, {S::kAttach, 0, "ssrc:1"},
        {S::kPicture, 24}},
       {{24}}},
      {"a picture just within the limit is",
       {{S::kPicture, 16}, {S::kWaitMs, StreamHub::kLatestPictureMs}, {S::kAttach, 0, "ssrc:1"}},
       {{16}}},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    HandClock clock;
    StreamHub hub("stream");
    std::vector<std::unique_ptr<Sender>> senders;
    for (size_t i = 0; i < c.got.size(); ++i) senders.push_back(std::make_unique<Sender>());
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case S::kPicture: hub.OnFrame(Picture(step.value)); break;
        case S::kAttach:
        case S::kMove:
          hub.Attach("sub-" + std::to_string(step.value), Outlet{.video = senders[step.value]->source, .audio = nullptr},
                     step.key, step.kind == S::kAttach);
          break;
        case S::kDetach: hub.Detach("sub-" + std::to_string(step.value)); break;
        case S::kWaitMs: clock.AdvanceMs(step.value); break;
        case S::kPause: hub.SetPaused(MediaKind::kVideo, true); break;
        case S::kPlay: hub.SetPaused(MediaKind::kVideo, false); break;
      }
    }
    for (size_t i = 0; i < c.got.size(); ++i) EXPECT_EQ(senders[i]->sink.widths, c.got[i]) << "sender " << i;
  }
}

// A picture of the synthetic camera: `counter` drawn over `width` x 90 (-1:
// no counter, a flat picture).
webrtc::VideoFrame CounterPicture(int width, int counter) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, 90);
  if (counter >= 0) {
    vela::media::SyntheticVideoSource::DrawCounter(counter, *buffer);
  } else {
    webrtc::I420Buffer::SetBlack(buffer.get());
  }
  return webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).build();
}

// What a sender's encoder gets: the counters of the pictures (-1 when none
// is readable) and their widths.
class CounterSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    got.push_back({frame.width(), vela::media::SyntheticVideoSource::DecodeCounter(frame).value_or(-1)});
  }
  std::vector<std::pair<int, int>> got;
};

// A sender moved between the hubs of two layers of one camera (each layer
// decoded on its own, so the new layer's next picture may be a capture the
// receiver already had at the other size): until a capture newer than the
// last one handed on, the moved sender's pictures that are not are dropped.
// Within one hub nothing is (a switched camera's counters start anew).
TEST(StreamHubStartTest, AMovedSenderSkipsTheNewLayersCapturesItsReceiverAlreadyHad) {
  struct Picture {
    int hub;  // 0: the high layer (width 160), 1: the low one (width 80)
    int counter;
  };
  struct MoveCase {
    const char* name;
    std::vector<Picture> before;  // the sender on the high layer
    std::vector<Picture> after;   // moved to the low one
    std::vector<std::pair<int, int>> got;
  };
  const MoveCase cases[] = {
      {"the low layer's copy of the last capture is skipped",
       {{0, 10}, {0, 11}, {1, 11}},
       {{1, 11}, {1, 12}, {1, 13}},
       {{160, 10}, {160, 11}, {80, 12}, {80, 13}}},
      {"older captures too, until a newer one",
       {{0, 10}, {0, 11}},
       {{1, 9}, {1, 10}, {1, 11}, {1, 12}, {1, 10}},
       // Once a newer capture passed, the layer's own order is its own.
       {{160, 10}, {160, 11}, {80, 12}, {80, 10}}},
      {"a newer capture at once goes on",
       {{0, 10}},
       {{1, 11}},
       {{160, 10}, {80, 11}}},
      {"around the counter's wrap",
       {{0, 65535}},
       {{1, 65535}, {1, 0}},
       {{160, 65535}, {80, 0}}},
      {"pictures without a counter go on",
       {{0, 10}},
       {{1, -1}, {1, 10}, {1, 11}},
       {{160, 10}, {80, -1}, {80, 11}}},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    StreamHub high("high"), low("low");
    rtc::scoped_refptr<PushedVideoSource> source = PushedVideoSource::Create();
    CounterSink sink;
    static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(source.get())
        ->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
    StreamHub* hubs[] = {&high, &low};
    const int widths[] = {160, 80};
    high.Attach("sub", Outlet{.video = source, .audio = nullptr}, "ssrc:1");
    for (const Picture& p : c.before) hubs[p.hub]->OnFrame(CounterPicture(widths[p.hub], p.counter));
    high.Detach("sub");
    low.Attach("sub", Outlet{.video = source, .audio = nullptr}, "ssrc:1", false);
    for (const Picture& p : c.after) hubs[p.hub]->OnFrame(CounterPicture(widths[p.hub], p.counter));
    EXPECT_EQ(sink.got, c.got);
    static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(source.get())->RemoveSink(&sink);
  }
  // Not moved: a camera switched on the same hub starts its counters anew.
  StreamHub hub("camera");
  rtc::scoped_refptr<PushedVideoSource> source = PushedVideoSource::Create();
  CounterSink sink;
  static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(source.get())
      ->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  hub.Attach("sub", Outlet{.video = source, .audio = nullptr}, "ssrc:1");
  for (int counter : {500, 501, 7, 8}) hub.OnFrame(CounterPicture(160, counter));
  EXPECT_EQ(sink.got, (std::vector<std::pair<int, int>>{{160, 500}, {160, 501}, {160, 7}, {160, 8}}));
  static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(source.get())->RemoveSink(&sink);
}

// Receivers that are gone for good are forgotten beyond the bound; those
// attached keep what they had.
TEST(StreamHubStartTest, TheKeysOfReceiversGoneAreForgottenBeyondTheBoundAndTheAttachedOnesKept) {
  HandClock clock;
  StreamHub hub("stream");
  Sender kept;
  hub.Attach("kept", Outlet{.video = kept.source, .audio = nullptr}, "ssrc:kept");
  hub.OnFrame(Picture(16));
  for (size_t i = 0; i <= StreamHub::kMaxHandedKeys; ++i) {
    Sender gone;
    hub.Attach("gone", Outlet{.video = gone.source, .audio = nullptr}, "ssrc:" + std::to_string(i));
    hub.Detach("gone");
  }
  // The kept receiver's sender made again: it had picture 16.
  hub.Detach("kept");
  Sender again;
  hub.Attach("again", Outlet{.video = again.source, .audio = nullptr}, "ssrc:kept");
  EXPECT_EQ(kept.sink.widths, std::vector<int>{16});
  // Not forgotten: it was attached when the others were dropped.
  EXPECT_TRUE(again.sink.widths.empty());
}

}  // namespace
}  // namespace vela::media_server
