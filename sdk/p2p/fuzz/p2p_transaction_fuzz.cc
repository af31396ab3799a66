// Fuzz target: the transaction layer over random records, on a running SDK
// thread whose clock runs 1000 times faster than real time, so that
// retransmissions and releases happen between inputs. Each input is a run of
// operations: records received from the transport (on the fuzzer's thread,
// the "any thread" case), records sent as the dialog layer would, answers to
// the last record sent, stopping a call's retransmissions, and letting the
// SDK thread run. Records draw their methods, types, statuses, call ids,
// devices and sequence numbers from the vocabulary (so keys meet) or from
// the input. Checked: results are 0, -1 or -2, -2 exactly when the type is
// neither request nor response; the table never holds more than its bound;
// the observer is called on the SDK thread only, the transport's Send on
// the application observer queue only; the text helpers keep their shapes.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/function_view.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/media_constants.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/p2p/signaling/signaling_message.h"
#include "sdk/p2p/signaling/transaction_manager.h"
#include "testing/p2p_signaling/fast_clock.h"

namespace {

using zuv::base::SdkThread;
using namespace zuv::p2p;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Takes every record the layer hands over; the sends succeed or fail as
// the input says.
class RecordingTransport : public SignalingTransport {
 public:
  void SetReceiver(std::weak_ptr<P2pSignalingReceiver> receiver) override {
    std::lock_guard<std::mutex> lock(mutex_);
    receiver_ = std::move(receiver);
  }
  void Send(const SignalingMessage& message,
            std::function<void()> on_success,
            std::function<void(int32_t, const std::string&)> on_failure) override {
    Check(SdkThread::IsAppQueueCurrent());
    Check(SignalingMessageTextBytes(message) <= kMaxSignalingMessageBytes);
    ++sent_;
    if (fail_sends_.load()) {
      if (on_failure) on_failure(-1, "refused by the fuzz transport");
    } else if (on_success) {
      on_success();
    }
  }
  std::shared_ptr<P2pSignalingReceiver> receiver() {
    std::lock_guard<std::mutex> lock(mutex_);
    return receiver_.lock();
  }
  std::atomic<bool> fail_sends_{false};
  std::atomic<uint64_t> sent_{0};

 private:
  std::mutex mutex_;
  std::weak_ptr<P2pSignalingReceiver> receiver_;
};

class CheckingObserver : public TransactionObserver {
 public:
  void OnReceiveSignaling(std::shared_ptr<const SignalingMessage> message) override {
    Check(SdkThread::IsCurrent());
    Check(message != nullptr);
    Check(message->type == SIGNALING_TYPE_REQUEST || message->type == SIGNALING_TYPE_RESPONSE);
  }
  void OnTerminated() override { Check(SdkThread::IsCurrent()); }
  void OnInviteTimeout(std::shared_ptr<const SignalingMessage> invite) override {
    Check(SdkThread::IsCurrent());
    Check(invite != nullptr && invite->method == kMethodInvite);
  }
};

struct Bed {
  zuv::p2p::testing::FastClock clock{1000};
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  std::shared_ptr<CheckingObserver> observer = std::make_shared<CheckingObserver>();
  std::shared_ptr<vela::media::MvxConfig> config = std::make_shared<vela::media::MvxConfig>();
  std::shared_ptr<TransactionManager> manager;
};

Bed* bed = nullptr;

const char* const kTypes[] = {SIGNALING_TYPE_REQUEST, SIGNALING_TYPE_RESPONSE, ""};
const char* const kMethods[] = {kMethodInvite, kMethodAck, kMethodCancel, kMethodBye,
                                kMethodUpdate, kMethodKeepalive, kMethodMessage, "INVITE", ""};
const int32_t kStatuses[] = {0, 100, 101, 179, 180, 183, 199, 200, 202, 399, 400, 481, 486, 487, 700, -1};
const char* const kCallIds[] = {"call-0", "call-1", "call-2", ""};
const char* const kDevices[] = {"a1", "b1", "b2", ""};
const int32_t kSeqs[] = {1, 2, 1000, 0, -1, INT32_MAX};

template <class T, size_t N>
T Pick(FuzzedDataProvider& in, const T (&values)[N]) {
  return values[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

std::string Text(FuzzedDataProvider& in, size_t max) {
  return in.ConsumeRandomLengthString(max);
}

// From the vocabulary, or any text of the input.
std::string VocabularyOrText(FuzzedDataProvider& in, const char* const* values, size_t count) {
  if (in.ConsumeBool()) return values[in.ConsumeIntegralInRange<size_t>(0, count - 1)];
  return Text(in, 16);
}

SignalingUser MakeParty(FuzzedDataProvider& in, const char* uid) {
  SignalingUser user;
  user.uid = in.ConsumeBool() ? std::string(uid) : Text(in, 8);
  user.domain = in.ConsumeBool() ? std::string("example.org") : Text(in, 8);
  user.did = VocabularyOrText(in, kDevices, std::size(kDevices));
  if (in.ConsumeBool()) user.ua = Text(in, 80);
  return user;
}

SignalingMessage Record(FuzzedDataProvider& in) {
  SignalingMessage m;
  m.type = VocabularyOrText(in, kTypes, std::size(kTypes));
  m.method = VocabularyOrText(in, kMethods, std::size(kMethods));
  m.status_code = in.ConsumeBool() ? Pick(in, kStatuses) : in.ConsumeIntegral<int32_t>();
  if (in.ConsumeBool()) m.status_msg = Text(in, 16);
  m.call_id = VocabularyOrText(in, kCallIds, std::size(kCallIds));
  m.cseq = in.ConsumeBool() ? Pick(in, kSeqs) : in.ConsumeIntegral<int32_t>();
  m.from = MakeParty(in, "alice");
  m.to = MakeParty(in, "bob");
  m.route = in.ConsumeBool() ? SignalingRouteToJson(SignalingRoute{{Text(in, 8)}, 8000}) : Text(in, 60);
  if (in.ConsumeBool()) m.call_type = Text(in, 8);
  if (in.ConsumeBool()) m.biz_type = Text(in, 8);
  m.reason_code = in.ConsumeBool() ? kReasonSuccess : in.ConsumeIntegral<int32_t>();
  const size_t headers = in.ConsumeIntegralInRange<size_t>(0, 3);
  for (size_t i = 0; i < headers; ++i) m.headers[Text(in, 12)] = Text(in, 120);
  return m;
}

// The answer the peer gives to `request`: the same key, a status of the
// vocabulary or of the input.
SignalingMessage AnswerTo(FuzzedDataProvider& in, const SignalingMessage& request) {
  SignalingMessage m = request;
  m.type = SIGNALING_TYPE_RESPONSE;
  m.status_code = in.ConsumeBool() ? Pick(in, kStatuses) : in.ConsumeIntegral<int32_t>();
  m.status_msg = "fuzz";
  if (in.ConsumeBool()) {
    // Or the acknowledgement of a final answer.
    m.type = SIGNALING_TYPE_REQUEST;
    m.method = kMethodAck;
  }
  return m;
}

// The text helpers on the record (the layer logs them only when info lines
// are taken, which a fuzz run does not).
void CheckTexts(const SignalingMessage& m, size_t max) {
  const std::string cut = TruncateForLog(m.route, max);
  Check(cut.find('\n') == std::string::npos);
  Check(cut.size() <= max + 3);
  Check(cut.size() == m.route.size() || cut.size() == max + 3);
  const std::string line = SignalingMessageToString(m);
  Check(line.size() >= 2 && line.front() == '{' && line.back() == '}');
  // A route read and written reads back the same (a ttl beyond the signed
  // range wraps negative on reading, and a negative one is not read).
  const SignalingRoute route = SignalingRouteFromJson(m.route);
  const SignalingRoute again = SignalingRouteFromJson(SignalingRouteToJson(route));
  Check(again.exclude_device_ids == route.exclude_device_ids);
  Check(route.ttl < 0 || again.ttl == route.ttl);
  const std::string key = MakeTransactionKey(m);
  Check(key.size() == m.call_id.size() + m.from.did.size() + 2 + std::to_string(m.cseq).size());
}

void RunOnSdkThread(rtc::FunctionView<void()> f) {
  bool ran = false;
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    f();
    ran = true;
  });
  Check(ran);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  bed = new Bed;
  SdkThread::SetClockForTesting(&bed->clock);
  SdkThread::Init();
  RunOnSdkThread([] {
    zuv::base::P2pSignalingConfig config = P2pSignalingConfigFromSection(vela::media::P2pSignalingConfig{});
    config.disabled_retransmit_methods = {kMethodKeepalive};
    zuv::base::UpdateP2pSignalingConfig(config);
    bed->manager = TransactionManager::Create(bed->observer, bed->transport, {},
                                              config.disabled_retransmit_methods, bed->config);
  });
  Check(bed->transport->receiver() != nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  SignalingMessage last_sent = Record(in);
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: {
        const SignalingMessage m = Record(in);
        CheckTexts(m, in.ConsumeIntegralInRange<size_t>(0, 64));
        bed->transport->receiver()->OnReceiveSignaling(m);
        break;
      }
      case 1: {
        auto m = std::make_shared<const SignalingMessage>(Record(in));
        const int32_t timeout_ms = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<int32_t>(-1, 20000);
        int32_t result = 1;
        RunOnSdkThread([&] { result = bed->manager->SendSignaling(m, timeout_ms); });
        Check(result == TransactionManager::kAccepted || result == TransactionManager::kRefused ||
              result == TransactionManager::kNotAMessage);
        const bool message = m->type == SIGNALING_TYPE_REQUEST || m->type == SIGNALING_TYPE_RESPONSE;
        Check((result == TransactionManager::kNotAMessage) == !message);
        last_sent = *m;
        break;
      }
      case 2:
        bed->transport->receiver()->OnReceiveSignaling(AnswerTo(in, last_sent));
        break;
      case 3: {
        const std::string call_id = VocabularyOrText(in, kCallIds, std::size(kCallIds));
        RunOnSdkThread([&] { bed->manager->StopRetransmitForCall(call_id); });
        break;
      }
      case 4:
        bed->transport->fail_sends_ = in.ConsumeBool();
        break;
      case 5:
        // The records posted so far are handled before this runs.
        RunOnSdkThread([] {});
        break;
    }
  }
  RunOnSdkThread([] { Check(bed->manager->transaction_count() <= TransactionManager::kMaxTransactions); });
  return 0;
}
