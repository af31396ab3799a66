// The engine as the host of its audio groups, and the factory that makes
// them.
#include <memory>

#include "src/engine/engine_impl.h"
#include "src/publish/engine_audio_group.h"
#include "src/publish/engine_audio_group_host.h"

namespace vela::rtc {

// Holds the engine weakly: answers that arrive after the engine is gone find
// nothing and do nothing.
class EngineAudioGroupHostImpl : public EngineAudioGroupHost {
 public:
  explicit EngineAudioGroupHostImpl(RtcEngineImpl& engine) : engine_(engine.weak_self()) {}

  bool Alive() override { return !engine_.expired(); }
  std::shared_ptr<EngineConferenceClient> ConferenceClient() override {
    auto engine = engine_.lock();
    return engine ? engine->conference_client() : nullptr;
  }
  std::shared_ptr<EventDispatcher> Dispatcher() override {
    auto engine = engine_.lock();
    return engine ? engine->dispatcher() : nullptr;
  }
  void SendStatsEvent(const std::string& line) override {
    auto engine = engine_.lock();
    auto stats = engine ? engine->Load(engine->engine_stats_) : nullptr;
    if (stats)
      stats->SendStatsEvent(line);
  }
  void NotifyHallMemberList() override {
    if (auto engine = engine_.lock())
      engine->NotifyHallMemberList();
  }
  std::string SubscribedAudioGroup() override {
    auto engine = engine_.lock();
    if (!engine)
      return std::string();
    String group = engine->GetCurrentGroupName();
    return group.c_str() ? std::string(group.c_str()) : std::string();
  }
  int SubscribeAllRemoteAudioStreamsInternal(bool sub, const std::string& source) override {
    auto engine = engine_.lock();
    auto publish = engine ? engine->Load(engine->publish_) : nullptr;
    return publish ? publish->SubscribeAllRemoteAudioStreamsInternal(sub, source) : -1;
  }

 private:
  const std::weak_ptr<RtcEngineImpl> engine_;
};

std::shared_ptr<EngineAudioGroupComponent> MakeEngineAudioGroup(RtcEngineImpl& engine) {
  return EngineAudioGroup::Create(std::make_shared<EngineAudioGroupHostImpl>(engine));
}

}  // namespace vela::rtc
