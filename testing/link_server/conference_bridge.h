// Test support: the conference mode of the link server, a bridge to the
// loopback conference fixture (testing/signal_fixture/conference_server.js).
// It is not a second conference: the bridge is the conference's front door.
// It holds one local connection to the running fixture's front door (the
// abstract Unix socket the fixture opens beside its socket.io port), read on
// the link server's own thread where that thread watches descriptors (so an
// answer reaches its connection without a thread hop), and
// makes each link connection a connection of the fixture there; it turns
// each signal_msg request arriving over the link into the tree the socket.io
// path would emit, hands it to the fixture's request handler, and turns the
// handler's acknowledgement back into the signal_msg answer; the fixture's
// events to that connection become link pushes that ask for no answer (the
// bridge acknowledges the fixture's event itself). So every conference
// behaviour of the fixture (rooms, records, rules, knobs, the media server)
// is reached over the link too, with no socket.io hop between the link
// server and the conference.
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
// listed by unexpressed(). A connection the fixture drops hears nothing
// more from it (its requests go unanswered), as a participant whose
// conference connection went.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sio_client/sio_message.h"
#include "testing/link_server/link_test_server.h"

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
  // `host`: "127.0.0.1:port" of a running conference fixture; its front
  // door is found by the port.
  explicit ConferenceBridge(std::string host);
  ~ConferenceBridge() override;
  ConferenceBridge(const ConferenceBridge&) = delete;
  ConferenceBridge& operator=(const ConferenceBridge&) = delete;

  // "request <method>" or "notification <event>" for each message the
  // conversions could not express, in arrival order.
  std::vector<std::string> unexpressed() const;
  // Link connections that are connections of the fixture now (opened, not
  // gone, not dropped by the fixture).
  int connections() const;

  // LinkConference. Each runs on the link server's thread; the fixture's
  // answers and events are read there too when the outlet watches the door,
  // otherwise on the bridge's reader thread, and handed to the outlet.
  void Attach(Outlet outlet) override;
  void OnRequest(uint64_t peer, const std::string& hello_token, uint64_t id, const std::string& method,
                 const std::string& payload) override;
  // Opens the connection at the fixture, so its first request finds it.
  void OnSignalBound(uint64_t peer) override;
  void OnGone(uint64_t peer) override;
  void Detach() override;

 private:
  struct Peer {
    bool logged_in = false;
    bool dropped = false;  // the fixture dropped its connection
  };
  // A request handed to the fixture, waiting for its acknowledgement.
  struct Pending {
    uint64_t peer = 0;
    uint64_t id = 0;  // the link request's
    std::string method;  // "relogin" for the login a relogin makes
    std::string tid;
  };

  // Opens the front-door connection and its reader (under start_mutex_).
  bool ConnectDoor();
  // The peer's entry, opening its connection at the fixture first; nullptr
  // when the bridge is detached or the door is closed. Under mutex_.
  Peer* OpenPeer(uint64_t peer);
  // Writes one line to the door (any thread; whole lines, in order).
  bool Send(const std::string& line);
  // Hands request `name` with `args` to the fixture for link request `id`.
  void Forward(uint64_t peer, uint64_t id, const std::string& method, const std::string& name,
               const sio::message::list& args, const std::string& tid);
  // The door's reader thread, where the server's thread takes no watch.
  void ReadDoor(int fd);
  // On the server's thread: what the watched door has in.
  void OnDoorReadable();
  // The lines complete in buffer, taken out of it.
  void TakeLines(std::string& buffer);
  void OnDoorClosed();
  void OnDoorLine(const std::string& line);
  void Unexpressed(const std::string& what);

  const std::string host_;
  // Lock order: start_mutex_, mutex_, write_mutex_.
  std::mutex start_mutex_;  // Attach, Detach
  mutable std::mutex mutex_;
  std::mutex write_mutex_;  // whole lines on the door; fd_ closes under it
  Outlet outlet_;
  bool detached_ = true;
  std::atomic<int> fd_{-1};
  // The door is read on the server's thread (watched, until its close or
  // Detach ends the watch) or by reader_.
  std::atomic<bool> watched_{false};
  std::string door_buffer_;  // the server's thread, while watched
  std::thread reader_;
  std::map<uint64_t, Peer> peers_;
  uint64_t next_request_ = 0;
  std::map<uint64_t, Pending> pending_;
  std::vector<std::string> unexpressed_;
};

}  // namespace vela::testing
