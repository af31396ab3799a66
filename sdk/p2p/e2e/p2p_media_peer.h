// One-to-one calls with media end to end: the peer side. A test program
// started in peer mode (kMediaPeerEnv set) hosts one party: its own
// ZuvFactory over a hardware-free audio device that captures a tone, a
// local stream of that tone and the counter camera, a socket.io transport
// to the loopback signalling relay and a P2P client over them. The test
// drives it over its pipes (testing/peer_process/peer_process.h).
//
// Commands (texts as words, see Word in sdk/p2p/signaling/p2p_call_e2e_peer.h):
//   setup <tone hz> <uid> <did> <relay uri> <record logs 0|1> [<loss> [<ca word>]]
//                (loss: the share of the media packets dropped on the way
//                in, through UDP relays in front of the party's candidates;
//                ca: the PEM file the TURN selection service is trusted by)
//   client <mvx-config word> <data channel 0|1> [<relay only 0|1>]
//                a new client (the old one goes); relay only: its calls'
//                ICE takes relay candidates alone
//   answer none|accept|apply|apply-now            what an incoming call gets at once
//                (apply: AcceptCall once ApplyLocalStream succeeded; apply-now:
//                both at once)
//   make <call id> <peer uid> <peer did>          MakeCall with the local stream
//   accept <call id> | apply <call id>            AcceptCall / ApplyLocalStream
//   hangup <call id> <reason>
//   mute <call id> <kind> <0|1>
//   send <call id> <bytes word>                   DataChannelSendData
//   message <call id> <type word> <content word>  SendCustomMessage
//   respond <message id word> <type word> <content word>
//   smc set|clear|push <call id>                  the server-message channel
//   statsperiod <ms>
//   media        "hz=<dominant> share=<tone share> a440=<amp> a660=<amp> frames=<n>
//                 readable=<n> disorder=<n> last=<counter>" of what arrived
//   counts       "<threads> <descriptors> <resident bytes>"
//   lossstats    "<received> <dropped>" of the lossy relays (setup with a loss)
//   logcount <needle word>   log lines holding the needle (setup with records on)
//   loglines <needle word>   those lines, a word each
//   drop         the client goes
// Each answers "ok", a figure line, or "fail <why>".
//
// Events ("ev <what> ..."): one per observer call, with the call id first
// where it has one: OnCalleeTry, OnCalleeRing, OnCalleeAccept,
// OnIncomingCall <call> <caller did>, OnCallerConfirmed, OnRemoteStreamPrepared,
// OnMediaReady <call> <ms since its MakeCall or AcceptCall>, OnLocalStreamReady,
// OnReceiveCustomMessage <call> <id word> <type word> <content word>,
// OnReceiveCustomMessageResponse <id word> <type word> <content word>,
// OnHangup <call> <did> <reason>, OnTerminated, OnErrorOccurs <call> <code>
// <message word>, OnMvxEvent <code> <name>, OnSdkStats <entry word>... (one word
// per entry text), OnWorkflowEvent <call> <name>, OnRemoteStatusChanged <call>
// <kind> <0|1>, OnDataChannelReady <call>, OnDataChannelRecvData <call> <bytes
// word>; "result <operation> <call> ok [<text word>]" or "result <operation>
// <call> fail <code> <message word>"; "ServerSend <call> <text word>".
#pragma once

namespace zuv::p2p::e2e {

inline constexpr char kMediaPeerEnv[] = "VELA_P2P_MEDIA_PEER";

// The peer's main: serves commands until "quit"; 0 when every command was known.
int RunP2pMediaPeer();

}  // namespace zuv::p2p::e2e
