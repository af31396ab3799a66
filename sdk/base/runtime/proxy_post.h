// Posting from a socket or link thread through a proxy that thread holds
// only weakly.
#pragma once

#include <memory>
#include <utility>

#include "sdk/base/runtime/thread_proxy.h"

namespace zuv::base {

// Posts `closure` through `weak`, the task holding the proxy: its owner may
// let go of the last strong reference while the proxy's thread dispatches
// the task (the thread takes a message under its queue's lock and calls the
// handler after releasing it). The owner's clear of the proxy's queue frees
// both. False, and nothing posted, once the proxy is gone.
template <class Closure>
bool PostHoldingProxy(const std::weak_ptr<ThreadProxy>& weak, const rtc::Location& posted_from, Closure&& closure,
                      int delay_ms = 0) {
  std::shared_ptr<ThreadProxy> proxy = weak.lock();
  if (!proxy) return false;
  ThreadProxy* const raw = proxy.get();
  raw->PostClosure(
      posted_from, [held = std::move(proxy), closure = std::forward<Closure>(closure)]() mutable { closure(); },
      delay_ms);
  return true;
}

}  // namespace zuv::base
