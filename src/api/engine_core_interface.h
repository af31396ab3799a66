// What the engine wrapper needs of the engine object behind it.
//
// The engine (RtcEngineImpl) implements every slot of RtcEngine with the
// same meaning; the wrapper traces each call and forwards it slot by slot.
// Besides the slots, the engine offers its release, the extension listener
// and its private interface. The engine registers a factory at load time;
// RtcEngine::Create and VelaRtc_Create build engines only through it.
//
// Contract with the wrapper:
// - Ordinary slots are called under the wrapper's lock, never after Shutdown.
// - SetEngineEventListener, SetEngineEventListenerExt, the messaging client's
//   SetListener, the agent client's SetListener and the subtitle manager's
//   RegisterSubtitleObserver are called WITHOUT the wrapper's lock (they may
//   wait for the callback thread, whose callbacks may call any slot). They
//   may therefore run at the same time as Shutdown, or after it, and must
//   then return without waiting. A call made on the callback thread itself
//   must not wait for that thread.
// - Shutdown runs without the wrapper's lock, on the thread that destroys the
//   engine, which may be the callback thread (a listener that destroys the
//   engine from its callback): it must not wait for itself there.
#pragma once

#include <memory>

#include "include/vela/rtc_engine.h"

namespace vela::rtc {

class EngineCore : public RtcEngine {
 public:
  ~EngineCore() override = default;

  // Leaves the channel, stops devices, media, the callback thread and the
  // worker threads. Called once, before the engine's self reference drops.
  virtual void Shutdown() = 0;
  // Drops the engine's reference to itself; the engine is deleted when its
  // last holder lets go.
  virtual void ResetSelfHandle() = 0;
  // The listener of the extension events; null unregisters; 0 on success.
  virtual int SetEngineEventListenerExt(RtcEngineEventListenerExt* listener) = 0;
  // The engine's private interface object, untyped; may be null.
  virtual void* GetPrivateInterface() = 0;
};

// Builds one engine from the creation extras (may be null). The result shares
// ownership with the engine's self reference; null when it cannot be built.
using EngineCoreFactory = std::shared_ptr<EngineCore> (*)(const char* extras);

// Installs the factory (null removes it) and returns the one it replaces.
// Safe to call from static initialisers.
EngineCoreFactory SetEngineCoreFactory(EngineCoreFactory factory);
EngineCoreFactory GetEngineCoreFactory();

}  // namespace vela::rtc
