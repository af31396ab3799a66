// The conference statistics (ConferenceStatistics) behind the client's statistics
// interface.
#include <utility>

#include "media_engine/stats/system_info_stats_source.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "sdk/base/statistics/conference_measurement.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/base/video_dump/video_dumper.h"
#include "sdk/conference/client/conference_client_collaborators.h"
#include "sdk/conference/client/conference_room_info.h"

namespace zuv::conference {
namespace {

// The reports a processing round queued, as the client hands them on: the
// report's JSON text, its header fields and one flat record per event.
std::vector<std::unique_ptr<LogItem>> LogItemsOf(StatisticsReportList reports) {
  std::vector<std::unique_ptr<LogItem>> items;
  items.reserve(reports.size());
  for (const std::unique_ptr<StatisticsReport>& report : reports) {
    // A null entry is skipped, not turned into an empty item, so the result can be shorter than
    // the reserved size. The order of the remaining reports is kept.
    if (!report) continue;
    auto item = std::make_unique<LogItem>();
    // The item must hold its own values: `reports` was taken by value, so the report is destroyed
    // when this function returns, while the item goes on to the client.
    item->text = report->json_text();
    item->name = report->header().log_category;
    item->attributes = report->common_fields();
    item->entries = report->records();
    items.push_back(std::move(item));
  }
  return items;
}

// Forwards the client's calls to one ConferenceStatistics object and keeps no state besides that
// pointer. The methods that do more convert between the client's types and the statistics' ones:
// ids and stream objects become refs, queued reports become log items.
class StatisticsAdapter final : public ConferenceClientStatistics {
 public:
  explicit StatisticsAdapter(std::shared_ptr<ConferenceStatistics> statistics)
      : statistics_(std::move(statistics)) {}

  // Hands out shared ownership, so a caller that keeps the result can hold the statistics beyond
  // this adapter. The unit tests reach the client's registry this way.
  std::shared_ptr<ConferenceStatistics> conference_statistics() const override { return statistics_; }

  void SetEventObserver(vela::media::StatsEventObserver* observer) override { statistics_->SetObserver(observer); }
  void SetStatsPeriod(int64_t period_ms) override { statistics_->SetProcessInterval(period_ms); }
  void StartStats() override { statistics_->StartStats(); }
  bool IsRunning() const override { return statistics_->IsStarted(); }
  void StopStats() override { statistics_->StopStats(); }
  void Shutdown() override { statistics_->Shutdown(); }
  void ReportJoinSettings(const std::string& settings) override { statistics_->RecordJoin(settings); }
  void ReportJoinSuccess(const std::string& room_id,
                         const std::string& participant_id,
                         ConferenceRoomInfo& info) override {
    // The lists are a snapshot of the room at the moment of the call. Participants or streams that
    // arrive later are recorded through ReportParticipantJoined, RecordStreamAdded and
    // RecordMixedStreamAdded.
    JoinLists lists;
    for (const std::shared_ptr<ParticipantImpl>& p : info.Participants()) {
      // The order matters: user id first, then participant id, as in ReportParticipantJoined.
      lists.participants.push_back(ParticipantRef{p->UserId(), p->Id()});
    }
    for (const ConferenceInfo::StreamPtr& s : info.Streams()) {
      // The room's list is typed on a more general stream, and the owner is read from
      // RemoteStream. A stream of another type fails the cast and is still listed, by its id with
      // a blank owner.
      auto stream = std::dynamic_pointer_cast<RemoteStream>(s);
      lists.streams.push_back(RemoteStreamRef{s->Id(), stream ? stream->OwnerId() : std::string()});
    }
    statistics_->RecordJoinSuccess(room_id, participant_id, lists);
  }
  void ReportJoinFailure(int32_t code, const std::string& message) override {
    statistics_->RecordJoinFailure(code, message);
  }
  void ReportParticipantJoined(const ParticipantImpl& participant) override {
    // The ref lives on this stack frame and is passed by address, so the pointer is valid only
    // until the call returns.
    ParticipantRef ref{participant.UserId(), participant.Id()};
    statistics_->RecordParticipantJoin(&ref);
  }
  void ReportMonitorEvent(const std::string& text) override { statistics_->RecordSocketWaitFailure(text); }
  void AddParticipant(const std::string& participant_id) override { statistics_->AddParticipant(participant_id); }
  void RemoveParticipant(const std::string& participant_id) override {
    statistics_->RemoveParticipant(participant_id);
  }
  void SetAudioSfuEnabled(bool enabled) override { statistics_->SetAudioSfu(enabled); }
  void RecordLeaveEvent(const std::string& reason) override { statistics_->RecordLeave(reason); }
  void RecordStreamAdded(const std::string& stream_id, const std::string& owner_id) override {
    RemoteStreamRef ref{stream_id, owner_id};
    statistics_->RecordStreamAdded(&ref);
  }
  void RecordMixedStreamAdded(const std::string& stream_id, const std::string& owner_id) override {
    // A mixed stream takes the same path as a forwarded one; at this level the two records differ
    // in nothing but the ids passed in.
    RecordStreamAdded(stream_id, owner_id);
  }
  void RecordParticipantLeave(const std::string& participant_id) override {
    statistics_->RecordParticipantLeave(participant_id);
  }
  void RecordStreamEnded(const std::string& stream_id) override { statistics_->RecordStreamEnded(stream_id); }
  void RecordMuteEvent(const std::string& stream_id, int32_t kind, bool muted) override {
    statistics_->RecordMuteEvent(stream_id, kind, muted);
  }
  void OnStreamActiveChange(const std::string& channel_id, int32_t kind, bool muted) override {
    statistics_->OnStreamActiveChange(channel_id, kind, muted);
  }
  void OnSourceMuteOrUnmute(const std::string& source_id, int32_t kind, bool muted) override {
    statistics_->OnSourceMuteOrUnmute(source_id, kind, muted);
  }
  // The channel id has to go in as the second of the three arguments; the client's interface
  // supplies no values for the other two.
  void OnChannelStop(const std::string& channel_id) override { statistics_->OnChannelStop("", channel_id, ""); }
  std::vector<std::unique_ptr<LogItem>> TakeLogItems() override {
    // The queue's content is moved into LogItemsOf as a temporary, so the reports are gone once
    // converted. A second call without a processing round in between gives an empty list.
    return LogItemsOf(statistics_->TakeQueuedReports());
  }
  std::vector<std::unique_ptr<LogItem>> TakeMetricLogItems() override {
    return LogItemsOf(statistics_->TakeQueuedMetricReports());
  }

 private:
  // Set once and not null: MakeConferenceClientStatistics returns before building the adapter when
  // there are no statistics. The methods above therefore use it unchecked.
  const std::shared_ptr<ConferenceStatistics> statistics_;
};

}  // namespace

// Gathers the dependencies first, then creates the statistics from them and wraps the result.
// Returns null when the statistics can't be created, so callers must check.
std::shared_ptr<ConferenceClientStatistics> MakeConferenceClientStatistics(const MvxConfigPtr& config) {
  // Each client has its own registry: its statistics are the registry's one
  // event observer, and its channels' sources register there.
  ConferenceStatisticsDeps deps;
  auto registry = std::make_shared<vela::media::WebrtcStatistics>();
  deps.registry = registry;
  // The hardware statistics ("systemPerformanceMonitor") report into this
  // client's registry; the statistics start and stop them.
  std::weak_ptr<vela::media::WebrtcStatistics> weak_registry = registry;
  // The capture is weak so that the callback does not keep the registry alive by itself. Once the
  // registry is gone, lock() gives null and the call does nothing. `config` here is the callback's
  // own parameter, not the one given to the enclosing function.
  deps.start_hardware_stats = [weak_registry](const MvxConfigPtr& config) {
    if (auto registry = weak_registry.lock()) vela::media::HardWareInfoStats::StartStats(registry, config);
  };
  // Stopping names the registry as well, so that one client's stop leaves another client's source
  // in place.
  deps.stop_hardware_stats = [weak_registry](const MvxConfigPtr& config) {
    if (auto registry = weak_registry.lock()) vela::media::HardWareInfoStats::StopStats(registry, config);
  };
  // Received video streams by channel and SSRC, for the video dump's
  // selection of remote streams ("enable_video_dump").
  deps.add_video_dump = [](const std::string& stream_id, uint32_t ssrc) {
    // The dumper is reached through a single instance, unlike the registry, which is made anew for
    // each client.
    vela::media::VideoDumper::GetInstance()->AddOrUpdateVideoStream(stream_id, ssrc);
  };
  deps.remove_video_dump = [](const std::string& stream_id) {
    vela::media::VideoDumper::GetInstance()->RemoveVideoStream(stream_id);
  };
  // The conference's network measurement: its "network_status" items
  // (quality, alarms, fail-over status) reach the client, and through it the
  // engine's network tracking.
  deps.measurement = zuv::signal::ConferenceMeasurement::Create(config);
  // `deps` is moved from here and must not be used afterwards. The local `registry` pointer ends
  // with this function, so from then on the registry lives through whoever took it from `deps`.
  std::shared_ptr<ConferenceStatistics> statistics = ConferenceStatistics::Create(config, std::move(deps));
  if (!statistics) return nullptr;
  return std::make_shared<StatisticsAdapter>(std::move(statistics));
}

}  // namespace zuv::conference
