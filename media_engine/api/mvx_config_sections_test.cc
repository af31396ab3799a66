// Section readers: one table of cases per area, each case a configuration
// text applied to a fresh object and the fields it must produce.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <json/reader.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/api/simulcast_config_helper.h"

namespace vela::media {
namespace {

using testing::LogCapture;

// The text is a plain pointer, which suits the string literals in the tables because they live for
// the whole program. The check returns void, which gtest's ASSERT macros require of the function
// they sit in. A failed ASSERT leaves just that lambda, so the loop in RunCases still goes on to
// the next case.
struct Case {
  const char* text;
  // std::function lets lambdas of different closure types share one vector. The const reference
  // means a check can read the object but cannot alter it.
  std::function<void(const MvxConfig&)> check;
};

// Each case gets a new MvxConfig, so a default expected by one case cannot be a leftover from the
// case before it, and the order of a table has no effect on the objects. Tests about values that
// survive from one update to the next need their own object and do not go through this helper.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The checks are small lambdas that look alike in a failure report. The trace adds the
    // configuration text to each failure raised while the case runs, which tells the cases apart.
    SCOPED_TRACE(c.text);
    MvxConfig config;
    config.UpdateConfig(c.text);
    // The check runs while WithLock holds the object and reads members straight from the reference
    // it is handed. The Get functions used elsewhere in these tests are left out of the checks.
    config.WithLock([&](const MvxConfig& locked) { c.check(locked); });
  }
}

// The layer lists depend on "lowestVersion": 10 lets them through, while 11 or a missing key
// leaves them empty even when a layer is enabled. Scalars are converted on their own: the string
// "0.75" becomes 0.75, and an object in the same place leaves the threshold at 0.6. An object
// where the camera list is expected gives an empty table.
TEST(MvxConfigSections, Simulcast) {
  RunCases({
      {R"({"simulcastConfig":{"lowestVersion":10,"camera":[
          {"width":1280,"height":720,"enable":true},{"width":320,"height":180,"enable":true},
          {"width":640,"height":360}]}})",
       [](const MvxConfig& c) {
         const auto& s = c.simulcast_config_;
         // The size is asserted rather than expected because the lines below index into the
         // vector, and a short vector would be read past its end.
         ASSERT_EQ(s.camera_bitrate_table.size(), 3u);
         // Layers are ordered by area, smallest first, not by their place in the text. The input
         // order is 1280x720 (921600), 320x180 (57600), 640x360 (230400), which comes out as 320,
         // 640, 1280.
         EXPECT_EQ(s.camera_bitrate_table[0].width, 320);
         EXPECT_EQ(s.camera_bitrate_table[1].width, 640);
         EXPECT_EQ(s.camera_bitrate_table[2].width, 1280);
         // The table takes all three entries, but the active list takes those with "enable" set.
         // The 640x360 entry has no such key, so it is in the table and not here, and the
         // remaining two keep the ascending order.
         ASSERT_EQ(s.camera_active_layers.size(), 2u);
         EXPECT_EQ(s.camera_active_layers[0].width, 320);
         EXPECT_EQ(s.camera_active_layers[1].width, 1280);
       }},
      {R"({"simulcastConfig":{"lowestVersion":11,"qos":3,"camera":[{"width":1,"height":1,"enable":true}]}})",
       [](const MvxConfig& c) {
         // Version 11 shuts out the layer lists even though the one camera entry is valid and
         // enabled.
         EXPECT_TRUE(c.simulcast_config_.camera_bitrate_table.empty());
         EXPECT_TRUE(c.simulcast_config_.camera_active_layers.empty());
         // The version rule covers the layers and not the whole section: "qos" is still read when
         // the lists are refused.
         EXPECT_EQ(c.simulcast_config_.qos_version, 3);
       }},
      {R"({"simulcastConfig":{"camera":[{"width":1,"height":1,"enable":true}]}})",
       [](const MvxConfig& c) { EXPECT_TRUE(c.simulcast_config_.camera_active_layers.empty()); }},
      {R"({"simulcastConfig":{"adaptUsageThres":"0.75"}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.simulcast_config_.adapt_usage_threshold, 0.75f); }},
      {R"({"simulcastConfig":{"adaptUsageThres":{}}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.simulcast_config_.adapt_usage_threshold, 0.6f); }},
      {R"({"simulcastConfig":{"lowestVersion":10,"camera":{"width":1}}})",
       [](const MvxConfig& c) { EXPECT_TRUE(c.simulcast_config_.camera_bitrate_table.empty()); }},
      {R"({"simulcastConfig":{"lowestVersion":10,"camera":[{"width":"640x","height":360},5]}})",
       [](const MvxConfig& c) {
         // The bare number 5 is not an object, yet it still takes a place in the table with its
         // sizes at 0. The length of the table therefore follows the length of the JSON array.
         ASSERT_EQ(c.simulcast_config_.camera_bitrate_table.size(), 2u);
         // "640x" does not convert: the width stays 0, both layers are zero-area.
         EXPECT_EQ(c.simulcast_config_.camera_bitrate_table[0].width, 0);
         // Both areas are 0 here (0 x 360 and 0 x 0), so the sort sees a tie and input order
         // decides. The entry with height 360 came first and stays first.
         EXPECT_EQ(c.simulcast_config_.camera_bitrate_table[0].height, 360);
         EXPECT_EQ(c.simulcast_config_.camera_bitrate_table[1].height, 0);
       }},
      // Equal areas keep their order; areas beyond 32 bits sort by their true size.
      {R"({"simulcastConfig":{"lowestVersion":10,"screen":[
          {"width":100000,"height":100000,"maxFramerate":1},{"width":20,"height":5,"maxFramerate":2},
          {"width":10,"height":10,"maxFramerate":3}]}})",
       [](const MvxConfig& c) {
         const auto& t = c.simulcast_config_.screen_bitrate_table;
         ASSERT_EQ(t.size(), 3u);
         // The frame rates 1, 2 and 3 serve as labels for the input order. 20x5 and 10x10 both
         // have area 100, so labels 2 and 3 keep their relative order; an unstable sort could swap
         // them.
         EXPECT_EQ(t[0].max_framerate, 2);
         EXPECT_EQ(t[1].max_framerate, 3);
         // 100000 x 100000 is 10000000000, more than a 32-bit integer can hold, so the product has
         // to be formed in a wider type for the comparison to be meaningful.
         EXPECT_EQ(t[2].max_framerate, 1);
       }},
  });
}

// "lowestProfile" accepts 1, while -1 and 5 both end at 0. The log capture is opened before the
// table runs because the count after it is a total over all the cases.
TEST(MvxConfigSections, GeneralSimulcast) {
  LogCapture log;
  RunCases({
      {R"({"generalSimConfig":{"simLayerNum":3,"lowestVersion":11}})",
       [](const MvxConfig& c) {
         const auto& g = c.general_sim_config_;
         // A closed gate overwrites the requested 3 layers with 0, sets both tLayerNum fields to 1
         // and clears allowNonRequest, so a reader of the struct needs no version check of its
         // own.
         EXPECT_EQ(g.simLayerNum, 0);
         EXPECT_EQ(g.tLayerNum, 1);
         EXPECT_EQ(g.tLayerNumScreen, 1);
         EXPECT_FALSE(g.allowNonRequest);
         // The version sent by the server is not part of that reset and stays readable after the
         // section has been closed.
         EXPECT_EQ(g.lowestVersion, 11);
       }},
      {R"({"generalSimConfig":{"simLayerNum":3,"lowestVersion":10}})",
       [](const MvxConfig& c) {
         // The comparison includes equality: 10 against the local version 10 leaves the gate open,
         // and the requested 3 layers and allowNonRequest stand.
         EXPECT_EQ(c.general_sim_config_.simLayerNum, 3);
         EXPECT_TRUE(c.general_sim_config_.allowNonRequest);
       }},
      {R"({"generalSimConfig":{"lowestProfile":-1}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.general_sim_config_.lowestProfile, 0); }},
      {R"({"generalSimConfig":{"lowestProfile":5}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.general_sim_config_.lowestProfile, 0); }},
      {R"({"generalSimConfig":{"lowestProfile":1}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.general_sim_config_.lowestProfile, 1); }},
      // Without "lowestVersion" the server's version counts as unknown: the gate closes.
      {R"({"generalSimConfig":{}})",
       [](const MvxConfig& c) {
         // The expectation starts from a default object and changes one field. Closing an empty
         // section thus differs from a default struct in allowNonRequest alone.
         GeneralSimulcastConfig expected;
         expected.allowNonRequest = false;
         EXPECT_EQ(c.general_sim_config_, expected);
         EXPECT_TRUE(c.general_sim_config_.ignoreNonUnsub);
       }},
  });
  // Every case but the one with "lowestVersion" 10 closes once.
  EXPECT_EQ(log.Count("GeneralSimulcastConfig: closing simulcast config. localVersion: 10"), 5u);
  // Version 11 would close this section as well, but the text already carries the values that
  // closing would write: 0, 1, 1 and false. With nothing left to change, no message is logged.
  MvxConfig quiet;
  // The five messages counted above would also satisfy the Contains check below, so the capture
  // has to be emptied before the quiet update.
  log.Clear();
  quiet.UpdateConfig(R"({"generalSimConfig":{"simLayerNum":0,"tLayerNum":1,"tLayerNumScreen":1,
                         "allowNonRequest":false,"lowestVersion":11}})");
  EXPECT_FALSE(log.Contains("GeneralSimulcastConfig: closing"));
}

// These rules combine several sections, so one config object is carried through the test and the
// second update builds on the state left by the first. The helper checks further down work on
// separate SimulcastConfig objects that they change in place.
TEST(MvxConfigSections, SimulcastRules) {
  const char* kBase = R"({"generalSimConfig":{"simLayerNum":3,"lowestVersion":10},
      "publishConfig":{"camera":{"parameters":[{"framerate":30,"resolution":{"width":1280,"height":720}}]}}})";
  MvxConfig config;
  LogCapture log;
  // This text has no "simulcastConfig" section, so there are no server layers to use.
  // GetSimulcastConfig has to build them from the general section and the first camera entry.
  config.UpdateConfig(kBase);
  auto simulcast = config.GetSimulcastConfig();
  // The three layers come from "simLayerNum" 3, with the 1280x720 camera entry at 30 frames as
  // their source.
  EXPECT_EQ(simulcast.camera_active_layers.size(), 3u);
  EXPECT_EQ(simulcast.lowest_valid_version, 10);
  EXPECT_TRUE(log.Contains("Generating Simulcast Config. Layer num: 3"));

  // Server layers with a different frame rate than the first camera entry.
  config.UpdateConfig(R"({"simulcastConfig":{"lowestVersion":10,
      "camera":[{"width":1280,"height":720,"maxFramerate":30,"enable":true}],
      "screen":[{"width":1920,"height":1080,"maxFramerate":5,"enable":true}]},
      "publishConfig":{"camera":{"parameters":[{"framerate":15,"resolution":{"width":1280,"height":720}}]}}})");
  // Server layer and camera entry agree on 1280x720 and differ in frame rate alone, 30 against 15.
  // That is enough to drop the camera layers.
  simulcast = config.GetSimulcastConfig();
  EXPECT_TRUE(simulcast.camera_active_layers.empty());
  // The mismatch is judged for the camera by itself. The screen layer at 5 frames has no
  // counterpart in the camera entry and stays.
  EXPECT_EQ(simulcast.screen_active_layers.size(), 1u);
  EXPECT_TRUE(log.Contains("camera config mismatch. Closing simulcast."));

  // The layers below are generated for 1280x720. A 1920x1080 source exceeds that in both
  // directions and loses them. 1280x960 also has more pixels, 1228800 against 921600, yet it keeps
  // them, so a larger area or a larger height alone does not close simulcast.
  const struct {
    int width, height;
    bool kept;
  } sources[] = {{1920, 1080, false}, {640, 480, true}, {1280, 960, true}};
  for (const auto& s : sources) {
    // A new section is filled on each pass because the check empties the one it is given; a shared
    // one would stay empty after the 1920x1080 row.
    SimulcastConfig section;
    SimulcastConfigHelper::GenerateLayers(section, 3, 1280, 720, 30, 1, 0, 0, 0);
    config.CheckSimulcastSourceResolution(section, s.width, s.height, false);
    EXPECT_EQ(!section.camera_active_layers.empty(), s.kept) << s.width;
    // The bitrate table is cleared together with the active layers, so the two lists never
    // disagree in these rows. The width is printed because the loop has no trace to name the row.
    EXPECT_EQ(!section.camera_bitrate_table.empty(), s.kept) << s.width;
  }
  // With the second argument false the layers go whatever the third one says, so both values of
  // the third are tried.
  for (bool encoder : {true, false}) {
    SimulcastConfig section;
    SimulcastConfigHelper::GenerateLayers(section, 3, 1280, 720, 30, 1, 0, 0, 0);
    // The camera layers are copied over so that the screen list is certain to have content before
    // the call. Without that, the check for an empty screen list could pass with nothing having
    // been cleared.
    section.screen_active_layers = section.camera_active_layers;
    config.CheckSimulcastSupport(section, false, encoder);
    EXPECT_TRUE(section.camera_active_layers.empty() && section.screen_active_layers.empty());
  }
  SimulcastConfig kept;
  SimulcastConfigHelper::GenerateLayers(kept, 3, 1280, 720, 30, 1, 0, 0, 0);
  // With both flags true the section is left as it was. This is the counterpart that shows the
  // loop above was not passing on layers that had never been generated.
  config.CheckSimulcastSupport(kept, true, true);
  EXPECT_FALSE(kept.camera_active_layers.empty());

  // One object serves both calls, so their order matters. The call with true must leave the flags
  // alone and comes first; the call with false then clears decoding and camera encoding together.
  // In the reverse order the first expectation would find them already cleared.
  Av1Config av1;
  av1.enable_decode = av1.enable_camera_encode = true;
  config.DisableAv1ForMultiPc(av1, true);
  EXPECT_TRUE(av1.enable_decode);
  config.DisableAv1ForMultiPc(av1, false);
  EXPECT_FALSE(av1.enable_decode || av1.enable_camera_encode);
}

// Invalid values are handled field by field here, and what they fall back to depends on the
// record. A missing optional stays empty, while the "adapt" record replaces a sample rate of 24000
// with 48000, although "playout" accepts the same number.
TEST(MvxConfigSections, AudioDevice) {
  RunCases({
      {R"({"audioDeviceConfig":{"common":{"softwareAec":false}}})",
       [](const MvxConfig& c) {
         AudioDeviceConfig expected;
         expected.software_aec = false;
         EXPECT_EQ(c.audio_device_config_, expected);
       }},
      {R"({"audioDeviceConfig":{"record":{"sampleRate":22050},"playout":{"sampleRate":24000,"volume":-1}}})",
       [](const MvxConfig& c) {
         // 22050 is refused for recording, and the optional then holds no value rather than 0, so
         // a caller can tell "not configured" from a real rate. A volume of -1 is treated in the
         // same way.
         EXPECT_FALSE(c.audio_device_config_.record.sample_rate.has_value());
         // Comparing an optional with a plain number is true just when it holds a value and that
         // value matches, so no separate has_value check is needed.
         EXPECT_EQ(c.audio_device_config_.playout.sample_rate, 24000);
         EXPECT_FALSE(c.audio_device_config_.playout.volume.has_value());
       }},
      {R"({"audioDeviceConfig":{"adapt":{"audioSampleRate":24000}}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.audio_device_config_.adapt.audioSampleRate, 48000); }},
      {R"({"audioDeviceConfig":{"adaptV2":{"audioMode":2},"adapt":{"audioMode":4}}})",
       [](const MvxConfig& c) {
         // When both records are present "adaptV2" wins, whatever their order in the text:
         // audioMode is 2 from it, not 4 from "adapt". Fields it does not name take the values -1,
         // 0 and 0, which are not those of the older record.
         EXPECT_EQ(c.audio_device_config_.adapt.audioSource, -1);
         EXPECT_EQ(c.audio_device_config_.adapt.audioMode, 2);
         EXPECT_EQ(c.audio_device_config_.adapt.audioApi, 0);
         EXPECT_EQ(c.audio_device_config_.adapt.audioSampleRate, 0);
       }},
      {R"({"audioDeviceConfig":{"adapt":{"audioMode":2}}})",
       [](const MvxConfig& c) {
         // The same single key under "adapt" gives 7 for both audioSource and audioApi, where
         // "adaptV2" gave -1 and 0. The two records must not share one set of fallbacks.
         EXPECT_EQ(c.audio_device_config_.adapt.audioSource, 7);
         EXPECT_EQ(c.audio_device_config_.adapt.audioApi, 7);
       }},
      {R"({"audioDeviceConfig":{"bluetooth":{"useJavaAudioClass":false,"streamType":11}}})",
       [](const MvxConfig& c) {
         // audioApi is derived from "useJavaAudioClass": an explicit false gives 8, while an empty
         // bluetooth object gives 0. A missing key is therefore not the same as false.
         EXPECT_EQ(c.audio_device_config_.bluetooth_adapt.audioApi, 8);
         // A stream type of 11 is not taken over and the field ends at 0.
         EXPECT_EQ(c.audio_device_config_.bluetooth_adapt.streamType, 0);
       }},
      {R"({"audioDeviceConfig":{"bluetooth":{}}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.audio_device_config_.bluetooth_adapt.audioApi, 0); }},
      {R"({"audioDeviceConfig":{"recordOptions":{"force":true}}})",
       [](const MvxConfig& c) { EXPECT_TRUE(c.audio_device_config_.record_options.empty()); }},
      {R"({"audioDeviceConfig":{"recordOptions":[{},{"audioSource":11,"audioSampleRate":48000}]}})",
       [](const MvxConfig& c) {
         // An empty object still becomes a list entry, so positions match the JSON array. In the
         // case before, "recordOptions" is an object instead of an array and produces no entries
         // at all.
         ASSERT_EQ(c.audio_device_config_.record_options.size(), 2u);
         EXPECT_EQ(c.audio_device_config_.record_options[0], AudioRecordOption{});
         // An audio source of 11 is replaced by 7, but the entry is kept and its valid sample rate
         // of 48000 still applies.
         EXPECT_EQ(c.audio_device_config_.record_options[1].audio_source, 7);
         EXPECT_EQ(c.audio_device_config_.record_options[1].sample_rate, 48000);
       }},
      {R"({"audioDeviceConfig":{"common":{"javaAudioSource":-1}}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.audio_device_config_.java_audio_source, 7); }},
  });
  // The hardware switches of the adapt records follow the named switches.
  for (bool on : {false, true}) {
    // The section itself carries no hardware keys, so the two values must come from the switches.
    // Running with both false and true rules out a match with a fixed default. The switches are
    // set before the text is applied so that they are in place when the section is read.
    MvxConfig config;
    config.UpdateGrayConfig("applyRecordingHardwareAec", on);
    config.UpdateGrayConfig("applyRecordingHardwareNS", on);
    config.UpdateConfig(R"({"audioDeviceConfig":{"adapt":{}}})");
    // Snapshot takes a pointer to a member and so reaches a section without a Get function for it.
    const auto adapt = config.Snapshot(&MvxConfig::audio_device_config_).adapt;
    EXPECT_EQ(adapt.useHardwareAEC, on);
    EXPECT_EQ(adapt.useHardwareNS, on);
  }
}

// A string counts as a number when the whole of it converts, and a field that fails leaves its
// neighbours alone. The transaction options are stricter, as one bad interval discards the group.
TEST(MvxConfigSections, CameraVideoAndSignal) {
  RunCases({
      {R"({"cameraVideoConfig":{"maxQP":40}})",
       [](const MvxConfig& c) {
         CameraVideoConfig expected;
         expected.max_qp = 40;
         EXPECT_EQ(c.camera_video_config_, expected);
       }},
      {R"({"cameraVideoConfig":{"maxQP":"40x","minQP":60}})",
       [](const MvxConfig& c) {
         // "40x" has trailing text and does not convert, so the maximum stays at 46. The minimum
         // in the same section is still applied.
         EXPECT_EQ(c.camera_video_config_.max_qp, 46);
         // The two limits are read independently and are not compared with each other: 60 is
         // accepted although the maximum is 46.
         EXPECT_EQ(c.camera_video_config_.min_qp, 60);
       }},
      {R"({"signalConfig":{}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.kSignalConfig, SignalConfig{}); }},
      {R"({"signalConfig":{"clientTransactionOptions":{"intervals":[1000,2000,3000]}}})",
       [](const MvxConfig& c) {
         EXPECT_EQ(c.kSignalConfig.client_transaction_options.intervals,
                   (std::vector<uint32_t>{1000, 2000, 3000}));
       }},
      {R"({"signalConfig":{"clientTransactionOptions":{"intervals":[1000,"abc"],"lifeTime":1}}})",
       [](const MvxConfig& c) {
         // One entry that is not a number rejects the whole options object. Neither the valid 1000
         // nor "lifeTime" is applied, so a half-read retry schedule cannot come into use.
         EXPECT_EQ(c.kSignalConfig.client_transaction_options, ClientTransactionOptions{});
       }},
      {R"({"signalConfig":{"clientTransactionOptions":{"intervals":5}}})",
       [](const MvxConfig& c) {
         // A bare number in place of the list gives no intervals.
         EXPECT_TRUE(c.kSignalConfig.client_transaction_options.intervals.empty());
       }},
      {R"({"signalConfig":{"clientTransactionOptions":{"intervals":{"a":1}}}})",
       [](const MvxConfig& c) {
         // An object in place of the list leaves the options equal to a default object, and its
         // member value 1 is not picked up as an interval.
         EXPECT_EQ(c.kSignalConfig.client_transaction_options, ClientTransactionOptions{});
       }},
      {R"({"signalConfig":{"enableTransactionConfig":false,"clientTransactionOptions":{"intervals":[1]}}})",
       [](const MvxConfig& c) {
         // With "enableTransactionConfig" false the options are not applied, even though the
         // interval list is well formed.
         EXPECT_EQ(c.kSignalConfig.client_transaction_options, ClientTransactionOptions{});
       }},
      {R"({"signalConfig":{"reconnectDelayMs":"250ms","attemptConnectCount":"9"}})",
       [](const MvxConfig& c) {
         // "250ms" is refused because of its unit and the delay stays at 1000, while the plain "9"
         // below converts. Quoting a number is fine; adding a suffix is not.
         EXPECT_EQ(c.kSignalConfig.reconnect_delay_ms, 1000);
         EXPECT_EQ(c.kSignalConfig.attempt_connect_count, 9);
       }},
  });
}

// The files have their own entry point, UpdateDummyCodecConfig, instead of the general
// UpdateConfig, so this test cannot use the table helper.
TEST(MvxConfigSections, DummyCodecFilesFromTheCreationExtras) {
  MvxConfig config;
  config.UpdateDummyCodecConfig(R"({"dummyCodecConfig":{"enable":true,"codecs":[
      {"type":"H264","files":[{"id":"1","path":"/a"}]},
      {"type":"H264","files":[{"id":"2"},{"path":"/c"}]},{"type":"VP8"}]}})");
  const auto codecs = config.GetDummyCodecConfig().codecs;
  // Entries of the same type are merged under one key, and VP8, which lists no files, gets no key
  // at all. Three entries in the text therefore leave one in the map.
  ASSERT_EQ(codecs.size(), 1u);
  // The first H264 entry brings one file and the second brings two, so 1 + 2 = 3, appended in the
  // order of the text.
  ASSERT_EQ(codecs.at("H264").size(), 3u);
  // A file with an id but no path is kept, and so is the one with a path but no id. An incomplete
  // entry does not shift the ones after it.
  EXPECT_EQ(codecs.at("H264")[1].id, "2");
  EXPECT_EQ(codecs.at("H264")[2].path, "/c");
  EXPECT_TRUE(config.GetDummyCodecConfig().enable);
}

TEST(MvxConfigSections, ListSections) {
  RunCases({
      {R"({"videoMediaCodecConfig":{"encoder":[{"codec":"h264","name":"a","version":"1"},
          {"codec":"h264","name":"b"}]}})",
       [](const MvxConfig& c) {
         // The second encoder entry repeats the codec and has no version, and it is not added. The
         // decoder list is separate and stays empty when the text names encoders alone.
         ASSERT_EQ(c.video_media_codec_config_.encoder_hardware_supported.size(), 1u);
         EXPECT_EQ(c.video_media_codec_config_.encoder_hardware_supported[0].name, "a");
         EXPECT_TRUE(c.video_media_codec_config_.decoder_hardware_supported.empty());
       }},
      {R"({"bluetoothConfig":{"audio":[{"name":"x","sampleRate":8000,"channel":2},
          {"name":"y","sampleRate":"bad","channel":1}]}})",
       [](const MvxConfig& c) {
         // Two entries are built in, as the next case shows by finding 2 without a list in the
         // text. Entry "x" makes 3, and "y" is dropped because its sample rate does not convert.
         ASSERT_EQ(c.bluetooth_config_.audio_configs.size(), 3u);
         EXPECT_EQ(c.bluetooth_config_.audio_configs[0].name, "94-DB-56-E6-16-B6:input");
         // Entries from the text are appended after the built-in ones, so the first of them lands
         // at index 2.
         EXPECT_EQ(c.bluetooth_config_.audio_configs[2].name, "x");
       }},
      {R"({"bluetoothConfig":{"enable":true}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.bluetooth_config_.audio_configs.size(), 2u); }},
      {R"({"gpuEncoderInfoConfig":{"enable":false}})",
       [](const MvxConfig& c) {
         EXPECT_FALSE(c.gpu_encoder_info_config_.enable);
         EXPECT_TRUE(c.gpu_encoder_info_config_.driver_version_blacklist.empty());
       }},
      {R"({"gpuEncoderInfoConfig":{"driver_version":"x"}})",
       [](const MvxConfig& c) {
         // The section is on unless the text says false. A string under "driver_version" adds
         // nothing to the blacklist.
         EXPECT_TRUE(c.gpu_encoder_info_config_.enable);
         EXPECT_TRUE(c.gpu_encoder_info_config_.driver_version_blacklist.empty());
       }},
      {R"({"p2pSignalingConfig":{"timer_1_ms":500,"disabled_retransmit_methods":["BYE","ACK"]}})",
       [](const MvxConfig& c) {
         P2pSignalingConfig expected;
         expected.timer_1_ms = 500;
         // The methods are expected in the order in which the text lists them.
         expected.disabled_retransmit_methods = {"BYE", "ACK"};
         EXPECT_EQ(c.p2p_signaling_config_, expected);
       }},
      {R"({"p2pCalleeConfig":{"peers":[{"uid":"u1"},{"nick":"n2"}]}})",
       [](const MvxConfig& c) {
         // A peer that names just one of its fields is still a peer. The other field is an empty
         // string, so code that uses the list has to cope with a blank uid or nick.
         ASSERT_EQ(c.p2p_callee_config_.peers.size(), 2u);
         EXPECT_EQ(c.p2p_callee_config_.peers[0].uid, "u1");
         EXPECT_EQ(c.p2p_callee_config_.peers[0].nick, "");
         EXPECT_EQ(c.p2p_callee_config_.peers[1].nick, "n2");
       }},
      {R"({"p2pCalleeConfig":{}})",
       [](const MvxConfig& c) { EXPECT_TRUE(c.p2p_callee_config_.peers.empty()); }},
  });
}

// Missing numbers in a stream entry are stored as -1, which keeps "not given" apart from a real
// size or rate. The entry itself is kept, so the list is as long as the JSON array.
TEST(MvxConfigSections, Publish) {
  LogCapture log;
  RunCases({
      {R"({"publishConfig":{"camera":{"parameters":[
          {"framerate":15,"resolution":{"width":640,"height":360}},{"framerate":30}]}}})",
       [](const MvxConfig& c) {
         const auto& p = c.kPublishConfig.camera.parameters;
         ASSERT_EQ(p.size(), 2u);
         EXPECT_EQ(p[0].framerate, 15);
         EXPECT_EQ(p[0].resolution.width, 640);
         EXPECT_EQ(p[1].framerate, 30);
         // The second entry has no resolution object at all, and both of its sizes come out as -1.
         EXPECT_EQ(p[1].resolution.width, -1);
         EXPECT_EQ(p[1].resolution.height, -1);
       }},
      {R"({"publishConfig":{"camera":{"parameters":[{"resolution":{"width":1280}}],
          "parametersAV1":[{"framerate":9}]},"screencast":{"format":{"codec":"H264"}}}})",
       [](const MvxConfig& c) {
         const auto& camera = c.kPublishConfig.camera;
         ASSERT_EQ(camera.parameters.size(), 1u);
         EXPECT_EQ(camera.parameters[0].resolution.width, 1280);
         // Width and height are independent: a resolution with just a width keeps 1280, and the
         // height stays -1 instead of being worked out from a ratio.
         EXPECT_EQ(camera.parameters[0].resolution.height, -1);
         EXPECT_EQ(camera.parameters[0].framerate, -1);
         // The AV1 list is filled separately from the ordinary one, so each can describe different
         // streams.
         ASSERT_EQ(camera.parameters_av1.size(), 1u);
         EXPECT_EQ(camera.parameters_av1[0].framerate, 9);
         EXPECT_EQ(c.kPublishConfig.screencast.format.codec, "H264");
         EXPECT_FALSE(c.kPublishConfig.screencast.format.bframe);
       }},
  });
  // The capture was opened before the table ran, so these counts are totals over both cases.
  // Adding a case with a list to the table can change them.
  EXPECT_EQ(log.Count(", size:1"), 3u);
  EXPECT_EQ(log.Count(", size:2"), 1u);
  // Readers change only what the text carries.
  PublishConfig::StreamSpecs spec;
  // The reader is called directly on an object that already has content. Two entries and a set
  // flag make it visible whether a call clears something it should leave alone.
  spec.parameters.resize(2);
  spec.format.bframe = true;
  Json::Value value;
  // An object where a list is expected is ignored, so the two existing entries survive. The format
  // object names just the codec, so bframe stays true.
  value["parameters"] = Json::objectValue;
  value["format"]["codec"] = "AV1";
  spec.FromJsonValue(value);
  EXPECT_EQ(spec.parameters.size(), 2u);
  EXPECT_TRUE(spec.format.bframe);
  // An empty array is a value in its own right: it replaces the two entries with none. Sending []
  // is how a list is cleared, as opposed to leaving the key out or giving it the wrong type.
  value["parameters"] = Json::arrayValue;
  spec.FromJsonValue(value);
  EXPECT_TRUE(spec.parameters.empty());
}

// "wscale" takes 0 and 50 as they are, while -1 and 101 both end at 100. That -1 does not become 0
// shows a fallback to the default and not a clamp to the nearer end.
TEST(MvxConfigSections, EncoderSettings) {
  LogCapture log;
  RunCases({
      {R"({"h264Config":{"wscale":50}})",
       [](const MvxConfig& c) {
         H264Config expected;
         expected.wscale = 50;
         EXPECT_EQ(c.h264_config_, expected);
       }},
      {R"({"h264Config":{"wscale":-1}})", [](const MvxConfig& c) { EXPECT_EQ(c.h264_config_.wscale, 100); }},
      {R"({"h264Config":{"wscale":101}})", [](const MvxConfig& c) { EXPECT_EQ(c.h264_config_.wscale, 100); }},
      {R"({"h264Config":{"wscale":0}})", [](const MvxConfig& c) { EXPECT_EQ(c.h264_config_.wscale, 0); }},
  });
  MvxConfig config;
  // The switch is set before the text is applied and outranks it: "forceSWEncoder" is false in the
  // text, and the result is true.
  config.UpdateGrayConfig("enable_software_encode", true);
  config.UpdateConfig(R"({"h264Config":{"forceSWEncoder":false}})");
  EXPECT_TRUE(config.GetH264Config().force_sw_encoder);
  // The switch acts on the general flag alone; the separate flag for screen sharing stays false.
  EXPECT_FALSE(config.GetH264Config().force_sw_encoder_screen);
  EXPECT_TRUE(log.Contains("Update force_sw_encoder = true "));
}

TEST(MvxConfigSections, DevicePerformance) {
  LogCapture log;
  RunCases({
      {R"({"devicePerformanceConfig":{"beauty":{"performanceLevel":2,"x86ValidInstruction":"512"}}})",
       [](const MvxConfig& c) {
         const auto& d = c.device_performance_config_;
         // Each feature has its own record. Raising the level for beauty leaves the virtual
         // background at 0 and the processor threshold at 95.
         EXPECT_EQ(d.beauty_performance.performance_level, 2u);
         // The instruction value may be sent as a string; "512" is converted to a number.
         EXPECT_EQ(d.beauty_performance.x86_valid_instruction, 512);
         EXPECT_EQ(d.virtual_background_performance.performance_level, 0u);
         EXPECT_EQ(d.cpu_high_threshold, 95.0);
       }},
      {R"({"devicePerformanceConfig":{"beauty":5,"codec":{"x86ValidInstruction":8589934592}}})",
       [](const MvxConfig& c) {
         // A number in place of the "beauty" object leaves that record at its defaults, and
         // reading goes on with "codec".
         EXPECT_EQ(c.device_performance_config_.beauty_performance, FeaturePerformance{});
         // 8589934592 is 2 to the power of 33 and does not fit in 32 bits, so the field and its
         // conversion have to be 64 bits wide.
         EXPECT_EQ(c.device_performance_config_.codec_performance.x86_valid_instruction,
                   8589934592);
       }},
      {R"({})",
       [](const MvxConfig& c) {
         // An empty text shows that the defaults differ between features: codec starts at level 0,
         // while video denoising starts at level 3 with 512.
         EXPECT_EQ(c.device_performance_config_.codec_performance.performance_level, 0u);
         EXPECT_EQ(c.device_performance_config_.video_denoise_performance.performance_level, 3u);
         EXPECT_EQ(c.device_performance_config_.video_denoise_performance.x86_valid_instruction,
                   512);
       }},
  });
  EXPECT_TRUE(log.Contains("codec level = 0"));
}

// A feature runs when its "validVersion" is not above the version built into the client, which is
// 1 for interpolation and 3 for enhancement. For interpolation 1, 0 and -5 pass, and 2 is refused
// whether it is sent as a number or as a string.
TEST(MvxConfigSections, VersionGatedFeatures) {
  LogCapture log;
  RunCases({
      {R"({"vfiConfig":{"enable":true,"validVersion":1}})",
       [](const MvxConfig& c) { EXPECT_TRUE(c.video_interpolation_config_.enable); }},
      {R"({"vfiConfig":{"enable":true,"validVersion":0}})",
       [](const MvxConfig& c) { EXPECT_TRUE(c.video_interpolation_config_.enable); }},
      {R"({"vfiConfig":{"enable":true,"validVersion":-5}})",
       [](const MvxConfig& c) { EXPECT_TRUE(c.video_interpolation_config_.enable); }},
      {R"({"vfiConfig":{"enable":true,"validVersion":2}})",
       [](const MvxConfig& c) { EXPECT_FALSE(c.video_interpolation_config_.enable); }},
      {R"({"vfiConfig":{"enable":true,"validVersion":"2"}})",
       [](const MvxConfig& c) { EXPECT_FALSE(c.video_interpolation_config_.enable); }},
      {R"({"vfiConfig":{"enable":true}})",
       [](const MvxConfig& c) {
         // Asking for the feature without a version is not enough. The missing number becomes the
         // largest 32-bit integer, which no local version exceeds, so the gate stays shut.
         EXPECT_FALSE(c.video_interpolation_config_.enable);
         EXPECT_EQ(c.video_interpolation_config_.valid_version, 2147483647);
         EXPECT_TRUE(c.video_interpolation_config_.save_to_cache);
       }},
      {R"({"videoEnhancementConfig":{"validVersion":3}})",
       [](const MvxConfig& c) {
         VideoEnhancementConfig expected;
         // Enhancement is switched on by the version alone: the text has no "enable" key, and 3
         // against the local 3 turns it on. The last case is the reverse, where "enable" true
         // without a version stays off.
         expected.enable = true;
         expected.valid_version = 3;
         EXPECT_EQ(c.video_enhance_config_, expected);
       }},
      {R"({"videoEnhancementConfig":{"validVersion":4,"boxWnd":9}})",
       [](const MvxConfig& c) {
         // A refused version turns the feature off but does not stop the reading of the section,
         // so the window of 9 is still stored.
         EXPECT_FALSE(c.video_enhance_config_.enable);
         EXPECT_EQ(c.video_enhance_config_.box_window, 9);
       }},
      {R"({"videoEnhancementConfig":{"enable":true}})",
       [](const MvxConfig& c) { EXPECT_FALSE(c.video_enhance_config_.enable); }},
  });
  // The first message comes from the cases that send 2. The second comes from the case without a
  // version and shows the largest integer that was filled in.
  EXPECT_TRUE(log.Contains("closing vfi, vaild version: 2, local version: 1"));
  EXPECT_TRUE(log.Contains("closing vfi, vaild version: 2147483647, local version: 1"));
  EXPECT_TRUE(log.Contains("enable video enhancement, vaild version: 3, local version: 3"));
  EXPECT_TRUE(log.Contains("disable video enhancement, vaild version: 4"));
}

// The relay delay accepts 10000 but not 999 or 10001. Both of those end at 1000, so a value that
// is too high goes to the default and not to the upper limit.
TEST(MvxConfigSections, UserIceAndConnectionSwitch) {
  RunCases({
      {R"({"userIceConfig":{"relayPhaseDelay":999}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.user_ice_config_.relay_phase_delay, 1000); }},
      {R"({"userIceConfig":{"relayPhaseDelay":10001}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.user_ice_config_.relay_phase_delay, 1000); }},
      {R"({"userIceConfig":{"relayPhaseDelay":10000}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.user_ice_config_.relay_phase_delay, 10000); }},
      {R"({"userIceConfig":{"uis":{"port":0,"tlsPort":65535,"level":-1,"popServerMap":{"a":1}}}})",
       [](const MvxConfig& c) {
         // Port 0 and, in the next case, 65536 are refused and give 3478. 65535 is accepted for
         // the TLS port, so the top of the 16-bit range is usable.
         EXPECT_EQ(c.user_ice_config_.port, 3478);
         EXPECT_EQ(c.user_ice_config_.tls_port, 65535);
         EXPECT_EQ(c.user_ice_config_.level, 1);
         // The map is stored as JSON text and not as a parsed structure. The writer ends its
         // output with a line break, which is part of the stored string.
         EXPECT_EQ(c.user_ice_config_.pop_server_map, "{\"a\":1}\n");
       }},
      {R"({"userIceConfig":{"uis":{"port":65536}}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.user_ice_config_.port, 3478); }},
      {R"({"connectionSwitchConfig":{"lowWeakRtt":800,"highWeakRtt":900}})",
       [](const MvxConfig& c) {
         ConnectionSwitchConfig expected;
         expected.low_weak_state_rtt = 800;
         expected.high_weak_state_rtt = 900;
         EXPECT_EQ(c.connection_switch_config_, expected);
       }},
  });
  MvxConfig config;
  config.UpdateConfig(R"({"userIceConfig":{"uis":{"iceServerList":["a"],"port":5000}}})");
  // An empty section is not a no-op. It resets what the first update set, so the address list is
  // empty again and the port returns from 5000 to 3478.
  config.UpdateConfig(R"({"userIceConfig":{}})");
  EXPECT_TRUE(config.GetUserIceConfig().ips.empty());
  EXPECT_EQ(config.GetUserIceConfig().port, 3478);

  // Each text breaks one rule. The last one shows that the low limit must be strictly below the
  // high one, since 900 against 900 is refused.
  for (const char* invalid : {R"({"lowWeakLossRate":0.6})", R"({"lowWeakRtt":0})",
                              R"({"lowWeakRtt":900,"highWeakRtt":900})"}) {
    MvxConfig c;
    // A first valid update puts a recognisable 100 in the field. If a rejected text were applied
    // in part, or the section were reset, the value would no longer match.
    c.UpdateConfig(R"({"connectionSwitchConfig":{"lowWeakRtt":100}})");
    // The capture starts after the valid update, so a warning found below belongs to the rejected
    // text.
    LogCapture log(rtc::LS_WARNING);
    c.WithLock([&](MvxConfig& m) {
      Json::Value value;
      // The section reader takes a parsed value without the outer section name, so the text is
      // parsed here first. A failed ASSERT leaves just this lambda, and the log check after it
      // would still run.
      ASSERT_TRUE(Json::Reader().parse(invalid, value));
      m.UpdateConnectionSwitchConfig(value);
      EXPECT_EQ(m.connection_switch_config_.low_weak_state_rtt, 100) << invalid;
    });
    // The brace at the end of the expected message shows that the rejected values are written to
    // the log along with the warning.
    EXPECT_TRUE(log.Contains("UpdateConnectionSwitchConfig, config is invalid: {")) << invalid;
  }
}

TEST(MvxConfigSections, ProjectionAndPeerToPeer) {
  RunCases({
      {R"({"projectionConfig":{"isP2pProjection":true}})",
       [](const MvxConfig& c) {
         ProjectionConfig expected;
         expected.is_p2p_projection = true;
         EXPECT_EQ(c.projection_config_, expected);
       }},
      {R"({"projectionConfig":{"contentMinEncodeFps":-1,"frameSizeSamplePercent":0.25,
          "videoPlayoutMinMs":2000,"videoPlayoutMaxMs":100}})",
       [](const MvxConfig& c) {
         // The field is unsigned, so -1 must be caught before it is converted; otherwise it would
         // turn into a very large rate. The result is the fallback of 5.
         EXPECT_EQ(c.projection_config_.content_min_encode_fps, 5u);
         EXPECT_EQ(c.projection_config_.frame_size_sample_percent, 0.25f);
         // The two playout limits are stored as sent and are not compared, so a minimum of 2000
         // with a maximum of 100 is what callers receive.
         EXPECT_EQ(c.projection_config_.video_playout_min_ms, 2000);
         EXPECT_EQ(c.projection_config_.video_playout_max_ms, 100);
       }},
      {R"({"p2pConfig":{"makeCallTimeoutSeconds":9,"acceptCallTimeoutSeconds":120,
          "confirmCallTimeoutSeconds":121,"waitRelayCandidate":"no"}})",
       [](const MvxConfig& c) {
         // The timeouts are checked one by one: 9 and 121 both fall back to 30, while 120 is
         // accepted as sent.
         EXPECT_EQ(c.p2p_config_.makecall_timeout_seconds, 30);
         EXPECT_EQ(c.p2p_config_.acceptcall_timeout_seconds, 120);
         EXPECT_EQ(c.p2p_config_.confirmcall_timeout_seconds, 30);
         // The string "no" is not converted to a boolean, so the flag keeps its default of true.
         // To switch it off, the text must send a real false.
         EXPECT_TRUE(c.p2p_config_.wait_relay_candidate);
       }},
      {R"({"p2pStatsConfig":{}})", [](const MvxConfig& c) { EXPECT_TRUE(c.p2p_stats_config_.add_option); }},
      {R"({"onePCConfigV1":{"enable":true}})",
       [](const MvxConfig& c) {
         OnePCConfigV1 expected;
         expected.enable = true;
         EXPECT_EQ(c.one_pc_config_v1_, expected);
       }},
      {R"({"audioSFUConfigV1":{"enable":1}})",
       [](const MvxConfig& c) { EXPECT_TRUE(c.audio_sfu_config_.enable); }},
  });
  MvxConfig config;
  config.UpdateConfig(R"({"p2pRecordConfig":{"enable":true,"enhanceUfrag":true}})");
  // This guards the reset check below. If the first update had no effect, the object would equal
  // the defaults anyway and the last line would prove nothing.
  ASSERT_TRUE(config.GetP2pRecordConfig().enable);
  // Leaving the section out returns it to its defaults. Other sections keep their values in the
  // same situation, so the behaviour has to be tested per section.
  config.UpdateConfig("{}");
  EXPECT_EQ(config.GetP2pRecordConfig(), P2pRecordConfig{});
}

// For the video pipeline, "videoPipelineOptimizeV3" false turns it off unless
// "videoPipelineOptimize" is true; that second key set to false on its own does not turn it off.
// For "generalSimConfigP2", an fps of 0 is a valid value, and -1 ends at 15.
TEST(MvxConfigSections, SdkAndSignalling) {
  RunCases({
      {R"({"sdkConfig":{"videoPipelineOptimizeV3":false,"videoPipelineOptimize":true}})",
       [](const MvxConfig& c) { EXPECT_TRUE(c.kSdkConfig.video_pipeline_optimize); }},
      {R"({"sdkConfig":{"videoPipelineOptimizeV3":false}})",
       [](const MvxConfig& c) { EXPECT_FALSE(c.kSdkConfig.video_pipeline_optimize); }},
      {R"({"sdkConfig":{"videoPipelineOptimize":false}})",
       [](const MvxConfig& c) { EXPECT_TRUE(c.kSdkConfig.video_pipeline_optimize); }},
      {R"({"sdkTrialConfig":{"pidTimeoutS":"120"}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.kSdkTrialConfig.participant_timeout_s, 120); }},
      {R"({"socketConfig":{"enableRecvBuffSize":true}})",
       [](const MvxConfig& c) {
         EXPECT_TRUE(c.socket_config_.enable_recv_buff_size);
         EXPECT_FALSE(c.socket_config_.enable_send_buff_size);
       }},
      {R"({"baseConfig":5,"logConfig":5,"socketConfig":5})",
       [](const MvxConfig& c) {
         // A number where a section object is expected is skipped, and each of the three sections
         // keeps its defaults.
         EXPECT_EQ(c.kBaseConfig, BaseConfig{});
         EXPECT_EQ(c.kLogConfig, LogConfig{});
         EXPECT_EQ(c.socket_config_, SocketConfig{});
       }},
      {R"({"signalTrialConfig":{"pingList":["a","b",{}]}})",
       [](const MvxConfig& c) {
         // An entry that is not a string is left out, and the strings around it are kept. This is
         // milder than the signal intervals, where one bad entry rejects the whole group.
         EXPECT_EQ(c.kSignalTrialConfig.ping_list, (std::vector<std::string>{"a", "b"}));
       }},
      {R"({"signalTrialConfig":{"pingList":7}})",
       [](const MvxConfig& c) { EXPECT_TRUE(c.kSignalTrialConfig.ping_list.empty()); }},
      {R"({"signalTranpsortPoolConfig":{"maxAvailableTransportCount":65544}})",
       [](const MvxConfig& c) {
         // 65544 is 65536 + 8, so its low 16 bits are 8, which is the value expected here.
         EXPECT_EQ(c.signal_transport_pool_config_.max_available_transport_count, 8);
         // The connecting count is not in the text and stays at 16.
         EXPECT_EQ(c.signal_transport_pool_config_.max_connecting_transport_count, 16);
       }},
      {R"({"subscribeConfig":{"enableSimulcast":true}})",
       [](const MvxConfig& c) {
         EXPECT_TRUE(c.kSubscribeConfig.enable_simulcast);
         EXPECT_FALSE(c.kSubscribeConfig.enable_bframe);
       }},
      {R"({"generalSimConfigP2":{"fps":-1}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.general_sim_config_p2_.fps, 15u); }},
      {R"({"generalSimConfigP2":{"fps":0}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.general_sim_config_p2_.fps, 0u); }},
      {R"({"videoFecConfigV2":{"minPayloadLength":-5}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.video_fec_config_v2_, VideoFecConfigV2{}); }},
  });
  // Sections kept or reset across updates.
  MvxConfig config;
  config.UpdateConfig(R"({"logConfig":{"asyncLogger":true},"baseConfig":{"enableKqueue":false}})");
  // The second update names a different log key and an empty base section. Both sections merge:
  // the asynchronous logger stays on, the new key is added, and enableKqueue keeps the false from
  // the first update.
  config.UpdateConfig(R"({"logConfig":{"optWorkLog":true},"baseConfig":{}})");
  EXPECT_TRUE(config.Snapshot(&MvxConfig::kLogConfig).enable_async_logger);
  EXPECT_TRUE(config.Snapshot(&MvxConfig::kLogConfig).opt_worker_log);
  EXPECT_FALSE(config.Snapshot(&MvxConfig::kBaseConfig).enable_kqueue);
}

TEST(MvxConfigSections, NetworkQualityMonitor) {
  RunCases({
      {R"({"networkMonitorConfig":{}})",
       [](const MvxConfig& c) {
         NetworkMonitorConfig expected;
         // An empty section is not the same as a default object: reading it raises these two
         // maximums to 100. The next case shows that a refused maximum ends at 80 instead, so a
         // missing key and a bad value have different results.
         expected.neteq_threshold_max = 100;
         expected.ice_lossrate_threshold_max = 100;
         EXPECT_EQ(c.network_quality_monitor_config_, expected);
       }},
      {R"({"networkMonitorConfig":{"neteqThreshold":150,"neteqThresholdMax":120}})",
       [](const MvxConfig& c) {
         // 150 and 120 are both out of range for a percentage, and the fields end at 50 and 80.
         EXPECT_EQ(c.network_quality_monitor_config_.neteq_threshold, 50u);
         EXPECT_EQ(c.network_quality_monitor_config_.neteq_threshold_max, 80u);
       }},
      {R"({"networkMonitorConfig":{"neteqThreshold":60,"neteqThresholdMax":60}})",
       [](const MvxConfig& c) {
         EXPECT_EQ(c.network_quality_monitor_config_.neteq_threshold, 60u);
         // The maximum has to lie above its threshold. 60 is fine for the threshold, but a maximum
         // that is also 60 is replaced by 80.
         EXPECT_EQ(c.network_quality_monitor_config_.neteq_threshold_max, 80u);
       }},
      {R"({"networkMonitorConfig":{"alarmWindow":0,"alarmThreshold":5}})",
       [](const MvxConfig& c) {
         // The two alarm values are read as a pair that hangs on the window. A window of 0 is
         // invalid, so the threshold of 5 is ignored as well and the fields end at 20 and 10.
         EXPECT_EQ(c.network_quality_monitor_config_.alarm_window, 20u);
         EXPECT_EQ(c.network_quality_monitor_config_.alarm_threshold, 10u);
       }},
      {R"({"networkMonitorConfig":{"alarmWindow":30,"alarmThreshold":5}})",
       [](const MvxConfig& c) {
         // With a valid window of 30 the same threshold of 5 is accepted. The case after this one
         // sends the threshold without a window, and it stays at 10.
         EXPECT_EQ(c.network_quality_monitor_config_.alarm_window, 30u);
         EXPECT_EQ(c.network_quality_monitor_config_.alarm_threshold, 5u);
       }},
      {R"({"networkMonitorConfig":{"alarmThreshold":5}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.network_quality_monitor_config_.alarm_threshold, 10u); }},
      {R"({"networkMonitorConfig":{"nackThreshold":0,"neteqThreshold":1,"transportThreshold":99,
          "transportHigherThreshold":100}})",
       [](const MvxConfig& c) {
         // Both ends of the range are covered across these fields: 1 and 99 are accepted, while 0
         // and 100 fall back, to 30 and 60 here.
         EXPECT_EQ(c.network_quality_monitor_config_.nack_threshold, 30u);
         EXPECT_EQ(c.network_quality_monitor_config_.neteq_threshold, 1u);
         EXPECT_EQ(c.network_quality_monitor_config_.transport_loss_threshold, 99u);
         EXPECT_EQ(c.network_quality_monitor_config_.transport_higher_loss_threshold, 60u);
       }},
      // The downlink resume time has a key of its own.
      {R"({"networkMonitorConfig":{"resumeUplinkTcpMinMS":45000,"resumeDownlinkTcpMinMS":5000}})",
       [](const MvxConfig& c) {
         EXPECT_EQ(c.network_quality_monitor_config_.resume_uplink_tcp_min_ms, 45000u);
         EXPECT_EQ(c.network_quality_monitor_config_.resume_downlink_tcp_min_ms, 5000u);
       }},
      {R"({"networkMonitorTrialConfig":{"shortForgetAfterS":29}})",
       [](const MvxConfig& c) {
         // The key is in seconds and the field in milliseconds, so 29 becomes 29 x 1000 = 29000.
         EXPECT_EQ(c.network_quality_monitor_trial_config_.short_forget_after_ms, 29000);
         EXPECT_TRUE(c.network_quality_monitor_trial_config_.p2p_fix_66129188);
       }},
      {R"({"networkMonitorTrialConfig":{"shortForgetAfterS":30,"p2pPeerAlarmThreshold":0}})",
       [](const MvxConfig& c) {
         // 30 seconds is already too long and gives 6000, not 30000, so 29 is the largest whole
         // number that works.
         EXPECT_EQ(c.network_quality_monitor_trial_config_.short_forget_after_ms, 6000);
         EXPECT_EQ(c.network_quality_monitor_trial_config_.p2p_peer_network_alarm_threshold, 10u);
       }},
  });
}

// IsInUse depends on which AV1 flags are set: "screen_v2" alone counts as use, "asymmetric" alone
// does not. A ratio may be sent as a string, so "2.5" gives 2.5, while "fast" does not convert and
// leaves 1.5.
TEST(MvxConfigSections, CodecsAndRecorder) {
  RunCases({
      {R"({"av1Config":{"decode":true,"pomeloWL":"x"}})",
       [](const MvxConfig& c) {
         EXPECT_TRUE(c.av1_config_.enable_decode);
         EXPECT_FALSE(c.av1_config_.enable_camera_encode);
         EXPECT_EQ(c.av1_config_.pomelo_whitelist, "x");
         // The comparison is exact, so the literal needs the float suffix. The float nearest to
         // 0.7 and the double nearest to 0.7 are different numbers.
         EXPECT_EQ(c.av1_config_.camera_bitrate_ratio, 0.7f);
       }},
      {R"({"av1DebugConfig":{"forceEncode":true}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.av1_debug_config_.pomelo_log_level, 3); }},
      {R"({"recorderConfig":{"fps":31,"width":0,"crf":-1,"bitrate":4000}})",
       [](const MvxConfig& c) {
         // Each field is checked by itself. A rate of 31 gives 20 and a width of 0 gives 1920, but
         // neither prevents the valid bitrate of 4000 from being applied.
         EXPECT_EQ(c.recorder_config_.fps, 20);
         EXPECT_EQ(c.recorder_config_.width, 1920);
         EXPECT_EQ(c.recorder_config_.crf, -1);
         EXPECT_EQ(c.recorder_config_.bitrate, 4000);
       }},
      {R"({"h264ExtConfig":{"vtbRatio":"2.5"}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.h264_ext_config_.vtb_ratio, 2.5f); }},
      {R"({"av1Config":{"screen_v2":true}})", [](const MvxConfig& c) { EXPECT_TRUE(c.av1_config_.IsInUse()); }},
      {R"({"av1Config":{"asymmetric":true}})", [](const MvxConfig& c) { EXPECT_FALSE(c.av1_config_.IsInUse()); }},
      {R"({"h264ExtConfig":{"vtbRatio":"fast"}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.h264_ext_config_.vtb_ratio, 1.5f); }},
  });
}

// Algorithm names in the text are stored as numbers, for example "AEC3" as 2 and "oryx" as 1, so
// code that uses these fields compares integers. The rest of the table covers the limits of the
// audio sections.
TEST(MvxConfigSections, AudioProcessing) {
  RunCases({
      {R"({"aecConfig":{"aecType":"AEC3"}})", [](const MvxConfig& c) { EXPECT_EQ(c.aec_config_.type, 2); }},
      {R"({"aecConfig":{"aecType":"elevloc"}})", [](const MvxConfig& c) { EXPECT_EQ(c.aec_config_.type, 0); }},
      {R"({"aecConfig":{"aecType":"velatalk"}})", [](const MvxConfig& c) { EXPECT_EQ(c.aec_config_.type, 1); }},
      {R"({"nsConfigV3":{"enhancedType":"oryx"}})", [](const MvxConfig& c) { EXPECT_EQ(c.ns_config_.enhanced_type, 1); }},
      {R"({"nsConfigV3":{"enhancedType":"webrtcNs"}})", [](const MvxConfig& c) { EXPECT_EQ(c.ns_config_.enhanced_type, 0); }},
      {R"({"audioDeviceBuiltInConfig":{"nsBp":true}})",
       [](const MvxConfig& c) {
         AudioDeviceBuiltInConfig expected;
         expected.ns_bp = true;
         EXPECT_EQ(c.audio_device_built_in_config_, expected);
       }},
      {R"({"audioPreloadConfig":{"sysApBypass":true,"nlp":2}})",
       [](const MvxConfig& c) {
         EXPECT_TRUE(c.audio_preload_config_.sys_ap_bypass);
         // The stored mode is 4 although the text asks for 2 together with sysApBypass.
         EXPECT_EQ(c.audio_preload_config_.nlp_mode, 4);
       }},
      {R"({"qrvAux3Config":{"ex":false}})", [](const MvxConfig& c) { EXPECT_EQ(c.qrv_aux3_config_, QrvAux3Config{}); }},
      {R"({"qrvG2Config":{"en":true}})",
       [](const MvxConfig& c) {
         EXPECT_EQ(c.qrv_g2_config_.vt, -1);
         EXPECT_EQ(c.qrv_g2_config_.fo, 18);
       }},
      {R"({"audioiOSConfig":{"agcTarget":40,"agcGain":-5}})",
       [](const MvxConfig& c) {
         // 40 comes out as 31 and -5 as 0, while a gain of 90 in the next case passes unchanged.
         EXPECT_EQ(c.audio_ios_config_.agc_target, 31);
         EXPECT_EQ(c.audio_ios_config_.agc_gain, 0);
       }},
      {R"({"audioiOSConfig":{"agcGain":90}})", [](const MvxConfig& c) { EXPECT_EQ(c.audio_ios_config_.agc_gain, 90); }},
      {R"({"audioOhosConfig":{"record":{"channels":2}}})",
       [](const MvxConfig& c) {
         AudioOhosStreamConfig record;
         record.channels = 2;
         EXPECT_EQ(c.audio_ohos_config_.record, record);
         // Recording and playout use the same type but are filled separately, so two recording
         // channels leave playout at its defaults.
         EXPECT_EQ(c.audio_ohos_config_.playout, AudioOhosStreamConfig{});
       }},
      {R"({"neteqConfigv2":{"umExpandInterval":0,"umExpandMax":-2}})",
       [](const MvxConfig& c) {
         // Neither 0 nor -2 is usable here, and the fields end at 4 and 3.
         EXPECT_EQ(c.neteq_config_.update_muted_expand_interval, 4);
         EXPECT_EQ(c.neteq_config_.update_muted_expand_max, 3);
       }},
      {R"({"audioVelaMosConfig":{"velaMos":true},"audioVelaMosConfigV2":{"velaMos":true}})",
       [](const MvxConfig& c) {
         // Both sections share one type but not its defaults. The same single key gives 180, 10,
         // 45, 15 for the first and 200, 15, 30, 20 for the second, so the defaults belong to the
         // reader of each section.
         EXPECT_EQ(c.vela_mos_config_, (AudioVelaMosConfig{true, 180, 10, 45, 15}));
         EXPECT_EQ(c.vela_mos_config_v2_, (AudioVelaMosConfig{true, 200, 15, 30, 20}));
       }},
      {R"({"opusConfig":{"amp":3}})", [](const MvxConfig& c) { EXPECT_TRUE(c.opus_config_.is_enable); }},
      {R"({"audioTransportConfig":{"red":true,"maxAnaBitrate":5999,"minRedDepth":0,"maxRedDepth":21,
          "bestMatchRate":0.95,"fecSmooth":0.9,"ackPeriod":0,"bweNackMaxRtt":81}})",
       [](const MvxConfig& c) {
         const auto& a = c.audio_transport_config_;
         EXPECT_TRUE(a.red);
         // 5999 is refused and replaced by 64000. In the same way a depth of 0 gives 2, a depth of
         // 21 gives 15 and an acknowledgement period of 0 gives 300.
         EXPECT_EQ(a.max_ana_bitrate, 64000);
         EXPECT_EQ(a.min_red_depth, 2);
         EXPECT_EQ(a.max_red_depth, 15);
         // 0.95 is accepted here and 0.94 is refused in the next case, so the lower limit includes
         // 0.95 itself. The field is compared with a double, whereas fec_smooth below is compared
         // with a float.
         EXPECT_EQ(a.best_match_rate, 0.95);
         EXPECT_EQ(a.fec_smooth, 0.9f);
         EXPECT_EQ(a.ack_period_ms, 300);
         EXPECT_EQ(a.bwe_nack_max_rtt, 80);
       }},
      {R"({"audioTransportConfig":{"bestMatchRate":0.94,"fecSmooth":0.97,"bweNackMaxRtt":50}})",
       [](const MvxConfig& c) {
         // This is the float 0.995 widened to double. The plain literal 0.995 would be a slightly
         // different double and the exact comparison would fail.
         EXPECT_EQ(c.audio_transport_config_.best_match_rate, 0.9950000047683716);
         EXPECT_EQ(c.audio_transport_config_.fec_smooth, 0.85f);
         EXPECT_EQ(c.audio_transport_config_.bwe_nack_max_rtt, 50);
       }},
  });
}

// Several keys are scaled on the way in. In "parameters1" the entry 3000000 becomes 300000000, and
// "netmnt_interval" 10 becomes 1000, both times 100; an interval of 9 is refused and gives 5000.
// Percentages are divided by 100.
TEST(MvxConfigSections, Transport) {
  RunCases({
      {R"({"connectionConfig":{"flags":3}})",
       [](const MvxConfig& c) {
         // "flags" is a bit mask. 3 is binary 11, so two bits are set, and they switch on these
         // two options but not TCP listening.
         EXPECT_TRUE(c.connection_config_.performance_orient_mode);
         EXPECT_TRUE(c.connection_config_.prune_connection);
         EXPECT_FALSE(c.connection_config_.allow_tcp_listen);
       }},
      {R"({"connectionConfig":{"flags":-1}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.connection_config_, ConnectionConfig{}); }},
      {R"({"connectionConfig":{"regather":{"intervalMin":8000,"intervalMax":6000,"interval":40000}}})",
       [](const MvxConfig& c) {
         // The minimum of 8000 is accepted. The maximum of 6000 lies below it and is replaced by
         // 32000, and the starting interval of 40000 ends at 4000.
         EXPECT_EQ(c.connection_config_.regather_on_failed_networks_quick_detect_min_interval, 8000);
         EXPECT_EQ(c.connection_config_.regather_on_failed_networks_quick_detect_max_interval, 32000);
         EXPECT_EQ(c.connection_config_.regather_on_failed_networks_init_interval, 4000);
       }},
      {R"({"connectionConfig":{"parameters":[2,0,0,0,0,0,4,20]}})",
       [](const MvxConfig& c) {
         // The list is read by position, so zeros are needed to hold the places before a later
         // entry. The 2 at the front sets the number of IPv4 networks.
         EXPECT_EQ(c.connection_config_.max_ipv4_networks, 2);
         // Index 6 holds 4 in this case and 60 in the next, and the expected interval changes from
         // 200 to 500.
         EXPECT_EQ(c.connection_config_.strong_selected_connection_ping_interval, 200);
         EXPECT_EQ(c.connection_config_.weak_selected_connection_ping_interval, 250);
         EXPECT_EQ(c.connection_config_.forget_after_ms, 30000);
         EXPECT_EQ(c.connection_config_.min_availiable_wifi_rssi, -67);
       }},
      {R"({"connectionConfig":{"parameters":[0,0,0,0,0,0,60],"icedamper_rr":101,"icedamper_rtt":25}})",
       [](const MvxConfig& c) {
         EXPECT_EQ(c.connection_config_.strong_selected_connection_ping_interval, 500);
         // These two keys are percentages. 101 is out of range and leaves 0.3, while 25 becomes 25
         // / 100 = 0.25.
         EXPECT_EQ(c.connection_config_.ice_performance_rr_switch_damper, 0.3);
         EXPECT_EQ(c.connection_config_.ice_performance_rtt_switch_damper, 0.25);
       }},
      {R"({"connectionConfig":{"parameters1":[0,0,0,0,0,0,0,3000000]}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.connection_config_.stun_ping_peroid, 300000000); }},
      {R"({"connectionTrialConfig":{"netmnt_interval":9}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.connection_trial_config_.networks_update_interval_ms, 5000); }},
      {R"({"connectionTrialConfig":{"netmnt_interval":10}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.connection_trial_config_.networks_update_interval_ms, 1000); }},
      {R"({"bweConfig":{"lossTrackerMaxWindow":199,"startBitrate":-100,"confidenceCoeff":0.4,
          "nackRttGain":0.1}})",
       [](const MvxConfig& c) {
         // Each of the four values is refused by itself. A window of 199 gives 1000 and a start
         // rate of -100 gives 600.
         EXPECT_EQ(c.bwe_config_.loss_tracker_max_window, 1000);
         EXPECT_EQ(c.bwe_config_.start_bitrate_kbps, 600);
         // The fallback is the float 0.97 widened to double, hence the long literal. The double
         // 0.97 would not compare equal.
         EXPECT_EQ(c.bwe_config_.confidence_coeff, 0.9700000286102295);
         EXPECT_EQ(c.bwe_config_.nack_rtt_gain, 0.5);
       }},
      {R"({"bweConfig":{"lossTrackerMaxWindow":5000,"confidenceCoeff":1.0}})",
       [](const MvxConfig& c) {
         // A window of 5000 and a coefficient of exactly 1.0 are both accepted, so the upper limit
         // of the coefficient is inclusive.
         EXPECT_EQ(c.bwe_config_.loss_tracker_max_window, 5000);
         EXPECT_EQ(c.bwe_config_.confidence_coeff, 1.0);
       }},
      // Out-of-range percents keep their defaults.
      {R"({"bbrConfig":{"encRateGain":80,"lossEncRateGain":29,"congestionEncRateGain":-1,
          "inherentLossDetectMs":-5,"minPacingGainOffset":0}})",
       [](const MvxConfig& c) {
         // 80 is a percentage and becomes 80 / 100 = 0.8. An empty section gives 0.95, and the two
         // loss gains below end at 1.0 because 29 and -1 are refused.
         EXPECT_EQ(c.bbr_config_.encoder_rate_gain, 0.8);
         EXPECT_EQ(c.bbr_config_.loss_encoder_rate_gain, 1.0);
         EXPECT_EQ(c.bbr_config_.congestion_encoder_rate_gain, 1.0);
         EXPECT_EQ(c.bbr_config_.inherent_loss_dectect_ms, 3000);
         // 0 is a legal offset and must be stored as such, not mistaken for a missing value.
         EXPECT_EQ(c.bbr_config_.min_pacing_gain_offset, 0.0);
         EXPECT_FALSE(c.bbr_config_.enable_bbr_webrtc);
       }},
      {R"({"bbrConfig":{}})", [](const MvxConfig& c) { EXPECT_EQ(c.bbr_config_.encoder_rate_gain, 0.95); }},
      {R"({"bweTrialConfig":{"screenCheckRatio":1.5,"stateCheckPeriod":4}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.bwe_trial_config_, BweTrialConfig{}); }},
      {R"({"statsConfig":{"statsIntervalMs":999,"level":4,"statsProcessIntervalMs":0,
          "uplinkNetworkCallbackCount":101}})",
       [](const MvxConfig& c) {
         // 999 is too short and gives 20000, a level of 4 gives 2, and a callback count of 101
         // gives 5.
         EXPECT_EQ(c.stats_config_.stats_interval_ms, 20000);
         EXPECT_EQ(c.stats_config_.level, 2);
         // Here 0 is accepted, unlike the values around it that fall back.
         EXPECT_EQ(c.stats_config_.stats_data_process_interval_ms, 0);
         EXPECT_EQ(c.stats_config_.uplink_network_callback_count, 5);
       }},
      {R"({"statsTrialConfig":{"poorSlFfms":0}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.stats_trial_config_.poor_smooth_level_frozen_time_ms, 340u); }},
  });
  MvxConfig config;
  config.UpdateConfig(R"({"bweTrialConfig":{"stateCheckPeriod":60},"statsTrialConfig":{"audioFecStats":false}})");
  // The value 60 must really be in place before the reset is tested, since the expected 10 after
  // it is also what an untouched object would hold.
  ASSERT_EQ(config.GetBweTrialConfig().state_check_period, 60);
  // Both trial sections are missing from this text, and both go back to their defaults: the period
  // to 10 and the audio statistics to true.
  config.UpdateConfig("{}");
  EXPECT_EQ(config.GetBweTrialConfig().state_check_period, 10);
  EXPECT_TRUE(config.GetStatsTrialConfig().audio_fec_stats);
}

// Fields are not derived from one another: a camera width of 1280 leaves the initial height at
// 480. Some fields have no lower limit at 0, such as the minimum score, which keeps -20.
TEST(MvxConfigSections, ScreenShareAndCapture) {
  RunCases({
      {R"({"screenShareConfig":{"maxQP":40}})",
       [](const MvxConfig& c) {
         ScreenShareConfig expected;
         expected.max_qp = 40;
         EXPECT_EQ(c.screen_share_config_, expected);
       }},
      {R"({"screenShareConfig":{"frameSizeSamplePeriodMs":-1}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.screen_share_config_.frame_size_sample_period_ms, 1500u); }},
      {R"({"screenShareTrialConfig":{"keepScreenAspect":true}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.screen_share_trial_config_.mac_sck_x86_ver, ""); }},
      {R"({"autoFlowedScreenConfig":{"minScore":-20}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.auto_flowed_screen_config_.min_score, -20); }},
      {R"({"cpuOveruseConfig":{"minEncoderQueueDrop":1.5,"maxEncoderQueueDrop":-0.2,
          "highEncodeUsagePercent":101,"lowEncodeUsagePercent":-1}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.cpu_overuse_config_, CpuOveruseConfig{}); }},
      {R"({"cpuOveruseConfig":{"minEncoderQueueDrop":0.0,"maxEncoderQueueDrop":1.0}})",
       [](const MvxConfig& c) {
         // 0.0 and 1.0 are the inclusive ends of the range. The case before sends 1.5 and -0.2 for
         // the same two fields, and the section stays at its defaults.
         EXPECT_EQ(c.cpu_overuse_config_.min_encoder_queue_drop_ratio, 0.0);
         EXPECT_EQ(c.cpu_overuse_config_.max_encoder_queue_drop_ratio, 1.0);
       }},
      {R"({"videoFecConfig":{"method":2}})",
       [](const MvxConfig& c) {
         EXPECT_EQ(c.video_fec_config_.method, 2);
         // Naming just the method leaves both flags on, so choosing a method does not require
         // repeating them.
         EXPECT_TRUE(c.video_fec_config_.encodeFec && c.video_fec_config_.protectAll);
       }},
      {R"({"cameraCapturerConfig":{"initW":1280}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.camera_capturer_config_.init_height, 480); }},
      {R"({"zanConfig":{"captureMode":1}})",
       [](const MvxConfig& c) {
         ZanConfig expected;
         expected.captureMode = 1;
         EXPECT_EQ(c.zan_config_, expected);
       }},
      {R"({"zanConfig":{"capturerType":"3","1stTimeout":10}})",
       [](const MvxConfig& c) {
         // The capturer type may be sent as the string "3". A string that does not convert, as in
         // the last case, leaves -1.
         EXPECT_EQ(c.zan_config_.capturerType, 3);
         // The key starts with a digit, which a C++ name cannot do, so key and field are spelled
         // differently.
         EXPECT_EQ(c.zan_config_.first_timeout, 10);
       }},
      {R"({"zanConfig":{"capturerType":"x"}})", [](const MvxConfig& c) { EXPECT_EQ(c.zan_config_.capturerType, -1); }},
  });
}

// A dump size of 5000000000 does not fit in 32 bits and ends at 52428800, which is 50 x 1024 x
// 1024. "cameraDP" accepts 3, while 4 and -2 both give -1. A "denoise_type" of 2 ends at 1.
TEST(MvxConfigSections, VideoOutputAndEffects) {
  RunCases({
      {R"({"videoRenderConfig":{"use_gdi":true,"box_filter_threshold":1.25}})",
       [](const MvxConfig& c) {
         VideoRenderConfig expected;
         expected.use_gdi = true;
         // 1.25 can be represented exactly in binary, so the exact comparison of the struct holds
         // whether the value passes through float or double.
         expected.box_filter_threshold = 1.25f;
         EXPECT_EQ(c.video_render_config_, expected);
       }},
      {R"({"videoRenderOptConfig":{"reset_downgrade_days":"3.5"}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.video_render_opt_config_.reset_downgrade_days, 3.5f); }},
      {R"({"videoDumpConfig":{"maxRawDataFileSize":5000000000}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.video_dump_config_.maxRawDataFileSize, 52428800); }},
      {R"({"degradationConfig":{"cameraDP":3}})", [](const MvxConfig& c) { EXPECT_EQ(c.degradation_config_.cameraDP, 3); }},
      {R"({"degradationConfig":{"cameraDP":4}})", [](const MvxConfig& c) { EXPECT_EQ(c.degradation_config_.cameraDP, -1); }},
      {R"({"degradationConfig":{"cameraDP":-2}})", [](const MvxConfig& c) { EXPECT_EQ(c.degradation_config_.cameraDP, -1); }},
      {R"({"videoCodecConfig":{"reuseEncoder":true}})",
       [](const MvxConfig& c) {
         VideoCodecConfig expected;
         expected.reuseEncoder = true;
         EXPECT_EQ(c.video_codec_config_, expected);
       }},
      {R"({"frameBufferConfig":{"rttMult":0.75}})", [](const MvxConfig& c) { EXPECT_EQ(c.frame_buffer_config_.rttMult, 0.75f); }},
      {R"({"roiConfig":{"mfg":"ZEPHS","skinBuffing":3.0}})",
       [](const MvxConfig& c) {
         // The expectation leaves the manufacturer at its default, so "ZEPHS" in capitals makes no
         // difference to it, and neither does an empty string. The known name "velatalk_v3" is
         // stored as sent.
         RoiConfig expected;
         expected.skin_buffing = 3.0;
         EXPECT_EQ(c.roi_config_, expected);
       }},
      {R"({"roiConfig":{"mfg":"velatalk_v3"}})", [](const MvxConfig& c) { EXPECT_EQ(c.roi_config_.manufacturer, "velatalk_v3"); }},
      {R"({"roiConfig":{"mfg":""}})", [](const MvxConfig& c) { EXPECT_EQ(c.roi_config_.manufacturer, "zephs"); }},
      {R"({"videodenoiseConfig":{"denoise_type":2}})", [](const MvxConfig& c) { EXPECT_EQ(c.videodenoise_config_.denoise_type, 1); }},
      {R"({"ScreenSrConfig":{"loaddet_alpha":0.3}})", [](const MvxConfig& c) { EXPECT_EQ(c.screen_sr_config_.loaddet_alpha, 0.3f); }},
  });
}

// This table is about limits and about switches that depend on one another. A negative
// "requestTimeout" becomes 0, which is not the default: without the key the timeout is 2000. The
// second half of the test checks which sections survive an update that does not mention them.
TEST(MvxConfigSections, HardwareAndLinks) {
  RunCases({
      {R"({"hardwareInfoConfig":{"systemPerformanceStatsIntervalMs":999,"systemPerformanceStatsPeriodMs":600000,
          "gpuStatsInterval":700000,"subProcessNames":"a,b"}})",
       [](const MvxConfig& c) {
         // 999 gives 2000 and 700000 gives 15000, but 600000 is accepted for the period, so the
         // checks do not treat long times as errors in general.
         EXPECT_EQ(c.hardware_info_config_.systemPerformanceStatsIntervalMs, 2000);
         EXPECT_EQ(c.hardware_info_config_.systemPerformanceStatsPeriodMs, 600000);
         EXPECT_EQ(c.hardware_info_config_.gpuStatsInterval, 15000);
         // The names are kept as one string with its commas. The next case shows that they are
         // blanked when "enableSubprocessStats" is false, even though the text supplies them.
         EXPECT_EQ(c.hardware_info_config_.subProcessNames, "a,b");
       }},
      {R"({"hardwareInfoConfig":{"enableSubprocessStats":false,"subProcessNames":"a"}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.hardware_info_config_.subProcessNames, ""); }},
      {R"({"linkClientConfig":{"enable":true}})",
       [](const MvxConfig& c) {
         const auto& l = c.link_client_config_;
         // Enabling the client brings two transports with it, websocket and quic, while the
         // reliable and ds options have to be asked for.
         EXPECT_TRUE(l.enable && l.enable_websocket && l.enable_quic);
         EXPECT_FALSE(l.enable_reliable || l.enable_ds || l.no_transaction_over_reliable);
         EXPECT_EQ(l.log_level, 1);
         EXPECT_EQ(l.ds_msg_timeout_in_ms, 65000);
       }},
      {R"({"linkClientConfig":{"enable":true,"enable_websocket":false,"enable_quic":false,
          "enable_reliable":true,"noTransaction":true}})",
       [](const MvxConfig& c) {
         // With websocket and quic both off, the client is switched off despite "enable" true. The
         // reliable option does not count as a transport that could keep it on.
         EXPECT_FALSE(c.link_client_config_.enable);
         // Switching the client off does not blank the section, and the transaction flag is still
         // taken from the text.
         EXPECT_TRUE(c.link_client_config_.no_transaction_over_reliable);
       }},
      {R"({"linkClientConfig":{"enable":false,"enable_quic":true,"enable_ds":true}})",
       [](const MvxConfig& c) {
         // With "enable" false the quic flag is forced to false although the text sets it, while
         // the ds flag on the next line keeps its value.
         EXPECT_FALSE(c.link_client_config_.enable_quic);
         EXPECT_TRUE(c.link_client_config_.enable_ds);
       }},
      {R"({"turnRequestConfig":{"requestTimeout":-5}})", [](const MvxConfig& c) { EXPECT_EQ(c.turn_request_config_.requestTimeout, 0); }},
      {R"({"turnRequestConfig":{}})", [](const MvxConfig& c) { EXPECT_EQ(c.turn_request_config_.requestTimeout, 2000); }},
      {R"({"simultaneousInterpretationConfig":{"defaultLimitGain":0.25}})",
       [](const MvxConfig& c) { EXPECT_EQ(c.simultaneous_interpretation_config_.defaultLimitGain, 0.25f); }},
      {R"({"dplcConfigV3":{"x86VI":"512","armVI":8589934592}})",
       [](const MvxConfig& c) {
         // One value is a string and the other is 2 to the power of 33, so the fields have to
         // accept both forms and hold 64 bits.
         EXPECT_EQ(c.dplc_config_v3_.x86VI, 512);
         EXPECT_EQ(c.dplc_config_v3_.armVI, 8589934592);
       }},
  });
  // Sections reset or kept when their key is absent.
  MvxConfig kept;
  // The first update gives each section a value that differs from the one expected after a reset.
  // Without that, kept and reset sections could not be told apart.
  kept.UpdateConfig(R"({"srtpConfig":{"gcmCrypto":true},"rtmpConfig":{"key_frame_interval":5},
      "onepcDefaultCodecConfig":{"pub":"AV1"},"videoCodecConfig":{"HWMinQP":20},"sdpConfig":{"videoCapsNegotiateSep":true},
      "screenShareTrialConfig":{"sckX86Ver":"14.1"}})");
  kept.UpdateConfig("{}");
  kept.WithLock([](const MvxConfig& c) {
    // The first three sections go back to their defaults when their key is missing, so the server
    // has to repeat them in each update.
    EXPECT_EQ(c.srtp_config_, SrtpConfig{});
    EXPECT_EQ(c.rtmp_config_.key_frame_interval, 80);
    EXPECT_EQ(c.onepc_default_codec_config_.pub, "");
    // The last three keep what the first update set. Leaving their key out means "no change", and
    // undoing a value takes an explicit new one.
    EXPECT_EQ(c.video_codec_config_.HWMinQP, 20);
    EXPECT_TRUE(c.sdp_config_.videoCapsNegotiateSep);
    EXPECT_EQ(c.screen_share_trial_config_.mac_sck_x86_ver, "14.1");
  });
  // Product-family audio merges; the other product-family sections stay when absent.
  MvxConfig config;
  config.UpdateConfig(R"({"arcRTCAudioConfig":{"enableGeneralAudioOpt":true,"enableAudioRouteOpt":true},
                          "arcRTCVideoConfig":{"isArcrtcVideo":true}})");
  // This text names one audio key and leaves out the video section. The named key changes to
  // false, the other audio key keeps its true, and the video section is untouched.
  config.UpdateConfig(R"({"arcRTCAudioConfig":{"enableAudioRouteOpt":false}})");
  EXPECT_TRUE(config.GetArcRTCAudioConfig().enableGeneralAudioOpt);
  EXPECT_FALSE(config.GetArcRTCAudioConfig().enableAudioRouteOpt);
  EXPECT_TRUE(config.GetArcRTCVideoConfig().isArcrtcVideo);
}

}  // namespace
}  // namespace vela::media
