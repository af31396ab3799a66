// Test support: the conference mode of the link server, a bridge to the
// loopback conference fixture (testing/signal_fixture/conference_server.js).
// It is not a second conference: per link connection the bridge opens one
// socket.io connection (sio_client) to the running fixture, turns each
// signal_msg request arriving over the link into the tree the socket.io path
// would emit, emits it, and turns the fixture's acknowledgement back into the
// signal_msg answer; the fixture's notifications to that connection become
// link pushes. So every conference behaviour of the fixture (rooms, records,
// rules, knobs, the media server) is reached over the link too.
//
//   auto bridge = std::make_shared<ConferenceBridge>(fixture.host());
//   LinkTestServer::Script script;
//   script.conference = bridge;
//   server->SetScript(script);
//
// "relogin" (a link connection taking over a participant) logs in again with
// the connection's hello token, which the fixture takes for the participant
// it named. Requests and notifications the conversions below cannot express
// are answered (requests, with success) or dropped (notifications) and
// listed by unexpressed().
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sio_client/sio_message.h"
#include "testing/link_server/link_test_server.h"

namespace sio {
class client;
}

namespace vela::testing {

// The conversions of the bridge: the server's direction of the project's
// signalling conversion. Stateless; any thread.
namespace conference_bridge {

// The argument list the socket.io path emits for request `method`: one
// envelope {"trace-id", "tid"[, "data"]} read from the request bytes. False
// when the method is not expressed or the bytes do not parse.
bool RequestArgs(const std::string& method, const std::string& payload, sio::message::list* args);

// The answer bytes of the fixture's acknowledgement `ack` ([status, payload,
// {"tid"}]) to request `method` of tid `tid`: a signal_msg Response ("ok":
// Ok with the method's reply member; anything else: Error with the text as
// its reason). "relogin" is answered with its status text itself, as the
// link client reads it.
std::string AnswerBytes(const std::string& method, const std::string& tid, const sio::message::list& ack);

// The signal_msg bytes of notification `event` holding `tree`; false when
// the event is not expressed. "text" and "rejoin-mvx" travel empty (the
// client reads nothing from them).
bool NotificationBytes(const std::string& event, const sio::message::ptr& tree, std::string* bytes);

// The notifications the bridge listens for on its socket.io connections.
const std::vector<std::string>& NotificationEvents();

}  // namespace conference_bridge

class ConferenceBridge final : public LinkConference {
 public:
  // `host`: "127.0.0.1:port" of a running conference fixture (its TLS
  // certificate trusted by the process, as ConferenceFixture arranges).
  explicit ConferenceBridge(std::string host);
  ~ConferenceBridge() override;
  ConferenceBridge(const ConferenceBridge&) = delete;
  ConferenceBridge& operator=(const ConferenceBridge&) = delete;

  // "request <method>" or "notification <event>" for each message the
  // conversions could not express, in arrival order.
  std::vector<std::string> unexpressed() const;
  // Socket.io connections open to the fixture now.
  int legs() const;

  // LinkConference.
  void Attach(Outlet outlet) override;
  void OnRequest(uint64_t peer, const std::string& hello_token, uint64_t id, const std::string& method,
                 const std::string& payload) override;
  // Opens the connection's socket.io connection, so its first request does
  // not wait for it (a link server keeps its conference connections ready).
  void OnSignalBound(uint64_t peer) override;
  void OnGone(uint64_t peer) override;
  void Detach() override;

 private:
  struct Leg;
  // A socket.io connection to the fixture, connecting, without listeners.
  std::shared_ptr<Leg> NewLeg();
  std::shared_ptr<Leg> LegOf(uint64_t peer);
  void Unexpressed(const std::string& what);
  // Opens spare legs up to kSpareLegs (any thread but a leg's own).
  void TopUpSpares();

  const std::string host_;
  mutable std::mutex mutex_;
  Outlet outlet_;
  bool detached_ = false;
  std::map<uint64_t, std::shared_ptr<Leg>> legs_;
  // Socket.io connections opened ahead for the next link connections (as a
  // link server keeps its conference connections ready), so a join does not
  // wait for a socket.io handshake of the test bed. They are topped up when
  // the bridge attaches and when a link connection goes, never while one
  // binds: a spare's handshake then would run on the fixture's one thread
  // beside that connection's login and delay it.
  static constexpr size_t kSpareLegs = 2;
  std::vector<std::shared_ptr<Leg>> spares_;
  std::vector<std::string> unexpressed_;
};

}  // namespace vela::testing
