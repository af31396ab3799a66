// A signalling join over WSS through the proxy: the client knows only the
// proxy's listen address; the proxy relays to the loopback conference fixture.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/message_thread.h"
#include "rtc_base/third_party/base64/base64.h"
#include "sdk/signal/proxy_listen_server.h"
#include "sdk/signal/signal_client.h"
#include "sdk/signal/transport_pool_port.h"
#include "testing/common/wait_until.h"
#include "testing/signal_fixture/conference_fixture.h"

namespace zuv::signal {
namespace {

using test::ConferenceFixture;

// Outcome of one join, filled in by the two callbacks passed to Join and awaited by the test body;
// the mutex guards the counts and the text.
struct JoinResult {
  std::mutex mutex;
  std::condition_variable cv;
  int successes = 0, failures = 0;
  std::string text;
  bool Wait(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also holds when a callback ran before the wait began, so an early notify is
    // not lost. A failure ends the wait too: true means answered, not joined.
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return successes + failures > 0; });
  }
};

TEST(ProxyChannelSioTest, WssJoinThroughTheProxy) {
  std::string why;
  if (!ConferenceFixture::Available(&why)) GTEST_SKIP() << why;
  ConferenceFixture fixture;
  ASSERT_GT(fixture.port(), 0);
  auto config = vela::media::CreateNewMvxConfig();
  auto proxy_thread = rtc::MessageThread::CreateWithSocketServer();
  proxy_thread->Start();
  std::unique_ptr<ProxyListenServer> proxy;
  rtc::SocketAddress listen;
  proxy_thread->Invoke<void>(RTC_FROM_HERE, [&] {
    // Port 0 lets the system pick a free port, which is why the address is read back below.
    proxy = std::make_unique<ProxyListenServer>("127.0.0.1", 0, 0);
    // One request per connection the client may open.
    for (int i = 0; i < 4; ++i) {
      ProxyConnectRequest r;
      r.ips = {rtc::IPAddress(INADDR_LOOPBACK)};
      r.proxy_uri = "wss://" + fixture.host() + "/socket.io/";
      r.transport_id = std::to_string(i);
      ASSERT_TRUE(proxy->AddProxyConnectRequest(r));
    }
    listen = proxy->ListenAddress();
  });
  // An ASSERT inside the lambda above leaves only the lambda; a refused request then shows up
  // here, as `listen` was never set.
  ASSERT_FALSE(listen.IsNil());

  auto thread = rtc::MessageThread::CreateWithSocketServer();
  thread->Start();
  std::shared_ptr<SignalClient> client;
  JoinResult join;
  thread->Invoke<void>(RTC_FROM_HERE, [&] { client = SignalClient::Create(MakeTransportPoolFactory(config), config); });
  std::string token;
  const std::string json = R"({"tokenId":"tok-1","host":"127.0.0.1:)" + std::to_string(listen.port()) + "\"}";
  rtc::Base64::EncodeFromArray(json.data(), json.size(), &token);
  ASSERT_EQ(client->Join(
                token,
                [&](sio::message::ptr) {
                  std::lock_guard<std::mutex> lock(join.mutex);
                  ++join.successes;
                  join.cv.notify_all();
                },
                [&](ExceptionPtr e) {
                  std::lock_guard<std::mutex> lock(join.mutex);
                  ++join.failures;
                  join.text = e->Message();
                  join.cv.notify_all();
                }),
            0);
  // EXPECT from here on, so that a failed join still reaches the teardown at the end.
  EXPECT_TRUE(join.Wait(15000));
  EXPECT_EQ(join.successes, 1) << join.text;
  size_t channels = 0, pending = 0;
  proxy_thread->Invoke<void>(RTC_FROM_HERE, [&] {
    channels = proxy->channel_count();
    pending = proxy->pending_requests();
  });
  EXPECT_GE(channels, 1u);  // the session runs through the proxy
  // A request is either still queued or has become a channel: one connection gives 1 + 3, two give
  // 2 + 2.
  EXPECT_EQ(channels + pending, 4u);

  // Each object is destroyed on its own thread, which must still be running to serve the Invoke;
  // the client goes before the proxy it is connected through.
  thread->Invoke<void>(RTC_FROM_HERE, [&] { client.reset(); });
  thread->Stop();
  proxy_thread->Invoke<void>(RTC_FROM_HERE, [&] { proxy.reset(); });
  proxy_thread->Stop();
}

}  // namespace
}  // namespace zuv::signal
