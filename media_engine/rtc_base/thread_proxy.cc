/*
 * Runs posted tasks on one MessageThread and can take back those still pending. The thread hands
 * each message to OnMessage, which runs and deletes its task, while Clear2 removes queued messages
 * and deletes their payloads without running them.
 */
#include "media_engine/rtc_base/thread_proxy.h"

#include <stdio.h>

#include "media_engine/rtc_base/log.h"

namespace rtc {

namespace {
constexpr size_t kMaxCreatorLength = 255;
}  // namespace

ThreadProxy::ThreadProxy(const Location& location, MessageThread* thread) : thread_(thread) {
  char creator[kMaxCreatorLength + 1];
  snprintf(creator, sizeof(creator), "%s@%s", location.function_name(),
           location.file_and_line());
  creator_ = creator;
  VELA_LOG_T(INFO) << "ThreadProxy::ctor, created from " << creator_;
}

ThreadProxy::~ThreadProxy() {
  VELA_LOG_T(INFO) << "ThreadProxy::~dtor, created from " << creator_;
}

void ThreadProxy::OnMessage(Message* msg) {
  Task* task = static_cast<Task*>(msg->pdata);
  // Detached first, so the message no longer points at a task that is deleted below.
  msg->pdata = nullptr;
  if (task == nullptr) return;
  task->Run();
  delete task;
}

void ThreadProxy::Clear2() {
  MessageList removed;
  thread_->Clear(this, MQID_ANY, &removed);
  VELA_LOG_T(INFO) << "Clear2, removed list size:" << removed.size();
  bool disposed = false;
  thread_->Invoke<void>(Location("Clear2", "../../third_party/webrtc/rtc_base/thread_proxy:28"),
                        [&removed, &disposed] {
                          for (Message& msg : removed) delete msg.pdata;
                          disposed = true;
                        });
  // The flag stays false if Invoke returned without running the closure, so each payload is
  // deleted exactly once.
  if (!disposed) {
    for (Message& msg : removed) delete msg.pdata;
  }
}

}  // namespace rtc
