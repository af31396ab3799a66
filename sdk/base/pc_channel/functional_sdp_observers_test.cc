#include "sdk/base/pc_channel/functional_sdp_observers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/common/log_lines.h"

namespace zuv::base {
namespace {

// A description that counts its destruction.
class CountedDescription : public webrtc::SessionDescriptionInterface {
 public:
  explicit CountedDescription(int* destroyed) : destroyed_(destroyed) {}
  ~CountedDescription() override { ++*destroyed_; }

  cricket::SessionDescription* description() override { return nullptr; }
  const cricket::SessionDescription* description() const override { return nullptr; }
  std::string session_id() const override { return "1"; }
  std::string session_version() const override { return "1"; }
  std::string type() const override { return "offer"; }
  bool AddCandidate(const webrtc::IceCandidateInterface*) override { return false; }
  size_t RemoveCandidates(const std::vector<cricket::Candidate>&) override { return 0; }
  size_t number_of_mediasections() const override { return 0; }
  const webrtc::IceCandidateCollection* candidates(size_t) const override { return nullptr; }
  bool ToString(std::string* out) const override {
    *out = "v=0";
    return true;
  }

 private:
  int* const destroyed_;
};

// Shared by closures: its deleter runs once, when the last closure holding it
// is destroyed.
std::shared_ptr<void> DestructionProbe(int* destroyed) {
  return std::shared_ptr<void>(nullptr, [destroyed](void*) { ++*destroyed; });
}

// The two observers behind one face for the behaviour they share.
struct CreateKind {
  using Observer = FunctionalCreateSdpObserver;
  static rtc::scoped_refptr<Observer> Make(std::shared_ptr<void> probe, std::vector<std::string>* failures) {
    return MakeFunctionalCreateSdpObserver(
        [probe](std::unique_ptr<webrtc::SessionDescriptionInterface>) {},
        failures ? Observer::FailureClosure([probe, failures](const std::string& e) { failures->push_back(e); })
                 : nullptr);
  }
  static constexpr const char* kUnhandled = "creating a description failed, nobody handles it: ";
};

struct SetKind {
  using Observer = FunctionalSetSdpObserver;
  static rtc::scoped_refptr<Observer> Make(std::shared_ptr<void> probe, std::vector<std::string>* failures) {
    return MakeFunctionalSetSdpObserver(
        [probe] {},
        failures ? Observer::FailureClosure([probe, failures](const std::string& e) { failures->push_back(e); })
                 : nullptr);
  }
  static constexpr const char* kUnhandled = "applying a description failed, nobody handles it: ";
};

template <typename Kind>
class FunctionalSdpObserverTest : public ::testing::Test {};
using Kinds = ::testing::Types<CreateKind, SetKind>;
TYPED_TEST_SUITE(FunctionalSdpObserverTest, Kinds);

TYPED_TEST(FunctionalSdpObserverTest, LastReleaseAnswersZeroAndDestroysTheClosuresOnce) {
  int destroyed = 0;
  std::vector<std::string> failures;
  rtc::scoped_refptr<typename TypeParam::Observer> observer = TypeParam::Make(DestructionProbe(&destroyed), &failures);
  typename TypeParam::Observer* raw = observer.release();  // the one reference, now held by hand
  EXPECT_TRUE(raw->HasOneRef());

  raw->AddRef();
  raw->AddRef();
  EXPECT_FALSE(raw->HasOneRef());
  EXPECT_EQ(raw->Release(), SdpObserverRelease::kOtherRefsRemained);
  EXPECT_EQ(static_cast<int>(raw->Release()), 1);
  EXPECT_TRUE(raw->HasOneRef());
  EXPECT_EQ(destroyed, 0);

  EXPECT_EQ(static_cast<int>(raw->Release()), 0);
  EXPECT_EQ(destroyed, 1);
}

TYPED_TEST(FunctionalSdpObserverTest, ReferencesFromManyThreads) {
  int destroyed = 0;
  rtc::scoped_refptr<typename TypeParam::Observer> observer = TypeParam::Make(DestructionProbe(&destroyed), nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([raw = observer.get()] {
      for (int i = 0; i < 20000; ++i) {
        raw->AddRef();
        raw->Release();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(observer->HasOneRef());
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(observer.release()->Release(), SdpObserverRelease::kDroppedLastRef);
  EXPECT_EQ(destroyed, 1);
}

TYPED_TEST(FunctionalSdpObserverTest, FailuresReachTheClosureOrTheLog) {
  int destroyed = 0;
  std::vector<std::string> failures;
  auto handled = TypeParam::Make(DestructionProbe(&destroyed), &failures);
  handled->OnFailure(webrtc::RTCError(webrtc::RTCErrorType::INVALID_PARAMETER, "bad m-line"));
  handled->OnFailure(std::string("wrong state"));
  EXPECT_EQ(failures, (std::vector<std::string>{"bad m-line", "wrong state"}));

  vela::testing::LineRecorder lines;
  auto ignored = TypeParam::Make(DestructionProbe(&destroyed), nullptr);
  ignored->OnFailure(webrtc::RTCError(webrtc::RTCErrorType::INTERNAL_ERROR, "session error"));
  ignored->OnFailure(std::string("second"));
  const std::vector<std::string> logged = lines.Matching(TypeParam::kUnhandled);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find(vela::base::AddressText(ignored.get()) + ": "), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("session error"), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("second"), std::string::npos) << logged[1];
  EXPECT_EQ(failures.size(), 2u);
}

TEST(FunctionalCreateSdpObserver, TheDescriptionIsHandedOverOrFreed) {
  struct Case {
    const char* name;
    bool closure;
    bool keep;  // the closure keeps the description past the call
  };
  const Case cases[] = {
      {"closure keeps it", true, true}, {"closure drops it", true, false}, {"no closure", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int destroyed = 0;
    std::unique_ptr<webrtc::SessionDescriptionInterface> kept;
    webrtc::SessionDescriptionInterface* received = nullptr;
    FunctionalCreateSdpObserver::SuccessClosure on_success;
    if (c.closure) {
      on_success = [&](std::unique_ptr<webrtc::SessionDescriptionInterface> description) {
        received = description.get();
        if (c.keep) kept = std::move(description);
      };
    }
    auto observer = MakeFunctionalCreateSdpObserver(std::move(on_success), nullptr);
    auto* description = new CountedDescription(&destroyed);
    observer->OnSuccess(description);
    EXPECT_EQ(received, c.closure ? description : nullptr) << "passed on unchanged";
    EXPECT_EQ(destroyed, c.keep ? 0 : 1);
    kept.reset();
    EXPECT_EQ(destroyed, 1);
  }
}

TEST(FunctionalSetSdpObserver, SuccessRunsTheClosureWhenThereIsOne) {
  int successes = 0;
  auto observer = MakeFunctionalSetSdpObserver([&] { ++successes; }, nullptr);
  observer->OnSuccess();
  observer->OnSuccess();
  EXPECT_EQ(successes, 2);
  MakeFunctionalSetSdpObserver(nullptr, nullptr)->OnSuccess();  // nothing to call, nothing to break
}

}  // namespace
}  // namespace zuv::base
