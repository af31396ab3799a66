// The conference client destroyed from inside its remote-control callbacks,
// with the real remote-control manager over "zuv-sdk-main" as its handler:
// from the application's observer event, from an operation's completion, on
// "zuv-sdk-main" between two queued manager events, and while another thread
// keeps reporting to the manager. Each must finish without deadlock, free the
// client and the manager, and deliver nothing queued behind the destruction
// (ASan runs catch a use after free).
#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/base/rmcc/rmcc_manager.h"
#include "sdk/conference/client/conference_client_sync_test_util.h"

namespace zuv::conference {
namespace {

using test::SyncClientTestBase;
using zuv::base::RMCC_Manager;
using zuv::base::SdkThread;

// The only owner of the client once a case starts; Drop runs on whatever
// thread the callback that destroys the client runs on.
struct ClientHolder {
  std::mutex mutex;
  std::shared_ptr<ConferenceClientImpl> client;
  std::atomic<bool> dropped{false};
  std::atomic<bool> drop_on_sdk_thread{false};

  void Drop(bool destroy_first) {
    std::shared_ptr<ConferenceClientImpl> last;
    {
      std::lock_guard<std::mutex> lock(mutex);
      last = std::move(client);
    }
    if (!last) return;
    drop_on_sdk_thread = SdkThread::IsCurrent();
    if (destroy_first) last->DestroyClient();
    last.reset();  // the destructor runs here, on this thread
    dropped = true;
  }
};

// Records the remote-control events (application queue) and, on the one
// named, destroys the client.
class DestroyingObserver : public ConferenceClientObserver {
 public:
  DestroyingObserver(ClientHolder* holder, std::string doom_on, bool destroy_first)
      : holder_(holder), doom_on_(std::move(doom_on)), destroy_first_(destroy_first) {}
  void OnRemoteControlCancelled(const std::string& user, int32_t reason) override {
    Add("OnRemoteControlCancelled " + user + " " + std::to_string(reason));
    if (user == doom_on_) holder_->Drop(destroy_first_);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  ClientHolder* const holder_;
  const std::string doom_on_;
  const bool destroy_first_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class ConferenceClientRemoteControlLifetimeTest : public SyncClientTestBase {
 protected:
  // A joined client with remote control on, the real manager its handler.
  void MakeClientWithRealManager(std::shared_ptr<ConferenceClientObserver> observer) {
    ConferenceClientServices services = RichServices();
    services.make_rmcc_manager = [this](const MvxConfigPtr& config) -> std::shared_ptr<zuv::base::RmccManager> {
      auto manager = std::make_shared<RMCC_Manager>(SdkThread::thread(), config);
      manager_ = manager.get();
      weak_manager_ = manager;
      return manager;
    };
    join_settings_ = R"({"rmccConfig":{"enable":true}})";
    client_ = MakeClient(std::move(services));
    ASSERT_TRUE(client_);
    client_->AddObserver(observer);
    test::Outcome joined;
    JoinWithSettings(kMinimalJoinAnswer, &joined);
    ASSERT_EQ(joined.successes, 1);
    ASSERT_TRUE(manager_);
    weak_client_ = client_;
    holder_.client = std::move(client_);
  }

  // Holds "zuv-sdk-main" until the returned promise is set, so that what is
  // posted meanwhile queues up in order.
  std::promise<void> BlockSdkThread() {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> blocked;
    SdkThread::Post(RTC_FROM_HERE, [gate, &blocked] {
      blocked.set_value();
      gate.wait();
    });
    blocked.get_future().wait();
    return release;
  }

  // The client and the manager are both gone, without deadlock.
  void ExpectAllGone() {
    EXPECT_TRUE(WaitFor([&] { return holder_.dropped.load(); }, 5000)) << "the destroying callback did not return";
    EXPECT_TRUE(WaitFor([&] { return weak_client_.expired(); }, 5000)) << "the client outlived its last owner";
    EXPECT_TRUE(WaitFor([&] { return weak_manager_.expired(); }, 5000)) << "the manager outlived the client";
  }

  ClientHolder holder_;
  RMCC_Manager* manager_ = nullptr;  // valid while weak_manager_ is not expired
  std::weak_ptr<RMCC_Manager> weak_manager_;
  std::weak_ptr<ConferenceClientImpl> weak_client_;
};

// The application's observer destroys the client in the remote-control event
// the manager reported (application queue), with DestroyClient first or by
// dropping the last reference alone (the destructor on that queue).
TEST_F(ConferenceClientRemoteControlLifetimeTest, DestroyedInTheObserversRemoteControlEvent) {
  for (bool destroy_first : {true, false}) {
    SCOPED_TRACE(destroy_first ? "DestroyClient, then the last reference" : "the last reference only");
    auto observer = std::make_shared<DestroyingObserver>(&holder_, "p2", destroy_first);
    MakeClientWithRealManager(observer);
    if (HasFatalFailure()) return;
    manager_->OnControlCancelled("p2", 3);
    ExpectAllGone();
    EXPECT_FALSE(holder_.drop_on_sdk_thread.load());
    EXPECT_EQ(observer->Events(), std::vector<std::string>({"OnRemoteControlCancelled p2 3"}));
    holder_.dropped = false;
  }
}

// The pending accept's failure closure, called after the manager reported a
// failed response, drops the client's last reference.
TEST_F(ConferenceClientRemoteControlLifetimeTest, DestroyedInTheOperationsCompletion) {
  auto observer = std::make_shared<DestroyingObserver>(&holder_, "", false);
  MakeClientWithRealManager(observer);
  if (HasFatalFailure()) return;
  std::atomic<int> failures{0};
  std::shared_ptr<ConferenceClientImpl> client;
  {
    std::lock_guard<std::mutex> lock(holder_.mutex);
    client = holder_.client;
  }
  client->AcceptRemoteControl(
      "p2", "the-offer", [](const std::string&) { ADD_FAILURE() << "the accept succeeded"; },
      [this, &failures](ExceptionPtr) {
        ++failures;
        holder_.Drop(false);
      });
  client.reset();
  Flush();
  ASSERT_EQ(log_.Count("rmccpc.AcceptCall p2 the-offer"), 1u) << "the accept did not reach the call channel";
  manager_->SetResponseSuppressed(false);
  manager_->OnControlResponse("p2", -1);
  ExpectAllGone();
  EXPECT_EQ(failures.load(), 1);
  EXPECT_FALSE(holder_.drop_on_sdk_thread.load());
}

// The last reference goes on "zuv-sdk-main" (the destructor tears down in
// place) between two events the manager queued there: the first reaches
// the application, the second finds the manager gone and is not delivered.
TEST_F(ConferenceClientRemoteControlLifetimeTest, DestroyedOnTheSdkThreadWithManagerEventsQueued) {
  auto observer = std::make_shared<DestroyingObserver>(&holder_, "", false);
  MakeClientWithRealManager(observer);
  if (HasFatalFailure()) return;
  std::promise<void> release = BlockSdkThread();
  manager_->OnControlCancelled("before", 1);
  SdkThread::Post(RTC_FROM_HERE, [this] { holder_.Drop(false); });
  manager_->OnControlCancelled("after", 2);
  release.set_value();
  ExpectAllGone();
  EXPECT_TRUE(holder_.drop_on_sdk_thread.load());
  Flush();
  EXPECT_EQ(observer->Events(), std::vector<std::string>({"OnRemoteControlCancelled before 1"}));
}

// Another thread keeps reporting to the manager (as a session would) while
// the application destroys the client in one of those events: no report
// reaches the freed client, those that reach the application keep their
// posting order, and the manager, last held by the reporting thread, goes
// there with its reports still queued.
TEST_F(ConferenceClientRemoteControlLifetimeTest, DestroyedWhileTheManagerReportsFromAnotherThread) {
  constexpr int kReports = 2000;
  constexpr int kDoomAt = 100;
  auto observer = std::make_shared<DestroyingObserver>(&holder_, "doom", false);
  MakeClientWithRealManager(observer);
  if (HasFatalFailure()) return;
  std::shared_ptr<RMCC_Manager> kept = weak_manager_.lock();
  ASSERT_TRUE(kept);
  std::thread reporting([kept = std::move(kept)]() mutable {
    for (int i = 0; i < kReports; ++i) kept->OnControlCancelled(i == kDoomAt ? "doom" : "flood", i);
    kept.reset();  // possibly the last reference, with reports queued
  });
  reporting.join();
  ExpectAllGone();
  Flush();
  std::vector<int> reasons;
  for (const std::string& event : observer->Events()) {
    const size_t space = event.rfind(' ');
    reasons.push_back(std::stoi(event.substr(space + 1)));
  }
  ASSERT_FALSE(reasons.empty());
  EXPECT_TRUE(std::is_sorted(reasons.begin(), reasons.end()) &&
              std::adjacent_find(reasons.begin(), reasons.end()) == reasons.end())
      << "reports out of posting order";
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), kDoomAt), reasons.end());
  EXPECT_EQ(reasons.front(), 0);
}

}  // namespace
}  // namespace zuv::conference
