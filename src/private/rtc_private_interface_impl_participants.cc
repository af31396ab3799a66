// Participant queries, remote control and the registry queries: users are
// named by user id, the conference client works with participant ids, which
// the user track registry gives whole (only copies into caller buffers are
// cut). Results that arrive later reach the listener with the integrator's
// request id; a result arriving after this object is gone is dropped.
#include <string>
#include <utility>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/streams/stream.h"
#include "sdk/conference/protector/subscription.h"
#include "src/private/rtc_private_interface_impl.h"

namespace vela::rtc::priv {

namespace {

using ExceptionPtr = std::unique_ptr<zuv::base::Exception>;

int32_t CodeOf(const ExceptionPtr& error) { return error ? static_cast<int32_t>(error->Type()) : -1; }
std::string MessageOf(const ExceptionPtr& error) { return error ? error->Message() : std::string(); }

// The listed texts, or false for a null array, a count below 1 or a null
// entry.
bool CopyIds(const char* const* ids, int32_t count, std::vector<std::string>* out) {
  if (!ids || count < 1) return false;
  out->reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    if (!ids[i]) return false;
    out->emplace_back(ids[i]);
  }
  return true;
}

}  // namespace

bool RtcPrivateInterfaceImpl::IsLocalUser(const char* user_id) const {
  if (!user_id || !*user_id) return true;
  return registry_.local_user_id() == user_id;
}

// ---- Registry queries --------------------------------------------------------

int32_t RtcPrivateInterfaceImpl::GetUserParticipantId(const char* user_id, char* participant_id) {
  if (!participant_id) return RefuseInput("GetUserParticipantId", "null argument");
  return registry_.GetParticipantId(user_id, participant_id);
}

int32_t RtcPrivateInterfaceImpl::GetUserParticipantInfo(const char* user_id, char* participant_id,
                                                        char* display_name) {
  if (!participant_id || !display_name) return RefuseInput("GetUserParticipantInfo", "null argument");
  return registry_.GetUserInfo(user_id, participant_id, display_name);
}

int32_t RtcPrivateInterfaceImpl::GetRemoteAudioTrackStreamId(const char* user_id, int32_t track_id, char* stream_id) {
  if (!stream_id) return RefuseInput("GetRemoteAudioTrackStreamId", "null argument");
  if (IsLocalUser(user_id)) return -1;
  return registry_.GetTrackStreamId(user_id, track_id, 1, stream_id);
}

int32_t RtcPrivateInterfaceImpl::GetVideoTrackStreamId(const char* user_id, int32_t track_id, char* stream_id) {
  if (!stream_id) return RefuseInput("GetVideoTrackStreamId", "null argument");
  if (!IsLocalUser(user_id)) return registry_.GetTrackStreamId(user_id, track_id, 2, stream_id);
  std::shared_ptr<zuv::base::LocalStream> stream = LocalTrackStream(track_id);
  if (!stream) return -1;
  CopyBounded(stream->Id(), stream_id, 63);
  return 0;
}

// Track -1: the user id names a mixed stream, and its subscription's
// session id is copied (-1 without a subscription).
int32_t RtcPrivateInterfaceImpl::GetAudioTrackSessionId(const char* user_id, int32_t track_id, char* session_id) {
  if (!session_id) return RefuseInput("GetAudioTrackSessionId", "null argument");
  if (track_id == -1) return McuSessionId(user_id, session_id);
  return registry_.GetTrackSessionId(user_id, track_id, 1, session_id);
}

int32_t RtcPrivateInterfaceImpl::GetVideoTrackSessionId(const char* user_id, int32_t track_id, char* session_id) {
  if (!session_id) return RefuseInput("GetVideoTrackSessionId", "null argument");
  if (track_id == -1) return McuSessionId(user_id, session_id);
  return registry_.GetTrackSessionId(user_id, track_id, 2, session_id);
}

int32_t RtcPrivateInterfaceImpl::McuSessionId(const char* stream_id, char* session_id) {
  std::shared_ptr<zuv::conference::ConferenceSubscription> subscription = FindTrackSubscription(stream_id, -1, 1);
  if (!subscription) return -1;
  CopyBounded(subscription->SessionId(), session_id, 31);
  return 0;
}

// ---- Participant lists -----------------------------------------------------------

int32_t RtcPrivateInterfaceImpl::GetParticipantsAndStreams(const char* const* user_ids, int32_t count,
                                                           int32_t request_id) {
  std::vector<std::string> ids;
  if (!CopyIds(user_ids, count, &ids)) return RefuseInput("GetParticipantsAndStreams", "no user ids");
  std::shared_ptr<EngineConferenceClient> client = host_.conference_client ? host_.conference_client() : nullptr;
  if (!client) return -1;
  std::weak_ptr<RtcPrivateInterfaceImpl> weak = weak_from_this();
  auto report = [weak, request_id](int32_t code, std::string message) {
    auto self = weak.lock();
    if (!self) return;
    self->PostToListener(VELA_PRIV_HERE("OnGetParticipantsAndStreams"),
                         [request_id, code, message = std::move(message)](RtcPrivateEventListener* l) {
                           l->OnGetParticipantsAndStreams(request_id, code, message.c_str());
                         });
  };
  client->GetParticipantsAndStreams(
      ids, [report] { report(0, "OK"); },
      [report](ExceptionPtr error) { report(CodeOf(error), MessageOf(error)); });
  return 0;
}

int32_t RtcPrivateInterfaceImpl::NotifyParticipantsLeft(const char* const* user_ids, int32_t count) {
  std::vector<std::string> ids;
  if (!CopyIds(user_ids, count, &ids)) return RefuseInput("NotifyParticipantsLeft", "no user ids");
  std::shared_ptr<EngineConferenceClient> client = host_.conference_client ? host_.conference_client() : nullptr;
  if (!client) return -1;
  client->NotifyParticipantsLeft(ids);
  return 0;
}

void RtcPrivateInterfaceImpl::UpdateGraySwitchConfig(const char* key, bool enable) {
  if (!key) {
    RefuseInput("UpdateGraySwitchConfig", "null argument");
    return;
  }
  std::shared_ptr<EngineConferenceClient> client = host_.conference_client ? host_.conference_client() : nullptr;
  if (client) client->UpdateGraySwitchConfig(key, enable);
}

// ---- Remote control ----------------------------------------------------------------

namespace {

// The success and failure callbacks of one remote-control request: each
// posts one listener call carrying the request id, while the object lives.
struct RemoteControlReply {
  std::weak_ptr<RtcPrivateInterfaceImpl> weak;
  int32_t request_id;

  template <class F>
  void Post(F&& call) const {
    if (auto self = weak.lock()) self->PostToListener(VELA_PRIV_HERE("operator()"), std::forward<F>(call));
  }
};

}  // namespace

#define VELA_PRIV_CLIENT_AND_PARTICIPANT(user_id)                                                              \
  std::shared_ptr<EngineConferenceClient> client = host_.conference_client ? host_.conference_client() : nullptr; \
  std::string participant;                                                                                     \
  if (!client || !registry_.FindParticipantId(user_id, &participant)) return -1

int32_t RtcPrivateInterfaceImpl::InviteRemoteControl(int32_t request_id, const char* user_id) {
  VELA_PRIV_CLIENT_AND_PARTICIPANT(user_id);
  RemoteControlReply reply{weak_from_this(), request_id};
  client->InviteRemoteControl(
      participant,
      [reply](const std::string& text) {
        reply.Post([id = reply.request_id, text](RtcPrivateEventListener* l) {
          l->OnInviteRemoteControlSuccess(id, text.c_str());
        });
      },
      [reply](ExceptionPtr error) {
        reply.Post([id = reply.request_id, code = CodeOf(error), message = MessageOf(error)](
                       RtcPrivateEventListener* l) { l->OnInviteRemoteControlFailure(id, code, message.c_str()); });
      });
  return 0;
}

int32_t RtcPrivateInterfaceImpl::RequestRemoteControl(int32_t request_id, const char* user_id) {
  VELA_PRIV_CLIENT_AND_PARTICIPANT(user_id);
  RemoteControlReply reply{weak_from_this(), request_id};
  client->RequestRemoteControl(
      participant,
      [reply](const std::string& text) {
        reply.Post([id = reply.request_id, text](RtcPrivateEventListener* l) {
          l->OnRequestRemoteControlSuccess(id, text.c_str());
        });
      },
      [reply](ExceptionPtr error) {
        reply.Post([id = reply.request_id, code = CodeOf(error), message = MessageOf(error)](
                       RtcPrivateEventListener* l) { l->OnRequestRemoteControlFailure(id, code, message.c_str()); });
      });
  return 0;
}

int32_t RtcPrivateInterfaceImpl::AcceptRemoteControl(int32_t request_id, const char* user_id, const char* text) {
  if (!user_id || !text) return RefuseInput("AcceptRemoteControl", "null argument");
  VELA_PRIV_CLIENT_AND_PARTICIPANT(user_id);
  RemoteControlReply reply{weak_from_this(), request_id};
  client->AcceptRemoteControl(
      participant, text,
      [reply](const std::string& answer) {
        reply.Post([id = reply.request_id, answer](RtcPrivateEventListener* l) {
          l->OnAcceptRemoteControlSuccess(id, answer.c_str());
        });
      },
      [reply](ExceptionPtr error) {
        reply.Post([id = reply.request_id, code = CodeOf(error), message = MessageOf(error)](
                       RtcPrivateEventListener* l) { l->OnAcceptRemoteControlFailure(id, code, message.c_str()); });
      });
  return 0;
}

int32_t RtcPrivateInterfaceImpl::RejectRemoteControl(const char* user_id) {
  VELA_PRIV_CLIENT_AND_PARTICIPANT(user_id);
  client->RejectRemoteControl(participant);
  return 0;
}

int32_t RtcPrivateInterfaceImpl::CancelRemoteControl(const char* user_id) {
  VELA_PRIV_CLIENT_AND_PARTICIPANT(user_id);
  client->CancelRemoteControl(participant);
  return 0;
}

int32_t RtcPrivateInterfaceImpl::HandleInviteRemoteControlResponse(const char* user_id, int32_t response,
                                                                   const char* text) {
  if (!user_id || !text) return RefuseInput("HandleInviteRemoteControlResponse", "null argument");
  VELA_PRIV_CLIENT_AND_PARTICIPANT(user_id);
  client->HandleInviteRemoteControlResponse(participant, response, text);
  return 0;
}

int32_t RtcPrivateInterfaceImpl::HandleRequestRemoteControlResponse(const char* user_id, int32_t response,
                                                                    const char* text) {
  if (!user_id || !text) return RefuseInput("HandleRequestRemoteControlResponse", "null argument");
  VELA_PRIV_CLIENT_AND_PARTICIPANT(user_id);
  client->HandleRequestRemoteControlResponse(participant, response, text);
  return 0;
}

int32_t RtcPrivateInterfaceImpl::HandleRemoteControlCandidate(const char* user_id, const char* candidate) {
  if (!user_id || !candidate) return RefuseInput("HandleRemoteControlCandidate", "null argument");
  VELA_PRIV_CLIENT_AND_PARTICIPANT(user_id);
  client->HandleRemoteControlCandidate(participant, candidate);
  return 0;
}

int32_t RtcPrivateInterfaceImpl::UpdateRemoteControllerView(const char* user_id, void* view) {
  if (!user_id) return RefuseInput("UpdateRemoteControllerView", "null argument");
  VELA_PRIV_CLIENT_AND_PARTICIPANT(user_id);
  client->UpdateRemoteControllerView(participant, view);
  return 0;
}

// The two values are the message's bytes and their count.
int32_t RtcPrivateInterfaceImpl::HandleChannelBroadcastMessage(const char* user_id, const char* message,
                                                               const void* first, const void* second) {
  if (!user_id || !message) return RefuseInput("HandleChannelBroadcastMessage", "null argument");
  VELA_PRIV_CLIENT_AND_PARTICIPANT(user_id);
  client->HandleChannelBroadcastMessage(participant, message, static_cast<const uint8_t*>(first),
                                        reinterpret_cast<uintptr_t>(second));
  return 0;
}

#undef VELA_PRIV_CLIENT_AND_PARTICIPANT

int32_t RtcPrivateInterfaceImpl::ElevateRemoteControlPrivilege(int32_t request_id, bool elevate) {
  std::shared_ptr<EngineConferenceClient> client = host_.conference_client ? host_.conference_client() : nullptr;
  if (!client) return -1;
  RemoteControlReply reply{weak_from_this(), request_id};
  client->ElevateRemoteControlPrivilege(
      elevate,
      [reply] {
        reply.Post([id = reply.request_id](RtcPrivateEventListener* l) {
          l->OnElevateRemoteControlPrivilegeSuccess(id);
        });
      },
      [reply](ExceptionPtr error) {
        reply.Post([id = reply.request_id, code = CodeOf(error), message = MessageOf(error)](
                       RtcPrivateEventListener* l) {
          l->OnElevateRemoteControlPrivilegeFailure(id, code, message.c_str());
        });
      });
  return 0;
}

// The client's reserved operations do nothing: no result ever follows.
int32_t RtcPrivateInterfaceImpl::ReservedRemoteControlRequest(int32_t) {
  std::shared_ptr<EngineConferenceClient> client = host_.conference_client ? host_.conference_client() : nullptr;
  return client ? 0 : -1;
}

int32_t RtcPrivateInterfaceImpl::ReservedRemoteControlCall(const void*, const void*) {
  std::shared_ptr<EngineConferenceClient> client = host_.conference_client ? host_.conference_client() : nullptr;
  return client ? 0 : -1;
}

}  // namespace vela::rtc::priv
