/*
 * Gives applications a long-lived wrapper and forwards its calls to an EngineCore that can be
 * detached underneath it. Create builds a core with the registered factory and places it in a free
 * or new wrapper of the pool; Destroy detaches and shuts down the core but keeps the wrapper,
 * which then answers fallback values. Most methods trace their arguments and call the core through
 * Forward or ForwardVoid with mutex_ held. Observer registrations and frame transfers use a
 * shared_ptr copy without the lock, so that callbacks can enter the wrapper meanwhile. The
 * sub-manager wrappers share mutex_ and get their targets when they are fetched.
 */
#include "src/api/engine_wrapper.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/time_utils.h"
#include "src/api/engine_audio_device_manager_wrapper.h"
#include "src/api/engine_printers.h"
#include "src/api/engine_video_device_manager_wrapper.h"
#include "src/api/engine_wrapper_audio_mixing.h"
#include "src/api/engine_wrapper_rtm.h"
#include "src/api/log_tracer.h"
#include "src/api/subtitle_manager_wrapper.h"

namespace vela::rtc {

namespace {

// Wrappers beyond this many are refused: a pool of 10 still grows to 11.
constexpr size_t kMaxPoolSizeToGrow = 10;

// Wall-clock time, which can be stepped back or forward. It serves for the release timestamp,
// while reuse goes by g_release_counter.
int64_t SystemClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Replaces the system clock while it is set; null means that SystemClockMs is used.
std::atomic<WallClockMs> g_wall_clock{nullptr};

int64_t NowMs() {
  // Loads the pointer once, so a concurrent change between the test and the call can't lead to
  // calling null.
  WallClockMs clock = g_wall_clock.load(std::memory_order_acquire);
  return clock ? clock() : SystemClockMs();
}

// Orders completed releases; a clock step never reorders them.
std::atomic<uint64_t> g_release_counter{0};

// The mutex guards the list of wrappers. It is separate from each wrapper's own mutex_, which
// protects the engine held there.
struct WrapperPool {
  std::mutex mutex;
  std::vector<RtcEngineWrapper*> wrappers;  // creation order; never deleted
};

WrapperPool& Pool() {
  // Initialisation of a local static is thread-safe, and since the object is on the heap no
  // destructor runs at process exit while other threads may still use the pool.
  static WrapperPool* pool = new WrapperPool();  // lives as long as the process
  return *pool;
}

// The text of a record for a trace line; built only while info lines are on.
template <typename T>
std::string Text(const T& record) {
  // With info lines off the record is not converted, and the caller simply appends an empty text
  // to its label.
  return LogTracer::InfoEnabled() ? ToString(record) : std::string();
}

template <typename T>
std::string FrameText(const T* record, bool may_write) {
  // Checks for null before dereferencing, so a null frame can still be traced and passed on.
  return record != nullptr && may_write ? Text(*record) : std::string();
}

// The tracer's rate limit: a site writes at most once in any 5000 ms.
constexpr int64_t kTraceRateLimitMs = 5000;

// Looks at the time of the last line without claiming the turn. The tracer built right after it
// from the same variable makes the actual decision, so the answer is just a hint whether printing
// the frame is worthwhile. The value -1 means that the site has not written yet. With a last line
// at 10000, the limit is closed at 14999 and open at 15000.
bool RateLimitOpen(const std::atomic<int64_t>& last_traced_ms) {
  int64_t last = last_traced_ms.load(std::memory_order_relaxed);
  return last == -1 || ::rtc::TimeMillis() - last >= kTraceRateLimitMs;
}

}  // namespace

// Opens the trace of one slot, named after it, with the wrapper as object.
#define API_TRACE(method) LogTracer trace(__FILE__, __LINE__, "RtcEngine[API] " method, this)
// The same, at most once per 5000 ms for this call site.
// `may_write` tells (before the tracer takes its turn) whether this call may
// write, so a frame is printed only for the calls that are traced.
#define API_TRACE_RATE_LIMITED(method)                                \
  static std::atomic<int64_t> last_traced_ms_of_site{-1};           \
  const bool may_write = LogTracer::InfoEnabled() && RateLimitOpen(last_traced_ms_of_site); \
  LogTracer trace(__FILE__, __LINE__, "RtcEngine[API] " method, this, last_traced_ms_of_site)

// The sub-manager wrappers are created once, without targets, and stay for the life of this
// object. An application can therefore keep the pointers it fetched while engines come and go.
// They receive the address of mutex_, so their calls and those of this class exclude each other.
RtcEngineWrapper::RtcEngineWrapper()
    : audio_device_manager_(std::make_unique<RtcEngineAudioDeviceManagerWrapper>(nullptr, &mutex_)),
      video_device_manager_(std::make_unique<RtcEngineVideoDeviceManagerWrapper>(nullptr, &mutex_)),
      audio_mixing_manager_(std::make_unique<RtcEngineAudioMixingManagerWrapper>(nullptr, &mutex_)),
      rtm_client_(std::make_unique<RtmClientWrapper>(nullptr, &mutex_)),
      subtitle_manager_(std::make_unique<SubtitleManagerWrapper>(nullptr, &mutex_)) {}

// SetEngine(nullptr) has to come first: it clears the targets through the sub-manager pointers,
// which would be null after the resets.
RtcEngineWrapper::~RtcEngineWrapper() {
  SetEngine(nullptr);
  audio_device_manager_.reset();
  video_device_manager_.reset();
  audio_mixing_manager_.reset();
  rtm_client_.reset();
  subtitle_manager_.reset();
}

// SetEngine calls this with mutex_ held, before the old core is shut down, so the sub-managers
// stop reaching into it. The mutex is recursive, so taking it again on this thread would not
// block.
void RtcEngineWrapper::ClearSubManagerTargets() {
  audio_device_manager_->SetImpl(nullptr);
  video_device_manager_->SetImpl(nullptr);
  audio_mixing_manager_->SetImpl(nullptr);
  rtm_client_->SetImpl(nullptr);
  subtitle_manager_->SetTarget(nullptr);
}

// Attaches, replaces or detaches the core. The swap happens under the lock, but the old core is
// moved to a local variable and shut down after the lock is gone. Detaching twice is harmless: the
// second call finds no engine, leaves `released` null and returns early, so Shutdown runs once.
void RtcEngineWrapper::SetEngine(std::shared_ptr<EngineCore> engine) {
  std::shared_ptr<EngineCore> released;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (engine == nullptr) ClearSubManagerTargets();
    // Setting the engine that is already held must not shut it down, so it is not treated as a
    // release.
    if (engine_ != nullptr && engine_ != engine) {
      released = std::move(engine_);
      if (engine != nullptr) ClearSubManagerTargets();
      // Must be set before holds_engine_ turns false below. Otherwise IsFree, which takes no lock,
      // could see both flags false and offer the wrapper for reuse during the shutdown.
      releasing_.store(true, std::memory_order_release);
    }
    engine_ = std::move(engine);
    holds_engine_.store(engine_ != nullptr, std::memory_order_release);
  }
  if (released == nullptr) return;
  // Without the lock: shutting down waits for the callback thread, and a
  // callback may call into this wrapper (it then sees no engine) or be the
  // caller itself.
  released->Shutdown();
  // Comes after Shutdown; Create tears down a refused core in the same order.
  released->ResetSelfHandle();
  // Gives up this reference while no lock is held and the wrapper still counts as releasing. If it
  // was the last one, the core is destroyed here.
  released.reset();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  release_time_ms_ = NowMs();
  // Stored before releasing_ is cleared, so a thread that sees the wrapper as free also sees its
  // new place in the order. The counter is incremented first, so the first completed release gets
  // 1.
  release_order_.store(++g_release_counter, std::memory_order_release);
  releasing_.store(false, std::memory_order_release);
}

// Reads the flags without mutex_, so the pool scan does not wait for a wrapper that is busy in a
// long call. holds_engine_ has to be read first: SetEngine raises releasing_ before it clears
// holds_engine_, so a reader that finds no engine also finds a release in progress.
bool RtcEngineWrapper::IsFree() const {
  return !holds_engine_.load(std::memory_order_acquire) && !releasing_.load(std::memory_order_acquire);
}

int64_t RtcEngineWrapper::ReleaseTimeMs() const {
  // The timestamp is written under the same lock at the end of SetEngine.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return release_time_ms_;
}

// Runs `call` on the core with mutex_ held throughout, so SetEngine can't detach it halfway.
// Without a core it answers `gone`. The result type is deduced from `gone`, which is why callers
// with a pointer result name the type instead of passing a bare nullptr. The mutex is recursive,
// so a call back into the wrapper on the same thread does not block.
template <typename R, typename F>
R RtcEngineWrapper::Forward(R gone, F&& call) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (engine_ == nullptr) return gone;
  return call(*engine_);
}

// Without a core this does nothing, so output parameters captured by the lambda keep the values
// the caller gave them.
template <typename F>
void RtcEngineWrapper::ForwardVoid(F&& call) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (engine_ != nullptr) call(*engine_);
}

// The copy keeps the core alive after the lock is released, even if SetEngine detaches it in the
// meantime.
std::shared_ptr<EngineCore> RtcEngineWrapper::EngineRef() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return engine_;
}

// Variant for calls that wait for callbacks or carry frames. The copied reference prevents
// destruction during the call, but not a concurrent Shutdown from another thread, so core methods
// reached this way have to cope with being shut down while they run.
template <typename R, typename F>
R RtcEngineWrapper::ForwardUnlocked(R gone, F&& call) {
  std::shared_ptr<EngineCore> engine = EngineRef();
  return engine ? call(*engine) : gone;
}

int RtcEngineWrapper::SetEngineEventListenerExt(RtcEngineEventListenerExt* listener) {
  API_TRACE("SetEngineEventListenerExt");
  trace << ", listener:" << listener;
  trace.WriteEnter();
  // Outside the lock: the registration waits for a delivery in progress.
  std::shared_ptr<EngineCore> engine = EngineRef();
  return engine ? engine->SetEngineEventListenerExt(listener) : -1;
}

// The lock ends when this returns, so the pointer is not protected against a later release of the
// engine.
void* RtcEngineWrapper::GetPrivateInterface() {
  return Forward<void*>(nullptr, [](EngineCore& e) { return e.GetPrivateInterface(); });
}

int RtcEngineWrapper::SetEngineEventListener(RtcEngineEventListener* listener) {
  API_TRACE("SetEngineEventListener");
  trace << ", listener:" << listener;
  trace.WriteEnter();
  // Outside the lock: the registration waits for the callback thread, whose
  // callbacks may call any slot.
  std::shared_ptr<EngineCore> engine = EngineRef();
  return engine ? engine->SetEngineEventListener(listener) : -1;
}

// Refreshes the target at each fetch and returns the same wrapper object each time. Without an
// engine it still returns that object rather than null; its target was cleared by SetEngine or not
// set yet. After an engine change the application has to fetch the manager again to connect it to
// the new engine.
RtcEngineAudioMixingManager* RtcEngineWrapper::GetAudioMixingManager() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (engine_ != nullptr) audio_mixing_manager_->SetImpl(engine_->GetAudioMixingManager());
  return audio_mixing_manager_.get();
}

RtcEngineAudioDeviceManager* RtcEngineWrapper::GetAudioDeviceManager() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (engine_ != nullptr) audio_device_manager_->SetImpl(engine_->GetAudioDeviceManager());
  return audio_device_manager_.get();
}

RtcEngineVideoDeviceManager* RtcEngineWrapper::GetVideoDeviceManager() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (engine_ != nullptr) video_device_manager_->SetImpl(engine_->GetVideoDeviceManager());
  return video_device_manager_.get();
}

// Answers null whether or not an engine is attached, so callers have to check the result.
void* RtcEngineWrapper::GetReservedManager() { return nullptr; }

RtcEngineSubtitleManager* RtcEngineWrapper::GetSubtitleManager() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Hands over the engine reference together with the raw manager pointer, as GetRtmClient does.
  // Both come from the same engine because the lock is held across the two reads.
  if (engine_ != nullptr) subtitle_manager_->SetTarget(engine_->GetSubtitleManager(), engine_);
  return subtitle_manager_.get();
}

RtmClient* RtcEngineWrapper::GetRtmClient() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (engine_ != nullptr) rtm_client_->SetImpl(engine_->GetRtmClient(), engine_);
  return rtm_client_.get();
}

// A detached wrapper reports the disconnected state, since this result type has no error code.
RtcEngineConnectionStatus RtcEngineWrapper::GetCurrentConnectionStatus() {
  API_TRACE("GetCurrentConnectionStatus");
  trace.WriteEnter();
  return Forward(RtcEngineConnectionStatusDisconnected, [](EngineCore& e) { return e.GetCurrentConnectionStatus(); });
}

// Shows the usual shape of a method: complete the label, write the enter line, then forward. The
// labels must precede WriteEnter to appear in that line. The tracer ends after Forward has
// returned, so the reported time includes any wait for mutex_.
int RtcEngineWrapper::JoinChannel(const RtcEngineAuthInfo& authInfo, const char* userName) {
  API_TRACE("JoinChannel");
  trace << ", authInfo:" << Text(authInfo) << ", userName:" << userName;
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.JoinChannel(authInfo, userName); });
}

int RtcEngineWrapper::LeaveChannel() {
  API_TRACE("LeaveChannel");
  trace.WriteEnter();
  return Forward(-1, [](EngineCore& e) { return e.LeaveChannel(); });
}

// Without an engine `uids` is left as passed in, not cleared, so callers should start with an
// empty array.
void RtcEngineWrapper::GetOnlineRemoteUsers(StringArray& uids) {
  API_TRACE("GetOnlineRemoteUsers");
  trace.WriteEnter();
  ForwardVoid([&](EngineCore& e) { e.GetOnlineRemoteUsers(uids); });
}

// Makes no trace line. A result of -1 from a detached wrapper leaves userInfo unchanged.
int RtcEngineWrapper::GetUserInfo(const char* uid, Dictionary& userInfo) {
  return Forward(-1, [&](EngineCore& e) { return e.GetUserInfo(uid, userInfo); });
}

bool RtcEngineWrapper::IsUserOnline(const char* uid) {
  API_TRACE("IsUserOnline");
  trace << ", uid:" << uid;
  trace.WriteEnter();
  // false also stands for a wrapper without an engine, so it does not prove that the user is
  // offline.
  return Forward(false, [&](EngineCore& e) { return e.IsUserOnline(uid); });
}

bool RtcEngineWrapper::IsInCall() {
  API_TRACE("IsInCall");
  trace.WriteEnter();
  return Forward(false, [](EngineCore& e) { return e.IsInCall(); });
}

int RtcEngineWrapper::PublishLocalVideoStream(bool enable) {
  API_TRACE("PublishLocalVideoStream");
  trace << ", enable:" << enable;
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.PublishLocalVideoStream(enable); });
}

int RtcEngineWrapper::PublishLocalAudioStream(bool enable) {
  API_TRACE("PublishLocalAudioStream");
  trace << ", enable:" << enable;
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.PublishLocalAudioStream(enable); });
}

bool RtcEngineWrapper::IsLocalVideoStreamPublished() {
  API_TRACE("IsLocalVideoStreamPublished");
  trace.WriteEnter();
  return Forward(false, [](EngineCore& e) { return e.IsLocalVideoStreamPublished(); });
}

bool RtcEngineWrapper::IsScreenSharePublished() {
  API_TRACE("IsScreenSharePublished");
  trace.WriteEnter();
  return Forward(false, [](EngineCore& e) { return e.IsScreenSharePublished(); });
}

bool RtcEngineWrapper::IsLocalAudioStreamPublished() {
  API_TRACE("IsLocalAudioStreamPublished");
  trace.WriteEnter();
  return Forward(false, [](EngineCore& e) { return e.IsLocalAudioStreamPublished(); });
}

int RtcEngineWrapper::MuteLocalVideo(bool mute, RtcEngineVideoTrack track) {
  API_TRACE("MuteLocalVideo");
  // The track is an enumeration and is logged as its number.
  trace << ", mute:" << mute << ", track:" << static_cast<int>(track);
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.MuteLocalVideo(mute, track); });
}

int RtcEngineWrapper::MuteLocalAudio(bool mute) {
  API_TRACE("MuteLocalAudio");
  trace << ", mute:" << mute;
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.MuteLocalAudio(mute); });
}

int RtcEngineWrapper::MuteRemoteAudio(const char* uid, bool mute) {
  API_TRACE("MuteRemoteAudio");
  trace << ", uid:" << uid << ", mute:" << mute;
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.MuteRemoteAudio(uid, mute); });
}

int RtcEngineWrapper::StartScreenShareByDesktopId(const char* desktopId, const RtcEngineScreenShareConfig& config) {
  API_TRACE("StartScreenShareByDesktopId");
  // The config is converted to text through Text, so this costs nothing noticeable while info
  // lines are off; the forwarded record is the caller's own.
  trace << ", desktopId:" << desktopId << ", config:" << Text(config);
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.StartScreenShareByDesktopId(desktopId, config); });
}

int RtcEngineWrapper::StartScreenShareByWindowId(const char* windowId, const RtcEngineScreenShareConfig& config) {
  API_TRACE("StartScreenShareByWindowId");
  trace << ", windowId:" << windowId << ", config:" << Text(config);
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.StartScreenShareByWindowId(windowId, config); });
}

int RtcEngineWrapper::UpdateScreenShareConfig(const RtcEngineScreenShareConfig& config) {
  API_TRACE("UpdateScreenShareConfig");
  trace << ", config:" << Text(config);
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.UpdateScreenShareConfig(config); });
}

int RtcEngineWrapper::StopScreenShare() {
  API_TRACE("StopScreenShare");
  trace.WriteEnter();
  return Forward(-1, [](EngineCore& e) { return e.StopScreenShare(); });
}

RtcEngineScreenDeviceInfoList* RtcEngineWrapper::GetScreenShareSourceInfo(int sourceType) {
  API_TRACE("GetScreenShareSourceInfo");
  trace << ", sourceType:" << sourceType;
  trace.WriteEnter();
  // The type is given explicitly because nullptr alone would deduce std::nullptr_t, which can't
  // hold the list pointer.
  return Forward<RtcEngineScreenDeviceInfoList*>(
      nullptr, [&](EngineCore& e) { return e.GetScreenShareSourceInfo(sourceType); });
}

int RtcEngineWrapper::GetCurrentScreenShareSourceId() {
  API_TRACE("GetCurrentScreenShareSourceId");
  trace.WriteEnter();
  // The fallback is 0 here and not -1, so a check for a negative result does not detect a missing
  // engine. GetCurrentScreenShareSourceType answers in the same way.
  return Forward(0, [](EngineCore& e) { return e.GetCurrentScreenShareSourceId(); });
}

int RtcEngineWrapper::GetCurrentScreenShareSourceType() {
  API_TRACE("GetCurrentScreenShareSourceType");
  trace.WriteEnter();
  return Forward(0, [](EngineCore& e) { return e.GetCurrentScreenShareSourceType(); });
}

int RtcEngineWrapper::SubscribeAllRemoteAudioStreams(bool sub) {
  API_TRACE("SubscribeAllRemoteAudioStreams");
  trace << ", sub:" << sub;
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.SubscribeAllRemoteAudioStreams(sub); });
}

int RtcEngineWrapper::SubscribeAllRemoteVideoStreams(bool sub) {
  API_TRACE("SubscribeAllRemoteVideoStreams");
  trace << ", sub:" << sub;
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.SubscribeAllRemoteVideoStreams(sub); });
}

int RtcEngineWrapper::SubscribeRemoteVideoStream(const char* uid, RtcEngineVideoTrack track, bool sub) {
  API_TRACE("SubscribeRemoteVideoStream");
  trace << ", uid:" << uid << ", track:" << static_cast<int>(track) << ", sub:" << sub;
  trace.WriteEnter();
  // Capturing by reference is fine in these lambdas, since Forward runs them before it returns and
  // does not store them.
  return Forward(-1, [&](EngineCore& e) { return e.SubscribeRemoteVideoStream(uid, track, sub); });
}

int RtcEngineWrapper::SetRemoteVideoStreamType(const char* uid, RtcEngineVideoStreamType streamType) {
  API_TRACE("SetRemoteVideoStreamType");
  trace << ", uid:" << uid << ", streamType:" << static_cast<int>(streamType);
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.SetRemoteVideoStreamType(uid, streamType); });
}

int RtcEngineWrapper::SetRemoteDefaultVideoStreamType(RtcEngineVideoStreamType streamType) {
  API_TRACE("SetRemoteDefaultVideoStreamType");
  trace << ", streamType:" << static_cast<int>(streamType);
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.SetRemoteDefaultVideoStreamType(streamType); });
}

int RtcEngineWrapper::EnableLocalVideo(bool enabled) {
  API_TRACE("EnableLocalVideo");
  trace << ", enabled:" << enabled;
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.EnableLocalVideo(enabled); });
}

// The options arrive as a copy, so the caller may change its own record during the call.
int RtcEngineWrapper::EnableBeautyFace(bool enable, RtcEngineBeautyFaceOptions options) {
  API_TRACE("EnableBeautyFace");
  trace << ", enable:" << enable << ", options:" << Text(options);
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.EnableBeautyFace(enable, options); });
}

int RtcEngineWrapper::EnableVirtualBackground(bool enable, RtcEngineVirtualBackgroundOptions options) {
  API_TRACE("EnableVirtualBackground");
  trace << ", enable:" << enable << ", options:" << Text(options);
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.EnableVirtualBackground(enable, options); });
}

int RtcEngineWrapper::SetVideoEnhance(RtcEngineVideoEnhanceOptions options) {
  API_TRACE("SetVideoEnhance");
  trace << ", options:" << Text(options);
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.SetVideoEnhance(options); });
}

int RtcEngineWrapper::SetVideoDenoise(RtcEngineVideoDenoiseOptions options) {
  API_TRACE("SetVideoDenoise");
  trace << ", options:" << Text(options);
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.SetVideoDenoise(options); });
}

int RtcEngineWrapper::SetAudioDenoise(RtcEngineAudioDenoiseOptions options) {
  API_TRACE("SetAudioDenoise");
  trace << ", options:" << Text(options);
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.SetAudioDenoise(options); });
}

void RtcEngineWrapper::SetVideoEncoderConfiguration(const RtcEngineVideoEncoderConfiguration& config) {
  API_TRACE("SetVideoEncoderConfiguration");
  trace << ", config:" << Text(config);
  trace.WriteEnter();
  // With no result to return, a call on a detached wrapper drops the configuration silently; it is
  // not kept for an engine attached later.
  ForwardVoid([&](EngineCore& e) { e.SetVideoEncoderConfiguration(config); });
}

void RtcEngineWrapper::SetScreenShareEncoderConfiguration(const RtcEngineScreenShareEncoderConfiguration& config) {
  API_TRACE("SetScreenShareEncoderConfiguration");
  trace << ", config:" << Text(config);
  trace.WriteEnter();
  ForwardVoid([&](EngineCore& e) { e.SetScreenShareEncoderConfiguration(config); });
}

int RtcEngineWrapper::SetViewTransform(const RtcEngineVideoCanvas& canvas, const char* uid,
                                       RtcEngineVideoTrack track) {
  API_TRACE("SetViewTransform");
  // Logs just the view pointer of the canvas, while the view config methods below print the whole
  // record.
  trace << ", uid:" << uid << ", view:" << canvas.displayView << ", track:" << static_cast<int>(track);
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.SetViewTransform(canvas, uid, track); });
}

int RtcEngineWrapper::SetLocalViewConfig(const RtcEngineVideoCanvas& renderConfig, RtcEngineVideoTrack track) {
  API_TRACE("SetLocalViewConfig");
  trace << ", renderConfig:" << Text(renderConfig) << ", track:" << static_cast<int>(track);
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.SetLocalViewConfig(renderConfig, track); });
}

int RtcEngineWrapper::SetRemoteViewConfig(const RtcEngineVideoCanvas& renderConfig, const char* uid,
                                          RtcEngineVideoTrack track) {
  API_TRACE("SetRemoteViewConfig");
  trace << ", renderConfig:" << Text(renderConfig) << ", uid:" << uid << ", track:" << static_cast<int>(track);
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.SetRemoteViewConfig(renderConfig, uid, track); });
}

int RtcEngineWrapper::UpdateViewConfig(const RtcEngineVideoCanvas& renderConfig, const char* uid,
                                       RtcEngineVideoTrack track) {
  API_TRACE("UpdateViewConfig");
  trace << ", uid:" << uid << ", track:" << static_cast<int>(track) << ", renderConfig:" << Text(renderConfig);
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.UpdateViewConfig(renderConfig, uid, track); });
}

int RtcEngineWrapper::AddLocalVideoSink(RtcEngineVideoStreamSink* sink, RtcEngineVideoTrack track) {
  API_TRACE("AddLocalVideoSink");
  // The cast to const void* makes the log show the address and keeps the sink's own type out of
  // the choice of output operator.
  trace << ", sink:" << static_cast<const void*>(sink) << ", track:" << static_cast<int>(track);
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.AddLocalVideoSink(sink, track); });
}

int RtcEngineWrapper::RemoveLocalVideoSink(RtcEngineVideoStreamSink* sink, RtcEngineVideoTrack track) {
  API_TRACE("RemoveLocalVideoSink");
  trace << ", sink:" << static_cast<const void*>(sink) << ", track:" << static_cast<int>(track);
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.RemoveLocalVideoSink(sink, track); });
}

int RtcEngineWrapper::AddRemoteVideoSink(RtcEngineVideoStreamSink* sink, const char* uid,
                                         RtcEngineVideoTrack track) {
  API_TRACE("AddRemoteVideoSink");
  trace << ", sink:" << static_cast<const void*>(sink) << ", uid:" << uid << ", track:" << static_cast<int>(track);
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.AddRemoteVideoSink(sink, uid, track); });
}

int RtcEngineWrapper::RemoveRemoteVideoSink(RtcEngineVideoStreamSink* sink, const char* uid,
                                            RtcEngineVideoTrack track) {
  API_TRACE("RemoveRemoteVideoSink");
  trace << ", sink:" << static_cast<const void*>(sink) << ", uid:" << uid << ", track:" << static_cast<int>(track);
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.RemoveRemoteVideoSink(sink, uid, track); });
}

int RtcEngineWrapper::StartPreview() {
  API_TRACE("StartPreview");
  trace.WriteEnter();
  return Forward(-1, [](EngineCore& e) { return e.StartPreview(); });
}

int RtcEngineWrapper::StopPreview() {
  API_TRACE("StopPreview");
  trace.WriteEnter();
  return Forward(-1, [](EngineCore& e) { return e.StopPreview(); });
}

int RtcEngineWrapper::RegisterVideoFrameObserver(RtcEngineVideoFrameObserver* observer) {
  API_TRACE("RegisterVideoFrameObserver");
  trace << ", observer:" << observer;
  trace.WriteEnter();
  // Outside the wrapper mutex: a frame callback may call the engine while
  // this waits for callbacks in flight.
  return ForwardUnlocked(-1, [&](EngineCore& e) { return e.RegisterVideoFrameObserver(observer); });
}

int RtcEngineWrapper::EnableVideoFrameObserver(bool enabled, unsigned int position) {
  API_TRACE("EnableVideoFrameObserver");
  trace << ", enabled:" << enabled << ", position:" << position;
  trace.WriteEnter();
  // Runs under mutex_, unlike the registration above, and answers -1 without an engine. The audio
  // counterpart differs in both points.
  return Forward(-1, [&](EngineCore& e) { return e.EnableVideoFrameObserver(enabled, position); });
}

int RtcEngineWrapper::SetAudioProfile(int audioProfile, int audioScene) {
  API_TRACE("SetAudioProfile");
  trace << ", audioProfile:" << audioProfile << ", audioScene:" << audioScene;
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.SetAudioProfile(audioProfile, audioScene); });
}

int RtcEngineWrapper::EnableAudioVolumeIndication(int interval, int smooth, int reportVad) {
  API_TRACE("EnableAudioVolumeIndication");
  trace << ", interval:" << interval << ", smooth:" << smooth << ", reportVad:" << reportVad;
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.EnableAudioVolumeIndication(interval, smooth, reportVad); });
}

// Called without mutex_, so an audio callback that enters the wrapper is not blocked by a
// registration in progress. Without an engine it answers 0, where the video registration answers
// -1, so the two can't share one error check.
int RtcEngineWrapper::RegisterAudioFrameObserver(RtcEngineAudioFrameObserver* observer) {
  API_TRACE("RegisterAudioFrameObserver");
  trace << ", observer:" << observer;
  trace.WriteEnter();
  return ForwardUnlocked(0, [&](EngineCore& e) { return e.RegisterAudioFrameObserver(observer); });
}

int RtcEngineWrapper::EnableAudioFrameObserver(bool enabled, unsigned int position) {
  API_TRACE("EnableAudioFrameObserver");
  trace << ", enabled:" << enabled << ", position:" << position;
  trace.WriteEnter();
  // Also avoids mutex_, with the same fallback of 0 as the registration.
  return ForwardUnlocked(0, [&](EngineCore& e) { return e.EnableAudioFrameObserver(enabled, position); });
}

// The overload with a config makes no trace line and otherwise takes the same unlocked path.
int RtcEngineWrapper::EnableAudioFrameObserver(bool enabled, unsigned int position,
                                               const RtcEngineAudioFrameObserverConfig& config) {
  return ForwardUnlocked(0, [&](EngineCore& e) { return e.EnableAudioFrameObserver(enabled, position, config); });
}

int RtcEngineWrapper::SetParameters(const char* params) {
  API_TRACE("SetParameters");
  trace << ", params:" << params;
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.SetParameters(params); });
}

void RtcEngineWrapper::EnableDetailedStreamObserver(bool enable) {
  API_TRACE("EnableDetailedStreamObserver");
  trace << ", enable:" << enable;
  trace.WriteEnter();
  ForwardVoid([&](EngineCore& e) { e.EnableDetailedStreamObserver(enable); });
}

// A detached wrapper answers 0 and leaves `detail` untouched, so the caller should initialise the
// record before the call.
int RtcEngineWrapper::GetRemoteStreamRendererDetail(const char* uid, RtcEngineVideoTrack track,
                                                    RtcEngineRendererDetail& detail) {
  API_TRACE("GetRemoteStreamRendererDetail");
  trace << ", uid:" << uid << ", track:" << static_cast<int>(track);
  trace.WriteEnter();
  return Forward(0, [&](EngineCore& e) { return e.GetRemoteStreamRendererDetail(uid, track, detail); });
}

int RtcEngineWrapper::GetLocalStreamRendererDetail(int trackId, RtcEngineRendererDetail& detail) {
  return Forward(0, [&](EngineCore& e) { return e.GetLocalStreamRendererDetail(trackId, detail); });
}

int RtcEngineWrapper::SetExternalAudioSource(bool enable, int sampleRate, int channels) {
  API_TRACE("SetExternalAudioSource");
  trace << ", enable:" << enable << ", sampleRate:" << sampleRate << ", channels:" << channels;
  trace.WriteEnter();
  // This group of external audio methods falls back to 0, not -1, when no engine is attached.
  return Forward(0, [&](EngineCore& e) { return e.SetExternalAudioSource(enable, sampleRate, channels); });
}

// Meant to be called once per frame, so its trace is limited to one line per 5000 ms and the frame
// is printed just for a call that may write. The transfer bypasses mutex_, so a long control call
// on another thread does not hold up the audio. A null frame is traced as empty text and handed to
// the core as it is.
int RtcEngineWrapper::PushExternalAudioFrame(RtcEngineAudioFrame* frame) {
  API_TRACE_RATE_LIMITED("PushExternalAudioFrame");
  trace << ", frame:" << FrameText(frame, may_write);
  trace.WriteEnter();
  return ForwardUnlocked(0, [&](EngineCore& e) { return e.PushExternalAudioFrame(frame); });
}

int RtcEngineWrapper::SetExternalAudioRender(bool enable, int sampleRate, int channels) {
  API_TRACE("SetExternalAudioRender");
  trace << ", enable:" << enable << ", sampleRate:" << sampleRate << ", channels:" << channels;
  trace.WriteEnter();
  return Forward(0, [&](EngineCore& e) { return e.SetExternalAudioRender(enable, sampleRate, channels); });
}

int RtcEngineWrapper::PushExternalAudioRenderFrame(RtcEngineAudioFrame* frame) {
  // The macro declares its own static variable here, so this method's limit runs independently of
  // PushExternalAudioFrame. All wrappers share it, because it belongs to the call site and not to
  // the object.
  API_TRACE_RATE_LIMITED("PushExternalAudioRenderFrame");
  trace << ", frame:" << FrameText(frame, may_write);
  trace.WriteEnter();
  return ForwardUnlocked(0, [&](EngineCore& e) { return e.PushExternalAudioRenderFrame(frame); });
}

int RtcEngineWrapper::EnableCustomAudioCapture(bool enable) {
  return Forward(0, [&](EngineCore& e) { return e.EnableCustomAudioCapture(enable); });
}

// Takes the unlocked path like the other frame methods but writes no trace line at all.
int RtcEngineWrapper::PushCustomAudioCaptureFrame(RtcEngineAudioFrame* frame) {
  return ForwardUnlocked(0, [&](EngineCore& e) { return e.PushCustomAudioCaptureFrame(frame); });
}

int RtcEngineWrapper::EnableCustomAudioRender(bool enable) {
  return Forward(0, [&](EngineCore& e) { return e.EnableCustomAudioRender(enable); });
}

// Without an engine the frame is not touched and the answer is 0, so its previous content remains
// in the caller's buffer.
int RtcEngineWrapper::PullCustomAudioRenderFrame(RtcEngineAudioFrame* frame) {
  return ForwardUnlocked(0, [&](EngineCore& e) { return e.PullCustomAudioRenderFrame(frame); });
}

int RtcEngineWrapper::SetPlayoutSignalVolume(int volume) {
  return Forward(0, [&](EngineCore& e) { return e.SetPlayoutSignalVolume(volume); });
}

// The getter falls back to -1 while the setter above falls back to 0: a volume of 0 is a plausible
// answer here and has to stay distinguishable from a missing engine. The recording pair follows
// the same pattern.
int RtcEngineWrapper::GetPlayoutSignalVolume() {
  return Forward(-1, [](EngineCore& e) { return e.GetPlayoutSignalVolume(); });
}

int RtcEngineWrapper::SetRecordingSignalVolume(int volume) {
  return Forward(0, [&](EngineCore& e) { return e.SetRecordingSignalVolume(volume); });
}

int RtcEngineWrapper::GetRecordingSignalVolume() {
  return Forward(-1, [](EngineCore& e) { return e.GetRecordingSignalVolume(); });
}

int RtcEngineWrapper::SetDeviceControlFlag(bool flag) {
  return Forward(-1, [&](EngineCore& e) { return e.SetDeviceControlFlag(flag); });
}

int RtcEngineWrapper::SetRemoteUserPlayoutSignalVolume(const char* uid, int volume) {
  return Forward(-1, [&](EngineCore& e) { return e.SetRemoteUserPlayoutSignalVolume(uid, volume); });
}

int RtcEngineWrapper::EnableAudioDump(bool enable) {
  return Forward(-1, [&](EngineCore& e) { return e.EnableAudioDump(enable); });
}

int RtcEngineWrapper::SetExternalVideoSource(bool enable, RtcEngineVideoTrack track) {
  API_TRACE("SetExternalVideoSource");
  trace << ", enable:" << enable << ", track:" << static_cast<int>(track);
  trace.WriteEnter();
  return Forward(0, [&](EngineCore& e) { return e.SetExternalVideoSource(enable, track); });
}

// The track label is appended on each call, but the line appears at most once per 5000 ms. The
// frame text is empty for the calls in between, which spares the conversion on the video path.
int RtcEngineWrapper::PushExternalVideoFrame(RtcEngineVideoFrame* frame, RtcEngineVideoTrack track) {
  API_TRACE_RATE_LIMITED("PushExternalVideoFrame");
  trace << ", frame:" << FrameText(frame, may_write) << ", track:" << static_cast<int>(track);
  trace.WriteEnter();
  return ForwardUnlocked(0, [&](EngineCore& e) { return e.PushExternalVideoFrame(frame, track); });
}

// The record options are a copy owned by this call, and the lambda refers to that copy until the
// core returns.
int RtcEngineWrapper::StartRecord(RtcEngineRecordConfig recordOption, const char* filePath, const char* name) {
  API_TRACE("StartRecord");
  trace << ", recordOption:" << Text(recordOption) << ", filePath:" << filePath << ", name:" << name;
  trace.WriteEnter();
  return Forward(0, [&](EngineCore& e) { return e.StartRecord(recordOption, filePath, name); });
}

// The layout is not part of the trace line; the call itself is still recorded.
int RtcEngineWrapper::UpdateRecordLayout(const RtcEngineRecordRegionArray& layout) {
  API_TRACE("UpdateRecordLayout");
  trace.WriteEnter();
  return Forward(0, [&](EngineCore& e) { return e.UpdateRecordLayout(layout); });
}

int RtcEngineWrapper::PauseRecord() {
  API_TRACE("PauseRecord");
  trace.WriteEnter();
  return Forward(0, [](EngineCore& e) { return e.PauseRecord(); });
}

int RtcEngineWrapper::ResumeRecord() {
  API_TRACE("ResumeRecord");
  trace.WriteEnter();
  return Forward(0, [](EngineCore& e) { return e.ResumeRecord(); });
}

void RtcEngineWrapper::StopRecord() {
  API_TRACE("StopRecord");
  trace.WriteEnter();
  ForwardVoid([](EngineCore& e) { e.StopRecord(); });
}

int RtcEngineWrapper::SnapshotVideo(const char* userId, const RtcEngineVideoTrack& track, const char* filePath) {
  API_TRACE("SnapshotVideo");
  // The track comes in by reference here but is logged as a number, as elsewhere.
  trace << ", userId:" << userId << ", track:" << static_cast<int>(track) << ", filePath:" << filePath;
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.SnapshotVideo(userId, track, filePath); });
}

// Passes the caller's buffer on without copying or tracing it, so `message` must hold `length`
// bytes for the duration of the call.
int RtcEngineWrapper::SendMediaExtensionMsg(unsigned char* message, unsigned int length, int repeatCount) {
  return Forward(-1, [&](EngineCore& e) { return e.SendMediaExtensionMsg(message, length, repeatCount); });
}

int RtcEngineWrapper::JoinGroup(const String& groupId, const String& usrData) {
  API_TRACE("JoinGroup");
  // The tracer is given the C text of each String; the core receives the String objects
  // themselves.
  trace << ", groupId:" << groupId.c_str() << ", usrData:" << usrData.c_str();
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.JoinGroup(groupId, usrData); });
}

int RtcEngineWrapper::LeaveGroup(const String& groupId) {
  API_TRACE("LeaveGroup");
  trace << ", groupId:" << groupId.c_str();
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.LeaveGroup(groupId); });
}

int RtcEngineWrapper::DismissGroup(const String& groupId) {
  API_TRACE("DismissGroup");
  trace << ", groupId:" << groupId.c_str();
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.DismissGroup(groupId); });
}

int RtcEngineWrapper::MixAudioToGroup(bool mix, const String& groupId) {
  API_TRACE("MixAudioToGroup");
  trace << ", groupId:" << groupId.c_str();
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.MixAudioToGroup(mix, groupId); });
}

int RtcEngineWrapper::SwitchSubscriptionToGroup(const String& groupId) {
  API_TRACE("SwitchSubscriptionToGroup");
  trace << ", groupId:" << groupId.c_str();
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.SwitchSubscriptionToGroup(groupId); });
}

// Collects the name through a captured variable, so without an engine the result is the empty
// default String.
String RtcEngineWrapper::GetCurrentGroupName() {
  String name;
  ForwardVoid([&](EngineCore& e) { name = e.GetCurrentGroupName(); });
  return name;
}

int RtcEngineWrapper::SetGroupName(const String& groupId, const String& name) {
  API_TRACE("SetGroupName");
  trace << ", groupId:" << groupId.c_str() << ", name:" << name.c_str();
  trace.WriteEnter();
  return Forward(-1, [&](EngineCore& e) { return e.SetGroupName(groupId, name); });
}

// ---------------------------------------------------------------------------
// The pool.

RtcEngineWrapper* AcquireEngineWrapper(std::shared_ptr<EngineCore> engine) {
  WrapperPool& pool = Pool();
  // Held over the scan and the attachment, so two threads creating engines can't pick the same
  // free wrapper. The order is pool mutex first, then a wrapper's mutex_; SetEngine does not take
  // the pool mutex, so the two can't lock in opposite order.
  std::lock_guard<std::mutex> lock(pool.mutex);
  RtcEngineWrapper* reuse = nullptr;
  for (RtcEngineWrapper* wrapper : pool.wrappers) {
    // Also skips a wrapper whose old core is still shutting down, since that release has yet to
    // write its timestamp and order.
    if (!wrapper->IsFree()) continue;
    // Released longest ago first; the release order does not follow the
    // wall clock, so a clock step back never hides a free wrapper.
    if (reuse == nullptr || wrapper->ReleaseOrder() < reuse->ReleaseOrder()) reuse = wrapper;
  }
  if (reuse != nullptr) {
    // A free wrapper holds no core, so nothing is shut down here while the pool mutex is held.
    // With free wrappers released as 5, 2 and 9, the one with 2 is taken.
    reuse->SetEngine(std::move(engine));
    return reuse;
  }
  // Checked only after the search for a free wrapper failed. On refusal this function does not
  // shut the core down; that is left to the caller, which must have kept its own reference.
  if (pool.wrappers.size() > kMaxPoolSizeToGrow) return nullptr;
  // The engine is attached before the wrapper joins the list, so the pool does not contain a new
  // wrapper that looks free.
  auto* wrapper = new RtcEngineWrapper();
  wrapper->SetEngine(std::move(engine));
  pool.wrappers.push_back(wrapper);
  return wrapper;
}

// Counts busy and free wrappers alike. Wrappers are not removed from the pool, so the number does
// not go down.
size_t EngineWrapperPoolSize() {
  WrapperPool& pool = Pool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  return pool.wrappers.size();
}

// Passing null goes back to the system clock. The change affects later releases, not timestamps
// already stored.
void SetWallClockForTesting(WallClockMs clock) { g_wall_clock.store(clock, std::memory_order_release); }

// ---------------------------------------------------------------------------
// Creation and destruction.

RtcEngine* RtcEngine::Create(const char* extras) {
  // There is no wrapper yet at this point, so the trace line carries no object.
  LogTracer trace(__FILE__, __LINE__, "RtcEngine[API] Create", nullptr);
  trace << ", extras:" << extras;
  trace.WriteEnter();
  // The factory is read once, so the null check and the call below use the same pointer even if
  // another thread replaces it.
  EngineCoreFactory factory = GetEngineCoreFactory();
  if (factory == nullptr) {
    VELA_LOG(ERROR) << "engine core not available";
    return nullptr;
  }
  std::shared_ptr<EngineCore> engine = factory(extras);
  if (engine == nullptr) {
    VELA_LOG(ERROR) << "engine core could not be built";
    return nullptr;
  }
  // Passes a copy and keeps `engine`, which is needed to shut the core down if the pool refuses
  // it.
  RtcEngineWrapper* wrapper = AcquireEngineWrapper(engine);
  if (wrapper == nullptr) {
    VELA_LOG(ERROR) << "Too many engine instances. Check your app code!";
    // No wrapper took the core over, so it is torn down here with the same two calls as in
    // SetEngine. The null wrapper is then returned as the result.
    engine->Shutdown();
    engine->ResetSelfHandle();
  }
  return wrapper;
}

// Detaches and shuts down the core but does not delete the wrapper. The cast is unchecked, so
// `instance` must come from Create; null is traced and otherwise ignored. The application must
// stop using the pointer afterwards: a later Create may reuse the same wrapper, and calls through
// the old pointer would then reach the new engine.
void RtcEngine::Destroy(RtcEngine* instance) {
  LogTracer trace(__FILE__, __LINE__, "RtcEngine[API] Destroy", nullptr);
  trace << ", instance:" << static_cast<const void*>(instance);
  trace.WriteEnter();
  if (instance != nullptr) static_cast<RtcEngineWrapper*>(instance)->SetEngine(nullptr);
}

// ---------------------------------------------------------------------------
// The engine core factory.

namespace {
// Null until a factory is registered; until then Create logs an error and returns null.
std::atomic<EngineCoreFactory> g_engine_core_factory{nullptr};
}  // namespace

// Returns the former factory in the same atomic step, so a caller can put it back later. Cores
// that were already built are not affected.
EngineCoreFactory SetEngineCoreFactory(EngineCoreFactory factory) {
  return g_engine_core_factory.exchange(factory, std::memory_order_acq_rel);
}

EngineCoreFactory GetEngineCoreFactory() { return g_engine_core_factory.load(std::memory_order_acquire); }

}  // namespace vela::rtc
