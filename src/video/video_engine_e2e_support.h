// Support of the engine's video end-to-end tests, shared by the test process
// (engine A, the publisher, over the fake V4L2 cameras) and the peer process
// (engine B, the subscriber, the same program started in peer mode):
//
//   - EventLog / VideoListener: what an application sees, as text events
//     with bounded waits;
//   - PatternSink: an application video sink that keeps the figures of what
//     it receives (count, size, the fake camera's pattern, mean colour) and
//     a copy of the last frame;
//   - pushed pictures: a deterministic picture in every pushable pixel
//     format (planes at offsets with padded strides when asked) and the
//     libyuv reference conversion of it to I420, so that both processes
//     agree on what a pushed frame must look like;
//   - PeerProcess: the test's side of the peer: starts it, sends it one
//     command per line and waits for its replies and events.
//
// Peer line protocol: testing/peer_process/peer_process.h ("<seq> <command> <args...>"
// from the test, "re <seq> <result...>" and "ev <text>" from the peer).
// Commands: join <user> | leave | view|update <uid> <track> <window> <mode>
//   <mirror> <colour> (SetRemoteViewConfig, UpdateViewConfig) | sink|unsink
//   <uid> <track> (the peer's one remote sink) | sub <uid> <track> <0|1> |
//   suball <0|1> | observe (frame observer at position 2) | publish <0|1> |
//   figures ("<frames> <valid> <w> <h> <counter> <Y> <U> <V>") | reset |
//   pixel <x> <y> ("<r> <g> <b>" of the last frame) | psnr <format> <width>
//   <height> ("<dB> <w>x<h> <dB at B's size>") | snap <uid> <track> <path> |
//   quit.
//
// Threads: the listener and the sink are called on the engine's threads and
// read from any thread; PeerProcess belongs to the test's thread except for
// its reader, which only appends to its EventLog.
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/vela/rtc_engine.h"
#include "include/vela/rtc_engine_video_sink.h"
#include "testing/peer_process/peer_event_log.h"

namespace vela::testing {
class PeerProcess;
}

namespace vela::video_e2e {

// The environment variable that starts the program in peer mode, and the
// ones that hand the peer what it needs of the stage.
inline constexpr char kPeerModeEnv[] = "VELA_VIDEO_E2E_PEER";
inline constexpr char kPeerSchedulingEnv[] = "VELA_VIDEO_E2E_SCHEDULING";
inline constexpr char kPeerCaEnv[] = "VELA_VIDEO_E2E_CA";
inline constexpr char kPeerWorkDirEnv[] = "VELA_VIDEO_E2E_WORK_DIR";

inline constexpr char kChannel[] = "video";
inline constexpr char kApp[] = "app-test";

// Text events in arrival order, with waits.
using EventLog = vela::testing::PeerEventLog;

// Records the engine's callbacks as text:
//   "join:<result>", "leave:<result>", "online:<uid>", "offline:<uid>",
//   "error:<code>:<text>", "vpub:<old>-><new>:<elapse>",
//   "spub:<old>-><new>:<elapse>", "video:<uid>:<old>-><new>",
//   "screen:<uid>:<old>-><new>", "first-local:<w>x<h>",
//   "first-remote:<uid>:<track>:<w>x<h>", "muted:<uid>:<track>:<0|1>",
//   "device:<id>:<type>:<state>",
//   "snapshot:<uid>:<track>:<w>x<h>:<success>:<path>", "api:<name>:<error>".
class VideoListener : public vela::rtc::RtcEngineEventListener {
 public:
  EventLog log;

  void OnJoinChannelResult(int result, const char*, const char*, int) override;
  void OnLeaveChannelResult(int result, vela::rtc::RtcEngineStats) override;
  void OnRemoteUserOnLineNotify(const char* uid, int) override;
  void OnRemoteUserOffLineNotify(const char* uid, vela::rtc::RtcEngineUserOfflineReason) override;
  void OnOccurError(int error, const char* msg) override;
  void OnVideoPublishStateChanged(vela::rtc::RtcEnginePublishState o, vela::rtc::RtcEnginePublishState n, int elapse,
                                  const char*) override;
  void OnScreenSharePublishStateChanged(vela::rtc::RtcEnginePublishState o, vela::rtc::RtcEnginePublishState n,
                                        int elapse, const char*) override;
  void OnVideoSubscribeStateChanged(const char* uid, vela::rtc::RtcEngineSubscribeState o,
                                    vela::rtc::RtcEngineSubscribeState n, int, const char*) override;
  void OnScreenShareSubscribeStateChanged(const char* uid, vela::rtc::RtcEngineSubscribeState o,
                                          vela::rtc::RtcEngineSubscribeState n, int, const char*) override;
  void OnFirstLocalVideoFrameDrawn(int width, int height, int) override;
  void OnFirstRemoteVideoFrameDrawn(const char* uid, vela::rtc::RtcEngineVideoTrack track, int width, int height,
                                    int) override;
  void OnUserVideoMuted(const char* uid, bool mute, vela::rtc::RtcEngineVideoTrack track) override;
  void OnVideoDeviceStateChanged(const char* id, vela::rtc::RtcEngineDeviceType type,
                                 vela::rtc::RtcEngineDeviceState state) override;
  void OnSnapshotComplete(const char* uid, vela::rtc::RtcEngineVideoTrack track, const char* path, int width,
                          int height, bool success) override;
  void OnApiCalledExecuted(int error, const char* api, const char*) override;
};

// A packed I420 picture (Y, then U, then V, strides width and (width+1)/2).
struct I420Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bytes;
  int chroma_width() const { return (width + 1) / 2; }
  int chroma_height() const { return (height + 1) / 2; }
  const uint8_t* y() const { return bytes.data(); }
  const uint8_t* u() const { return y() + static_cast<size_t>(width) * height; }
  const uint8_t* v() const { return u() + static_cast<size_t>(chroma_width()) * chroma_height(); }
};

// Mean of each plane of a picture (0 for an empty one).
struct MeanYuv {
  double y = 0;
  double u = 0;
  double v = 0;
};
MeanYuv MeanOf(const I420Picture& picture);
// The RGB of a pixel of an I420 picture (BT.601, limited range), as a
// renderer would show it.
void PixelRgb(const I420Picture& picture, int x, int y, uint8_t rgb[3]);
// Y-plane PSNR in dB (99 for identical planes); -1 when the sizes differ.
double PsnrY(const I420Picture& a, const I420Picture& b);
// `picture` scaled to `width` x `height` (libyuv, box filter).
I420Picture Scaled(const I420Picture& picture, int width, int height);

// What a sink received so far.
struct SinkFigures {
  int frames = 0;
  int width = 0;  // of the last frame
  int height = 0;
  int valid = 0;         // frames carrying a readable fake camera pattern
  uint32_t counter = 0;  // the last readable counter
  MeanYuv mean;          // of the last frame
};

class PatternSink : public vela::rtc::RtcEngineVideoStreamSink {
 public:
  ~PatternSink() override;
  void OnFrame(vela::rtc::RtcEngineVideoFrame& frame) override;
  SinkFigures figures() const;
  I420Picture last() const;
  void Reset();
  // True once `more` frames more than now arrived (of `width` x `height`
  // when non-zero).
  bool WaitMore(int more, int width = 0, int height = 0, int timeout_ms = 10000) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  SinkFigures figures_;
  I420Picture last_;
};

// A picture pushed through PushExternalVideoFrame: the bytes and the frame
// record over them. `padding` > 0 gives every row that many spare bytes and
// puts the planes of the planar formats at offsets with a gap between them
// (`count` > 1); 0 gives tight, contiguous planes with `count` 1.
struct PushedPicture {
  std::vector<uint8_t> bytes;
  vela::rtc::RtcEngineVideoFrame frame;
};
PushedPicture MakePushedPicture(int format, int width, int height, int padding, uint32_t seed = 1);
// The libyuv conversion (libjpeg's decoding for MJPEG) of that picture to
// I420; empty for a format it cannot make.
I420Picture ReferenceI420(int format, int width, int height, uint32_t seed = 1);
// The formats a frame may be pushed in (0-6, 8).
inline constexpr int kPushFormats[] = {0, 1, 2, 3, 4, 5, 6, 8};

// The peer, seen from the test.
class PeerProcess {
 public:
  // Starts this program in peer mode with `env` added to the environment.
  static std::unique_ptr<PeerProcess> Start(const std::vector<std::string>& env, std::string* why);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Sends a command and waits for its reply ("" on time-out or once the
  // peer is gone).
  std::string Call(const std::string& command, int timeout_ms = 15000);
  // Its events ("ev " taken off), and "peer-gone" once its output ended.
  const EventLog& events() const { return events_; }
  bool alive() const;

 private:
  PeerProcess() = default;

  EventLog events_;
  // After events_: it ends (and its reader with it) first.
  std::unique_ptr<vela::testing::PeerProcess> process_;
};

// The peer's main loop (peer mode): commands from standard input, replies
// and events on standard output. Returns the process's exit status.
int RunPeer();

// "1" / "2" for a track.
inline std::string TrackText(vela::rtc::RtcEngineVideoTrack track) { return std::to_string(static_cast<int>(track)); }

}  // namespace vela::video_e2e
