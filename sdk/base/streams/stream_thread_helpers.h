// Small helpers the stream classes share: locked reads and writes of plain
// fields, and making or reading something on the SDK thread.
//
// Threads: as each helper says; none keeps state.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "media_engine/rtc_base/location.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::base {
class PeerConnectionDependencyFactory;
class StreamBase;
}  // namespace zuv::base

namespace zuv::base::stream_internal {

template <class T, class Mutex>
T Read(Mutex& mutex, const T& field) {
  std::lock_guard<Mutex> lock(mutex);
  return field;
}

template <class T, class V, class Mutex>
void Write(Mutex& mutex, T& field, V&& value) {
  std::lock_guard<Mutex> lock(mutex);
  field = std::forward<V>(value);
}

// Runs `make` on the SDK thread (inline there) and returns what it made;
// empty when the SDK thread does not run.
template <class T, class Make>
std::shared_ptr<T> MakeOnSdkThread(const rtc::Location& location, Make make) {
  std::shared_ptr<T> made;
  SdkThread::Invoke(location, [&] { made = make(); }, true);
  return made;
}

// `field` of the object behind `weak`, read on the SDK thread; empty when
// the object is gone or the SDK thread does not run.
template <class T, class Owner>
std::shared_ptr<T> ReadOnSdkThread(const rtc::Location& location,
                                   std::weak_ptr<const Owner> weak,
                                   std::shared_ptr<T> Owner::*field) {
  return MakeOnSdkThread<T>(location, [&]() -> std::shared_ptr<T> {
    const std::shared_ptr<const Owner> owner = weak.lock();
    return owner ? (*owner).*field : nullptr;
  });
}

// Drops a stream object's last reference to its core (`core` is moved from)
// where the core's release belongs: in place on the SDK thread; waiting for
// the SDK thread from an application thread; in place on an engine thread
// (which must never wait for the SDK thread: the core's destructor stops its
// adapters and posts the rest there); in place when the SDK thread does not
// run. `keep` (the factory) goes with the core.
void ReleaseStreamCore(const rtc::Location& location, std::shared_ptr<StreamBase>& core,
                       std::shared_ptr<PeerConnectionDependencyFactory> keep);

// True on a WebRTC thread other than the SDK thread (a thread that the SDK
// thread may be waiting for).
bool OnEngineThread();

}  // namespace zuv::base::stream_internal
