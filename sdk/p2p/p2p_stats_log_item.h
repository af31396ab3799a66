// P2pStatsLogItem: one statistics report of the P2P client, either of the
// whole client (category "call_stats") or of one call ("channel_stats"). The
// statistics make it with the events of one pass, stamp it with the pass's
// batch id and serialise it once; the client then takes the four renderings:
// the header map, the text dump for the log (every event), the report JSON
// and one flat JSON record per event (only the events at or above the
// configured statistics level).
//
// The renderings have the bytes of the conference StatisticsReport for the
// same identifiers and events; they differ only in what the conference adds
// to video stream records (mute state, first-frame timing): here a video
// stream "stats" record gains "stream_options" and nothing else.
//
// Threads: the SDK thread ("zuv-sdk-main") for every operation (fatal check
// "sdk_thread::IsCurrent()"); afterwards read-only, so its readers may be
// anywhere.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/stats/stats_registry_interface.h"
#include "sdk/base/sdp_utils/sys_info.h"

namespace vela::media {
class MvxConfig;
}

namespace zuv::p2p {

inline constexpr char kLogCategoryCallStats[] = "call_stats";
inline constexpr char kLogCategoryChannelStats[] = "channel_stats";

class P2pStatsLogItem : public zuv::base::SysInfo {
 public:
  // (level, compact JSON of the flat record) of one reported event.
  using Entry = std::pair<int32_t, std::string>;

  P2pStatsLogItem(std::string category,
                  std::string room_id,
                  std::string channel_id,
                  vela::media::StatsEventList events,
                  std::shared_ptr<vela::media::MvxConfig> config);
  P2pStatsLogItem(std::string category,
                  std::string room_id,
                  std::string channel_id,
                  std::string remote_user_id,
                  vela::media::StatsEventList events,
                  std::shared_ptr<vela::media::MvxConfig> config);
  P2pStatsLogItem(std::string category,
                  std::string room_id,
                  vela::media::StatsEventList events,
                  std::shared_ptr<vela::media::MvxConfig> config);
  ~P2pStatsLogItem();
  P2pStatsLogItem(const P2pStatsLogItem&) = delete;
  P2pStatsLogItem& operator=(const P2pStatsLogItem&) = delete;

  void SetBatch(std::string batch);
  void SetStreamOptions(std::string options);
  // Fills header, text, json and entries and empties the events. A second
  // call finds no events: it rewrites the text and the header only.
  void Serialize();

  const std::string& log_category() const { return log_category_; }
  const std::string& room_id() const { return room_id_; }
  const std::string& channel_id() const { return channel_id_; }
  const std::string& batch() const { return batch_; }
  const std::string& remote_user_id() const { return remote_user_id_; }
  const std::string& stream_options() const { return stream_options_; }
  const vela::media::StatsEventList& events() const { return events_; }
  const std::map<std::string, std::string>& header() const { return header_; }
  const std::string& text() const { return text_; }
  // Empty when no event reached the level.
  const std::string& json() const { return json_; }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::string log_category_;
  std::string room_id_;
  std::string channel_id_;
  std::string batch_;
  std::string remote_user_id_;
  std::string stream_options_;
  vela::media::StatsEventList events_;
  std::shared_ptr<vela::media::MvxConfig> mvx_config_;
  std::map<std::string, std::string> header_;
  std::string text_;
  std::string json_;
  std::vector<Entry> entries_;
};

}  // namespace zuv::p2p
