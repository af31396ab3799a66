#include "media_engine/api/mvx_config_stats_names.h"

#include <array>

namespace vela::media::stats_names {

namespace modules {
const std::string kAudioDeviceBuffer = "audio_device_buffer";
const std::string kNetwork = "network";
const std::string kPeerconnection = "peerconnection";
const std::string kConnection = "connection";
const std::string kVideoSendStream = "video_send_stream";
const std::string kVideoRecvStream = "video_recv_stream";
const std::string kVideoQuality = "video_quality";
const std::string kAudioSendStream = "audio_send_stream";
const std::string kAudioRecvStream = "audio_recv_stream";
const std::string kAudioNeteq = "audio_neteq";
const std::string kBwe = "bwe";
const std::string kAudioProcessing = "audio_processing";
const std::string kAudioProcessingShared = "audio_processing_shared";
const std::string kAudioMos = "audio_mos";
const std::string kAudioEndToEnd = "audio_end_to_end";
const std::string kAudioDeviceInfo = "audio_device_info";
const std::string kScreenCapture = "screen_capture";
const std::string kVideoCapture = "video_capture";
const std::string kRender = "render";
const std::string kGpuEncoderInfo = "gpu_encoder_info";
const std::string kSystemInfo = "system_info";
const std::string kVideoCodecState = "video_codec_state";
const std::string kRecvTransportSeq = "recv_transport_seq";
const std::string kShared = "shared";
const std::string* const kAll[] = {&kAudioDeviceBuffer, &kNetwork, &kPeerconnection, &kConnection, &kVideoSendStream, &kVideoRecvStream, &kVideoQuality, &kAudioSendStream, &kAudioRecvStream, &kAudioNeteq, &kBwe, &kAudioProcessing, &kAudioProcessingShared, &kAudioMos, &kAudioEndToEnd, &kAudioDeviceInfo, &kScreenCapture, &kVideoCapture, &kRender, &kGpuEncoderInfo, &kSystemInfo, &kVideoCodecState, &kRecvTransportSeq, &kShared};
}  // namespace modules

namespace audio_mos {
const std::string kStats = "stats";
const std::string kMos = "mos";
const std::string kBadSpC = "bad_sp_c";
const std::string kBadSpR = "bad_sp_r";
const std::string kSpInf = "sp_inf";
const std::string kIntSpR = "int_sp_r";
const std::string kIntCall = "int_call";
const std::string kBadCall = "bad_call";
const std::string kSegType = "seg_type";
const std::string* const kAll[] = {&kStats, &kMos, &kBadSpC, &kBadSpR, &kSpInf, &kIntSpR, &kIntCall, &kBadCall, &kSegType};
}  // namespace audio_mos

namespace audio_device_buffer {
const std::string kStats = "stats";
const std::string kRecCallbacks = "rec_callbacks";
const std::string kRecSamples = "rec_samples";
const std::string kRecLevel = "rec_level";
const std::string kPlayCallbacks = "play_callbacks";
const std::string kPlaySamples = "play_samples";
const std::string kPlayLevel = "play_level";
const std::string kDurationMs = "duration_ms";
const std::string kUpdateRecSamples = "update_rec_samples";
const std::string kUpdatePlaySamples = "update_play_samples";
const std::string* const kAll[] = {&kStats, &kRecCallbacks, &kRecSamples, &kRecLevel, &kPlayCallbacks, &kPlaySamples, &kPlayLevel, &kDurationMs, &kUpdateRecSamples, &kUpdatePlaySamples};
}  // namespace audio_device_buffer

namespace audio_device_info {
const std::string kStats = "stats";
const std::string kMicAccessPremission = "mic_access_premission";
const std::string kMicDevicesSize = "mic_devices_size";
const std::string kAudioDeviceBluetooth = "audio_device_bluetooth";
const std::string kAudioDeviceName = "audio_device_name";
const std::string kSetRecordingDevice = "set_recording_device";
const std::string kSetPlayoutDevice = "set_playout_device";
const std::string* const kAll[] = {&kStats, &kMicAccessPremission, &kMicDevicesSize, &kAudioDeviceBluetooth, &kAudioDeviceName, &kSetRecordingDevice, &kSetPlayoutDevice};
}  // namespace audio_device_info

namespace audio_speaker_capturer_module {
const std::string kAudioSpeakerCapturerModule = "audio_speaker_capturer_module";
const std::string kStats = "stats";
const std::string* const kAll[] = {&kAudioSpeakerCapturerModule, &kStats};
}  // namespace audio_speaker_capturer_module

namespace screen_capture {
const std::string kStats = "stats";
const std::string kStatsUpdate = "stats_update";
const std::string kScreenCaptureType = "screen_capture_type";
const std::string kScreenCaptureSource = "screen_capture_source";
const std::string* const kAll[] = {&kStats, &kStatsUpdate, &kScreenCaptureType, &kScreenCaptureSource};
}  // namespace screen_capture

namespace video_capture {
const std::string kStats = "stats";
const std::string kVideoCaptureType = "video_capture_type";
const std::string* const kAll[] = {&kStats, &kVideoCaptureType};
}  // namespace video_capture

namespace render {
const std::string kStats = "stats";
const std::string kRenderType = "render_type";
const std::string kRenderCostMs = "render_cost_ms";
const std::string kRenderMaxCostMs = "render_max_cost_ms";
const std::string kRenderFirstDowngrade = "render_first_downgrade";
const std::string kRenderResetDowngrade = "render_reset_downgrade";
const std::string kRenderDowngrade = "render_downgrade";
const std::string* const kAll[] = {&kStats, &kRenderType, &kRenderCostMs, &kRenderMaxCostMs, &kRenderFirstDowngrade, &kRenderResetDowngrade, &kRenderDowngrade};
}  // namespace render

namespace system_info {
const std::string kStats = "stats";
const std::string kCpuInfo = "cpu_info";
const std::string kSystemInfo = "system_info";
const std::string kGpuInfo = "gpu_info";
const std::string kPerfLevel = "perf_level";
const std::string kCpuCores = "cpu_cores";
const std::string kPhysicalCores = "physical_cores";
const std::string kCpuFrequency = "cpu_frequency";
const std::string kCpuVendor = "cpu_vendor";
const std::string kCpuBrand = "cpu_brand";
const std::string kCpuUarch = "cpu_uarch";
const std::string kCpuId = "cpu_id";
const std::string kCpuExtra = "cpu_extra";
const std::string kCpuInstruction = "cpu_instruction";
const std::string kTotalMemory = "total_memory";
const std::string kProcessCpu = "process_cpu";
const std::string kMaxProcessCpu = "max_process_cpu";
const std::string kSystemCpu = "system_cpu";
const std::string kMaxSystemCpu = "max_system_cpu";
const std::string kThreadCpu = "thread_cpu";
const std::string kProcessMem = "process_mem";
const std::string kSystemMem = "system_mem";
const std::string kSystemGpu = "system_gpu";
const std::string kOsName = "os_name";
const std::string kOsVersion = "os_version";
const std::string kDeviceModel = "device_model";
const std::string kBrand = "brand";
const std::string kVendor = "vendor";
const std::string kDurationMs = "duration_ms";
const std::string kAv1Decoders = "av1_decoders";
const std::string kBeautyLevel = "beauty_level";
const std::string kVirtualBgLevel = "virtual_bg_level";
const std::string kVideoRenderLevel = "video_render_level";
const std::string kVideoCodecLevel = "video_codec_level";
const std::string* const kAll[] = {&kStats, &kCpuInfo, &kSystemInfo, &kGpuInfo, &kPerfLevel, &kCpuCores, &kPhysicalCores, &kCpuFrequency, &kCpuVendor, &kCpuBrand, &kCpuUarch, &kCpuId, &kCpuExtra, &kCpuInstruction, &kTotalMemory, &kProcessCpu, &kMaxProcessCpu, &kSystemCpu, &kMaxSystemCpu, &kThreadCpu, &kProcessMem, &kSystemMem, &kSystemGpu, &kOsName, &kOsVersion, &kDeviceModel, &kBrand, &kVendor, &kDurationMs, &kAv1Decoders, &kBeautyLevel, &kVirtualBgLevel, &kVideoRenderLevel, &kVideoCodecLevel};
}  // namespace system_info

namespace audio_processing {
const std::string kAp2 = "ap2";
const std::string kHwl = "hwl";
const std::string kStats = "stats";
const std::string kRmsi = "rmsi";
const std::string kRmsiMax = "rmsi_max";
const std::string kRmso = "rmso";
const std::string kRmsoMax = "rmso_max";
const std::string kNoise = "noise";
const std::string kSnr = "snr";
const std::string kTime = "time";
const std::string kErl = "erl";
const std::string kErle = "erle";
const std::string kLh = "lh";
const std::string kLhm = "lhm";
const std::string kSca = "sca";
const std::string kSec = "sec";
const std::string kEam = "eam";
const std::string kDl = "dl";
const std::string kVad = "vad";
const std::string kPlRmso = "pl_rmso";
const std::string kPlRmsoMax = "pl_rmso_max";
const std::string kLecr = "lecr";
const std::string kRcalls = "rcalls";
const std::string kCcalls = "ccalls";
const std::string kAecrmso = "aecrmso";
const std::string kAnsrmso = "ansrmso";
const std::string kAgcg = "agcg";
const std::string kAgcvad = "agcvad";
const std::string kDurationMs = "duration_ms";
const std::string kUsDelay = "us_delay";
const std::string* const kAll[] = {&kAp2, &kHwl, &kStats, &kRmsi, &kRmsiMax, &kRmso, &kRmsoMax, &kNoise, &kSnr, &kTime, &kErl, &kErle, &kLh, &kLhm, &kSca, &kSec, &kEam, &kDl, &kVad, &kPlRmso, &kPlRmsoMax, &kLecr, &kRcalls, &kCcalls, &kAecrmso, &kAnsrmso, &kAgcg, &kAgcvad, &kDurationMs, &kUsDelay};
}  // namespace audio_processing

namespace network {
const std::string kNetworkChange = "network_change";
const std::string kTurnUpdate = "turn_update";
const std::string kInfo = "info";
const std::string kLocalIp = "local_ip";
const std::string kTurnAddress = "turn_address";
const std::string* const kAll[] = {&kNetworkChange, &kTurnUpdate, &kInfo, &kLocalIp, &kTurnAddress};
}  // namespace network

namespace peerconnection {
const std::string kStable = "stable";
const std::string kHaveLocalOffer = "have_local_offer";
const std::string kHaveLocalPranswer = "have_local_pranswer";
const std::string kHaveRemoteOffer = "have_remote_offer";
const std::string kHaveRemotePranswer = "have_remote_pranswer";
const std::string kClosed = "closed";
const std::string kGatheringNew = "gathering_new";
const std::string kGatheringGathering = "gathering_gathering";
const std::string kGatheringComplete = "gathering_complete";
const std::string kConnNew = "conn_new";
const std::string kConnChecking = "conn_checking";
const std::string kConnConnected = "conn_connected";
const std::string kConnCompleted = "conn_completed";
const std::string kConnFailed = "conn_failed";
const std::string kConnDisconnected = "conn_disconnected";
const std::string kConnClosed = "conn_closed";
const std::string kConnMax = "conn_max";
const std::string kDtlsSuccess = "dtls_success";
const std::string kDtlsError = "dtls_error";
const std::string kTimeCost = "time_cost";
const std::string* const kAll[] = {&kStable, &kHaveLocalOffer, &kHaveLocalPranswer, &kHaveRemoteOffer, &kHaveRemotePranswer, &kClosed, &kGatheringNew, &kGatheringGathering, &kGatheringComplete, &kConnNew, &kConnChecking, &kConnConnected, &kConnCompleted, &kConnFailed, &kConnDisconnected, &kConnClosed, &kConnMax, &kDtlsSuccess, &kDtlsError, &kTimeCost};
}  // namespace peerconnection

namespace connection {
const std::string kSelect = "select";
const std::string kOldConnection = "old_connection";
const std::string kConnection = "connection";
const std::string kLocalAddress = "local_address";
const std::string kRemoteAddress = "remote_address";
const std::string kReason = "reason";
const std::string* const kAll[] = {&kSelect, &kOldConnection, &kConnection, &kLocalAddress, &kRemoteAddress, &kReason};
}  // namespace connection

namespace video_send_stream {
const std::string kStats = "stats";
const std::string kEncodedFramerateSim = "encoded_framerate_sim";
const std::string kBitrate = "bitrate";
const std::string kEncAverageElapsedMs = "enc_average_elapsed_ms";
const std::string kEncUsagePercent = "enc_usage_percent";
const std::string kCaptureFrames = "capture_frames";
const std::string kTransmitEncFrames = "transmit_enc_frames";
const std::string kHighCostEncFrames = "high_cost_enc_frames";
const std::string kEncFramesSim = "enc_frames_sim";
const std::string kEncBFramesSim = "enc_b_frames_sim";
const std::string kEncKeyFramesSim = "enc_key_frames_sim";
const std::string kEncBitratesSim = "enc_bitrates_sim";
const std::string kEncTemporalFramesSim = "enc_temporal_frames_sim";
const std::string kResolutionSim = "resolution_sim";
const std::string kCapResolution = "cap_resolution";
const std::string kBytes = "bytes";
const std::string kNackBytes = "nack_bytes";
const std::string kFecBytes = "fec_bytes";
const std::string kPackets = "packets";
const std::string kDurationMs = "duration_ms";
const std::string kFirstPacket = "first_packet";
const std::string kFirstFrame = "first_frame";
const std::string kFirstFrameCaptureElapse = "first_frame_capture_elapse";
const std::string kFirstFrameCapturerType = "first_frame_capturer_type";
const std::string kFirstFrameCapturerFallback = "first_frame_capturer_fallback";
const std::string kCaptureVideoFirstFrame = "capture_video_first_frame";
const std::string kResolutionChange = "resolution_change";
const std::string kNewResolution = "new_resolution";
const std::string kSentKeyFrame = "sent_key_frame";
const std::string kDropByCapturer = "drop_by_capturer";
const std::string kDropByEncoderqueue = "drop_by_encoderqueue";
const std::string kDropByEncoder = "drop_by_encoder";
const std::string kDropByRatelimiter = "drop_by_ratelimiter";
const std::string kDropByEncoderpaused = "drop_by_encoderpaused";
const std::string kDropByCaptureLimiter = "drop_by_capture_limiter";
const std::string kDropByVideoProcessLimiter = "drop_by_video_process_limiter";
const std::string kHwEncoding = "hw_encoding";
const std::string kHwProfileLevel = "hw_profile_level";
const std::string kEncodeQpSim = "encode_qp_sim";
const std::string kRecvKeyFrameRequest = "recv_key_frame_request";
const std::string kIndex = "index";
const std::string kFlowedScreen = "flowed_screen";
const std::string kVpmAverageElapsedMs = "vpm_average_elapsed_ms";
const std::string kVpmModuleAvgElapsedMs = "vpm_module_avg_elapsed_ms";
const std::string kCapturedFramesDetails = "captured_frames_details";
const std::string kEncodedFramesDetails = "encoded_frames_details";
const std::string kDropedFramesDetails = "droped_frames_details";
const std::string kCaptureDelayDetails = "capture_delay_details";
const std::string kEncodeDelayDetails = "encode_delay_details";
const std::string kEncodeQpDetails = "encode_qp_details";
const std::string kEncoderInitElapsedMs = "encoder_init_elapsed_ms";
const std::string kCaptureFirstFrame = "capture_first_frame";
const std::string kRecvBitrateRequest = "recv_bitrate_request";
const std::string kStreamRequest = "stream_request";
const std::string kRotationChange = "rotation_change";
const std::string kNewRotation = "new_rotation";
const std::string kEncodeError = "encode_error";
const std::string kEncodeModuleError = "encode_module_error";
const std::string kDecodeError = "decode_error";
const std::string kHw = "hw";
const std::string kMethod = "method";
const std::string kCode = "code";
const std::string kDecodeError2 = "decode_error2";
const std::string kEncodeError2 = "encode_error2";
const std::string kErrorCode2 = "error_code2";
const std::string kMinorErrorCode = "minor_error_code";
const std::string kCodecName = "codec_name";
const std::string kCodec = "codec";
const std::string kCodecWidth = "codec_width";
const std::string kCodecHeight = "codec_height";
const std::string kCodecProfiles = "codec_profiles";
const std::string kVideoSendBps = "video_send_bps";
const std::string kVideoNackBps = "video_nack_bps";
const std::string kAdaptByCpu = "adapt_by_cpu";
const std::string kAdaptByQuality = "adapt_by_quality";
const std::string kCpuResolutionDecrement = "cpu_resolution_decrement";
const std::string kCpuFramerateDecrement = "cpu_framerate_decrement";
const std::string kQualityResolutionDecrement = "quality_resolution_decrement";
const std::string kQualityFramerateDecrement = "quality_framerate_decrement";
const std::string kNetworkSendFrames = "network_send_frames";
const std::string kNetworkSendKeyFrames = "network_send_key_frames";
const std::string kSimulcastStreams = "simulcast_streams";
const std::string kSimulcastControl = "simulcast_control";
const std::string kAvgSendDelay = "avg_send_delay";
const std::string kMaxSendDelay = "max_send_delay";
const std::string kTl0Idx = "tl0_idx";
const std::string kSendDelayMs = "send_delay_ms";
const std::string* const kAll[] = {&kStats, &kEncodedFramerateSim, &kBitrate, &kEncAverageElapsedMs, &kEncUsagePercent, &kCaptureFrames, &kTransmitEncFrames, &kHighCostEncFrames, &kEncFramesSim, &kEncBFramesSim, &kEncKeyFramesSim, &kEncBitratesSim, &kEncTemporalFramesSim, &kResolutionSim, &kCapResolution, &kBytes, &kNackBytes, &kFecBytes, &kPackets, &kDurationMs, &kFirstPacket, &kFirstFrame, &kFirstFrameCaptureElapse, &kFirstFrameCapturerType, &kFirstFrameCapturerFallback, &kCaptureVideoFirstFrame, &kResolutionChange, &kNewResolution, &kSentKeyFrame, &kDropByCapturer, &kDropByEncoderqueue, &kDropByEncoder, &kDropByRatelimiter, &kDropByEncoderpaused, &kDropByCaptureLimiter, &kDropByVideoProcessLimiter, &kHwEncoding, &kHwProfileLevel, &kEncodeQpSim, &kRecvKeyFrameRequest, &kIndex, &kFlowedScreen, &kVpmAverageElapsedMs, &kVpmModuleAvgElapsedMs, &kCapturedFramesDetails, &kEncodedFramesDetails, &kDropedFramesDetails, &kCaptureDelayDetails, &kEncodeDelayDetails, &kEncodeQpDetails, &kEncoderInitElapsedMs, &kCaptureFirstFrame, &kRecvBitrateRequest, &kStreamRequest, &kRotationChange, &kNewRotation, &kEncodeError, &kEncodeModuleError, &kDecodeError, &kHw, &kMethod, &kCode, &kDecodeError2, &kEncodeError2, &kErrorCode2, &kMinorErrorCode, &kCodecName, &kCodec, &kCodecWidth, &kCodecHeight, &kCodecProfiles, &kVideoSendBps, &kVideoNackBps, &kAdaptByCpu, &kAdaptByQuality, &kCpuResolutionDecrement, &kCpuFramerateDecrement, &kQualityResolutionDecrement, &kQualityFramerateDecrement, &kNetworkSendFrames, &kNetworkSendKeyFrames, &kSimulcastStreams, &kSimulcastControl, &kAvgSendDelay, &kMaxSendDelay, &kTl0Idx, &kSendDelayMs};
}  // namespace video_send_stream

namespace video_recv_stream {
const std::string kStats = "stats";
const std::string kDecAverageElapsedMs = "dec_average_elapsed_ms";
const std::string kVsrAverageElapsedMs = "vsr_average_elapsed_ms";
const std::string kVsrInitState = "vsr_init_state";
const std::string kVsrShutDown = "vsr_shut_down";
const std::string kScreensrAverageElapsedMs = "screensr_average_elapsed_ms";
const std::string kScreensrInitState = "screensr_init_state";
const std::string kScreensrShutDown = "screensr_shut_down";
const std::string kCurrentDelay = "current_delay";
const std::string kJbmDelay = "jbm_delay";
const std::string kRenderDelay = "render_delay";
const std::string kVpmDelay = "vpm_delay";
const std::string kAssembledFrames = "assembled_frames";
const std::string kNetworkFrames = "network_frames";
const std::string kNetworkBFrames = "network_b_frames";
const std::string kNetworkFramerate = "network_framerate";
const std::string kBitrate = "bitrate";
const std::string kNetworkKeyFrames = "network_key_frames";
const std::string kDecFrames = "dec_frames";
const std::string kFecRecoveredPackets = "fec_recovered_packets";
const std::string kRenderFrames = "render_frames";
const std::string kDropFrames = "drop_frames";
const std::string kKeyFrameRequest = "key_frame_request";
const std::string kSkipFrames = "skip_frames";
const std::string kResolution = "resolution";
const std::string kBytes = "bytes";
const std::string kNackBytes = "nack_bytes";
const std::string kFecBytes = "fec_bytes";
const std::string kPackets = "packets";
const std::string kDurationMs = "duration_ms";
const std::string kFirstPacket = "first_packet";
const std::string kFirstFrame = "first_frame";
const std::string kResolutionChange = "resolution_change";
const std::string kNewResolution = "new_resolution";
const std::string kOnKeyFrame = "on_key_frame";
const std::string kSourceChanged = "source_changed";
const std::string kSourceSsrc = "source_ssrc";
const std::string kHwDecoding = "hw_decoding";
const std::string kMaxIntervalPerSecond = "max_interval_per_second";
const std::string kStuckTime = "stuck_time";
const std::string kTemporalFrames = "temporal_frames";
const std::string kSpatialLayerChange = "spatial_layer_change";
const std::string kStreamSourceChange = "stream_source_change";
const std::string kDecodeQp = "decode_qp";
const std::string kFractionLost = "fraction_lost";
const std::string kFractionLostPerSecond = "fraction_lost_per_second";
const std::string kFrameSpanAvg = "frame_span_avg";
const std::string kFrameSpanMax = "frame_span_max";
const std::string kFrameSpanVar = "frame_span_var";
const std::string kFrameNackAvg = "frame_nack_avg";
const std::string kFrameNackMax = "frame_nack_max";
const std::string kDecoderInitElapsedMs = "decoder_init_elapsed_ms";
const std::string kRotationChange = "rotation_change";
const std::string kNewRotation = "new_rotation";
const std::string kPacketPerSecond = "packet_per_second";
const std::string kAssembledFramesPerSecond = "assembled_frames_per_second";
const std::string kAbnormalRenderInterval = "abnormal_render_interval";
const std::string kKeyFrameRecvCostMaxMs = "key_frame_recv_cost_max_ms";
const std::string kNackListCount = "nack_list_count";
const std::string kNackMaxRetryPacket = "nack_max_retry_packet";
const std::string kMaxRenderIntervalPerSecond = "max_render_interval_per_second";
const std::string kRenderFramerate = "render_framerate";
const std::string kInterpolationFrames = "interpolation_frames";
const std::string kSkipInterpolation = "skip_interpolation";
const std::string kInterpolationAvgMs = "interpolation_avg_ms";
const std::string kInterpolationDelayMs = "interpolation_delay_ms";
const std::string kVfiInit = "vfi_init";
const std::string kVfiDegrade = "vfi_degrade";
const std::string kVfiInitRet = "vfi_init_ret";
const std::string kSsrcDuration = "ssrc_duration";
const std::string kVeDelay = "ve_delay";
const std::string* const kAll[] = {&kStats, &kDecAverageElapsedMs, &kVsrAverageElapsedMs, &kVsrInitState, &kVsrShutDown, &kScreensrAverageElapsedMs, &kScreensrInitState, &kScreensrShutDown, &kCurrentDelay, &kJbmDelay, &kRenderDelay, &kVpmDelay, &kAssembledFrames, &kNetworkFrames, &kNetworkBFrames, &kNetworkFramerate, &kBitrate, &kNetworkKeyFrames, &kDecFrames, &kFecRecoveredPackets, &kRenderFrames, &kDropFrames, &kKeyFrameRequest, &kSkipFrames, &kResolution, &kBytes, &kNackBytes, &kFecBytes, &kPackets, &kDurationMs, &kFirstPacket, &kFirstFrame, &kResolutionChange, &kNewResolution, &kOnKeyFrame, &kSourceChanged, &kSourceSsrc, &kHwDecoding, &kMaxIntervalPerSecond, &kStuckTime, &kTemporalFrames, &kSpatialLayerChange, &kStreamSourceChange, &kDecodeQp, &kFractionLost, &kFractionLostPerSecond, &kFrameSpanAvg, &kFrameSpanMax, &kFrameSpanVar, &kFrameNackAvg, &kFrameNackMax, &kDecoderInitElapsedMs, &kRotationChange, &kNewRotation, &kPacketPerSecond, &kAssembledFramesPerSecond, &kAbnormalRenderInterval, &kKeyFrameRecvCostMaxMs, &kNackListCount, &kNackMaxRetryPacket, &kMaxRenderIntervalPerSecond, &kRenderFramerate, &kInterpolationFrames, &kSkipInterpolation, &kInterpolationAvgMs, &kInterpolationDelayMs, &kVfiInit, &kVfiDegrade, &kVfiInitRet, &kSsrcDuration, &kVeDelay};
}  // namespace video_recv_stream

namespace video_quality {
const std::string kStats = "stats";
const std::string kMeanTimeBetweenFreezesMs = "mean_time_between_freezes_ms";
const std::string kMeanFreezeDurationMs = "mean_freeze_duration_ms";
const std::string kTimeInHdPercentage = "time_in_hd_percentage";
const std::string kTimeInBlockyVideoPercentage = "time_in_blocky_video_percentage";
const std::string kNumberResolutionDownswitches = "number_resolution_downswitches";
const std::string kDurationMs = "duration_ms";
const std::string* const kAll[] = {&kStats, &kMeanTimeBetweenFreezesMs, &kMeanFreezeDurationMs, &kTimeInHdPercentage, &kTimeInBlockyVideoPercentage, &kNumberResolutionDownswitches, &kDurationMs};
}  // namespace video_quality

namespace audio_send_stream {
const std::string kStats = "stats";
const std::string kBytes = "bytes";
const std::string kNackBytes = "nack_bytes";
const std::string kFecBytes = "fec_bytes";
const std::string kPackets = "packets";
const std::string kBitrate = "bitrate";
const std::string kMediaBitrate = "media_bitrate";
const std::string kMediaPackets = "media_packets";
const std::string kPaddingBitrate = "padding_bitrate";
const std::string kAverageInterval = "average_interval";
const std::string kMaxInterval = "max_interval";
const std::string kMaxVolume = "max_volume";
const std::string kAverageVolume = "average_volume";
const std::string kVadRatio = "vad_ratio";
const std::string kDurationMs = "duration_ms";
const std::string kFirstPacket = "first_packet";
const std::string kAudioSendBps = "audio_send_bps";
const std::string kAudioNackBps = "audio_nack_bps";
const std::string kAudioCodecTargetBps = "audio_codec_target_bps";
const std::string kAudioCodecFbLossrate = "audio_codec_fb_lossrate";
const std::string* const kAll[] = {&kStats, &kBytes, &kNackBytes, &kFecBytes, &kPackets, &kBitrate, &kMediaBitrate, &kMediaPackets, &kPaddingBitrate, &kAverageInterval, &kMaxInterval, &kMaxVolume, &kAverageVolume, &kVadRatio, &kDurationMs, &kFirstPacket, &kAudioSendBps, &kAudioNackBps, &kAudioCodecTargetBps, &kAudioCodecFbLossrate};
}  // namespace audio_send_stream

namespace audio_recv_stream {
const std::string kStats = "stats";
const std::string kBytes = "bytes";
const std::string kBitrate = "bitrate";
const std::string kNackBytes = "nack_bytes";
const std::string kFecBytes = "fec_bytes";
const std::string kPackets = "packets";
const std::string kAverageInterval = "average_interval";
const std::string kMaxInterval = "max_interval";
const std::string kMaxJitter = "max_jitter";
const std::string kMaxJitterDetails = "max_jitter_details";
const std::string kIntervalVar = "interval_var";
const std::string kMaxVolume = "max_volume";
const std::string kAverageVolume = "average_volume";
const std::string kVadRatio = "vad_ratio";
const std::string kDurationMs = "duration_ms";
const std::string kFirstPacket = "first_packet";
const std::string kLastPacket = "last_packet";
const std::string kRecvLossrate = "recv_lossrate";
const std::string kDelayEstimate = "delay_estimate";
const std::string* const kAll[] = {&kStats, &kBytes, &kBitrate, &kNackBytes, &kFecBytes, &kPackets, &kAverageInterval, &kMaxInterval, &kMaxJitter, &kMaxJitterDetails, &kIntervalVar, &kMaxVolume, &kAverageVolume, &kVadRatio, &kDurationMs, &kFirstPacket, &kLastPacket, &kRecvLossrate, &kDelayEstimate};
}  // namespace audio_recv_stream

namespace audio_neteq {
const std::string kStats = "stats";
const std::string kAddZeroSamples = "add_zero_samples";
const std::string kCurrentBuffersizeMs = "current_buffersize_ms";
const std::string kPreferredBuffersizeMs = "preferred_buffersize_ms";
const std::string kJitterPeaksFound = "jitter_peaks_found";
const std::string kPacketLossrate = "packet_lossrate";
const std::string kPacketSeqLossrate = "packet_seq_lossrate";
const std::string kFormattedLossrate = "formatted_lossrate";
const std::string kAccelerateRate = "accelerate_rate";
const std::string kActiveAccelerateRate = "active_accelerate_rate";
const std::string kMaxAccelerateRatio = "max_accelerate_ratio";
const std::string kMaxPreemptiveRatio = "max_preemptive_ratio";
const std::string kPreemptiveRate = "preemptive_rate";
const std::string kExpandRate = "expand_rate";
const std::string kSpeechExpandRate = "speech_expand_rate";
const std::string kSecondaryDecodedRate = "secondary_decoded_rate";
const std::string kSecondaryDiscardRate = "secondary_discard_rate";
const std::string kRedundancyDecodedRate = "redundancy_decoded_rate";
const std::string kRedundancyDiscardRate = "redundancy_discard_rate";
const std::string kClockDriftPpm = "clock_drift_ppm";
const std::string kAverageWaitingTime = "average_waiting_time";
const std::string kMinWaitingTime = "min_waiting_time";
const std::string kMaxWaitingTime = "max_waiting_time";
const std::string kMidWaitingTime = "mid_waiting_time";
const std::string kDurationMs = "duration_ms";
const std::string kEmodelValue = "emodel_value";
const std::string kFrozenTime = "frozen_time";
const std::string kMaxContinueLossPackets = "max_continue_loss_packets";
const std::string kFlushedPackets = "flushed_packets";
const std::string kAudioUplinkRtt = "audio_uplink_rtt";
const std::string kSeverAverageWaitingTime = "sever_average_waiting_time";
const std::string kFrozen = "frozen";
const std::string kFrozenDuration = "frozen_duration";
const std::string kDecodedNormal = "decoded_normal";
const std::string kDecodedPlc = "decoded_plc";
const std::string kDecodedPlccng = "decoded_plccng";
const std::string kDecodedCng = "decoded_cng";
const std::string kDecodedMaxPlcCount = "decoded_max_plc_count";
const std::string kDecodedBadCase = "decoded_bad_case";
const std::string kAudioFrameVadDetails = "audio_frame_vad_details";
const std::string kAudioSmoothLevel = "audio_smooth_level";
const std::string kDeepExpandEnabled = "deep_expand_enabled";
const std::string* const kAll[] = {&kStats, &kAddZeroSamples, &kCurrentBuffersizeMs, &kPreferredBuffersizeMs, &kJitterPeaksFound, &kPacketLossrate, &kPacketSeqLossrate, &kFormattedLossrate, &kAccelerateRate, &kActiveAccelerateRate, &kMaxAccelerateRatio, &kMaxPreemptiveRatio, &kPreemptiveRate, &kExpandRate, &kSpeechExpandRate, &kSecondaryDecodedRate, &kSecondaryDiscardRate, &kRedundancyDecodedRate, &kRedundancyDiscardRate, &kClockDriftPpm, &kAverageWaitingTime, &kMinWaitingTime, &kMaxWaitingTime, &kMidWaitingTime, &kDurationMs, &kEmodelValue, &kFrozenTime, &kMaxContinueLossPackets, &kFlushedPackets, &kAudioUplinkRtt, &kSeverAverageWaitingTime, &kFrozen, &kFrozenDuration, &kDecodedNormal, &kDecodedPlc, &kDecodedPlccng, &kDecodedCng, &kDecodedMaxPlcCount, &kDecodedBadCase, &kAudioFrameVadDetails, &kAudioSmoothLevel, &kDeepExpandEnabled};
}  // namespace audio_neteq

namespace bwe {
const std::string kStats = "stats";
const std::string kLastProbeBitrate = "last_probe_bitrate";
const std::string kFeedbackPackets = "feedback_packets";
const std::string kAckBitrate = "ack_bitrate";
const std::string kDelayBaseBitrate = "delay_base_bitrate";
const std::string kLossBaseBitrate = "loss_base_bitrate";
const std::string kReportedBitrate = "reported_bitrate";
const std::string kLossrate = "lossrate";
const std::string kMaxLossrate = "max_lossrate";
const std::string kRtt = "rtt";
const std::string kMaxRtt = "max_rtt";
const std::string kDurationMs = "duration_ms";
const std::string kStatsUp = "stats_up";
const std::string kStatsDown = "stats_down";
const std::string kCcaChange = "cca_change";
const std::string kSrcCcaType = "src_cca_type";
const std::string kDestCcaType = "dest_cca_type";
const std::string kNetworkModel = "network_model";
const std::string kQueueDelay = "queue_delay";
const std::string kBitrateDetails = "bitrate_details";
const std::string kLossrateDetails = "lossrate_details";
const std::string kRttDetails = "rtt_details";
const std::string* const kAll[] = {&kStats, &kLastProbeBitrate, &kFeedbackPackets, &kAckBitrate, &kDelayBaseBitrate, &kLossBaseBitrate, &kReportedBitrate, &kLossrate, &kMaxLossrate, &kRtt, &kMaxRtt, &kDurationMs, &kStatsUp, &kStatsDown, &kCcaChange, &kSrcCcaType, &kDestCcaType, &kNetworkModel, &kQueueDelay, &kBitrateDetails, &kLossrateDetails, &kRttDetails};
}  // namespace bwe

namespace gpu_encoder_info {
const std::string kStats = "stats";
const std::string kVendorId = "vendor_id";
const std::string kDeviceId = "device_id";
const std::string kDriverVersion = "driver_version";
const std::string kFailedReason = "failed_reason";
const std::string kRtMax = "rt_max";
const std::string kRtMin = "rt_min";
const std::string kRtAverage = "rt_average";
const std::string kRtVar = "rt_var";
const std::string* const kAll[] = {&kStats, &kVendorId, &kDeviceId, &kDriverVersion, &kFailedReason, &kRtMax, &kRtMin, &kRtAverage, &kRtVar};
}  // namespace gpu_encoder_info

namespace video_codec_state {
const std::string kException = "exception";
const std::string kStateDescription = "state_description";
const std::string* const kAll[] = {&kException, &kStateDescription};
}  // namespace video_codec_state

namespace recv_transport_seq {
const std::string kStats = "stats";
const std::string kRecvLossrate = "recv_lossrate";
const std::string kTotalPackets = "total_packets";
const std::string kDurationMs = "duration_ms";
const std::string* const kAll[] = {&kStats, &kRecvLossrate, &kTotalPackets, &kDurationMs};
}  // namespace recv_transport_seq

namespace {
const StatsNameGroup kGroups[] = {
    {"modules", modules::kAll, 24},
    {"audio_mos", audio_mos::kAll, 9},
    {"audio_device_buffer", audio_device_buffer::kAll, 10},
    {"audio_device_info", audio_device_info::kAll, 7},
    {"audio_speaker_capturer_module", audio_speaker_capturer_module::kAll, 2},
    {"screen_capture", screen_capture::kAll, 4},
    {"video_capture", video_capture::kAll, 2},
    {"render", render::kAll, 7},
    {"system_info", system_info::kAll, 34},
    {"audio_processing", audio_processing::kAll, 30},
    {"network", network::kAll, 5},
    {"peerconnection", peerconnection::kAll, 20},
    {"connection", connection::kAll, 6},
    {"video_send_stream", video_send_stream::kAll, 87},
    {"video_recv_stream", video_recv_stream::kAll, 71},
    {"video_quality", video_quality::kAll, 7},
    {"audio_send_stream", audio_send_stream::kAll, 20},
    {"audio_recv_stream", audio_recv_stream::kAll, 19},
    {"audio_neteq", audio_neteq::kAll, 42},
    {"bwe", bwe::kAll, 22},
    {"gpu_encoder_info", gpu_encoder_info::kAll, 9},
    {"video_codec_state", video_codec_state::kAll, 2},
    {"recv_transport_seq", recv_transport_seq::kAll, 4},
};
}  // namespace

const StatsNameGroup* StatsNameGroups() { return kGroups; }
size_t StatsNameGroupCount() { return sizeof(kGroups) / sizeof(kGroups[0]); }

}  // namespace vela::media::stats_names
