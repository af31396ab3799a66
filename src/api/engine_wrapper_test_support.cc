// The one home of the engine mock's methods, constructor and destructor (so
// of its table of virtual functions and of gMock's machinery for each method),
// of NiceMock<MockEngineCore> and StrictMock<MockEngineCore>, and of the
// engine factory.
#include "src/api/engine_wrapper_test_support.h"

#include <mutex>

namespace testing {
// Matches the extern declarations in the header, and has to be in the namespace of the templates.
template class NiceMock<vela::rtc::testing::MockEngineCore>;
template class StrictMock<vela::rtc::testing::MockEngineCore>;
}  // namespace testing

namespace vela::rtc::testing {

MockEngineCore::MockEngineCore() = default;
MockEngineCore::~MockEngineCore() = default;

// Adapts the shared list to the defining macro, so declarations and definitions cannot drift
// apart.
#define DEFINE_METHOD(Ret, Name, Args) VELA_DEFINE_MOCK_METHOD(MockEngineCore, Ret, Name, Args)
VELA_ENGINE_CORE_MOCK_METHODS(DEFINE_METHOD)
#undef DEFINE_METHOD

void MockEngineCore::AllowRelease() {
  // ON_CALL sets what happens and permits nothing by itself. The expectations below make the calls
  // legal on a strict mock, and AtMost(1) accepts an engine that is never released but reports a
  // second release.
  ON_CALL(*this, Shutdown).WillByDefault([this] { ++shutdowns; });
  ON_CALL(*this, ResetSelfHandle).WillByDefault([this] { self.reset(); });
  EXPECT_CALL(*this, Shutdown).Times(::testing::AtMost(1));
  EXPECT_CALL(*this, ResetSelfHandle).Times(::testing::AtMost(1));
}

namespace {

template <typename Engine>
std::shared_ptr<MockEngineCore> MakeEngine() {
  std::shared_ptr<MockEngineCore> engine = std::make_shared<Engine>();
  engine->AllowRelease();
  // Creates a deliberate cycle: the mock stays alive until ResetSelfHandle drops `self`.
  engine->self = engine;
  return engine;
}

std::mutex& FactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

ScopedMockEngineFactory*& CurrentFactory() {
  static ScopedMockEngineFactory* current = nullptr;
  return current;
}

}  // namespace

std::shared_ptr<MockEngineCore> MakeNiceMockEngine() { return MakeEngine<::testing::NiceMock<MockEngineCore>>(); }

std::shared_ptr<MockEngineCore> MakeStrictMockEngine() {
  return MakeEngine<::testing::StrictMock<MockEngineCore>>();
}

ScopedMockEngineFactory::ScopedMockEngineFactory(Kind kind) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  CurrentFactory() = this;
  kind_ = kind;
  // Done last, when the factory and its kind are already in place for Make to find.
  previous_ = SetEngineCoreFactory(&Make);
}

ScopedMockEngineFactory::~ScopedMockEngineFactory() {
  SetEngineCoreFactory(previous_);
  std::lock_guard<std::mutex> lock(FactoryMutex());
  CurrentFactory() = nullptr;
}

std::shared_ptr<MockEngineCore> ScopedMockEngineFactory::last() {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  // Null when nothing was made, and also when the newest engine has been destroyed.
  return made.empty() ? nullptr : made.back().lock();
}

size_t ScopedMockEngineFactory::made_count() {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  return made.size();
}

std::shared_ptr<EngineCore> ScopedMockEngineFactory::Make(const char*) {
  std::function<void(MockEngineCore&)> on_create;
  Kind kind;
  {
    // Copies the settings and lets go of the mutex, which is not recursive: `on_create` may then
    // call last() or made_count() without deadlock.
    std::lock_guard<std::mutex> lock(FactoryMutex());
    if (CurrentFactory() == nullptr) return nullptr;
    on_create = CurrentFactory()->on_create;
    kind = CurrentFactory()->kind_;
  }
  std::shared_ptr<MockEngineCore> engine = kind == Kind::kStrict ? MakeStrictMockEngine() : MakeNiceMockEngine();
  if (on_create) on_create(*engine);
  std::lock_guard<std::mutex> lock(FactoryMutex());
  // Checked again, as the factory may have been destroyed while the mutex was free.
  if (CurrentFactory() != nullptr) CurrentFactory()->made.push_back(engine);
  return engine;
}

}  // namespace vela::rtc::testing
