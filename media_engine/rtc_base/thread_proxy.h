// rtc::ThreadProxy: message handler that runs self-contained tasks on one
// MessageThread and can withdraw all of its pending tasks at once.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/message_handler.h"
#include "media_engine/rtc_base/message_thread.h"

namespace rtc {

class ThreadProxy : public MessageHandler {
 public:
  // Payload of every message addressed to a proxy: run, then deleted, on the
  // proxy's thread.
  class Task : public MessageData {
   public:
    virtual void Run() = 0;
  };

  // Task over a closure.
  template <class Closure>
  class ClosureTask final : public Task {
   public:
    explicit ClosureTask(Closure&& closure) : closure_(std::forward<Closure>(closure)) {}
    void Run() override { closure_(); }

   private:
    std::decay_t<Closure> closure_;
  };

  ThreadProxy(const Location& location, MessageThread* thread);
  ~ThreadProxy() override;

  ThreadProxy(const ThreadProxy&) = delete;
  ThreadProxy& operator=(const ThreadProxy&) = delete;

  void OnMessage(Message* msg) override;

  // Withdraws every pending message of this proxy from its thread (posted,
  // delayed and synchronously sent ones) and deletes their tasks on that
  // thread; blocks until that disposal has run. When the thread is already
  // quitting the tasks are deleted on the caller's thread instead.
  void Clear2();

  // Conveniences over the thread's own post operations, with this proxy as
  // handler and id 0. The thread owns `task` from here on.
  void Post(const Location& posted_from, Task* task) {
    thread_->Post(posted_from, this, 0, task);
  }
  void PostDelayed(const Location& posted_from, int delay_ms, Task* task) {
    thread_->PostDelayed(posted_from, delay_ms, this, 0, task);
  }
  template <class Closure>
  void PostTask(const Location& posted_from, Closure&& closure, int delay_ms = 0) {
    Task* task = new ClosureTask<Closure>(std::forward<Closure>(closure));
    if (delay_ms > 0)
      PostDelayed(posted_from, delay_ms, task);
    else
      Post(posted_from, task);
  }

  MessageThread* thread() const { return thread_; }
  // "function@file:line" of the creating location, at most 255 characters.
  const std::string& creator() const { return creator_; }

 private:
  std::string creator_;
  MessageThread* const thread_;
};

}  // namespace rtc
