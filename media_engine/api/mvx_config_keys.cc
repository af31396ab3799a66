#include "media_engine/api/mvx_config_keys.h"

namespace vela::media {

const std::string kAudioPreloadConfigKey = "audioPreloadConfig";
const std::string kBaseConfigKey = "baseConfig";
const std::string kNetworkMonitorConfigKey = "networkMonitorConfig";
const std::string kNetworkMonitorTrialConfigKey = "networkMonitorTrialConfig";
const std::string kAecConfigKey = "aecConfig";
const std::string kAudioDeviceConfigKey = "audioDeviceConfig";
const std::string kVideoMediaCodecConfigKey = "videoMediaCodecConfig";
const std::string kNsConfigV3Key = "nsConfigV3";
const std::string kNsProxyConfigKey = "nsProxyConfig";
const std::string kNsDspConfigKey = "nsDspConfig";
const std::string kNsTcnnv2ConfigKey = "nsTcnnv2Config";
const std::string kMusicDetectConfigKey = "musicDetectConfig";
const std::string kHowlingConfigV4Key = "howlingConfigV4";
const std::string kH264ConfigKey = "h264Config";
const std::string kH264ExtConfigKey = "h264ExtConfig";
const std::string kAv1ConfigKey = "av1Config";
const std::string kAv1DebugConfigKey = "av1DebugConfig";
const std::string kBweConfigKey = "bweConfig";
const std::string kBweTrialConfigKey = "bweTrialConfig";
const std::string kBbrConfigKey = "bbrConfig";
const std::string kBweConfigP2Key = "bweConfigP2";
const std::string kPacingConfigKey = "pacingConfig";
const std::string kAudioTransportConfigKey = "audioTransportConfig";
const std::string kStatsConfigKey = "statsConfig";
const std::string kStatsTrialConfigKey = "statsTrialConfig";
const std::string kStatsOptConfigKey = "statsOptConfig";
const std::string kConnectionConfigKey = "connectionConfig";
const std::string kConnectionTrialConfigKey = "connectionTrialConfig";
const std::string kUserIceConfigKey = "userIceConfig";
const std::string kSocketConfigKey = "socketConfig";
const std::string kRecorderConfigKey = "recorderConfig";
const std::string kMacAudioConfigKey = "macAudioConfig";
const std::string kAudioiOSConfigKey = "audioiOSConfig";
const std::string kAudioOhosConfigKey = "audioOhosConfig";
const std::string kAudioOhosBugfixConfigKey = "audioOhosBugfixConfig";
const std::string kAgcConfigKey = "agcConfig";
const std::string kAgcConfig2Key = "agcConfig2";
const std::string kAudioDumpConfigKey = "audioDumpConfig";
const std::string kAudioLogicRefineConfigKey = "audioLogicRefineConfig";
const std::string kAudioPreGainConfigKey = "AudioPreGainConfig";
const std::string kAudioVelaMosConfigKey = "audioVelaMosConfig";
const std::string kAudioVelaMosConfigV2Key = "audioVelaMosConfigV2";
const std::string kOptArcrtcPathConfigKey = "optArcrtcPathConfig";
const std::string kAudioCbLogRefConfigKey = "audioCbLogRefConfig";
const std::string kAudioSpkCapConfigKey = "audioSpkCapConfig";
const std::string kOpusConfigKey = "opusConfig";
const std::string kVpConfigKey = "vpConfig";
const std::string kAudioVolumeConfigKey = "audioVolumeConfig";
const std::string kRoiConfigKey = "roiConfig";
const std::string kClientVideoConfigKey = "clientVideoConfig";
const std::string kVelabeautyConfigKey = "velabeautyConfig";
const std::string kAudiogroupConfigKey = "audiogroupConfig";
const std::string kVideodenoiseConfigKey = "videodenoiseConfig";
const std::string kOptimpreprocessConfigKey = "optimpreprocessConfig";
const std::string kVideoSR5ConfigKey = "videoSR5Config";
const std::string kScreenSrConfigKey = "ScreenSrConfig";
const std::string kPublishConfigKey = "publishConfig";
const std::string kPublishConfigV2Key = "publishConfigV2";
const std::string kSubscribeConfigKey = "subscribeConfig";
const std::string kScreenShareConfigKey = "screenShareConfig";
const std::string kScreenShareTrialConfigKey = "screenShareTrialConfig";
const std::string kScreenUpdateConfigKey = "screenUpdateConfig";
const std::string kAutoFlowedScreenConfigKey = "autoFlowedScreenConfig";
const std::string kCameraVideoConfigKey = "cameraVideoConfig";
const std::string kVideoFecConfigKey = "videoFecConfig";
const std::string kVideoFecConfigV2Key = "videoFecConfigV2";
const std::string kVideoSimExpConfigKey = "videoSimExpConfig";
const std::string kCpuOveruseConfigKey = "cpuOveruseConfig";
const std::string kDynPerformanceConfigKey = "dynPerformanceConfig";
const std::string kCameraCapturerConfigKey = "cameraCapturerConfig";
const std::string kVideoCapturerConfigKey = "videoCapturerConfig";
const std::string kVideoDeviceConfigKey = "videoDeviceConfig";
const std::string kVideoPipelineConfigKey = "videoPipelineConfig";
const std::string kSdkConfigKey = "sdkConfig";
const std::string kSdkTrialConfigKey = "sdkTrialConfig";
const std::string kSignalConfigKey = "signalConfig";
const std::string kSignalTrialConfigKey = "signalTrialConfig";
const std::string kSignalBigConferenceOptimizeConfigKey = "signalBigConferenceOptimizeConfig";
const std::string kSignalTranpsortPoolConfigKey = "signalTranpsortPoolConfig";
const std::string kP2pConfigKey = "p2pConfig";
const std::string kP2pSignalingConfigKey = "p2pSignalingConfig";
const std::string kP2pCalleeConfigKey = "p2pCalleeConfig";
const std::string kP2pStatsConfigKey = "p2pStatsConfig";
const std::string kP2pRecordConfigKey = "p2pRecordConfig";
const std::string kNetworkDiagConfigKey = "networkDiagConfig";
const std::string kAudioDeviceParametersKey = "audioDeviceParameters";
const std::string kAudioDeviceBuiltInConfigKey = "audioDeviceBuiltInConfig";
const std::string kNeteqConfigv2Key = "neteqConfigv2";
const std::string kCaptureOutputUsageConfigv2Key = "captureOutputUsageConfigv2";
const std::string kUltrasonicConfigKey = "ultrasonicConfig";
const std::string kAudioLoopbackConfigKey = "audioLoopbackConfig";
const std::string kExAudioProcessingConfigKey = "exAudioProcessingConfig";
const std::string kExQrvEvstProcessingConfigKey = "exQrvEvstProcessingConfig";
const std::string kExQrvS3d0ConfigKey = "exQrvS3d0Config";
const std::string kBqdConfigKey = "bqdConfig";
const std::string kQrvAecConfigV2Key = "qrvAecConfigV2";
const std::string kQrvAuxConfigKey = "qrvAuxConfig";
const std::string kQrvAux2ConfigKey = "qrvAux2Config";
const std::string kQrvAux3ConfigKey = "qrvAux3Config";
const std::string kQrvGConfigV2Key = "qrvGConfigV2";
const std::string kQrvG2ConfigKey = "qrvG2Config";
const std::string kQrvAux4ConfigV2Key = "qrvAux4ConfigV2";
const std::string kLogConfigKey = "logConfig";
const std::string kGpuEncoderInfoConfigKey = "gpuEncoderInfoConfig";
const std::string kWinArrayConfigKey = "winArrayConfig";
const std::string kAndroidHwDeviceConfigKey = "androidHwDeviceConfig";
const std::string kBluetoothConfigKey = "bluetoothConfig";
const std::string kEndToEnd3ConfigKey = "endToEnd3Config";
const std::string kProjectionConfigKey = "projectionConfig";
const std::string kAudioSFUConfigV1Key = "audioSFUConfigV1";
const std::string kOnePCConfigV1Key = "onePCConfigV1";
const std::string kZanConfigKey = "zanConfig";
const std::string kSimulcastConfigKey = "simulcastConfig";
const std::string kGeneralSimConfigKey = "generalSimConfig";
const std::string kGeneralSimConfigP2Key = "generalSimConfigP2";
const std::string kSimHotFixConfigKey = "simHotFixConfig";
const std::string kPublishHotFixConfigKey = "publishHotFixConfig";
const std::string kArcRTCAudioConfigKey = "arcRTCAudioConfig";
const std::string kArcRTCOverallAudioConfigKey = "arcRTCOverallAudioConfig";
const std::string kVideoCodecConfigKey = "videoCodecConfig";
const std::string kHardwareInfoConfigKey = "hardwareInfoConfig";
const std::string kVideoAdapterConfigKey = "videoAdapterConfig";
const std::string kLinkClientConfigKey = "linkClientConfig";
const std::string kArcRTCVideoConfigKey = "arcRTCVideoConfig";
const std::string kArcRTCAlgoConfigKey = "arcRTCAlgoConfig";
const std::string kArcRTCFailoverConfigKey = "arcRTCFailoverConfig";
const std::string kArcRTCSdkConfigKey = "arcRTCSdkConfig";
const std::string kOpen264DebugConfigKey = "open264DebugConfig";
const std::string kVideoOhosConfigKey = "videoOhosConfig";
const std::string kVideoRenderConfigKey = "videoRenderConfig";
const std::string kVideoRenderOptConfigKey = "videoRenderOptConfig";
const std::string kVideoRenderAPIConfigKey = "videoRenderAPIConfig";
const std::string kLogFileConfigKey = "logFileConfig";
const std::string kSrtpConfigKey = "srtpConfig";
const std::string kDevicePerformanceConfigKey = "devicePerformanceConfig";
const std::string kFrameBufferConfigKey = "frameBufferConfig";
const std::string kVideoDumpConfigKey = "videoDumpConfig";
const std::string kVfiConfigKey = "vfiConfig";
const std::string kDplcConfigV3Key = "dplcConfigV3";
const std::string kVideoEnhancementConfigKey = "videoEnhancementConfig";
const std::string kTurnRequestConfigKey = "turnRequestConfig";
const std::string kTurnSelectConfigKey = "turnSelectConfig";
const std::string kServerBWEConfigKey = "serverBWEConfig";
const std::string kDegradationConfigKey = "degradationConfig";
const std::string kRmccConfigKey = "rmccConfig";
const std::string kSimultaneousInterpretationConfigKey = "simultaneousInterpretationConfig";
const std::string kOnepcDefaultCodecConfigKey = "onepcDefaultCodecConfig";
const std::string kSdpConfigKey = "sdpConfig";
const std::string kConnectionSwitchConfigKey = "connectionSwitchConfig";
const std::string kDummyCodecConfigKey = "dummyCodecConfig";
const std::string kRtmpConfigKey = "rtmpConfig";
const std::string kRepubConfigKey = "repubConfig";

const std::array<const std::string*, 152> kMvxConfigSectionKeys = {
    &kAudioPreloadConfigKey,
    &kBaseConfigKey,
    &kNetworkMonitorConfigKey,
    &kNetworkMonitorTrialConfigKey,
    &kAecConfigKey,
    &kAudioDeviceConfigKey,
    &kVideoMediaCodecConfigKey,
    &kNsConfigV3Key,
    &kNsProxyConfigKey,
    &kNsDspConfigKey,
    &kNsTcnnv2ConfigKey,
    &kMusicDetectConfigKey,
    &kHowlingConfigV4Key,
    &kH264ConfigKey,
    &kH264ExtConfigKey,
    &kAv1ConfigKey,
    &kAv1DebugConfigKey,
    &kBweConfigKey,
    &kBweTrialConfigKey,
    &kBbrConfigKey,
    &kBweConfigP2Key,
    &kPacingConfigKey,
    &kAudioTransportConfigKey,
    &kStatsConfigKey,
    &kStatsTrialConfigKey,
    &kStatsOptConfigKey,
    &kConnectionConfigKey,
    &kConnectionTrialConfigKey,
    &kUserIceConfigKey,
    &kSocketConfigKey,
    &kRecorderConfigKey,
    &kMacAudioConfigKey,
    &kAudioiOSConfigKey,
    &kAudioOhosConfigKey,
    &kAudioOhosBugfixConfigKey,
    &kAgcConfigKey,
    &kAgcConfig2Key,
    &kAudioDumpConfigKey,
    &kAudioLogicRefineConfigKey,
    &kAudioPreGainConfigKey,
    &kAudioVelaMosConfigKey,
    &kAudioVelaMosConfigV2Key,
    &kOptArcrtcPathConfigKey,
    &kAudioCbLogRefConfigKey,
    &kAudioSpkCapConfigKey,
    &kOpusConfigKey,
    &kVpConfigKey,
    &kAudioVolumeConfigKey,
    &kRoiConfigKey,
    &kClientVideoConfigKey,
    &kVelabeautyConfigKey,
    &kAudiogroupConfigKey,
    &kVideodenoiseConfigKey,
    &kOptimpreprocessConfigKey,
    &kVideoSR5ConfigKey,
    &kScreenSrConfigKey,
    &kPublishConfigKey,
    &kPublishConfigV2Key,
    &kSubscribeConfigKey,
    &kScreenShareConfigKey,
    &kScreenShareTrialConfigKey,
    &kScreenUpdateConfigKey,
    &kAutoFlowedScreenConfigKey,
    &kCameraVideoConfigKey,
    &kVideoFecConfigKey,
    &kVideoFecConfigV2Key,
    &kVideoSimExpConfigKey,
    &kCpuOveruseConfigKey,
    &kDynPerformanceConfigKey,
    &kCameraCapturerConfigKey,
    &kVideoCapturerConfigKey,
    &kVideoDeviceConfigKey,
    &kVideoPipelineConfigKey,
    &kSdkConfigKey,
    &kSdkTrialConfigKey,
    &kSignalConfigKey,
    &kSignalTrialConfigKey,
    &kSignalBigConferenceOptimizeConfigKey,
    &kSignalTranpsortPoolConfigKey,
    &kP2pConfigKey,
    &kP2pSignalingConfigKey,
    &kP2pCalleeConfigKey,
    &kP2pStatsConfigKey,
    &kP2pRecordConfigKey,
    &kNetworkDiagConfigKey,
    &kAudioDeviceParametersKey,
    &kAudioDeviceBuiltInConfigKey,
    &kNeteqConfigv2Key,
    &kCaptureOutputUsageConfigv2Key,
    &kUltrasonicConfigKey,
    &kAudioLoopbackConfigKey,
    &kExAudioProcessingConfigKey,
    &kExQrvEvstProcessingConfigKey,
    &kExQrvS3d0ConfigKey,
    &kBqdConfigKey,
    &kQrvAecConfigV2Key,
    &kQrvAuxConfigKey,
    &kQrvAux2ConfigKey,
    &kQrvAux3ConfigKey,
    &kQrvGConfigV2Key,
    &kQrvG2ConfigKey,
    &kQrvAux4ConfigV2Key,
    &kLogConfigKey,
    &kGpuEncoderInfoConfigKey,
    &kWinArrayConfigKey,
    &kAndroidHwDeviceConfigKey,
    &kBluetoothConfigKey,
    &kEndToEnd3ConfigKey,
    &kProjectionConfigKey,
    &kAudioSFUConfigV1Key,
    &kOnePCConfigV1Key,
    &kZanConfigKey,
    &kSimulcastConfigKey,
    &kGeneralSimConfigKey,
    &kGeneralSimConfigP2Key,
    &kSimHotFixConfigKey,
    &kPublishHotFixConfigKey,
    &kArcRTCAudioConfigKey,
    &kArcRTCOverallAudioConfigKey,
    &kVideoCodecConfigKey,
    &kHardwareInfoConfigKey,
    &kVideoAdapterConfigKey,
    &kLinkClientConfigKey,
    &kArcRTCVideoConfigKey,
    &kArcRTCAlgoConfigKey,
    &kArcRTCFailoverConfigKey,
    &kArcRTCSdkConfigKey,
    &kOpen264DebugConfigKey,
    &kVideoOhosConfigKey,
    &kVideoRenderConfigKey,
    &kVideoRenderOptConfigKey,
    &kVideoRenderAPIConfigKey,
    &kLogFileConfigKey,
    &kSrtpConfigKey,
    &kDevicePerformanceConfigKey,
    &kFrameBufferConfigKey,
    &kVideoDumpConfigKey,
    &kVfiConfigKey,
    &kDplcConfigV3Key,
    &kVideoEnhancementConfigKey,
    &kTurnRequestConfigKey,
    &kTurnSelectConfigKey,
    &kServerBWEConfigKey,
    &kDegradationConfigKey,
    &kRmccConfigKey,
    &kSimultaneousInterpretationConfigKey,
    &kOnepcDefaultCodecConfigKey,
    &kSdpConfigKey,
    &kConnectionSwitchConfigKey,
    &kDummyCodecConfigKey,
    &kRtmpConfigKey,
    &kRepubConfigKey,
};

const std::string kVideoProfileName90P = "90P";
const std::string kVideoProfileName180P = "180P";
const std::string kVideoProfileName360P = "360P";
const std::string kVideoProfileName720P = "720P";
const std::string kVideoProfileName1080P = "1080P";

}  // namespace vela::media
