// Joining a client of the remote-control end-to-end tests with remote
// control on. Compiled once: it needs the dependency factory.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/conference/client/conference_client_rmcc_e2e_test_util.h"
#include "sdk/conference/client/conference_room_info.h"

namespace zuv::conference::rmcc_e2e {
namespace {

// Builds a member's client step by step and blocks the caller until its join has an outcome.
// Member::Join makes the media config, then the dependency factory on it, then the client on both,
// and turns the client's two join callbacks into one result through a mutex, a condition variable
// and a done flag. A step that fails returns false through Fail, which accepts a null why.
// Whatever was built by then stays in the member until Destroy releases it.
bool Fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

}  // namespace

bool Member::Join(const std::string& token, std::vector<IceServer> ice_servers, std::string* why) {
  config = vela::media::CreateNewMvxConfig();
  config->UpdateGrayConfig("enable_mouse_cursor_sender", true);
  zuv::base::PcFactoryEnvironment environment;
  environment.loopback_only = true;
  environment.audio_device = vela::media::AudioDeviceChoice::kTest;
  factory = zuv::base::PeerConnectionDependencyFactory::Create(zuv::base::kAudioDevicePlatformDefault, false, config,
                                                               std::move(environment));
  if (!factory) return Fail(why, "no dependency factory");
  ConferenceClientConfiguration configuration;
  configuration.ice_servers = std::move(ice_servers);
  client_ptr = ConferenceClient::Create(std::move(configuration), factory, config, nullptr);
  // sender() is null when the client is not a ConferenceClientImpl. Testing it here matters
  // because manager(), used below, dereferences the result of the same cast unchecked.
  if (!client_ptr || !sender()) return Fail(why, "no client");
  // Added before the join starts, so that what the client reports while joining can already reach
  // the relay.
  client_ptr->AddObserver(relay);
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::shared_ptr<ConferenceRoomInfo> info;
  std::string failure;
  auto finish = [&](std::shared_ptr<ConferenceRoomInfo> i, std::string f) {
    std::lock_guard<std::mutex> lock(mutex);
    info = std::move(i);
    failure = std::move(f);
    done = true;
    cv.notify_all();
  };
  // The callbacks may come after a time-out: they hold the state by value.
  auto state = std::make_shared<std::function<void(std::shared_ptr<ConferenceRoomInfo>, std::string)>>(finish);
  auto alive = std::make_shared<std::atomic<bool>>(true);
  client_ptr->Join(
      token, kRemoteControlSettings,
      [state, alive](std::shared_ptr<ConferenceRoomInfo> i) {
        if (alive->load()) (*state)(std::move(i), "");
      },
      [state, alive](ExceptionPtr e) {
        if (alive->load()) (*state)(nullptr, e ? e->Message() : std::string("failure"));
      });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also covers a callback that ran before this wait: done is then already true
    // and the thread does not sleep.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
    alive->store(false);
    if (!done) return Fail(why, "no join outcome");
  }
  // A success callback can still end here: a null info, or one without a self participant, gives
  // "join failed: " with nothing after it.
  if (!info || !info->self_participant) return Fail(why, "join failed: " + failure);
  id = info->self_participant->Id();
  if (id.empty() || !manager()) return Fail(why, "no participant id or no remote-control manager");
  return true;
}

}  // namespace zuv::conference::rmcc_e2e
