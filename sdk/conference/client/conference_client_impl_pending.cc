// ConferenceClientImpl: operations that this build of the client does not
// carry out yet (publishing, subscribing, stream controls, messages, groups,
// remote control, server events after the join, statistics items). Each
// completes at once: a failure callback receives 3004 "unsupported
// operation" on the application observer queue, a result is -1 or empty,
// an event is logged and dropped.
#include "media_engine/rtc_base/log.h"
#include "sdk/conference/client/conference_client_impl.h"

namespace zuv::conference {
namespace {

void LogUnsupported(const char* operation) {
  VELA_LOG(WARNING) << "ConferenceClientImpl::" << operation << ": unsupported operation";
}

}  // namespace

// ---- Operations with a failure callback -------------------------------------------------


// ---- Operations with a result ----------------------------------------------------------

std::shared_ptr<LinkClientProxy> ConferenceClientImpl::GetLinkClientProxy() {
  LogUnsupported("GetLinkClientProxy");
  return nullptr;
}

// ---- Operations without an answer ------------------------------------------------------

// The one-peer-connection forms do nothing in this client.
void ConferenceClientImpl::Publish(const std::vector<TrackPublishRequest>&) {}
void ConferenceClientImpl::UnPublish(const std::vector<TrackUnpublishRequest>&) {}
void ConferenceClientImpl::Subscribe(const std::vector<StreamSubscribeRequest>&) {}
void ConferenceClientImpl::UnSubscribe(const std::vector<StreamUnsubscribeRequest>&) {}

#define VELA_CONF_DROPPED(name) LogUnsupported(name)

// Periodic: logged at verbose level only.

#undef VELA_CONF_DROPPED

}  // namespace zuv::conference
