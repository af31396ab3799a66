#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "sdk/signal/client_test_util.h"
#include "sdk/signal/sio_message_json.h"
#include "sdk/signal/stream_dialog.h"
#include "sdk/signal/transaction_manager.h"

namespace zuv::signal {
namespace {

using conference::SioInt;
using conference::SioMember;
using conference::SioText;
using test::Outcome;
using test::SentData;
using test::Str;

class StreamDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_shared<test::ManualRuntime>();
    pool_ = std::make_shared<test::FakePool>(runtime_);
    config_ = vela::media::CreateNewMvxConfig();
    manager_ = TransactionManager::Create(counter_, config_, runtime_);
    dialog_ = StreamDialog::Create("s1", pool_, manager_, counter_, config_);
  }
  void Ack(size_t index, std::vector<sio::message::ptr> args) {
    pool_->Ack(index, std::move(args));
    runtime_->RunUntilIdle();
  }

  std::shared_ptr<int32_t> counter_ = std::make_shared<int32_t>(0);
  std::shared_ptr<test::ManualRuntime> runtime_;
  std::shared_ptr<test::FakePool> pool_;
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::shared_ptr<TransactionManager> manager_;
  std::shared_ptr<StreamDialog> dialog_;
};

TEST_F(StreamDialogTest, ControlRequestsCoalescePerMediaKind) {
  Outcome first, second, third, video, other;
  dialog_->SendStreamControlMessage("s1", "audio", "pause", first.Ok(), first.Fail());
  dialog_->SendStreamControlMessage("s1", "audio", "pause", second.Ok(), second.Fail());
  EXPECT_EQ(dialog_->SendStreamControlMessage("s1", "audio", "play", third.Ok(), third.Fail()), 0);
  dialog_->SendStreamControlMessage("s1", "video", "pause", video.Ok(), video.Fail());
  dialog_->SendStreamControlMessage("s1", "screen", "pause", other.Ok(), other.Fail());
  runtime_->RunUntilIdle();
  // The replaced waiting request fails instead of never answering.
  EXPECT_EQ(second.failures, 1);
  EXPECT_EQ(second.code, 5009);
  EXPECT_EQ(second.text, "operation is canceled.");
  ASSERT_EQ(pool_->sent.size(), 3u);  // audio in flight, video, the direct one
  EXPECT_EQ(SioText(SentData(pool_->sent[0].message), "data"), "audio");
  EXPECT_EQ(SioText(SentData(pool_->sent[1].message), "data"), "video");
  EXPECT_EQ(SioText(SentData(pool_->sent[2].message), "data"), "screen");

  Ack(0, {Str("ok")});
  EXPECT_EQ(first.successes, 1);
  ASSERT_EQ(pool_->sent.size(), 4u);
  EXPECT_EQ(SioText(SentData(pool_->sent[3].message), "operation"), "play");
  Ack(3, {Str("success"), Str("anything")});
  EXPECT_EQ(third.successes, 1);
  EXPECT_EQ(pool_->CountEvent("stream-control"), 4u);
  EXPECT_EQ(second.total(), 1);
}

TEST_F(StreamDialogTest, AcknowledgementInterpretation) {
  struct Case {
    std::vector<sio::message::ptr> ack;
    bool local;  // made by the pool: the request never got through
    bool success;
    int32_t code;
    std::string text;
  } cases[] = {
      {{Str("ok")}, false, true, 0, ""},
      {{Str("success"), test::Int(1)}, false, true, 0, ""},
      {{Str("error"), Str("bad")}, false, false, 3003, "Negative acknowledgment from server."},
      {{Str("refused")}, false, false, 3003, "Negative acknowledgment from server."},
      {{Str("error"), Str("timeout")}, false, false, 3003, "Negative acknowledgment from server."},
      {{test::Int(1)}, false, false, 3003, "Received unknown message from server - StreamDialog::OnEmitAck: "},
      {{}, false, false, 3003, "Received unknown message from server - StreamDialog::OnEmitAck: "},
      // Signalling down: no transport took the request, or its transport went.
      {{Str("error"), Str("no available transport")}, true, false, 3006, "Failed to delivery message."},
      {{Str("error"), Str("transport not found")}, true, false, 3006, "Failed to delivery message."},
      {{Str("error"), Str("reliable broken")}, true, false, 3006, "Failed to delivery message."},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Outcome o;
    dialog_->SendStreamSettingMessage("s1", "k", "v", o.Ok(), o.Fail());
    pool_->Ack(pool_->sent.size() - 1, cases[i].ack, cases[i].local);
    runtime_->RunUntilIdle();
    EXPECT_EQ(o.total(), 1) << i;
    EXPECT_EQ(o.successes == 1, cases[i].success) << i;
    if (!cases[i].success) {
      EXPECT_EQ(o.code, cases[i].code) << i;
      EXPECT_EQ(o.text.rfind(cases[i].text, 0), 0u) << i << " " << o.text;
    }
  }
  auto sent = SentData(pool_->sent[0].message);
  EXPECT_EQ(pool_->sent[0].message.event, "set-stream-properties");
  EXPECT_EQ(SioText(sent, "id"), "s1");
  EXPECT_EQ(SioText(SioMember(sent, "properties"), "k"), "v");
}

TEST_F(StreamDialogTest, TimeoutFailsAndPromotesWaiting) {
  Outcome first, second;
  dialog_->SendSubscriptionControlMessage("sub", "video", "pause", first.Ok(), first.Fail());
  dialog_->SendSubscriptionControlMessage("sub", "video", "play", second.Ok(), second.Fail());
  runtime_->RunFor(32000);
  EXPECT_EQ(first.failures, 1);
  EXPECT_EQ(first.text, "Negative acknowledgment from server.");
  ASSERT_EQ(pool_->CountEvent("subscription-control"), 8u);  // 7 sends of the first, then the second
  EXPECT_EQ(SioText(SentData(pool_->sent.back().message), "operation"), "play");
  EXPECT_EQ(second.total(), 0);
}

TEST_F(StreamDialogTest, ControlDataByOperation) {
  Outcome o;
  dialog_->SendStreamControlMessage("s1", "t1 100 200", "resolution-bitrate-update", o.Ok(), o.Fail());
  auto data = SioMember(SentData(pool_->sent.back().message), "data");
  EXPECT_EQ(SioText(data, "trackId"), "t1");
  EXPECT_EQ(SioInt(data, "minBitrate"), 100);
  EXPECT_EQ(SioInt(data, "maxBitrate"), 200);

  dialog_->SendStreamControlMessage("s1", "720p", "updateResolution", o.Ok(), o.Fail());
  EXPECT_EQ(SioInt(SentData(pool_->sent.back().message), "data"), 720);

  dialog_->SendStreamControlMessage("s1", "audio", "custom-op", o.Ok(), o.Fail());
  EXPECT_FALSE(conference::SioHas(SentData(pool_->sent.back().message), "data"));

  const size_t before = pool_->sent.size();
  Outcome bad;
  EXPECT_EQ(dialog_->SendStreamControlMessage("s1", "t1 100", "resolution-bitrate-update", bad.Ok(), bad.Fail()),
            -1);
  runtime_->RunUntilIdle();
  EXPECT_EQ(pool_->sent.size(), before);
  EXPECT_EQ(bad.code, 5004);
}

TEST_F(StreamDialogTest, NullMessageCarriesOnlyTraceIdAndDestroyDropsCallbacks) {
  Outcome o;
  dialog_->SendSdp("soac", nullptr, o.Ok(), o.Fail());
  ASSERT_EQ(pool_->sent[0].message.args.size(), 1u);
  const auto& members = pool_->sent[0].message.args[0]->get_map();
  EXPECT_EQ(members.size(), 1u);
  EXPECT_TRUE(members.count("trace-id"));
  pool_->Ack(0, {Str("ok")});  // handler queued on the dialog's runner
  dialog_.reset();
  runtime_->RunFor(100000);
  EXPECT_EQ(o.total(), 0);
}

}  // namespace
}  // namespace zuv::signal
