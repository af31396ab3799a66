#include "jni/engine_wrapper.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vela::jni {
namespace {

using namespace std::chrono_literals;

struct Adapter {
  int id;
};

// Polls `done` every millisecond for up to `limit`; false when it never held.
template <typename F>
bool WaitFor(F&& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct CallbackChange {
  const char* name;
  bool replace;  // puts another adapter in its place; otherwise removes its own
};
void PrintTo(const CallbackChange& c, std::ostream* os) { *os << c.name; }

class CallbackChangeWhileRegistering : public ::testing::TestWithParam<CallbackChange> {};

// A frame callback of the adapter being registered asks for a change while
// the registering thread is still inside the engine's registration (one that
// does not wait for deliveries). As the engine does, the fake applies a change
// made on the callback's thread at once; the registering thread comes back to
// the engine late, as it does under load. The callback's change is in the
// engine when its request returns, so the removed adapter hears nothing more.
TEST_P(CallbackChangeWhileRegistering, IsInTheEngineWhenTheRequestReturns) {
  AdapterSlot<Adapter> slot;
  auto first = std::make_shared<Adapter>(Adapter{1});
  auto second = GetParam().replace ? std::make_shared<Adapter>(Adapter{2}) : nullptr;
  Adapter* const first_raw = first.get();
  Adapter* const expected = second.get();
  std::weak_ptr<Adapter> first_watch = first;
  std::atomic<Adapter*> engine{nullptr};
  std::atomic<bool> returned{false};
  std::atomic<bool> request_waited{false};
  const std::thread::id registering = std::this_thread::get_id();
  auto install = [&](Adapter* p) {
    if (std::this_thread::get_id() != registering) {
      engine.store(p);
    } else if (p == first_raw) {
      engine.store(p);
      request_waited = WaitFor([&] { return slot.waiting() == 1; }, 5000ms);
    } else {
      WaitFor([&] { return returned.load(); }, 500ms);
      engine.store(p);
    }
  };
  Adapter* seen = first_raw;
  std::thread callback([&] {
    if (!WaitFor([&] { return engine.load() == first_raw; }, 5000ms)) return;
    slot.Replace(std::move(second), install, false);
    seen = engine.load();
    returned = true;
  });
  slot.Replace(std::move(first), install, false);
  callback.join();
  ASSERT_TRUE(request_waited) << "the callback's request never waited for the registering thread";
  EXPECT_EQ(seen, expected) << "the engine had adapter " << (seen ? seen->id : 0)
                            << " when the callback's request returned";
  EXPECT_EQ(engine.load(), expected);
  EXPECT_TRUE(first_watch.expired()) << "the first adapter is freed once it is out of the engine";
}

INSTANTIATE_TEST_SUITE_P(Changes, CallbackChangeWhileRegistering,
                         ::testing::Values(CallbackChange{"RemovesItself", false},
                                           CallbackChange{"PutsAnotherInItsPlace", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vela::jni
