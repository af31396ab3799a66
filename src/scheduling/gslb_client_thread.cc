#include "src/scheduling/gslb_client_thread.h"

#include <utility>

#include "src/dispatcher/engine_internal_type_define.h"

namespace vela::rtc {

namespace {

// The engine's named worker thread with its task proxy.
class WrapperThread : public SchedulingThread {
 public:
  explicit WrapperThread(const std::string& name) : wrapper_(std::make_unique<ThreadWrapper>(name)) {}

  void PostDelayed(const ::rtc::Location& posted_from, std::function<void()> task, int delay_ms) override {
    wrapper_->PostClosure(posted_from, std::move(task), delay_ms);
  }

  void Clear() override { wrapper_->Clear(); }

 private:
  // Its destructor stops and joins the thread, also from a task of its own.
  std::unique_ptr<ThreadWrapper> wrapper_;
};

}  // namespace

std::shared_ptr<SchedulingThread> MakeSchedulingThread(const std::string& name) {
  return std::make_shared<WrapperThread>(name);
}

}  // namespace vela::rtc
