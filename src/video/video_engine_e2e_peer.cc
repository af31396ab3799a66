// Peer mode of the video end-to-end program: engine B, the subscriber, in a
// process of its own. It joins the channel the test names, binds remote
// views to windows of the test's Xvfb (DISPLAY comes from the test), keeps a
// remote sink and answers the test's commands (video_engine_e2e_support.h
// lists them) on its standard output, with every listener event as it comes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "media_engine/audio_device/audio_device_choice.h"
#include "src/video/video_engine_e2e_support.h"
#include "testing/e2e/engine_join_e2e_support.h"
#include "testing/https_server/scheduling_fixture.h"
#include "testing/peer_process/peer_process.h"

namespace vela::video_e2e {
namespace {

using vela::rtc::RtcEngine;
using vela::rtc::RtcEngineVideoTrack;

using vela::testing::EmitPeerLine;

// An unset variable reads as empty, because building a std::string from a null pointer is
// undefined.
std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// Remote frames at the observer: one event per uid, track and size.
class RemoteFrameObserver : public vela::rtc::RtcEngineVideoFrameObserver {
 public:
  explicit RemoteFrameObserver(EventLog* log) : log_(log) {}
  int GetVideoFormatPreference() override { return 0; }
  bool OnCaptureVideoFrame(vela::rtc::RtcEngineVideoFrame&) override { return true; }
  bool OnRemoteVideoFrame(vela::rtc::String uid, RtcEngineVideoTrack track,
                          vela::rtc::RtcEngineVideoFrame& frame) override {
    // A 640x480 frame of alice's track 1 gives the key "alice:1:640x480", logged as
    // "remote-frame:alice:1:640x480". A new size makes a new key, so a resolution change is
    // reported as well.
    const std::string key = std::string(uid.c_str() ? uid.c_str() : "(null)") + ":" + std::to_string(track) + ":" +
                            std::to_string(frame.width) + "x" + std::to_string(frame.height);
    std::lock_guard<std::mutex> lock(mutex_);
    // insert yields true just for a key not seen before, which keeps a running stream from adding
    // an event per frame.
    if (seen_.insert(key).second) log_->Add("remote-frame:" + key);
    return true;
  }
  bool OnPreEncodeVideoFrame(RtcEngineVideoTrack, vela::rtc::RtcEngineVideoFrame&) override { return true; }

 private:
  EventLog* const log_;
  std::mutex mutex_;
  std::set<std::string> seen_;
};

// Owns the engine and everything the engine calls back into. Commands run on the thread that calls
// Handle, while a second thread prints the listener's log, so replies and events reach the output
// independently of each other.
class Peer {
 public:
  Peer() {
    const std::string dir = Env(kPeerWorkDirEnv);
    std::filesystem::create_directories(dir + "/peer-logs");
    std::filesystem::create_directories(dir + "/peer-state");
    // The audio device choice, log folder, DNS state and test CA are set before Create, so that
    // the engine comes up with them in place.
    vela::media::SetDefaultAudioDeviceChoice(vela::media::AudioDeviceChoice::kTest);
    RtcEngine::SetLogDirPath((dir + "/peer-logs").c_str());
    vela::e2e::JoinStage::KeepHttpDnsOnLoopback(dir + "/peer-state");
    vela::e2e::JoinStage::TrustTestCa(Env(kPeerCaEnv));
    engine_ = RtcEngine::Create(vela::e2e::kDefaultPathExtras);
    if (engine_) engine_->SetEngineEventListener(&listener_);
    // Started even when Create failed, so the destructor can join it unconditionally.
    forwarder_ = std::thread([this] { Forward(); });
  }
  ~Peer() {
    // The engine is detached and destroyed here, before the listener, sink and observer it points
    // to, since members are destroyed after this body. The forwarder is still running meanwhile
    // and is stopped last.
    if (engine_) {
      engine_->RegisterVideoFrameObserver(nullptr);
      engine_->SetEngineEventListener(nullptr);
      RtcEngine::Destroy(engine_);
    }
    done_ = true;
    forwarder_.join();
  }

  // Must be checked before Handle, which uses the engine without a null test.
  bool ok() const { return engine_ != nullptr; }

  // One command line; its reply text.
  std::string Handle(std::istringstream& in, const std::string& command) {
    if (command == "join") {
      std::string user;
      in >> user;
      // The token is made for the same user that joins. It and the url are named locals so that
      // the c_str() pointers stay valid until JoinChannel returns.
      const std::string token = vela::testing::SchedulingFixture::AppToken(kApp, user);
      const std::string url = Env(kPeerSchedulingEnv);
      vela::rtc::RtcEngineAuthInfo info;
      info.channelId = kChannel;
      info.userId = user.c_str();
      info.appId = kApp;
      info.token = token.c_str();
      info.gslbServer = url.c_str();
      return std::to_string(engine_->JoinChannel(info, user.c_str()));
    }
    if (command == "leave") return std::to_string(engine_->LeaveChannel());
    if (command == "view" || command == "update") {
      std::string uid;
      // Arguments left off the end of the line stay 0, so a short command uses mode 0, mirror 0
      // and colour 0.
      int track = 0, mode = 0, mirror = 0;
      uint64_t window = 0;
      int64_t colour = 0;
      in >> uid >> track >> window >> mode >> mirror >> colour;
      vela::rtc::RtcEngineVideoCanvas canvas;
      // The window id travels as a number in the pointer field; it is not an address to read
      // through.
      canvas.displayView = reinterpret_cast<void*>(static_cast<uintptr_t>(window));
      canvas.renderMode = static_cast<vela::rtc::RtcEngineRenderMode>(mode);
      canvas.mirrorMode = static_cast<vela::rtc::RtcEngineVideoMirrorMode>(mirror);
      // Read as 64 bits because a colour with its top bit set does not fit an int: 4278190080
      // (0xFF000000) would fail to parse, but here it narrows to -16777216 with the same bits.
      canvas.backgroundColor = static_cast<int32_t>(colour);
      const auto t = static_cast<RtcEngineVideoTrack>(track);
      return std::to_string(command == "view" ? engine_->SetRemoteViewConfig(canvas, uid.c_str(), t)
                                              : engine_->UpdateViewConfig(canvas, uid.c_str(), t));
    }
    if (command == "sink" || command == "unsink") {
      std::string uid;
      int track = 0;
      in >> uid >> track;
      const auto t = static_cast<RtcEngineVideoTrack>(track);
      // One sink serves every uid and track, so "figures", "pixel" and "psnr" describe whatever it
      // is attached to. To follow another stream alone, send "unsink" with the old uid and track
      // first.
      return std::to_string(command == "sink" ? engine_->AddRemoteVideoSink(&sink_, uid.c_str(), t)
                                              : engine_->RemoveRemoteVideoSink(&sink_, uid.c_str(), t));
    }
    if (command == "sub") {
      std::string uid;
      int track = 0, on = 0;
      in >> uid >> track >> on;
      return std::to_string(
          engine_->SubscribeRemoteVideoStream(uid.c_str(), static_cast<RtcEngineVideoTrack>(track), on != 0));
    }
    if (command == "suball") {
      int on = 0;
      in >> on;
      return std::to_string(engine_->SubscribeAllRemoteVideoStreams(on != 0));
    }
    if (command == "observe") {
      const int registered = engine_->RegisterVideoFrameObserver(&observer_);
      // Replies with both results, "0 0" when both calls succeed; the second call is made even if
      // the first fails.
      return std::to_string(registered) + " " + std::to_string(engine_->EnableVideoFrameObserver(true, 2));
    }
    if (command == "publish") {
      int on = 0;
      in >> on;
      return std::to_string(engine_->PublishLocalVideoStream(on != 0));
    }
    if (command == "figures") {
      const SinkFigures f = sink_.figures();
      char text[160];
      snprintf(text, sizeof(text), "%d %d %d %d %u %.1f %.1f %.1f", f.frames, f.valid, f.width, f.height, f.counter,
               f.mean.y, f.mean.u, f.mean.v);
      return text;
    }
    if (command == "reset") {
      sink_.Reset();
      return "0";
    }
    if (command == "pixel") {
      int x = 0, y = 0;
      in >> x >> y;
      const I420Picture last = sink_.last();
      // Before the first picture the reply holds no numbers, so a caller that scans for three of
      // them fails to match and can ask again.
      if (last.width <= 0) return "none";
      uint8_t rgb[3];
      PixelRgb(last, x, y, rgb);
      return std::to_string(rgb[0]) + " " + std::to_string(rgb[1]) + " " + std::to_string(rgb[2]);
    }
    if (command == "psnr") {
      int format = 0, width = 0, height = 0;
      in >> format >> width >> height;
      // At the pushed size, and (to tell a changed size from a changed
      // picture) against the reference scaled to what arrived.
      const I420Picture last = sink_.last();
      const I420Picture reference = ReferenceI420(format, width, height);
      char text[96];
      // The reply is dB at the pushed size, the size received, and dB at that size. If 641x481 was
      // pushed and 640x480 arrived, the last figure compares against the reference scaled to
      // 640x480, so a good picture can still score well there.
      snprintf(text, sizeof(text), "%.2f %dx%d %.2f", PsnrY(last, reference), last.width, last.height,
               PsnrY(last, Scaled(reference, last.width, last.height)));
      return text;
    }
    if (command == "snap") {
      std::string uid, path;
      int track = 0;
      in >> uid >> track >> path;
      const auto t = static_cast<RtcEngineVideoTrack>(track);
      // The number just says whether the request was accepted; the outcome comes later as a
      // "snapshot:" event. The path is read up to the next blank, so it cannot contain spaces.
      return std::to_string(engine_->SnapshotVideo(uid.c_str(), t, path.c_str()));
    }
    return "unknown";
  }

 private:
  // Every listener event, in order, as "ev <text>".
  void Forward() {
    size_t sent = 0;
    // Each pass prints all entries added since the last one, then sleeps 5 ms. `sent` counts lines
    // already printed, which relies on the log growing only at its end.
    while (!done_) {
      while (sent < listener_.log.size()) EmitPeerLine("ev " + listener_.log.At(static_cast<int>(sent++)));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  RtcEngine* engine_ = nullptr;
  VideoListener listener_;
  PatternSink sink_;
  // Declared after listener_, whose log it writes to, so it is destroyed first.
  RemoteFrameObserver observer_{&listener_.log};
  // Atomic because the destructor sets it while the forwarder thread reads it.
  std::atomic<bool> done_{false};
  std::thread forwarder_;
};

}  // namespace

int RunPeer() {
  Peer peer;
  // Tells the test whether commands can be sent; without an engine the process ends with 1 and
  // serves none.
  EmitPeerLine(peer.ok() ? "ev ready" : "ev no-engine");
  if (!peer.ok()) return 1;
  vela::testing::ServePeerCommands(
      [&peer](std::istringstream& in, const std::string& command) { return peer.Handle(in, command); });
  return 0;
}

}  // namespace vela::video_e2e
