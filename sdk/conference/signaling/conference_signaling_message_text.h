// Text renderings of socket.io message trees for the signalling channels'
// log lines and statistics records. Every function is pure and may run on any
// thread.
//
// Credentials never leave in clear: string values of members keyed "token",
// "reconnectionTicket" (and the other secret keys of the log rendering) are
// written as "******" at any depth, and inside SDP texts the ICE password and
// the DTLS fingerprint are masked.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "media_engine/rtc_base/log.h"
#include "sio_client/sio_message.h"

namespace vela::media {
class MvxConfig;
}  // namespace vela::media

namespace zuv::conference {

// What a secret shows as in log lines and events.
inline constexpr char kMasked[] = "******";

// "[" + the log rendering (SioMessageToString) of each element joined by
// ", " + "]". An empty pointer renders as null.
std::string JoinStrings(const sio::message::list& list);

// Detailed text of one tree: the JSON form while the configuration's
// "enableSioMessageToString" is on (the default), else the plain form. A null
// configuration reads the process-wide one.
std::string SioMessageToText(const sio::message::ptr& message,
                             const std::shared_ptr<vela::media::MvxConfig>& config = nullptr);
std::string SioMessageListToText(const sio::message::list& list,
                                 const std::shared_ptr<vela::media::MvxConfig>& config = nullptr);

// The plain form, whatever the configuration says.
std::string SioMessageToPlainText(const sio::message::ptr& message);
std::string SioArrayToText(const sio::message& array);
std::string SioObjectToText(const sio::message& object);
std::string SioObjectMemberToText(const std::string& key, const sio::message::ptr& value);

// The request text of a statistics record: an SDP or candidate request
// ("soac" with one object argument carrying "id" and "signaling"."type") is
// shortened to its id and signalling type, anything else is rendered in full.
std::string SummarizeSignalingRequest(const std::string& name,
                                      const sio::message::list& list,
                                      const std::shared_ptr<vela::media::MvxConfig>& config = nullptr);

// SDP texts are masked as in every log line ("a=ice-pwd:", "a=fingerprint:",
// candidate passwords become "******").
using vela::base::MaskSdpSecrets;

// A copy of `list` in which the elements at the given positions are replaced
// by the string "******" (for credentials that travel as bare list elements,
// such as a reconnection ticket).
sio::message::list MaskListElements(const sio::message::list& list, std::initializer_list<size_t> positions);

}  // namespace zuv::conference
