/*
 * Drives the delay stats, the send tap and the receive feed with a hand-set clock, so that offsets
 * and delays can be checked as exact millisecond numbers. The fixture starts the SDK thread and
 * then builds a fresh stats object on that clock; a login answer has to come before any offset can
 * be made. Send-side results are read twice: from the record, which is filled before the call
 * returns, and from the message, which the SDK thread delivers later to a capturing callback.
 * Tests therefore wait for a message count, or drain the SDK thread before they claim that nothing
 * was sent. The taps are checked against an observer that writes each recorded call down as text,
 * and the last test runs the per-packet calls against constant re-description of the streams.
 */
#include "sdk/base/delay/end_to_end_delay_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/location.h"
#include "rtc_base/event.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::base {
namespace {

using MediaTimingInfo = EndToEndDelayStats::MediaTimingInfo;

constexpr uint32_t kHighSsrc = 0x90000001u;  // above 2^31: must stay positive
constexpr int32_t kVp8 = 96;
constexpr int32_t kOpus = 111;

// A clock the test moves; each read can also advance it.
class DelayTestClock {
 public:
  // The returned function keeps a raw pointer to this clock, so the clock must outlive the stats
  // object that reads it.
  EndToEndDelayStats::Clock AsClock() {
    // fetch_add returns the value from before the step: after Set(1030, 10) the first read gives
    // 1030 and the second 1040.
    return [this] { return now_.fetch_add(step_.load()); };
  }
  // Leaving the step out stops the clock again, so a step set by an earlier case does not carry
  // over.
  void Set(int64_t now, int64_t step_per_read = 0) {
    now_ = now;
    step_ = step_per_read;
  }

 private:
  // Atomic because media threads and the test thread can read the clock at the same time.
  std::atomic<int64_t> now_{0};
  std::atomic<int64_t> step_{0};
};

// The list is taken by value so that its pointers can be moved into the answer while the caller's
// table stays intact. A null pointer is stored as a null member, which the "null entry" case
// relies on.
sio::message::ptr LoginAnswer(std::vector<std::pair<std::string, sio::message::ptr>> members) {
  sio::message::ptr answer = sio::object_message::create();
  for (auto& [key, value] : members) answer->get_map()[key] = std::move(value);
  return answer;
}

sio::message::ptr LoginTimes(int64_t client_send, int64_t server_received, int64_t server_send) {
  return LoginAnswer({{"clientSendTime", sio::int_message::create(client_send)},
                      {"serverReceivedTime", sio::int_message::create(server_received)},
                      {"serverSendTime", sio::int_message::create(server_send)}});
}

// Captures the media-info messages, and where they were sent from.
class SentMessages {
 public:
  // The callback keeps a raw pointer to this object, so no send may still be pending when the
  // object goes. The tests see to that by waiting for their messages or by flushing the SDK thread
  // before they return.
  EndToEndDelayStats::SendCallback Callback() {
    return [this](sio::message::ptr m) {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(std::move(m));
      // Pushed under the same lock as the message, so index i in both vectors describes the same
      // send.
      on_sdk_thread_.push_back(SdkThread::IsCurrent());
      cv_.notify_all();
    };
  }
  // Returns false when fewer than n messages have come within five seconds. The predicate looks at
  // the running total, so messages that arrived before the call count too.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return messages_.size() >= n; });
  }
  // Returns a copy, because the SDK thread may append while the caller is still reading.
  std::vector<sio::message::ptr> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::vector<bool> on_sdk_thread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return on_sdk_thread_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<sio::message::ptr> messages_;
  std::vector<bool> on_sdk_thread_;
};

// Runs everything already posted to the SDK thread.
void FlushSdkThread() {
  // Invoke returns only after its task has run, and tasks run in the order they were posted, so
  // the empty task marks the end of everything queued earlier. It must not be called while a task
  // is blocking the SDK thread, or it waits for that task.
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("FlushSdkThread"), [] {});
}

// {"id": id, "properties": {"timestampOffsets": [{"ssrc": ssrc, "timestampOffsets": offset}]}}
void ExpectMediaInfo(const sio::message::ptr& m, const std::string& id, uint32_t ssrc, int64_t offset) {
  // A failed ASSERT leaves only this helper, not the calling test. Each type flag is asserted
  // before the matching getter is used, so a member of the wrong type ends the check instead of
  // being read as something else.
  ASSERT_TRUE(m);
  ASSERT_EQ(m->get_flag(), sio::message::flag_object);
  const auto& top = m->get_map();
  // The exact sizes here and below make an additional member a failure too, not just a missing
  // one.
  ASSERT_EQ(top.size(), 2u);
  ASSERT_EQ(top.at("id")->get_flag(), sio::message::flag_string);
  EXPECT_EQ(top.at("id")->get_string(), id);
  const auto& properties = top.at("properties");
  ASSERT_EQ(properties->get_flag(), sio::message::flag_object);
  ASSERT_EQ(properties->get_map().size(), 1u);
  const auto& offsets = properties->get_map().at("timestampOffsets");
  ASSERT_EQ(offsets->get_flag(), sio::message::flag_array);
  ASSERT_EQ(offsets->get_vector().size(), 1u);
  const auto& entry = offsets->get_vector()[0]->get_map();
  ASSERT_EQ(entry.size(), 2u);
  ASSERT_EQ(entry.at("ssrc")->get_flag(), sio::message::flag_integer);
  // Compared in 64 bits: kHighSsrc has to arrive as 2415919105, where a detour through a signed
  // 32-bit integer would give -1879048191.
  EXPECT_EQ(entry.at("ssrc")->get_int(), static_cast<int64_t>(ssrc));
  ASSERT_EQ(entry.at("timestampOffsets")->get_flag(), sio::message::flag_integer);
  EXPECT_EQ(entry.at("timestampOffsets")->get_int(), offset);
}

// Declares the clock before the stats object, so that members are destroyed in the order the
// clock's raw pointer needs. Tests may replace or drop stats_ themselves, as TearDown copes with
// an empty pointer.
class EndToEndDelayStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SdkThread::Init();
    stats_ = EndToEndDelayStats::Create(clock_.AsClock());
  }
  void TearDown() override {
    // The object goes while the SDK thread it posts to still exists.
    stats_.reset();
    SdkThread::Uninit();
  }
  // Login at `now` giving rtt 0 and the time-sync offset `tso`.
  void LoginWithOffset(int64_t now, int64_t tso) {
    clock_.Set(now);
    // The client send time equals now and the server spends no time, so rtt is 0 and the offset is
    // now - (now - tso) = tso. A positive offset means that the local clock is ahead of the
    // server's.
    stats_->OnLoginResponse(LoginTimes(now, now - tso, now - tso));
    ASSERT_EQ(stats_->time_sync_offset(), tso);
  }

  DelayTestClock clock_;
  std::shared_ptr<EndToEndDelayStats> stats_;
};

// ---- Time synchronisation -------------------------------------------------------

struct LoginCase {
  const char* name;
  std::vector<std::pair<std::string, sio::message::ptr>> members;
  int64_t now;
  int64_t step_per_read;  // the clock moves on by this at every read
  bool applies;
  int64_t rtt;
  int64_t offset;
};

TEST_F(EndToEndDelayStatsTest, LoginAnswerSetsRttAndOffsetOrLeavesThemAsTheyWere) {
  auto i = [](int64_t v) { return sio::int_message::create(v); };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // rtt is (now - client send) - (server send - server received), and the offset is now - server
  // send - rtt / 2. First case: 30 - 10 = 20, then 1030 - 1110 - 10 = -90. At now 989 rtt is -11 -
  // 10 = -21, whose half is -10 rather than -11, giving -111. In the overflow case now minus -kMax
  // does not fit 64 bits; in the last case the differences fit but go far beyond the 2^53 limit.
  const std::vector<LoginCase> cases = {
      {"times 1000, 1100, 1110 read at 1030",
       {{"clientSendTime", i(1000)}, {"serverReceivedTime", i(1100)}, {"serverSendTime", i(1110)}},
       1030, 0, true, 20, 1030 - 1110 - 10},
      {"now is read again for the offset",
       {{"clientSendTime", i(1000)}, {"serverReceivedTime", i(1100)}, {"serverSendTime", i(1110)}},
       1030, 10, true, 20, 1040 - 1110 - 10},
      {"odd rtt halves toward zero",
       {{"clientSendTime", i(1000)}, {"serverReceivedTime", i(1100)}, {"serverSendTime", i(1110)}},
       1031, 0, true, 21, 1031 - 1110 - 10},
      {"negative odd rtt halves toward zero",
       {{"clientSendTime", i(1000)}, {"serverReceivedTime", i(1100)}, {"serverSendTime", i(1110)}},
       989, 0, true, -21, 989 - 1110 + 10},
      {"server send time as text",
       {{"clientSendTime", i(1000)}, {"serverReceivedTime", i(1100)},
        {"serverSendTime", sio::string_message::create("1110")}},
       1030, 0, false, 0, 0},
      {"server receive time as double",
       {{"clientSendTime", i(1000)}, {"serverReceivedTime", sio::double_message::create(1100)},
        {"serverSendTime", i(1110)}},
       1030, 0, false, 0, 0},
      {"client send time missing",
       {{"serverReceivedTime", i(1100)}, {"serverSendTime", i(1110)}},
       1030, 0, false, 0, 0},
      {"null entry", {{"clientSendTime", nullptr}, {"serverReceivedTime", i(1100)}, {"serverSendTime", i(1110)}},
       1030, 0, false, 0, 0},
      {"times that overflow",
       {{"clientSendTime", i(-kMax)}, {"serverReceivedTime", i(0)}, {"serverSendTime", i(kMax)}},
       1030, 0, false, 0, 0},
      {"times beyond any clock",
       {{"clientSendTime", i(1000)}, {"serverReceivedTime", i(0)}, {"serverSendTime", i(kMax / 2)}},
       1030, 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A first answer gives rtt 4 and offset 98; a later one replaces both.
    clock_.Set(5000);
    // rtt is 5000 - 4996 = 4 and the offset 5000 - 4900 - 2 = 98. Starting from values that are
    // not zero shows that a refused answer keeps the old pair instead of clearing it.
    stats_->OnLoginResponse(LoginTimes(4996, 4900, 4900));
    ASSERT_EQ(stats_->rtt(), 4);
    ASSERT_EQ(stats_->time_sync_offset(), 98);

    // Installed after the first answer, so that only log lines of the answer under test are
    // captured.
    vela::base::CapturingLogSink log;
    vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
    clock_.Set(c.now, c.step_per_read);
    stats_->OnLoginResponse(LoginAnswer(c.members));
    EXPECT_EQ(stats_->rtt(), c.applies ? c.rtt : 4);
    EXPECT_EQ(stats_->time_sync_offset(), c.applies ? c.offset : 98);
    EXPECT_EQ(log.Contains("rtt is " + std::to_string(c.rtt)), c.applies);
    EXPECT_EQ(log.Contains("time_sync_offset is " + std::to_string(c.offset)), c.applies);
  }
}

// A null pointer, an array and a bare string are all ignored, even as the first answer, so both
// readings stay empty and not 0.
TEST_F(EndToEndDelayStatsTest, AnswersThatAreNoObjectChangeNothing) {
  stats_->OnLoginResponse(nullptr);
  stats_->OnLoginResponse(sio::array_message::create());
  stats_->OnLoginResponse(sio::string_message::create("clientSendTime"));
  EXPECT_FALSE(stats_->rtt());
  EXPECT_FALSE(stats_->time_sync_offset());
}

// ---- Send side ------------------------------------------------------------------

struct SendCase {
  const char* name;
  uint32_t ssrc;
  int32_t kind;
  std::optional<int64_t> audio_mark;  // MarkMediaTime(0) at this time
  bool periodic;
  int32_t clock_rate;
  uint32_t rtp_timestamp;
  int64_t now;
  int64_t reference;
  int64_t offset;
};

// Checks the record straight after the call and the message once the SDK thread has sent it; both
// must carry the same offset.
TEST_F(EndToEndDelayStatsTest, SendReportsSetTheOffsetAndSendOneMediaInfoMessage) {
  SentMessages sent;
  stats_->SetSendCallback(sent.Callback());
  // The offset is RTP time - reference time + time-sync offset, which is RTP time minus server
  // time. With the audio mark at 9000 it is 10000 - 9000 + 50 = 1050; the periodic report ignores
  // that mark and uses now, 10000 - 10020 + 50 = 30. The last row gives 4294967295 * 1000 / 48000
  // = 89478485 after truncation, a product that needs 64 bits.
  const std::vector<SendCase> cases = {
      // T = 10000, offset = 10000 - 10000 + 50.
      {"periodic report", 1234, 1, std::nullopt, true, 90000, 900000, 10000, 10000, 50},
      {"first video report is taken now", 1234, 1, std::nullopt, false, 90000, 900000, 10020, 10020, 30},
      {"first audio report is taken at the audio mark", 1234, 0, 9000, false, 48000, 480000, 10020, 9000, 1050},
      {"first audio report without mark is taken now", 1234, 0, std::nullopt, false, 48000, 480000, 10020, 10020, 30},
      {"periodic audio report is taken now", 1234, 0, 9000, true, 48000, 480000, 10020, 10020, 30},
      {"SSRC above 2^31", kHighSsrc, 1, std::nullopt, true, 90000, 900000, 10000, 10000, 50},
      {"largest RTP timestamp at 48 kHz", 77, 1, std::nullopt, true, 48000, 4294967295u, 89478485, 89478485, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object per case, because an audio mark left by an earlier row would change the
    // reference time of the next one.
    stats_ = EndToEndDelayStats::Create(clock_.AsClock());
    stats_->SetSendCallback(sent.Callback());
    LoginWithOffset(1000, 50);
    stats_->UpdateLocalStreamInfo("pub-1", {{c.ssrc, c.kind}});
    if (c.audio_mark) {
      clock_.Set(*c.audio_mark);
      stats_->MarkMediaTime(0);
    }
    // `sent` collects over all cases, so the count before the call is the index of this case's
    // message.
    const size_t before = sent.messages().size();
    clock_.Set(c.now);
    if (c.periodic) {
      stats_->OnPeriodicallySendMediaInfo(c.ssrc, c.clock_rate, c.rtp_timestamp);
    } else {
      stats_->OnSendMediaInfo(c.ssrc, c.clock_rate, c.rtp_timestamp);
    }
    std::optional<MediaTimingInfo> info = stats_->LocalMedia(c.ssrc);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->clock_rate, c.clock_rate);
    EXPECT_EQ(info->rtp_timestamp, static_cast<int64_t>(c.rtp_timestamp));
    // The update time is now even where the reference time is the older audio mark.
    EXPECT_EQ(info->update_time, c.now);
    EXPECT_EQ(info->reference_time, c.reference);
    EXPECT_EQ(info->timestamp_offset, c.offset);
    ASSERT_TRUE(sent.WaitFor(before + 1));
    ExpectMediaInfo(sent.messages()[before], "pub-1", c.ssrc, c.offset);
    EXPECT_TRUE(sent.on_sdk_thread()[before]);
  }
}

TEST_F(EndToEndDelayStatsTest, SendReportsThatCannotBeUsedChangeNothingAndSendNothing) {
  SentMessages sent;
  stats_->SetSendCallback(sent.Callback());
  stats_->UpdateLocalStreamInfo("pub-1", {{1234, 1}});
  clock_.Set(10000);

  // The login offset is part of the formula, so a report made before it is dropped and not kept
  // for later: the login on the next line does not bring it back.
  stats_->OnSendMediaInfo(1234, 90000, 900000);  // before any login answer
  LoginWithOffset(10000, 50);
  // A rate of 0 cannot be used as the divisor that turns the timestamp into milliseconds, so the
  // record stays untouched.
  stats_->OnPeriodicallySendMediaInfo(1234, 0, 900000);  // clock rate unknown
  stats_->OnSendMediaInfo(4321, 90000, 900000);          // not published here
  // Without draining the queue, the empty list below could merely mean that a send had not run
  // yet.
  FlushSdkThread();

  EXPECT_TRUE(sent.messages().empty());
  std::optional<MediaTimingInfo> info = stats_->LocalMedia(1234);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->timestamp_offset);
  EXPECT_FALSE(info->update_time);
  EXPECT_FALSE(stats_->LocalMedia(4321));
}

// Holds the SDK thread until released, so that posted tasks wait.
class HeldSdkThread {
 public:
  // Returns once the blocking task is really running, so whatever is posted afterwards queues up
  // behind it. The wait is limited to five seconds.
  HeldSdkThread() {
    SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("Hold"), [this] {
      held_.Set();
      release_.Wait(rtc::Event::kForever);
    });
    held_.Wait(webrtc::TimeDelta::Seconds(5));
  }
  // Also drains the queue, so at the end of a scope the held tasks have run, and the task using
  // the two events has finished before they are destroyed.
  ~HeldSdkThread() { Release(); }
  void Release() {
    // Has to come before the flush, which would otherwise wait forever behind the blocked task.
    release_.Set();
    FlushSdkThread();
  }

 private:
  rtc::Event held_, release_;
};

// The posted task looks everything up when it runs, not when it is posted. The three parts take
// away the callback, the record's offset and the object itself in turn, and each time nothing may
// be sent.
TEST_F(EndToEndDelayStatsTest, PostedSendTaskChecksTheCallbackTheRecordAndTheObject) {
  SentMessages sent;
  LoginWithOffset(10000, 50);
  stats_->UpdateLocalStreamInfo("pub-1", {{1234, 1}});

  // Without a send callback: the offset is kept, nothing goes out.
  stats_->OnSendMediaInfo(1234, 90000, 900000);
  // Drains the first report's task before the callback is set; otherwise that task could still
  // find the callback and send.
  FlushSdkThread();
  EXPECT_EQ(stats_->LocalMedia(1234)->timestamp_offset, 50);
  stats_->SetSendCallback(sent.Callback());

  // The record is described again before the task runs: the reset record
  // has no offset to send.
  {
    HeldSdkThread held;
    stats_->OnPeriodicallySendMediaInfo(1234, 90000, 900000);
    // Replaces the record while the send is queued. The new record has no offset, so the task
    // sends neither the old value nor the new session id.
    stats_->UpdateLocalStreamInfo("pub-2", {{1234, 1}});
  }
  EXPECT_TRUE(sent.messages().empty());

  // The object goes before its task runs.
  {
    HeldSdkThread held;
    stats_->OnPeriodicallySendMediaInfo(1234, 90000, 900000);
    std::weak_ptr<EndToEndDelayStats> weak = stats_;
    stats_.reset();
    // The weak pointer expires while the task is still queued, which shows that a pending send
    // does not keep the object alive.
    EXPECT_TRUE(weak.expired());
  }
  EXPECT_TRUE(sent.messages().empty());
}

// A report made while the SDK thread is stopped still updates the record, but its message is lost:
// starting the thread again does not replay it. The next periodic report is what reaches the
// server.
TEST_F(EndToEndDelayStatsTest, ReportRefusedByAStoppedSdkThreadIsSentByTheNextOne) {
  SentMessages sent;
  stats_->SetSendCallback(sent.Callback());
  LoginWithOffset(10000, 50);
  stats_->UpdateLocalStreamInfo("pub-1", {{1234, 1}});

  SdkThread::Uninit();
  stats_->OnSendMediaInfo(1234, 90000, 900000);
  EXPECT_EQ(stats_->LocalMedia(1234)->timestamp_offset, 50);
  // TearDown stops the thread again, so it has to be running when the test ends.
  SdkThread::Init();
  FlushSdkThread();
  EXPECT_TRUE(sent.messages().empty());

  clock_.Set(40000);
  // 3600000 at 90 kHz is 40000 ms, so the offset is 40000 - 40000 + 50 = 50, the same as for the
  // lost report.
  stats_->OnPeriodicallySendMediaInfo(1234, 90000, 3600000);  // T = 40000
  ASSERT_TRUE(sent.WaitFor(1));
  ExpectMediaInfo(sent.messages()[0], "pub-1", 1234, 50);
}

// ---- Receive side ---------------------------------------------------------------

TEST_F(EndToEndDelayStatsTest, ReceiveSidePairsSenderReportsWithNewerTimestamps) {
  // The receive offset is RTP time - sender NTP time - time-sync offset, and the delay is now -
  // (RTP time - offset). The subtraction gives the sending moment on the local clock. All RTP
  // values below are at 90 kHz, so 180000 is 2000 ms.
  LoginWithOffset(1000, 50);
  stats_->UpdatePayloadTypes({{kVp8, {"VP8", 90000}}}, false);
  stats_->UpdateRemoteStreamInfo("sub-1", {{kHighSsrc, 1}});

  // The report comes before the payload type: no clock rate yet.
  clock_.Set(2000);
  stats_->OnReceiveMediaInfo(kHighSsrc, 1900, 180000);
  EXPECT_FALSE(stats_->RemoteMedia(kHighSsrc)->timestamp_offset);
  // The payload type completes it: 2000 - 1900 - 50.
  stats_->OnReceivePayloadType(kHighSsrc, kVp8);
  EXPECT_EQ(stats_->RemoteMedia(kHighSsrc)->timestamp_offset, 50);
  // An offset, but no received timestamp yet.
  EXPECT_FALSE(stats_->GetEndToEndDelay(kHighSsrc, 180000));

  // First timestamp 100 ms later: taken now, with the sender's clock moved
  // on by the same 100 ms: 2100 - (1900 + 100) - 50.
  clock_.Set(2100);
  stats_->OnReceiveRtpTimestamp(kHighSsrc, 189000);
  EXPECT_EQ(stats_->RemoteMedia(kHighSsrc)->timestamp_offset, 50);
  clock_.Set(2130);
  // 189000 is 2100 ms, so the frame left at 2100 - 50 = 2050 on the local clock and is 80 ms old
  // at 2130.
  EXPECT_EQ(stats_->GetEndToEndDelay(kHighSsrc, 189000), 2130 - (2100 - 50));
  EXPECT_EQ(stats_->LastEndToEndDelay(kHighSsrc), 80);

  // A new report; an older timestamp does not recompute, the next newer does.
  clock_.Set(3000);
  stats_->OnReceiveMediaInfo(kHighSsrc, 2950, 270000);
  EXPECT_EQ(stats_->RemoteMedia(kHighSsrc)->timestamp_offset, 50);  // kept until recomputed
  clock_.Set(3010);
  // 188000 is below the last taken timestamp, 189000, so the pending recompute waits for a newer
  // one.
  stats_->OnReceiveRtpTimestamp(kHighSsrc, 188000);
  EXPECT_EQ(stats_->RemoteMedia(kHighSsrc)->timestamp_offset, 50);
  EXPECT_TRUE(stats_->RemoteMedia(kHighSsrc)->needs_recompute);
  clock_.Set(3020);
  stats_->OnReceiveRtpTimestamp(kHighSsrc, 271800);  // 3020 ms
  // The report arrived at 3000 and 20 ms have passed since, so the sender's clock is taken as 2970
  // and the offset comes to 3020 - 2970 - 50 = 0.
  EXPECT_EQ(stats_->RemoteMedia(kHighSsrc)->timestamp_offset, 3020 - (2950 + 20) - 50);
  EXPECT_EQ(stats_->GetEndToEndDelay(kHighSsrc, 271800), 0);
  // A later packet stamped 10 ms later, arriving 40 ms later.
  clock_.Set(3060);
  // 272700 is 3030 ms; with offset 0 the delay is 3060 - 3030 = 30, which is the extra time on the
  // way.
  EXPECT_EQ(stats_->GetEndToEndDelay(kHighSsrc, 272700), 30);

  // Describing the SSRC again resets it until it is fed again.
  stats_->UpdateRemoteStreamInfo("sub-2", {{kHighSsrc, 1}});
  EXPECT_FALSE(stats_->GetEndToEndDelay(kHighSsrc, 272700));
  EXPECT_FALSE(stats_->LastEndToEndDelay(kHighSsrc));
  EXPECT_EQ(stats_->RemoteMedia(kHighSsrc)->session_id, "sub-2");
}

TEST_F(EndToEndDelayStatsTest, ReceiveCallsForUnknownStreamsOrCodecsChangeNothing) {
  LoginWithOffset(1000, 50);
  stats_->UpdatePayloadTypes({{kOpus, {"opus", 48000}}}, false);
  stats_->UpdatePayloadTypes({{kVp8, {"VP8", 90000}}}, true);  // a published codec only
  stats_->UpdateRemoteStreamInfo("sub-1", {{5, 0}});

  // VP8 was described for the published side only. The two codec tables are separate, so the
  // received stream finds no clock rate.
  stats_->OnReceivePayloadType(5, kVp8);
  EXPECT_EQ(stats_->RemoteMedia(5)->clock_rate, 0);
  stats_->OnReceiveMediaInfo(6, 1900, 180000);
  stats_->OnReceivePayloadType(6, kOpus);
  stats_->OnReceiveRtpTimestamp(6, 180000);
  // Feeding an SSRC that was never described must not create a record for it.
  EXPECT_FALSE(stats_->RemoteMedia(6));
  EXPECT_FALSE(stats_->GetEndToEndDelay(6, 180000));
  EXPECT_FALSE(stats_->GetTimestampOffset(6, 180000));
  // Without a login answer no receive offset is made.
  auto fresh = EndToEndDelayStats::Create(clock_.AsClock());
  fresh->UpdatePayloadTypes({{kOpus, {"opus", 48000}}}, false);
  fresh->UpdateRemoteStreamInfo("sub-1", {{5, 0}});
  fresh->OnReceivePayloadType(5, kOpus);
  fresh->OnReceiveMediaInfo(5, 1900, 96000);
  fresh->OnReceiveRtpTimestamp(5, 96960);
  // The stream has its codec, a sender report and a timestamp, so the absent login offset alone
  // keeps the result empty.
  EXPECT_FALSE(fresh->RemoteMedia(5)->timestamp_offset);
  EXPECT_FALSE(fresh->GetEndToEndDelay(5, 96960));
}

struct NewerCase {
  uint32_t last;
  uint32_t ts;
  bool newer;
};

// A newer timestamp both clears the recompute flag and becomes the last one; any other leaves both
// alone. Newer means less than half the 32-bit range ahead: from 4294967000 to 100 is 396 steps
// forward, hence newer, while the reverse is 396 steps back.
TEST_F(EndToEndDelayStatsTest, OnlyNewerTimestampsOnTheWrappingClockRecompute) {
  const std::vector<NewerCase> cases = {
      {100, 101, true},
      {100, 100, false},
      {100, 99, false},
      {4294967296u - 296, 100, true},   // wraps to 396
      {100, 4294967296u - 296, false},  // 396 back
      {0, 0x80000000u, true},           // exactly 2^31 apart: the larger is newer
      {0x80000000u, 0, false},
      {10, 0x8000000Au, true},
      {0xFFFFFFFFu, 0, true},
  };
  LoginWithOffset(1000, 0);
  stats_->UpdatePayloadTypes({{kVp8, {"VP8", 90000}}}, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.last) + " then " + std::to_string(c.ts));
    // Describing the SSRC again clears the last timestamp, so each case begins without history.
    stats_->UpdateRemoteStreamInfo("sub", {{7, 1}});
    stats_->OnReceivePayloadType(7, kVp8);
    stats_->OnReceiveMediaInfo(7, 500, 0);
    stats_->OnReceiveRtpTimestamp(7, c.last);  // the first one is always taken
    ASSERT_FALSE(stats_->RemoteMedia(7)->needs_recompute);
    // Raises the recompute flag again, so that the next call has something to accept or refuse.
    stats_->OnReceiveMediaInfo(7, 600, 0);
    stats_->OnReceiveRtpTimestamp(7, c.ts);
    const MediaTimingInfo info = *stats_->RemoteMedia(7);
    EXPECT_EQ(info.last_rtp_timestamp, c.newer ? c.ts : c.last);
    EXPECT_EQ(info.needs_recompute, !c.newer);
  }
}

struct RtpTimeCase {
  uint32_t ts;
  int32_t clock_rate;
  int64_t ms;
};

TEST_F(EndToEndDelayStatsTest, RtpTimestampsConvertToMillisecondsIn64Bits) {
  const std::vector<RtpTimeCase> cases = {
      {4294967295u, 48000, 89478485},
      {4294967295u, 90000, 47721858},
      {90000, 90000, 1000},
      {89, 90000, 0},  // truncated
      {16000, 16000, 1000},
      {0, 8000, 0},
  };
  // With a time-sync offset of 0 and a sender NTP time of 0, the offset equals the RTP time
  // itself, which makes the conversion visible.
  LoginWithOffset(1000, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ts) + " at " + std::to_string(c.clock_rate));
    stats_->UpdatePayloadTypes({{100, {"x", c.clock_rate}}}, false);
    stats_->UpdateRemoteStreamInfo("sub", {{9, 1}});
    // The report comes first here, so the offset is made by the payload type call, once the clock
    // rate is known.
    stats_->OnReceiveMediaInfo(9, 0, c.ts);
    stats_->OnReceivePayloadType(9, 100);  // offset = ms - 0 - 0
    std::optional<EndToEndDelayObserver::TimestampOffset> offset = stats_->GetTimestampOffset(9, c.ts);
    ASSERT_TRUE(offset);
    EXPECT_EQ(offset->clock_rate, c.clock_rate);
    // Recomputed at the same instant as the report: unchanged.
    EXPECT_EQ(offset->offset_ms, c.ms);
  }
}

// An offset query recomputes on its own, but it neither records a last timestamp nor makes the
// stream ready. The delay therefore stays unknown until a received timestamp is fed.
TEST_F(EndToEndDelayStatsTest, TimestampOffsetRecomputesWithoutTheNewerCheckAndWithoutReady) {
  LoginWithOffset(1000, 50);
  stats_->UpdatePayloadTypes({{kOpus, {"opus", 48000}}}, false);
  stats_->UpdateRemoteStreamInfo("sub-1", {{11, 0}});
  EXPECT_FALSE(stats_->GetTimestampOffset(11, 0));  // nothing yet

  stats_->OnReceivePayloadType(11, kOpus);
  clock_.Set(2000);
  stats_->OnReceiveMediaInfo(11, 1900, 96000);  // 2000 - 1900 - 50 = 50
  clock_.Set(2200);
  // 2000 ms timestamp, sender clock at 1900 + 200: 2000 - 2100 - 50.
  auto offset = stats_->GetTimestampOffset(11, 96000);
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->offset_ms, -150);
  EXPECT_EQ(offset->clock_rate, 48000);
  const MediaTimingInfo info = *stats_->RemoteMedia(11);
  EXPECT_FALSE(info.needs_recompute);
  EXPECT_FALSE(info.ready);
  EXPECT_FALSE(info.has_last);
  EXPECT_FALSE(stats_->GetEndToEndDelay(11, 96000));
  // Once recomputed, a later query returns the same offset.
  clock_.Set(5000);
  // Neither the later time nor the other timestamp matters, because the first query used up the
  // pending recompute.
  EXPECT_EQ(stats_->GetTimestampOffset(11, 0)->offset_ms, -150);
}

// Records are replaced per SSRC: SSRC 1, absent from the second call, keeps "pub-1", while SSRC 2
// moves to "pub-2". Codecs merge per payload type in the same way, so Opus stays available after
// an update that does not list it.
TEST_F(EndToEndDelayStatsTest, DescriptionsReplaceRecordsAndMergeCodecs) {
  stats_->UpdateLocalStreamInfo("pub-1", {{1, 0}, {2, 1}});
  stats_->UpdateLocalStreamInfo("pub-2", {{2, 1}, {3, 1}});
  EXPECT_EQ(stats_->LocalMedia(1)->session_id, "pub-1");
  EXPECT_EQ(stats_->LocalMedia(1)->kind, 0);
  EXPECT_EQ(stats_->LocalMedia(2)->session_id, "pub-2");
  EXPECT_EQ(stats_->LocalMedia(3)->kind, 1);
  EXPECT_FALSE(stats_->RemoteMedia(1));

  stats_->UpdatePayloadTypes({{kOpus, {"opus", 48000}}, {kVp8, {"VP8", 90000}}}, true);
  stats_->UpdatePayloadTypes({{kVp8, {"H264", 90000}}, {0, {"PCMU", 8000}}}, true);
  EXPECT_EQ(stats_->LocalClockRate(kOpus), 48000);
  EXPECT_EQ(stats_->LocalClockRate(kVp8), 90000);
  EXPECT_EQ(stats_->LocalClockRate(0), 8000);
  EXPECT_EQ(stats_->LocalClockRate(97), 0);
}

TEST_F(EndToEndDelayStatsTest, MarkMediaTimeRecordsAudioAndVideoOnly) {
  LoginWithOffset(1000, 0);
  stats_->UpdateLocalStreamInfo("pub", {{1, 0}});
  clock_.Set(700);
  stats_->MarkMediaTime(1);  // video: not the audio mark
  stats_->MarkMediaTime(5);  // ignored
  clock_.Set(900);
  stats_->OnSendMediaInfo(1, 8000, 8000);
  // The first audio report falls back to now, 900. A 700 here would mean that the video or the
  // unknown kind had been taken as the audio mark.
  EXPECT_EQ(stats_->LocalMedia(1)->reference_time, 900);
}

// ---- Frame taps -----------------------------------------------------------------

// Records the calls of the face.
class RecordingDelayObserver : public EndToEndDelayObserver {
 public:
  void OnSendMediaInfo(uint32_t ssrc, int32_t rate, uint32_t ts) override { Add("send", ssrc, rate, ts); }
  void OnPeriodicallySendMediaInfo(uint32_t ssrc, int32_t rate, uint32_t ts) override {
    Add("periodic", ssrc, rate, ts);
  }
  void OnReceiveMediaInfo(uint32_t ssrc, int64_t ntp_ms, uint32_t ts) override { Add("sr", ssrc, ntp_ms, ts); }
  void MarkMediaTime(int32_t kind) override { Add("mark", 0, kind, 0); }
  void OnReceivePayloadType(uint32_t ssrc, int32_t pt) override { Add("pt", ssrc, pt, 0); }
  std::optional<int64_t> GetEndToEndDelay(uint32_t ssrc, uint32_t ts) override {
    Add("delay", ssrc, 0, ts);
    // A fixed answer, by which the feed test can tell that the delay is passed on to the caller.
    return 42;
  }
  void OnReceiveRtpTimestamp(uint32_t ssrc, uint32_t ts) override { Add("ts", ssrc, 0, ts); }
  // Leaves no entry in the call list, unlike the other calls.
  std::optional<TimestampOffset> GetTimestampOffset(uint32_t, uint32_t) override { return std::nullopt; }

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  // Writes "what ssrc value timestamp"; calls that lack one of the numbers put 0 in its place, so
  // a test can compare whole lists of strings.
  void Add(const char* what, uint32_t ssrc, int64_t value, uint32_t ts) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::string(what) + " " + std::to_string(ssrc) + " " + std::to_string(value) + " " +
                     std::to_string(ts));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

struct TapFrame {
  int64_t now;
  uint32_t ssrc;
  int32_t payload_type;
  const char* expected;  // "" when the frame reports nothing
};

// The interval counts from each SSRC's own last report and must be exceeded, not just reached:
// after 10 comes 30011 (30001 ms later), and after 30011 comes 60012. The first row shows that a
// frame without a clock rate does not use up the SSRC's first report.
TEST(EndToEndDelaySendTapTest, FirstFrameOfEachSsrcThenOnePerInterval) {
  const std::vector<TapFrame> frames = {
      {0, 1, 50, ""},                       // undescribed payload type: not the first frame
      {10, 1, kVp8, "send 1 90000 1000"},   // first frame
      {20, 2, kOpus, "send 2 48000 1000"},  // another SSRC has its own first
      {30000, 1, kVp8, ""},                 // 29990 ms later: not more than 30 s
      {30010, 1, kVp8, ""},                 // exactly 30 s
      {30011, 1, kVp8, "periodic 1 90000 1000"},
      {30015, 2, kOpus, ""},
      {60011, 1, kVp8, ""},
      {60012, 1, kVp8, "periodic 1 90000 1000"},
  };
  auto observer = std::make_shared<RecordingDelayObserver>();
  int64_t now = 0;
  EndToEndDelaySendTap tap(
      observer, [](int32_t pt) { return pt == kVp8 ? 90000 : pt == kOpus ? 48000 : 0; }, [&] { return now; });
  std::vector<std::string> expected;
  for (const auto& f : frames) {
    // The tap's clock reads this variable by reference, so it has to be set before the frame is
    // fed.
    now = f.now;
    tap.OnFrame(f.ssrc, f.payload_type, 1000);
    if (*f.expected) expected.push_back(f.expected);
    // Compares the whole history after each frame, so an extra report fails at the frame that
    // caused it.
    EXPECT_EQ(observer->calls(), expected) << "at " << f.now;
  }
}

TEST(EndToEndDelaySendTapTest, StatsTapTakesTheClockRateOfThePublishedCodec) {
  SdkThread::Init();
  DelayTestClock clock;
  auto stats = EndToEndDelayStats::Create(clock.AsClock());
  clock.Set(1000);
  // Gives rtt 0 and the offset 1000 - 950 = 50.
  stats->OnLoginResponse(LoginTimes(1000, 950, 950));
  // Has to go into the local codecs, because that is where a tap built from the stats object looks
  // up its clock rates.
  stats->UpdatePayloadTypes({{kVp8, {"VP8", 90000}}}, true);
  stats->UpdateLocalStreamInfo("pub", {{kHighSsrc, 1}});
  SentMessages sent;
  stats->SetSendCallback(sent.Callback());
  EndToEndDelaySendTap tap(stats);
  clock.Set(10000);
  tap.OnFrame(kHighSsrc, kVp8, 900000);
  ASSERT_TRUE(sent.WaitFor(1));
  ExpectMediaInfo(sent.messages()[0], "pub", kHighSsrc, 50);
  // Stops the thread while `sent` still exists, since the callback points to it.
  SdkThread::Uninit();
}

// The order matters: the payload type gives the clock rate, the timestamp can then bring the
// offset up to date, and only after that can the delay be answered for the same frame.
TEST(EndToEndDelayReceiveFeedTest, PayloadTypeThenTimestampThenDelay) {
  RecordingDelayObserver observer;
  EXPECT_EQ(FeedReceivedFrame(observer, kHighSsrc, kVp8, 3000), 42);
  const std::string ssrc = std::to_string(kHighSsrc);
  EXPECT_EQ(observer.calls(), (std::vector<std::string>{"pt " + ssrc + " 96 0", "ts " + ssrc + " 0 3000",
                                                        "delay " + ssrc + " 0 3000"}));
}

// ---- Concurrency ----------------------------------------------------------------

// Four media threads on the per-packet calls while the SDK thread describes
// the streams again and again. With the clock held still every delay found
// is 0: each thread feeds the timestamp of the sender report.
TEST_F(EndToEndDelayStatsTest, PerPacketCallsRunWhileTheSdkThreadDescribes) {
  constexpr int kThreads = 4;
  static constexpr uint32_t kSsrcs[] = {1, 2, 3, kHighSsrc};
  // With offset 0, now and NTP time both 10000, and 900000 at 90 kHz also 10000 ms, each offset
  // comes to 0 and so does each delay. A record that has just been reset gives no delay, so any
  // other number means that mixed state was read.
  LoginWithOffset(10000, 0);
  SentMessages sent;
  stats_->SetSendCallback(sent.Callback());
  auto describe = [this] {
    stats_->UpdatePayloadTypes({{kVp8, {"VP8", 90000}}}, false);
    stats_->UpdatePayloadTypes({{kVp8, {"VP8", 90000}}}, true);
    std::map<uint32_t, int32_t> kinds;
    for (uint32_t s : kSsrcs) kinds[s] = 1;
    stats_->UpdateRemoteStreamInfo("sub", kinds);
    stats_->UpdateLocalStreamInfo("pub", kinds);
  };
  // Run once before the threads start, so that their first calls already find records and codecs.
  describe();

  constexpr int kRounds = 2000;
  // Starts at the full count instead of counting up, so the loop below cannot end before the
  // threads have begun.
  std::atomic<int> running{kThreads};
  std::atomic<int64_t> found{0}, wrong{0};
  std::vector<std::thread> media;
  for (int t = 0; t < kThreads; ++t) {
    media.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (uint32_t ssrc : kSsrcs) {
          // Only the first thread feeds sender reports; the others depend on them to find a delay
          // at all.
          if (t == 0) stats_->OnReceiveMediaInfo(ssrc, 10000, 900000);
          if (t == 1 && round % 100 == 0) stats_->OnPeriodicallySendMediaInfo(ssrc, 90000, 900000);
          FeedReceivedFrame(*stats_, ssrc, kVp8, 900000);
          if (auto delay = stats_->GetEndToEndDelay(ssrc, 900000)) {
            ++found;
            if (*delay != 0) ++wrong;
          }
          stats_->GetTimestampOffset(ssrc, 900000);
        }
      }
      --running;
    });
  }
  // The SDK thread describes the streams again for as long as they run.
  int described = 0;
  while (running > 0) {
    SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("Describe"), [&] {
      describe();
      // A plain int is enough: the SDK thread writes it inside Invoke, and this thread reads it
      // only after Invoke has returned.
      ++described;
    });
  }
  for (auto& th : media) th.join();
  // Lets the sends still queued reach `sent` before it is read, and before it goes out of scope.
  FlushSdkThread();

  EXPECT_GT(described, 0);
  // Without a delay actually found, the check for wrong ones would pass without having tested
  // anything.
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  for (const auto& m : sent.messages()) {
    const auto& entry = m->get_map().at("properties")->get_map().at("timestampOffsets")->get_vector()[0];
    EXPECT_EQ(entry->get_map().at("timestampOffsets")->get_int(), 0);
  }
}

}  // namespace
}  // namespace zuv::base
