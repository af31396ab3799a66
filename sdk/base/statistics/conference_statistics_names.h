// Names the conference statistics use beyond the shared statistics vocabulary:
// media statistics modules, source states, report categories and item texts.
#pragma once

#include "sdk/base/runtime/stats_vocabulary.h"

namespace zuv::conference::stats_names {

// Module-wide source id and the media statistics modules read here.
inline constexpr char kSharedSourceId[] = "shared";
// Serves both as the module queried for the shared source and as the member name in the quality
// record. The aggregate table in ReportMetric spells the same word as a literal, so changing it
// here alone would turn the four network averages into 0.
inline constexpr char kModuleNetwork[] = "network";
// Queried under the shared source id, for the sending side of the quality record and for the local
// volume.
inline constexpr char kModuleAudioSendStream[] = "audio_send_stream";
// Queried channel by channel, unlike the sending side: for bit rate and jitter, for remote volume,
// and to find the channel that owns a first-packet source.
inline constexpr char kModuleAudioRecvStream[] = "audio_recv_stream";
inline constexpr char kModuleAudioProcessing[] = "audio_processing";
inline constexpr char kModuleVideoSendStream[] = "video_send_stream";
inline constexpr char kModuleVideoRecvStream[] = "video_recv_stream";
// Its per-channel "l_r" can take the place of the one in the network summary; see
// ApplyDownlinkLossRate for the conditions.
inline constexpr char kModuleRecvTransportSeq[] = "recv_transport_seq";
inline constexpr char kModuleSystemInfo[] = "system_info";

// Modules collected once for the whole conference.
inline constexpr const char* kSharedModules[] = {
    "audio_device_buffer", "audio_processing", "audio_processing_shared", "audio_mos",
    "network",             "audio_device_info", "screen_capture",         "video_capture",
    "render",              "gpu_encoder_info",  "video_codec_state",
};

// Source states.
inline constexpr char kStateActive[] = "active";
inline constexpr char kStateInactive[] = "inactive";
// ReportMetric selects streams by the literal texts "camera" and "screen", so a mode with another
// spelling would be left out of its aggregates.
inline constexpr char kStateCamera[] = "camera";
inline constexpr char kStateScreen[] = "screen";

// Option texts.
inline constexpr char kScreenCastOption[] = "video:screen-cast";
inline constexpr char kAudioOffOption[] = "audio:false/";
inline constexpr char kVideoOffOption[] = "video:false/";

// Channel kinds and the channel events of this module.
inline constexpr char kKindPublish[] = "publish";
inline constexpr char kKindSubscribe[] = "subscribe";
inline constexpr char kKeyExtraInfo[] = "extra_info";
inline constexpr char kStepSendOffer[] = "send_offer";
inline constexpr char kStepRecvAnswer[] = "recv_answer";
inline constexpr char kStepReady[] = "ready";
inline constexpr char kEventFirstFrame[] = "first_frame";
inline constexpr char kKeyStreamOptions[] = "stream_options";
inline constexpr char kValueTypeInitialize[] = "initialize";
inline constexpr char kValueTypeServerFailover[] = "server_failover";
inline constexpr char kKeyOnepcFlag[] = "onepc_flag";
inline constexpr char kKeyBbrFlag[] = "bbr_flag";
inline constexpr char kKeyErrorCode[] = "error_code";
inline constexpr char kKeyErrorMsg[] = "error_msg";
inline constexpr char kSignalingNameSoac[] = "soac";
inline constexpr char kKeyBizType[] = "bizType";

// Report categories and items.
inline constexpr char kCategoryRoomStats[] = "room_stats";
inline constexpr char kCategoryChannelStats[] = "channel_stats";
// Item name of the records here whose extra text is a JSON object.
inline constexpr char kItemNameCombine[] = "combine";
inline constexpr char kItemStatisticsForApp[] = "statistics_for_app";
inline constexpr char kItemQualityMonitor[] = "quality_monitor_statistics";
inline constexpr char kItemMetricUpload[] = "metric_log_items_upload";
inline constexpr char kItemMetricUploadName[] = "upload metric log item";
// Used twice in one item: as its module and as the single JSON member that wraps the list.
inline constexpr char kItemRemoteVolume[] = "remote_audio_volume_info";
inline constexpr char kItemLocalVolume[] = "local_audio_volume_info";
// The media thread's item carries this text as its name, while the answer from
// ReportFirstAudioPacket carries it as its module.
inline constexpr char kItemFirstAudioPacket[] = "audio_recv_stream_first_packet";

// Switches.
inline constexpr char kSwitchQualityMonitor[] = "enable_quality_monitor";
inline constexpr char kSwitchSystemInfoReport[] = "enable_system_info_report";
inline constexpr char kSwitchRemoteVolume[] = "enable_remote_auido_volume_indication";
inline constexpr char kSwitchStatisticsOptimize[] = "enable_sdk_statistics_optimize";
inline constexpr char kSwitchVideoDump[] = "enable_video_dump";
inline constexpr char kSwitchOnePcV1[] = "enable_one_pc_v1";
inline constexpr char kSwitchSignalTransaction[] = "signal_support_transaction";

}  // namespace zuv::conference::stats_names
