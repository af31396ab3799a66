// A call of three simulcast layers confined to two cores, as a two-core
// device runs it (VP8 from the engine's encoders, and H.264 from our encoder
// on the SDK's simulcast adapter path, one encoder for the three layers):
// every layer must arrive at its size and keep arriving, and
// no thread of the process may run in a real-time class except those of the
// platform audio device, which ask for it and wait for each block. Run as
// root (as CI runs), a real-time encoder queue that is always busy takes a
// core for good and starves the time-shared threads the call needs.
//
// Each case runs in a process of its own (the affinity is set before any
// thread of the call exists, and threads inherit it).
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "api/jsep.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/peer_connection_interface.h"
#include "api/transport/bitrate_settings.h"
#include "media/base/stream_params.h"
#include "media_engine/pc/media_factory.h"
#include "media_engine/pc/pc_observers.h"
#include "media_engine/pc/video_pattern.h"
#include "media_engine/rtc_base/log.h"
#include "pc/session_description.h"
#include "rtc_base/event.h"
#include "rtc_base/platform_thread.h"
#include "sdk/base/codecs/block_check/block_checked_codecs.h"
#include "sdk/base/codecs/encoder_factory/simulcast_encoder_adapter_factory.h"
#include "system_wrappers/include/field_trial.h"
#include "testing/common/skip_without_cpus.h"
#include "testing/pulse_rig/pulse_rig.h"

namespace vela::media {
namespace {

using namespace std::chrono_literals;
using PcState = webrtc::PeerConnectionInterface::PeerConnectionState;

constexpr int kLayers = 3;
constexpr int kWidths[kLayers] = {320, 640, 1280};
constexpr uint32_t kFirstSsrc = 1000;
constexpr int kFps = 15;
// An unstarved run on two cores shows every layer within 2 s of the
// connection and about 10 frames a second on each; a starved one shows no
// frame at all.
constexpr auto kFirstFramesWithin = 15s;
constexpr auto kWindow = 3s;
constexpr int kMinFramesInWindow = 10;
// The platform audio device's recording and playout threads
// ("webrtc_audio_module_rec_thread", "..._play_thread", names cut to 15
// characters): the only ones that ask for a real-time class. Each waits for
// its next 10 ms block between cycles.
const char* const kRealTimeThreads[] = {"webrtc_audio_mo"};

// ---- Threads of this process ----------------------------------------------------------

struct TaskSched {
  pid_t tid = 0;
  std::string name;
  int policy = SCHED_OTHER;
  int rt_priority = 0;
};

std::vector<pid_t> TaskIds() {
  std::vector<pid_t> tids;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return tids;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
  }
  closedir(dir);
  return tids;
}

// From /proc/self/task/<tid>/stat: the name in parentheses (field 2), then
// rt_priority (field 40) and policy (field 41).
std::vector<TaskSched> ReadTasks() {
  std::vector<TaskSched> tasks;
  for (pid_t tid : TaskIds()) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;  // the thread ended meanwhile
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::vector<std::string> fields;  // fields[0] is field 3
    for (std::string field; rest >> field;) fields.push_back(field);
    if (fields.size() < 39) continue;
    TaskSched task;
    task.tid = tid;
    task.name = line.substr(open + 1, close - open - 1);
    task.rt_priority = std::stoi(fields[40 - 3]);
    task.policy = std::stoi(fields[41 - 3]);
    tasks.push_back(task);
  }
  return tasks;
}

bool RealTime(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

bool AllowedRealTime(const std::string& name) {
  for (const char* allowed : kRealTimeThreads) {
    if (name == allowed) return true;
  }
  return false;
}

// Whether a thread of this process may enter SCHED_FIFO (root, or an
// RLIMIT_RTPRIO): only then does a real-time request take effect.
bool MayUseRealTime() {
  bool may = false;
  std::thread probe([&] {
    sched_param param{};
    param.sched_priority = 1;
    may = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  });
  probe.join();
  return may;
}

// ---- The call -------------------------------------------------------------------------

class Side : public webrtc::PeerConnectionObserver {
 public:
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
  void OnConnectionChange(PcState state) override { state_ = state; }
  // Plan B: one remote stream per received layer.
  void OnAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_[stream->id()] = stream;
  }

  PcState state() const { return state_; }
  rtc::scoped_refptr<webrtc::MediaStreamInterface> stream(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

 private:
  std::atomic<PcState> state_{PcState::kNew};
  mutable std::mutex mutex_;
  std::map<std::string, rtc::scoped_refptr<webrtc::MediaStreamInterface>> streams_;
};

bool PollUntil(std::chrono::steady_clock::duration timeout, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::unique_ptr<webrtc::SessionDescriptionInterface> Create(webrtc::PeerConnectionInterface& pc, bool offer) {
  std::unique_ptr<webrtc::SessionDescriptionInterface> created;
  std::string error;
  rtc::Event done;
  auto observer = rtc::make_ref_counted<SdpCreated>(
      [&](std::unique_ptr<webrtc::SessionDescriptionInterface> description) {
        created = std::move(description);
        done.Set();
      },
      [&](const webrtc::RTCError& failure) {
        error = failure.message();
        done.Set();
      });
  if (offer) {
    pc.CreateOffer(observer.get(), {});
  } else {
    pc.CreateAnswer(observer.get(), {});
  }
  EXPECT_TRUE(done.Wait(webrtc::TimeDelta::Seconds(10)));
  EXPECT_TRUE(created) << error;
  return created;
}

bool Apply(webrtc::PeerConnectionInterface& pc, std::unique_ptr<webrtc::SessionDescriptionInterface> description,
           bool local) {
  webrtc::RTCError result;
  rtc::Event done;
  auto finished = [&](const webrtc::RTCError& error) {
    result = error;
    done.Set();
  };
  if (local) {
    pc.SetLocalDescription(std::move(description), rtc::make_ref_counted<LocalSdpSet>(finished));
  } else {
    pc.SetRemoteDescription(std::move(description), rtc::make_ref_counted<RemoteSdpSet>(finished));
  }
  EXPECT_TRUE(done.Wait(webrtc::TimeDelta::Seconds(10)));
  EXPECT_TRUE(result.ok()) << (local ? "local: " : "remote: ") << result.message();
  return result.ok();
}

// The local description once gathering is complete, through its text (as
// the far side receives it).
std::unique_ptr<webrtc::SessionDescriptionInterface> Gathered(webrtc::PeerConnectionInterface& pc) {
  if (!PollUntil(10s, [&] {
        return pc.ice_gathering_state() == webrtc::PeerConnectionInterface::kIceGatheringComplete;
      })) {
    ADD_FAILURE() << "ICE gathering did not complete";
    return nullptr;
  }
  std::string sdp;
  pc.local_description()->ToString(&sdp);
  return webrtc::CreateSessionDescription(pc.local_description()->GetType(), sdp);
}

cricket::MediaContentDescription* Video(webrtc::SessionDescriptionInterface& description) {
  for (cricket::ContentInfo& content : description.description()->contents()) {
    if (content.media_description() && content.media_description()->type() == cricket::MEDIA_TYPE_VIDEO)
      return content.media_description();
  }
  return nullptr;
}

// The sender's one video stream becomes three layers: primaries 1000, 1010,
// 1020, each with an rtx partner, in a "SIM" group.
bool MakeSimulcast(webrtc::SessionDescriptionInterface& offer) {
  cricket::MediaContentDescription* video = Video(offer);
  if (!video || video->streams().size() != 1) return false;
  cricket::StreamParams& stream = video->mutable_streams()[0];
  stream.ssrcs.clear();
  stream.ssrc_groups.clear();
  cricket::SsrcGroup sim(cricket::kSimSsrcGroupSemantics, {});
  for (int i = 0; i < kLayers; ++i) {
    const uint32_t primary = kFirstSsrc + 10 * i;
    stream.ssrcs.push_back(primary);
    stream.AddFidSsrc(primary, primary + 1);
    sim.ssrcs.push_back(primary);
  }
  stream.ssrc_groups.push_back(sim);
  return true;
}

// Puts the offer's H.264 entries first (in their order), so that the far
// side answers with H.264.
void PreferH264(webrtc::SessionDescriptionInterface& offer) {
  cricket::VideoContentDescription* video = Video(offer)->as_video();
  std::vector<cricket::VideoCodec> codecs = video->codecs();
  std::stable_partition(codecs.begin(), codecs.end(),
                        [](const cricket::VideoCodec& codec) { return absl::EqualsIgnoreCase(codec.name, "H264"); });
  video->set_codecs(codecs);
}

// What the far side is told, as a media server tells its subscribers: each
// layer its own stream "<stream>#<layer>".
void SplitLayers(webrtc::SessionDescriptionInterface& offer) {
  cricket::MediaContentDescription* video = Video(offer);
  cricket::StreamParamsVec split;
  for (const cricket::StreamParams& stream : video->streams()) {
    const cricket::SsrcGroup* sim = stream.get_ssrc_group(cricket::kSimSsrcGroupSemantics);
    for (size_t i = 0; sim && i < sim->ssrcs.size(); ++i) {
      cricket::StreamParams layer;
      layer.id = stream.id + "#" + std::to_string(i);
      layer.cname = stream.cname;
      layer.set_stream_ids({stream.first_stream_id() + "#" + std::to_string(i)});
      layer.ssrcs.push_back(sim->ssrcs[i]);
      uint32_t rtx = 0;
      if (stream.GetFidSsrc(sim->ssrcs[i], &rtx)) layer.AddFidSsrc(sim->ssrcs[i], rtx);
      split.push_back(std::move(layer));
    }
  }
  video->mutable_streams() = std::move(split);
}

// ---- The test -------------------------------------------------------------------------

struct DeviceCase {
  const char* name;
  AudioDeviceChoice device;
  // H.264 from our encoder behind the SDK's simulcast adapter factory (and
  // the watchdog's decorator), as the dependency factory builds it; else
  // VP8 from the engine's encoders.
  bool our_h264 = false;
};

class PinnedSimulcastCall : public ::testing::TestWithParam<DeviceCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved_), &saved_), 0);
    VELA_SKIP_UNLESS_CPUS(CPU_COUNT(&saved_), 2) << " to pin the call to";
    // The last two CPUs of the mask.
    CPU_ZERO(&pinned_);
    for (int cpu = CPU_SETSIZE - 1, taken = 0; cpu >= 0 && taken < 2; --cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &pinned_);
        ++taken;
      }
    }
    // Every thread there is, this one first: those made later inherit it.
    for (pid_t tid : TaskIds()) ASSERT_EQ(sched_setaffinity(tid, sizeof(pinned_), &pinned_), 0) << tid;
    pinned_set_ = true;
  }

  void TearDown() override {
    if (!pinned_set_) return;
    for (pid_t tid : TaskIds()) sched_setaffinity(tid, sizeof(saved_), &saved_);
  }

  cpu_set_t saved_;
  cpu_set_t pinned_;
  bool pinned_set_ = false;
};

TEST_P(PinnedSimulcastCall, EveryLayerArrivesAndOnlyTheAudioDeviceRunsRealTime) {
  const DeviceCase& c = GetParam();
  const bool may_use_real_time = MayUseRealTime();
  RecordProperty("may_use_real_time", may_use_real_time ? "yes" : "no");

  // The private PulseAudio server shares the two cores too.
  std::unique_ptr<vela::testing::PulseRig> rig;
  MediaFactoryConfig caller_config;
  MediaFactoryConfig callee_config;
  caller_config.audio_device = callee_config.audio_device = c.device;
  if (c.device == AudioDeviceChoice::kPlatform) {
    std::string why;
    rig = vela::testing::PulseRig::Start(
        {.sinks = {"vela_pin_speaker_a", "vela_pin_speaker_b"},
         .tone_microphones = {{"vela_pin_mic_a", 440}, {"vela_pin_mic_b", 660}}},
        &why);
    if (!rig) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
    caller_config.recording_device = "vela_pin_mic_a";
    caller_config.playout_device = "vela_pin_speaker_a";
    callee_config.recording_device = "vela_pin_mic_b";
    callee_config.playout_device = "vela_pin_speaker_b";
  }
  if (c.our_h264) {
    // Nothing in this process sets trials: the temporal layers are the
    // engine's own choice (the release's three would be refused).
    ASSERT_EQ(webrtc::field_trial::FindFullName("WebRTC-VP8ConferenceTemporalLayers"), "");
    caller_config.video_encoder_factory = [] {
      return WithBlockCheck(std::make_unique<zuv::base::SimulcastEncoderAdapterFactory>(false, 0, false, nullptr),
                            nullptr);
    };
  }
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped_log(&log, vela::base::LogSeverity::kInfo);
  auto caller_factory = MediaFactory::Create(caller_config);
  auto callee_factory = MediaFactory::Create(callee_config);
  ASSERT_TRUE(caller_factory && callee_factory);

  // Outlive the connections, whose receivers deliver frames into them.
  FrameCounterSink sinks[kLayers];
  Side caller;
  Side callee;
  webrtc::PeerConnectionInterface::RTCConfiguration configuration;
  configuration.sdp_semantics = webrtc::SdpSemantics::kPlanB_DEPRECATED;
  configuration.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  configuration.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  for (auto [side, factory] : {std::pair{&caller, caller_factory.get()}, std::pair{&callee, callee_factory.get()}}) {
    auto pc = factory->pc_factory()->CreatePeerConnectionOrError(configuration,
                                                                 webrtc::PeerConnectionDependencies(side));
    ASSERT_TRUE(pc.ok()) << pc.error().message();
    side->pc = pc.MoveValue();
  }
  // Enough from the start for every layer (the top one needs 600 kbps).
  webrtc::BitrateSettings bitrate;
  bitrate.start_bitrate_bps = 2'500'000;
  bitrate.max_bitrate_bps = 5'000'000;
  ASSERT_TRUE(caller.pc->SetBitrate(bitrate).ok());

  webrtc::PeerConnectionFactoryInterface* factory = caller_factory->pc_factory();
  auto source = SyntheticVideoSource::Create(kWidths[kLayers - 1], kWidths[kLayers - 1] * 9 / 16, kFps);
  source->Start();
  auto video_sender = caller.pc->AddTrack(factory->CreateVideoTrack("pin-video", source.get()), {"pin"});
  ASSERT_TRUE(video_sender.ok()) << video_sender.error().message();
  auto audio_source = factory->CreateAudioSource(cricket::AudioOptions());
  ASSERT_TRUE(caller.pc->AddTrack(factory->CreateAudioTrack("pin-audio", audio_source.get()), {"pin"}).ok());

  // Negotiation with gathered descriptions.
  auto offer = Create(*caller.pc, true);
  ASSERT_TRUE(offer);
  ASSERT_TRUE(MakeSimulcast(*offer));
  if (c.our_h264) PreferH264(*offer);
  ASSERT_TRUE(Apply(*caller.pc, std::move(offer), true));
  auto told = Gathered(*caller.pc);
  ASSERT_TRUE(told);
  SplitLayers(*told);
  ASSERT_TRUE(Apply(*callee.pc, std::move(told), false));
  auto answer = Create(*callee.pc, false);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(Apply(*callee.pc, std::move(answer), true));
  auto reply = Gathered(*callee.pc);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(Apply(*caller.pc, std::move(reply), false));

  // Keep each layer's size on a loaded machine (adapt by frame rate only).
  webrtc::RtpParameters parameters = video_sender.value()->GetParameters();
  ASSERT_EQ(parameters.encodings.size(), static_cast<size_t>(kLayers));
  parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
  ASSERT_TRUE(video_sender.value()->SetParameters(parameters).ok());

  ASSERT_TRUE(PollUntil(10s, [&] {
    return caller.state() == PcState::kConnected && callee.state() == PcState::kConnected;
  }));
  const auto connected = std::chrono::steady_clock::now();

  std::vector<rtc::scoped_refptr<webrtc::VideoTrackInterface>> tracks;
  for (int i = 0; i < kLayers; ++i) {
    const std::string id = "pin#" + std::to_string(i);
    ASSERT_TRUE(PollUntil(5s, [&] { return callee.stream(id) != nullptr; })) << id;
    auto stream = callee.stream(id);
    ASSERT_EQ(stream->GetVideoTracks().size(), 1u) << id;
    tracks.push_back(stream->GetVideoTracks()[0]);
    tracks.back()->AddOrUpdateSink(&sinks[i], rtc::VideoSinkWants());
  }

  // Every layer at its size, then a steady flow on each.
  const bool arrived = PollUntil(kFirstFramesWithin, [&] {
    for (int i = 0; i < kLayers; ++i) {
      if (sinks[i].counters().empty() || sinks[i].width() != kWidths[i]) return false;
    }
    return true;
  });
  const auto first_frames_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connected).count();
  RecordProperty("first_frames_ms", std::to_string(first_frames_ms));
  size_t before[kLayers];
  for (int i = 0; i < kLayers; ++i) before[i] = sinks[i].counters().size();
  if (arrived) std::this_thread::sleep_for(kWindow);

  // Taken while the call runs: every thread of the process, its class and
  // the CPUs it may use.
  const std::vector<TaskSched> tasks = ReadTasks();
  int real_time_device_threads = 0;
  std::string listing;
  for (const TaskSched& task : tasks) {
    listing += task.name + ":" + std::to_string(task.policy) + "/" + std::to_string(task.rt_priority) + " ";
    cpu_set_t mask;
    if (sched_getaffinity(task.tid, sizeof(mask), &mask) == 0) {
      EXPECT_TRUE(CPU_EQUAL(&mask, &pinned_)) << task.name << " runs outside the two pinned CPUs";
    }
    if (!RealTime(task.policy)) continue;
    EXPECT_TRUE(AllowedRealTime(task.name))
        << task.name << " (tid " << task.tid << ") runs real-time, policy " << task.policy << " priority "
        << task.rt_priority;
    if (AllowedRealTime(task.name)) ++real_time_device_threads;
  }
  RecordProperty("threads", listing);
  // The device threads do get their class where the process may have it:
  // the call below ran beside them.
  if (c.device == AudioDeviceChoice::kPlatform && may_use_real_time) {
    EXPECT_GE(real_time_device_threads, 4) << listing;  // recording and playout of each side
  } else {
    EXPECT_EQ(real_time_device_threads, 0) << listing;
  }

  ASSERT_TRUE(arrived) << "not every layer arrived within " << kFirstFramesWithin.count() << " s: widths "
                       << sinks[0].width() << " " << sinks[1].width() << " " << sinks[2].width() << ", frames "
                       << sinks[0].frames() << " " << sinks[1].frames() << " " << sinks[2].frames();
  std::string window_frames;
  for (int i = 0; i < kLayers; ++i) window_frames += std::to_string(sinks[i].counters().size() - before[i]) + " ";
  RecordProperty("window_frames", window_frames);
  for (int i = 0; i < kLayers; ++i) {
    SCOPED_TRACE("layer " + std::to_string(i));
    EXPECT_EQ(sinks[i].width(), kWidths[i]);
    EXPECT_GE(sinks[i].counters().size() - before[i], static_cast<size_t>(kMinFramesInWindow));
  }
  // The layers came from one of our encoders, or from none.
  for (int i = 0; i < kLayers; ++i) {
    const std::string line = "InitializeExt one encoder, w:" + std::to_string(kWidths[i]) + ", h:" +
                             std::to_string(kWidths[i] * 9 / 16);
    EXPECT_EQ(log.Contains(line), c.our_h264) << line;
  }
  if (c.device == AudioDeviceChoice::kPlatform) {
    EXPECT_TRUE(caller_factory->audio_device()->Recording());
    EXPECT_TRUE(callee_factory->audio_device()->Playing());
  } else {
    EXPECT_GT(callee_factory->RenderedAudioBlocks(), 0);
  }

  for (int i = 0; i < kLayers; ++i) tracks[i]->RemoveSink(&sinks[i]);
  source->Stop();
  caller.pc->Close();
  callee.pc->Close();
}

INSTANTIATE_TEST_SUITE_P(Devices,
                         PinnedSimulcastCall,
                         ::testing::Values(DeviceCase{"TestDevice", AudioDeviceChoice::kTest},
                                           DeviceCase{"PulseAudio", AudioDeviceChoice::kPlatform},
                                           DeviceCase{"TestDeviceOurH264", AudioDeviceChoice::kTest, true}),
                         [](const ::testing::TestParamInfo<DeviceCase>& info) { return info.param.name; });

// ---- The class each kind of thread gets -----------------------------------------------

int OwnPolicy() { return sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; }

// Runs `body` on a thread of its own, in SCHED_FIFO when `real_time` (false
// when that class is refused).
bool OnThreadOfClass(bool real_time, const std::function<void()>& body) {
  bool entered = true;
  std::thread thread([&] {
    if (real_time) {
      sched_param param{};
      param.sched_priority = 1;
      entered = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
      if (!entered) return;
    }
    body();
  });
  thread.join();
  return entered;
}

struct ClassCase {
  const char* name;
  rtc::ThreadPriority priority;
  bool real_time_creator;
};

class PlatformThreadClass : public ::testing::TestWithParam<ClassCase> {};

// Only kRealtime gets a real-time class, whatever class the creating thread
// has; a thread that a real-time one creates starts time-shared.
TEST_P(PlatformThreadClass, OnlyRealtimeIsRealTime) {
  const ClassCase& c = GetParam();
  const bool may_use_real_time = MayUseRealTime();
  if (c.real_time_creator && !may_use_real_time) GTEST_SKIP() << "this process may not use real-time classes";
  std::atomic<int> policy{-1};
  std::atomic<int> child_policy{-1};
  ASSERT_TRUE(OnThreadOfClass(c.real_time_creator, [&] {
    rtc::PlatformThread::SpawnJoinable(
        [&] {
          policy = OwnPolicy();
          std::thread child([&] { child_policy = OwnPolicy(); });
          child.join();
        },
        "class-probe", rtc::ThreadAttributes().SetPriority(c.priority));  // joined here
  }));
  const bool real_time = c.priority == rtc::ThreadPriority::kRealtime && may_use_real_time;
  EXPECT_EQ(policy.load(), real_time ? SCHED_FIFO : SCHED_OTHER);
  EXPECT_EQ(child_policy.load(), SCHED_OTHER);
}

INSTANTIATE_TEST_SUITE_P(
    Priorities,
    PlatformThreadClass,
    ::testing::Values(ClassCase{"Low", rtc::ThreadPriority::kLow, false},
                      ClassCase{"Normal", rtc::ThreadPriority::kNormal, false},
                      ClassCase{"High", rtc::ThreadPriority::kHigh, false},
                      ClassCase{"Realtime", rtc::ThreadPriority::kRealtime, false},
                      ClassCase{"NormalFromRealTime", rtc::ThreadPriority::kNormal, true},
                      ClassCase{"HighFromRealTime", rtc::ThreadPriority::kHigh, true},
                      ClassCase{"RealtimeFromRealTime", rtc::ThreadPriority::kRealtime, true}),
    [](const ::testing::TestParamInfo<ClassCase>& info) { return info.param.name; });

class TaskQueueClass : public ::testing::TestWithParam<webrtc::TaskQueueFactory::Priority> {};

// The default factory's queues are time-shared at every priority (the
// decoding and rendering queues ask for HIGH).
TEST_P(TaskQueueClass, IsTimeShared) {
  auto factory = webrtc::CreateDefaultTaskQueueFactory();
  auto queue = factory->CreateTaskQueue("class-probe", GetParam());
  std::atomic<int> policy{-1};
  rtc::Event done;
  queue->PostTask([&] {
    policy = OwnPolicy();
    done.Set();
  });
  ASSERT_TRUE(done.Wait(webrtc::TimeDelta::Seconds(5)));
  EXPECT_EQ(policy.load(), SCHED_OTHER);
}

INSTANTIATE_TEST_SUITE_P(Priorities,
                         TaskQueueClass,
                         ::testing::Values(webrtc::TaskQueueFactory::Priority::LOW,
                                           webrtc::TaskQueueFactory::Priority::NORMAL,
                                           webrtc::TaskQueueFactory::Priority::HIGH),
                         [](const ::testing::TestParamInfo<webrtc::TaskQueueFactory::Priority>& info) {
                           switch (info.param) {
                             case webrtc::TaskQueueFactory::Priority::LOW:
                               return "Low";
                             case webrtc::TaskQueueFactory::Priority::NORMAL:
                               return "Normal";
                             case webrtc::TaskQueueFactory::Priority::HIGH:
                               return "High";
                           }
                           return "Unknown";
                         });

}  // namespace
}  // namespace vela::media
