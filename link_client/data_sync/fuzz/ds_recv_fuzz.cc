// Fuzz target: the client switcher's receive path. Each input is cut into
// envelopes by its own bytes; each piece goes in raw, or as the payload of a
// data envelope addressed to this node or to a channel, so both the hxmsg
// and the dsmsg parsers and every handler behind the dispatcher are reached.
// One attached switcher with a joined session and a group lives across
// inputs; its bounds keep the memory flat.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "link_client/data_sync/client_switcher.h"
#include "link_client/data_sync/ds_logger.h"
#include "link_client/data_sync/node_id.h"
#include "proto/dsmsg.pb.h"
#include "proto/hxmsg.pb.h"

// kev's default log writer goes to the engine's log, which this harness does
// not link; kev's lines are dropped here.
namespace kev::detail {
void engineLogWrite(int, const char*, int, const std::string&) {}
}  // namespace kev::detail

namespace {

constexpr uint64_t kNodeId = 0x0000010140700900ULL;
constexpr uint64_t kServerNode = 0x0000030140700000ULL;
constexpr uint32_t kSwitcherEp = 1;
constexpr uint32_t kSessionEp = 5;

class NullTransport : public velaRtc_link::DataTransport {
 public:
  int sendData(uint32_t, std::string&& bytes) override {
    hxmsg::Message env;
    // Whatever the switcher sends must be a well-formed envelope.
    if (!env.ParseFromString(bytes) || env.type() != hxmsg::kData) abort();
    return 0;
  }
  int setDataHandler(std::shared_ptr<DataHandler> handler) override {
    handler_ = std::move(handler);
    return 0;
  }
  void resetDataHandler() override { handler_.reset(); }
  std::shared_ptr<DataHandler> handler_;
};

std::string Envelope(uint64_t from, uint64_t to, const std::string& payload) {
  hxmsg::Message env;
  env.set_type(hxmsg::kData);
  env.mutable_data()->set_from(from);
  env.mutable_data()->set_to(to);
  env.mutable_data()->set_payload(payload);
  return env.SerializeAsString();
}

struct World {
  std::shared_ptr<NullTransport> transport = std::make_shared<NullTransport>();
  std::shared_ptr<velaRtc_ds::ClientSwitcherImpl> switcher;
  std::shared_ptr<velaRtc_ds::Session> session;
  std::shared_ptr<velaRtc_ds::Session::MessageGroup> group;

  World() {
    velaRtc_ds::dsSetLogCallback([](const char*, int, const char*) {});
    velaRtc_ds::dsSetLogLevel(4);
    velaRtc_ds::SwitcherOptions options;
    switcher = velaRtc_ds::ClientSwitcherImpl::create(2, "me", transport, nullptr, options, {100, 20});
    dsmsg::Message attach;
    attach.set_type(dsmsg::TYPE_ATTACH_USER_CONFIRM);
    auto* a = attach.mutable_attach_user_confirm();
    a->set_pid("me");
    a->set_node_id(kNodeId);
    a->set_switcher_node_id(kServerNode);
    a->set_endpoint_id(kSwitcherEp);
    feed(Envelope(kServerNode, velaRtc_ds::withEndpoint(kNodeId, kSwitcherEp), attach.SerializeAsString()));
    session = switcher->getSession(101, "room");
    if (!session) abort();
    session->join();
    dsmsg::Message confirm;
    confirm.set_type(dsmsg::TYPE_JOIN_SESSION_CONFIRM);
    auto* c = confirm.mutable_join_session_confirm();
    c->set_session_type(101);
    c->set_session_key("room");
    c->set_endpoint_id(kSessionEp);
    c->add_channels()->set_channel_id(9);
    c->mutable_channels(0)->set_channel_type(1);
    switcher->runOnWorker([] {});
    feed(Envelope(kServerNode, velaRtc_ds::withEndpoint(kNodeId, kSessionEp), confirm.SerializeAsString()));
    group = session->getMessageGroup("g");
    group->join();
  }
  void feed(const std::string& bytes) {
    if (transport->handler_) transport->handler_->onRecvData(0, bytes);
    switcher->runOnWorker([] {});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t mode = data[at];
    const size_t len = std::min<size_t>(data[at + 1] * 4u + 1u, size - at - 2);
    const std::string piece(reinterpret_cast<const char*>(data + at + 2), len);
    at += 2 + len;
    switch (mode % 4) {
      case 0:
        world->feed(piece);
        break;
      case 1:
        world->feed(Envelope(velaRtc_ds::withEndpoint(kServerNode, kSessionEp),
                             velaRtc_ds::withEndpoint(kNodeId, kSessionEp), piece));
        break;
      case 2:
        world->feed(Envelope(velaRtc_ds::withEndpoint(kServerNode, kSwitcherEp),
                             velaRtc_ds::withEndpoint(kNodeId, kSwitcherEp), piece));
        break;
      default:
        world->feed(Envelope(velaRtc_ds::withEndpoint(0x0000010140700a00ULL, kSessionEp), mode % 256 < 128 ? 9 : 21,
                             piece));
        break;
    }
    // The owner keeps using the session meanwhile.
    world->session->broadcast(piece, false, false);
    world->group->broadcast(piece, false, false);
  }
  return 0;
}
