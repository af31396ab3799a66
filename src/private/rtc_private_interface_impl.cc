// The private interface object: construction, the listener, the posting of
// listener calls and RunOnDispatcherThread.
#include "src/private/rtc_private_interface_impl.h"

#include <utility>

#include "media_engine/rtc_base/log.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/engine/engine_impl.h"
#include "src/logging/log_manager.h"

namespace vela::rtc::priv {

namespace {

RtcPrivateInterfaceImpl::Host EngineHost(RtcEngineImpl* engine) {
  RtcPrivateInterfaceImpl::Host host;
  host.dispatcher = [engine] { return engine->dispatcher(); };
  host.enable_async_execute = [engine](bool enabled) {
    // The engine's manager is always the engine-side EngineAudioDeviceManager
    // (DefaultEngineCollaborators and the test beds make one).
    auto* manager = static_cast<EngineAudioDeviceManager*>(engine->GetAudioDeviceManager());
    if (manager) manager->EnableAsyncExecute(enabled);
  };
  FillTrackHost(host, engine);
  FillMixedDeviceHost(host, engine);
  return host;
}

// The user data of RunOnDispatcherThread: released once, when the task is
// destroyed, whether it ran or not.
class DispatcherClosureHolder {
 public:
  explicit DispatcherClosureHolder(const DispatcherClosure& closure) : closure_(closure) {}
  ~DispatcherClosureHolder() {
    if (closure_.release) closure_.release(closure_.user_data);
  }
  DispatcherClosureHolder(const DispatcherClosureHolder&) = delete;
  DispatcherClosureHolder& operator=(const DispatcherClosureHolder&) = delete;
  void Run() const { closure_.run(closure_.user_data); }

 private:
  const DispatcherClosure closure_;
};

}  // namespace

RtcPrivateInterfaceImpl::RtcPrivateInterfaceImpl(RtcEngineImpl* engine)
    : RtcPrivateInterfaceImpl(engine, EngineHost(engine)) {}

RtcPrivateInterfaceImpl::RtcPrivateInterfaceImpl(RtcEngineImpl* engine, Host host)
    : engine_(engine), host_(std::move(host)) {}

// The listener belongs to the integrator: neither called nor released here.
RtcPrivateInterfaceImpl::~RtcPrivateInterfaceImpl() = default;

void RtcPrivateInterfaceImpl::SetPrivateEventListener(RtcPrivateEventListener* listener) {
  // Device changes then run on the caller's thread; clearing leaves it so.
  if (listener && host_.enable_async_execute) host_.enable_async_execute(false);
  // Taking the lock waits for a listener call in progress on another thread;
  // on the dispatcher thread (inside a listener call) it is already ours.
  std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
  listener_.store(listener, std::memory_order_release);
}

void RtcPrivateInterfaceImpl::PostCall(const ::rtc::Location& from,
                                       std::function<void(RtcPrivateEventListener*)> call) {
  std::shared_ptr<EventDispatcher> dispatcher = host_.dispatcher ? host_.dispatcher() : nullptr;
  if (!dispatcher) return;
  std::weak_ptr<RtcPrivateInterfaceImpl> weak = weak_from_this();
  if (dispatcher->stopped()) return;
  dispatcher->PostTask(from, [weak = std::move(weak), call = std::move(call)] {
    if (auto self = weak.lock()) self->Deliver(call);
  });
}

void RtcPrivateInterfaceImpl::Deliver(const std::function<void(RtcPrivateEventListener*)>& call) {
  std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
  RtcPrivateEventListener* listener = listener_.load(std::memory_order_acquire);
  if (listener) call(listener);
}

int32_t RtcPrivateInterfaceImpl::RunOnDispatcherThread(DispatcherClosure* closure) {
  if (!closure || !closure->run) return 0;
  std::shared_ptr<EventDispatcher> dispatcher = host_.dispatcher ? host_.dispatcher() : nullptr;
  if (!dispatcher) return 0;
  // From here the user data is ours: the caller's record reads all-null.
  auto holder = std::make_shared<DispatcherClosureHolder>(*closure);
  *closure = DispatcherClosure{nullptr, nullptr, nullptr};
  if (dispatcher->stopped()) return 0;  // `holder` releases at once
  // A dispatcher stopping meanwhile destroys the task unrun: released then.
  return dispatcher->PostTask(VELA_PRIV_HERE("RunOnDispatcherThread"),
                              [holder = std::move(holder)] { holder->Run(); })
             ? 1
             : 0;
}

void RtcPrivateInterfaceImpl::KeepLogSession() {
  if (enabled()) SetLogUploadEnabled(false);
}

void RtcPrivateInterfaceImpl::UpdateTrackResolution(const std::string& uid, int track_id, int width, int height) {
  if (enabled()) registry_.SetTrackResolution(uid, track_id, PackResolution(width, height));
}

std::shared_ptr<EnginePrivateInterface> MakeRtcPrivateInterface(RtcEngineImpl& engine) {
  return std::make_shared<RtcPrivateInterfaceImpl>(&engine);
}

}  // namespace vela::rtc::priv
