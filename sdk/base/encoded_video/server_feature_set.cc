/*
 * Constant tables answer questions about server versions and media names. Each table is a
 * function-local static, built on first use and returned by reference. GetServerFeatures merges
 * the table entries up to the given version and logs the result, while the two codec lookups share
 * one exact-match helper and differ in table and fallback.
 */
#include "sdk/base/encoded_video/server_feature_set.h"

#include <sstream>

#include "media_engine/rtc_base/log.h"

namespace zuv::base {

namespace {

// Keyed by the lowest version that has the features; GetServerFeatures relies on the map's
// ascending order.
const std::map<int32_t, std::set<std::string>>& FeatureTable() {
  static const std::map<int32_t, std::set<std::string>> table = {
      {kMultiTransportMinVersion, {kFeatureMultiTransport}},
  };
  return table;
}

const std::map<std::string, int32_t>& AudioCodecTable() {
  static const std::map<std::string, int32_t> table = {
      {"opus", 3}, {"isac", 5}, {"g722", 4},  {"pcmu", 1}, {"pcma", 2},    {"ilbc", 6},
      {"aac", 7},  {"ac3", 8},  {"minutes", 10}, {"asao", 9}, {"unknown", 10},
  };
  return table;
}

const std::map<std::string, int32_t>& VideoCodecTable() {
  static const std::map<std::string, int32_t> table = {
      {"vp8", 1}, {"vp9", 2}, {"h264", 3}, {"h265", 4}, {"av1", 5},
  };
  return table;
}

int32_t Lookup(const std::map<std::string, int32_t>& table, const std::string& name, int32_t fallback) {
  // lower_bound finds the first key not less than the name, which may be another name: "h26" lands
  // on "h264", fails the comparison and gets the fallback.
  const auto it = table.lower_bound(name);
  return it != table.end() && it->first == name ? it->second : fallback;
}

}  // namespace

void GetServerFeatures(int32_t server_version, std::set<std::string>* features) {
  if (!features) return;
  features->clear();
  const auto& table = FeatureTable();
  // upper_bound stops at the first key above the version, so an equal version counts: 4020923
  // includes its entry, 4020922 leaves the range empty.
  const auto end = table.upper_bound(server_version);
  for (auto it = table.begin(); it != end; ++it) features->insert(it->second.begin(), it->second.end());
  std::ostringstream line;
  line << "Features supported by server(v:" << server_version << "): ";
  for (const std::string& feature : *features) line << feature << ",";
  VELA_LOG(INFO) << line.str();
}

int32_t AudioCodecFromName(const std::string& name) {
  return Lookup(AudioCodecTable(), name, kUnknownAudioCodec);
}

int32_t VideoCodecFromName(const std::string& name) {
  return Lookup(VideoCodecTable(), name, kUnknownVideoCodec);
}

const std::map<std::string, std::pair<int32_t, int32_t>>& ResolutionTable() {
  static const std::map<std::string, std::pair<int32_t, int32_t>> table = {
      {"cif", {352, 288}}, {"vga", {640, 480}}, {"hd720p", {1280, 720}}, {"hd1080p", {1920, 1080}},
  };
  return table;
}

}  // namespace zuv::base
