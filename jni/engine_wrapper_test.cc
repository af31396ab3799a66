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

struct Adapter : Retirable {
  explicit Adapter(int i) : id(i) {}
  int id;
  // Positions it took after a change no longer wanted it, as the frame
  // adapters check on each frame.
  int Hear() { return retired() ? 0 : 1; }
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

// The adapter registered first, the one a callback's change puts in its
// place (none for a removal), and the adapter the fake engine has.
class CallbackChangeTest : public ::testing::TestWithParam<CallbackChange> {
 protected:
  AdapterSlot<Adapter> slot;
  std::shared_ptr<Adapter> first = std::make_shared<Adapter>(1);
  std::shared_ptr<Adapter> second = GetParam().replace ? std::make_shared<Adapter>(2) : nullptr;
  Adapter* const first_raw = first.get();
  Adapter* const expected = second.get();
  std::weak_ptr<Adapter> first_watch = first;
  std::atomic<Adapter*> engine{nullptr};
};
const CallbackChange kChanges[] = {{"RemovesItself", false}, {"PutsAnotherInItsPlace", true}};
std::string ChangeName(const ::testing::TestParamInfo<CallbackChange>& info) { return info.param.name; }

class CallbackChangeWhileRegistering : public CallbackChangeTest {};

// A frame callback of the adapter being registered asks for a change while
// the registering thread is still inside the engine's registration (one that
// does not wait for deliveries). As the engine does, the fake applies a change
// made on the callback's thread at once; the registering thread comes back to
// the engine late, as it does under load. The callback's change is in the
// engine when its request returns, so the removed adapter hears nothing more.
TEST_P(CallbackChangeWhileRegistering, IsInTheEngineWhenTheRequestReturns) {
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

INSTANTIATE_TEST_SUITE_P(Changes, CallbackChangeWhileRegistering, ::testing::ValuesIn(kChanges), ChangeName);

class CallbackChangeWhileRemoving : public CallbackChangeTest {};

// Another thread is inside the engine's removal of an adapter, a removal
// that waits for the deliveries in progress, when a frame callback of that
// adapter asks for a change of its own. Its request only records the wish
// and returns; the fake engine holds the other removal until then and then
// delivers the block's next position to the adapter it still has, as the
// audio thread does before the removal lands. The adapter takes nothing
// after its request returned.
TEST_P(CallbackChangeWhileRemoving, TheAdapterHearsNothingAfterItsRequestReturned) {
  std::atomic<bool> removing{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> held{false};
  bool returned_while_held = false;
  slot.Replace(std::move(first), [&](Adapter* p) { engine.store(p); }, false);
  ASSERT_EQ(engine.load(), first_raw);

  const std::thread::id remover_id = std::this_thread::get_id();
  auto install = [&](Adapter* p) {
    if (std::this_thread::get_id() == remover_id && p == nullptr && !held) {
      held = true;
      removing = true;
      returned_while_held = WaitFor([&] { return returned.load(); }, 500ms);
    }
    engine.store(p);
  };
  int heard_after_return = 0;
  std::atomic<bool> callback_ran{false};
  std::thread audio([&] {
    // The block's first position: its callback runs, and asks for the
    // change once the other thread is inside the removal.
    Adapter* at = engine.load();
    callback_ran = at == first_raw && at->Hear() == 1;
    if (!callback_ran || !WaitFor([&] { return removing.load(); }, 5000ms)) return;
    slot.Replace(std::move(second), install, false);
    returned = true;
    // The block's next position, still to the adapter the engine has.
    if (Adapter* next = engine.load(); next == first_raw) heard_after_return += next->Hear();
  });
  WaitFor([&] { return callback_ran.load(); }, 5000ms);
  slot.Replace(nullptr, install, false);
  audio.join();
  ASSERT_TRUE(callback_ran) << "the callback never ran";
  // The engine's removal waits for this very callback: a request that
  // waited for it would never return there.
  ASSERT_TRUE(returned_while_held) << "the callback's request waited for the other thread's removal";
  EXPECT_EQ(heard_after_return, 0) << "adapter 1 took a position after its request returned";
  EXPECT_EQ(engine.load(), expected);
  if (expected != nullptr) {
    EXPECT_EQ(expected->Hear(), 1) << "the adapter put in its place hears its frames";
  }
  EXPECT_TRUE(first_watch.expired()) << "the first adapter is freed once it is out of the engine";
}

INSTANTIATE_TEST_SUITE_P(Changes, CallbackChangeWhileRemoving, ::testing::ValuesIn(kChanges), ChangeName);

}  // namespace
}  // namespace vela::jni
