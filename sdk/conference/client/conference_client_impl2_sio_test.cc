// The one-peer-connection client behind the real socket.io signalling
// channel and the loopback conference fixture (a node socket.io server the
// test starts and stops): stream records in the one-PC form, updates, a bad
// record and a removal pushed by the server reach the client through the
// consistency protector.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_impl2.h"
#include "sdk/conference/client/conference_client_test_util.h"
#include "sdk/conference/client/conference_room_info.h"
#include "sdk/conference/signaling/conference_signaling_channel_maker.h"
#include "testing/signal_fixture/conference_fixture.h"

namespace zuv::conference {
namespace {

using zuv::base::SdkThread;
using zuv::signal::test::ConferenceFixture;

// Keeps the one-PC fields the client sets.
class OnePcRecordStream : public test::FakeRemoteStream {
 public:
  using test::FakeRemoteStream::FakeRemoteStream;
  // Both setters only store the value, so the test can compare what the client derived from the
  // stream record.
  void SetVideoTrackLabel(const std::string& label) override { video_label = label; }
  void SetMsid(const std::string& id) override { msid = id; }
  std::string video_label, msid;
};

// Ids are kept in arrival order with repeats, so comparing the whole vector with {"sb"} also
// proves that the stream was announced exactly once. The mutex is there because the callback need
// not run on the test's thread.
class StreamsSeen : public ConferenceClientObserver {
 public:
  void OnStreamAdded(std::shared_ptr<RemoteStream> stream) override {
    std::lock_guard<std::mutex> lock(mutex);
    added.push_back(stream->Id());
  }
  std::mutex mutex;
  std::vector<std::string> added;
};

// Polls about every 10 ms and counts only the sleeps, so time spent inside the condition comes on
// top of `ms`. The default gives up to 1000 sleeps. The condition can run many times and must not
// have side effects; the last call covers a change made during the final sleep.
bool Eventually(const std::function<bool()>& condition, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// The steps build on each other: "sb" is added, updated and at last removed on the same client,
// with one rejected record in between. Server events arrive asynchronously, so each step polls for
// its effect before the next one starts.
TEST(OnePcOverSocketIo, ServerStreamEventsReachTheClient) {
  std::string why;
  if (!ConferenceFixture::Available(&why)) GTEST_SKIP() << why;
  auto fixture = std::make_unique<ConferenceFixture>();
  ASSERT_GT(fixture->port(), 0);
  SdkThread::Init();
  vela::base::CapturingLogSink sink;
  // Everything from verbose up is captured, because the rejected record further down is recognised
  // by its log text.
  auto scoped = std::make_unique<vela::base::ScopedLogSink>(&sink, vela::base::LogSeverity::kVerbose);

  auto config = vela::media::CreateNewMvxConfig();
  config->UpdateGrayConfig("signal_support_transaction", false);  // socket.io directly
  InstallConferenceSignalingChannelMaker();  // false when the library's load already did
  ConferenceClientServices services = GetConferenceClientServices();
  services.update_certificate = [] {};
  // The stream factory captures the mutex and `made` by reference, so both are declared before the
  // client and outlive it on an early return.
  std::mutex made_mutex;
  std::shared_ptr<OnePcRecordStream> made;
  services.make_remote_stream = [&](const RemoteStreamParams& p) {
    auto stream = std::make_shared<OnePcRecordStream>(p);
    std::lock_guard<std::mutex> lock(made_mutex);
    if (p.id == "sb") made = stream;
    return stream;
  };
  std::shared_ptr<ConferenceClientImpl2> client =
      ConferenceClientImpl2::CreateWithServices({}, nullptr, config, nullptr, services);
  ASSERT_TRUE(client);
  auto seen = std::make_shared<StreamsSeen>();
  client->AddObserver(seen);

  // An empty string stands for success; a failure carries the error type and message, so the
  // assertion below prints the cause.
  std::promise<std::string> joined;
  client->Join(
      fixture->Token("r1", "alice"), "{}", [&](std::shared_ptr<ConferenceRoomInfo>) { joined.set_value(""); },
      [&](ExceptionPtr e) { joined.set_value(std::to_string(static_cast<int32_t>(e->Type())) + " " + e->Message()); });
  auto joined_future = joined.get_future();
  // The bounded wait comes first because get() alone would block for good if neither callback ran.
  ASSERT_EQ(joined_future.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  ASSERT_EQ(joined_future.get(), "");
  config->WithLock([](vela::media::MvxConfig& m) { m.one_pc_config_v1_.enable = true; });
  SdkThread::Invoke(RTC_FROM_HERE, [&] { client->OnMvxConfigReady(); });
  ASSERT_TRUE(client->IsOnePcEnabled());

  const std::string bob = fixture->AddParticipant("r1", "bob");
  ASSERT_FALSE(bob.empty());
  // Invoke has to finish before `found` is returned, since the lambda writes it through a
  // reference. The map is read on the SDK thread.
  auto has_stream = [&](const std::string& id) {
    bool found = false;
    SdkThread::Invoke(RTC_FROM_HERE, [&] { found = client->remote_streams().count(id) != 0; });
    return found;
  };

  // A record with one-PC members.
  ASSERT_EQ(fixture->AddStream("r1", bob, "sb",
                               R"({"id":"sb","type":"forward","info":{"owner":")" + bob +
                                   R"(","attributes":{}},"media":{"audio":{"status":"active","source":"mic",)"
                                   R"("msid":"am","format":{"codec":"opus"}},"video":{"status":"active",)"
                                   R"("source":"camera","trackId":"v1","msid":"vm","ssrc":[21],)"
                                   R"("ssrcGroup":[{"ssrc":21,"rtxSsrc":22}],"format":{"codec":"vp8"}}}})"),
            "sb");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(seen->mutex);
    return seen->added == std::vector<std::string>{"sb"};
  }));
  {
    std::lock_guard<std::mutex> lock(made_mutex);
    ASSERT_TRUE(made);
    // The label joins stream id and track id, "sb" and "v1". The msid expected next is the video
    // one, "vm", not the audio section's "am".
    EXPECT_EQ(made->video_label, "sb-v1");
    EXPECT_EQ(made->msid, "vm");
  }

  // An update through the protector.
  ASSERT_TRUE(fixture->UpdateStream("sb", "video.status", R"("inactive")"));
  // The status is written on the SDK thread: read it there (without the
  // lock, which the SDK thread takes when it makes a stream).
  ASSERT_TRUE(Eventually([&] {
    // Only the pointer is copied under the lock. Holding it across Invoke could deadlock, with the
    // SDK thread waiting for the mutex and this thread for the SDK thread.
    decltype(made) stream;
    {
      std::lock_guard<std::mutex> lock(made_mutex);
      stream = made;
    }
    std::string status;
    SdkThread::Invoke(RTC_FROM_HERE, [&] { status = stream->VideoStatus(); });
    return status == "inactive";
  }));

  // A record with an SSRC beyond 32 bits changes nothing.
  ASSERT_EQ(fixture->AddStream("r1", bob, "bad",
                               R"({"id":"bad","type":"forward","info":{"owner":")" + bob +
                                   R"("},"media":{"video":{"ssrc":[4294967296],"format":{"codec":"vp8"}}}})"),
            "bad");
  // 4294967296 is 2^32, one more than 32 bits can hold. Waiting for the log line first shows that
  // the record was processed; otherwise the absence check could pass merely because nothing had
  // arrived yet.
  EXPECT_TRUE(Eventually([&] { return sink.Contains("Invalid \"ssrc\" in video info of stream bad"); }));
  EXPECT_FALSE(has_stream("bad"));

  // The removal.
  ASSERT_TRUE(fixture->RemoveStream("sb"));
  EXPECT_TRUE(Eventually([&] { return !has_stream("sb"); }));
  {
    // Still one entry: neither the update, the rejected record nor the removal was announced as an
    // added stream.
    std::lock_guard<std::mutex> lock(seen->mutex);
    EXPECT_EQ(seen->added, std::vector<std::string>{"sb"});
  }

  // The client is destroyed on the SDK thread while that thread and the server still run. The log
  // sink is detached before `sink` goes out of scope, and the thread is shut down last.
  SdkThread::Invoke(RTC_FROM_HERE, [&] { client->DestroyClient(); });
  client.reset();
  fixture.reset();
  scoped.reset();
  if (SdkThread::thread()) SdkThread::Uninit();
}

}  // namespace
}  // namespace zuv::conference
