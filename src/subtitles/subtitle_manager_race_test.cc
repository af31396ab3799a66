// Data-sync threads delivering session answers, service states and group
// messages while the engine resets the session, changes the data-sync
// client and finally destroys the manager. Meant for the sanitizer trees as
// much as for the plain one: a delivery into a manager that is gone, or a
// listener left attached, is the fault this looks for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/dispatcher/event_dispatcher.h"
#include "src/subtitles/subtitle_manager_impl.h"
#include "src/subtitles/subtitle_test_fakes.h"

namespace vela::rtc {
namespace {

using namespace subtitle_test;  // NOLINT

const char* kMessage =
    R"({"event":"subtitleResult","header":{"sourceLang":"en"},"payload":{"sourceResult":{"userId":"u",)"
    R"("result":"r","sentenceIndex":1}}})";

const char* kTranslation =
    R"({"event":"subtitleResult","header":{"targetLang":"en"},"payload":{"translateResult":{"userId":"u",)"
    R"("result":[{"sentenceIndex":1,"text":"t"}]}}})";

TEST(SubtitleManagerRace, DeliveriesRaceResetHandleChangeAndDestruction) {
  constexpr int kRounds = 12;
  constexpr int kSteps = 600;
  std::atomic<long> accepted{0};
  std::atomic<long> seen{0};
  for (int round = 0; round < kRounds; ++round) {
    auto journal = std::make_shared<Journal>();
    std::vector<std::shared_ptr<FakeClient>> clients;
    for (const char* name : {"A", "B", "C"})
      clients.push_back(std::make_shared<FakeClient>(journal, name));
    // One client's joins cannot be sent; answers of 5 refuse others: the
    // manager gives sessions up as well.
    clients[2]->set_join_result(11);
    auto dispatcher = std::make_shared<EventDispatcher>();
    RecordingObserver observer;
    auto manager = std::make_unique<RtcEngineSubtitleManagerImpl>(dispatcher);
    manager->RegisterSubtitleObserver(&observer);

    std::atomic<bool> stop_hooks{false};
    std::atomic<bool> stop_deliveries{false};
    std::vector<std::thread> deliverers;
    for (int t = 0; t < 3; ++t) {
      deliverers.emplace_back([&, t] {
        int n = 0;
        while (!stop_deliveries.load()) {
          for (auto& client : clients) {
            // The latest sessions: older ones were given up or dropped.
            auto sessions = client->sessions();
            if (sessions.size() > 3)
              sessions.erase(sessions.begin(), sessions.end() - 3);
            for (auto& session : sessions) {
              ++n;
              if (session->JoinConfirm((n + t) % 7 == 0 ? 5 : 0))
                ++accepted;
              if (session->ServiceStatus(n % 4))
                ++accepted;
              for (auto& group : session->groups())
                if (group->Deliver(n % 2 ? kMessage : kTranslation) && group->DeliverJoinConfirm(0))
                  ++accepted;
            }
          }
          // At the pace of a busy link rather than flat out, which would
          // only grow the queues.
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    // The engine's session-created and -closed notifications come from the
    // data-sync threads as well.
    std::thread hooks([&] {
      int n = 0;
      while (!stop_hooks.load()) {
        if (++n % 5 == 0)
          manager->OnSessionClose("RTCSubtitle", "31");
        else
          manager->OnSessionCreate("RTCSubtitle", "");
        manager->SubscribeSubtitle(n % 3 != 0);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });

    const char* pairs[][2] = {{"source", "en"}, {"en", "cn"}, {"source", "ja"}};
    for (int step = 0; step < kSteps; ++step) {
      switch (step % 6) {
        case 0: manager->SetDsClient(step % 12 == 0 ? nullptr : clients[(step / 6) % 3]); break;
        case 1: manager->EnableSubtitle(step % 4 != 1); break;
        case 2: manager->SetCurrentTranslateLanguages(pairs[(step / 6) % 3], 2); break;
        case 3: manager->ResetSession(); break;
        case 4: manager->UpdateLanguages({}, step % 12 == 4 ? std::vector<std::string>{"en", "cn"}
                                                            : std::vector<std::string>{}); break;
        case 5: manager->EnableSubtitle(true); manager->SetCurrentSpeakLanguage("en"); break;
      }
      // Room for the deliveries between the engine's calls.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    stop_hooks.store(true);
    hooks.join();
    // Destroyed while the data-sync threads still deliver.
    manager.reset();
    stop_deliveries.store(true);
    for (auto& t : deliverers)
      t.join();
    dispatcher->Stop();
    seen += static_cast<long>(observer.seen().size());

    // Nothing the manager was given still points at it.
    for (auto& client : clients) {
      for (auto& session : client->sessions()) {
        EXPECT_FALSE(session->has_listener()) << session->name();
        for (auto& group : session->groups())
          EXPECT_FALSE(group->has_listener()) << group->name();
      }
    }
  }
  // The races were real: deliveries reached the manager, and callbacks the
  // observer.
  EXPECT_GT(accepted.load(), 0);
  EXPECT_GT(seen.load(), 0);
  std::printf("deliveries taken %ld, callbacks %ld\n", accepted.load(), seen.load());
}

}  // namespace
}  // namespace vela::rtc
