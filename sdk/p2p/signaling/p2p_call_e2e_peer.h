// One-to-one calls end to end: the peer side. The test program, started in
// peer mode (kPeerModeEnv set), hosts call devices, each a signalling
// client (P2pSignalingClientImpl over the real dialog and transaction
// layers) on its own socket.io transport to the loopback relay, and is
// driven over its pipes (testing/peer_process/peer_process.h).
//
// Commands (texts as words, see Word): "device <name> <uid> <domain> <did>
// <relay uri> <configuration text>", "make <device> <call id> <peer uid>
// <peer domain> <peer did> <sdp> <attachment> <audio 0|1> <video 0|1>",
// "accept <device> <call id> <sdp> <audio> <video>", "confirm <device> <call
// id>", "update <device> <call id> <action> <payload>", "status <device>
// <call id> <audio> <video>", "message <device> <call id> <content type>
// <content>", "respond <device> <message id> <content type> <content>",
// "hangup <device> <call id> <reason> <release only 0|1>", "keepalive
// <device> <call id>", "ring <device> <attachment>", "drop <device>" (the
// client and transport go, without a word to anyone). Each answers "ok" or
// "fail <why>" once the operation returned.
//
// Events, "<device> <what> ...": "result <operation> <call id> ok
// [<message id>]" or "result <operation> <call id> fail <code> <message>"
// for the result callbacks, and one line per observer call with the
// operation's name and its arguments (a party as its did): OnCalleeTry,
// OnCalleeRing (call id, did, attachment), OnCalleeAccept (call id, did,
// sdp), OnIncomingCall (call id, did, call type, biz type, sdp,
// attachment), OnCallerConfirmed (call id, did), OnSessionUpdate (call id,
// did, action, payload), OnRemoteStatusChanged (call id, audio, video),
// OnReceiveCustomMessage (call id, message id, content type, content),
// OnReceiveCustomMessageResponse (message id, content type, content),
// OnHangup (call id, did, reason, extra), OnTerminated.
#pragma once

#include <cctype>
#include <string>

namespace zuv::p2p::e2e {

inline constexpr char kPeerModeEnv[] = "VELA_P2P_CALL_PEER";

// The peer's main: serves commands until "quit"; 0 when every command was known.
int RunP2pCallPeer();

// A text as one word of a line: "-" when empty, else lower-case hex.
inline std::string Word(const std::string& text) {
  if (text.empty()) return "-";
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

inline std::string Unword(const std::string& word) {
  if (word == "-") return "";
  std::string out;
  for (size_t i = 0; i + 1 < word.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(word.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace zuv::p2p::e2e
