/*
 * Compares the text of each public record with an exact literal, so any change in label order,
 * spelling or number format shows up. Most tests fill a record, print it and then alter a field or
 * two to reach an edge case such as a null pointer or a very small float. Fields left unset also
 * count, since the literals contain their default values.
 */
#include "src/api/engine_printers.h"

#include <gtest/gtest.h>

#include <string>

namespace vela::rtc {
namespace {

// Makes a pointer from a chosen number so that the expected hex is known. The printers only format
// such a pointer, so nothing may read through it.
void* Address(uintptr_t value) { return reinterpret_cast<void*>(value); }

// Tries an ordinary token, an empty one and one that begins with the mask itself. All three must
// give the same text, which also shows that an empty token is not printed as empty.
TEST(EnginePrintersTest, AuthInfoNeverShowsTheToken) {
  for (const char* token : {"secret-token-123", "", "******x"}) {
    RtcEngineAuthInfo info;
    info.channelId = "room-1";
    info.userId = "alice";
    info.appId = "app";
    info.token = token;
    info.gslbServer = "https://gslb.example";
    std::string text = ToString(info);
    EXPECT_EQ(text, "{channelId:room-1,userId:alice,appId:app,token:******,gslbServer:https://gslb.example}");
    // Searching for an empty string succeeds at position 0, so the check would fail for the empty
    // token and is skipped.
    if (*token) {
      EXPECT_EQ(text.find(token), std::string::npos);
    }
  }
  RtcEngineAuthInfo empty;
  EXPECT_EQ(ToString(empty), "{channelId:,userId:,appId:,token:******,gslbServer:}");
}

// The literal mixes formats: the colour 0xFF00 appears as decimal 65280, while the view appears as
// hex. The render id of -7000000000 does not fit in 32 bits, so a narrowing conversion in the
// printer would be caught.
TEST(EnginePrintersTest, VideoCanvas) {
  RtcEngineVideoCanvas canvas;
  canvas.backgroundColor = 0xFF00;
  canvas.renderMode = RtcEngineRenderModeCrop;
  canvas.mirrorMode = RtcEngineVideoMirrorModeEnabled;
  canvas.scaleMode = RtcEngineVideoScaleModeFill;
  canvas.rotation = RtcEngineVideoRotation270;
  canvas.renderId = -7000000000;
  canvas.width = 1280;
  canvas.height = 720;
  canvas.toBeRemoved = true;
  EXPECT_EQ(ToString(canvas),
            "{displayView:0,backgroundColor:65280,renderMode:3,mirrorMode:1,scaleMode:2,rotation:270,"
            "renderId:-7000000000,width:1280,height:720,enableGL:0,toBeRemoved:1}");
  canvas.displayView = Address(0x5DEADBEEF0);
  canvas.enableGL = true;
  std::string text = ToString(canvas);
  // After the second change only the two altered fields are checked, with their commas, so a match
  // cannot come from part of another value.
  EXPECT_TRUE(text.starts_with("{displayView:0x5deadbeef0,")) << text;
  EXPECT_NE(text.find(",enableGL:1,"), std::string::npos) << text;
}

// The bitrates are set to values other than zero, yet the literals have no place for them, which
// pins their absence from both texts.
TEST(EnginePrintersTest, EncoderConfigurations) {
  RtcEngineVideoEncoderConfiguration video;
  video.dimensions = {640, 360};
  video.frameRate = 15;
  video.bitrate = 800;  // not printed
  EXPECT_EQ(ToString(video), "{dimensions:640x360,frameRate:15,orientationMode:0}");
  video.orientationMode = RtcEngineVideoEncoderOrientationModeFixedPortrait;
  EXPECT_EQ(ToString(video), "{dimensions:640x360,frameRate:15,orientationMode:2}");

  RtcEngineScreenShareEncoderConfiguration screen;
  screen.dimensions = {1920, 1080};
  screen.frameRate = 5;
  screen.bitrate = 2000;
  EXPECT_EQ(ToString(screen), "{dimensions:1920x1080,frameRate:5}");
}

TEST(EnginePrintersTest, BeautyFaceWritesFilterFlagBeforeItsPath) {
  RtcEngineBeautyFaceOptions options;
  EXPECT_EQ(ToString(options),
            "{resourcePath:,enableSkinBuffing:0,skinBuffingFactor:0,skinSharpenFactor:0,enableSkinWhitening:0,"
            "skinWhitingFactor:0,enableFilter:0,filterPath:}");
  options.resourcePath = "/res";
  options.enableSkinBuffing = true;
  options.skinBuffingFactor = 0.5f;
  options.skinSharpenFactor = 1.0f;
  options.enableSkinWhitening = true;
  // Has seven digits on purpose: six significant digits are printed, so the last one is rounded
  // and 0.123457 is expected.
  options.skinWhitingFactor = 0.1234567f;
  options.skinRuddyFactor = 0.9f;  // not printed
  options.filterPath = "/filters/warm.png";
  options.enableFilter = true;
  EXPECT_EQ(ToString(options),
            "{resourcePath:/res,enableSkinBuffing:1,skinBuffingFactor:0.5,skinSharpenFactor:1,enableSkinWhitening:1,"
            "skinWhitingFactor:0.123457,enableFilter:1,filterPath:/filters/warm.png}");
  // Below 0.0001 the %g format switches to an exponent, so readers of the trace must accept 1e-05
  // as a value.
  options.skinWhitingFactor = 0.00001f;
  EXPECT_NE(ToString(options).find(",skinWhitingFactor:1e-05,"), std::string::npos) << ToString(options);
}

// The trailing comma after the background path is expected with and without a path. A null path
// prints as an empty value.
TEST(EnginePrintersTest, ModeOptionsAndVirtualBackground) {
  RtcEngineVirtualBackgroundOptions background;
  background.mode = RtcEngineVirtualBackgroundImage;
  background.bgFilePath = "/tmp/bg.png";
  EXPECT_EQ(ToString(background), "{mode:1,bgFilePath:/tmp/bg.png,}");
  background.bgFilePath = nullptr;
  EXPECT_EQ(ToString(background), "{mode:1,bgFilePath:,}");

  RtcEngineVideoEnhanceOptions enhance;
  enhance.mode = RtcEngineVideoEnhanceAuto;
  // Keeps its default mode, so the 0 expected below also pins that default.
  RtcEngineVideoDenoiseOptions video_denoise;
  RtcEngineAudioDenoiseOptions audio_denoise;
  audio_denoise.mode = RtcEngineAudioDenoiseIntelligent;
  EXPECT_EQ(ToString(enhance), "{mode:1}");
  EXPECT_EQ(ToString(video_denoise), "{mode:0}");
  EXPECT_EQ(ToString(audio_denoise), "{mode:2}");
}

TEST(EnginePrintersTest, ScreenShareConfigAndRegion) {
  RtcEngineScreenShareConfig config;
  config.isShareByRegion = true;
  config.shareRegion = {0, 0, 1280, 720};
  EXPECT_EQ(ToString(config), "{isShareByRegion:1,shareRegion:(0,0,1280,720)}");
  // A negative origin must keep its sign, as a region may start left of zero.
  EXPECT_EQ(ToString(RtcEngineScreenShareRegion{-10, 20, 30, 40}), "(-10,20,30,40)");
}

TEST(EnginePrintersTest, AudioFrame) {
  RtcEngineAudioFrame frame;
  frame.bytesPerSample = 2;
  frame.samplesPerSec = 48000;
  frame.channels = 2;
  frame.samples = 480;
  // Written with capitals here but expected in lowercase, since the printer uses lowercase hex
  // digits.
  frame.buffer = Address(0x7FFFABCD0010);
  frame.timestamp = -20;
  EXPECT_EQ(ToString(frame),
            "{type:0,bytesPerSample:2,samplesPerSec:48000,channels:2,samples:480,buffer:0x7fffabcd0010,timestamp:-20}");
  frame.buffer = nullptr;
  EXPECT_NE(ToString(frame).find(",buffer:0,"), std::string::npos);
}

// Covers the hand-written commas around the plane lists. The first offset and the data size are
// never assigned, so their zeros come from the record's defaults.
TEST(EnginePrintersTest, VideoFramePlaneLists) {
  RtcEngineVideoFrame frame;
  frame.pixelFormat = RtcEngineVideoPixelFormatNV12;
  frame.timestamp = 123456789012;
  frame.width = 10;
  frame.height = 10;
  frame.rotation = 90;
  frame.count = 3;
  frame.offset[1] = 100;
  frame.offset[2] = 150;
  frame.stride[0] = 10;
  frame.stride[1] = 5;
  frame.stride[2] = 5;
  frame.data = Address(0x1000);
  frame.textureId = 7;
  EXPECT_EQ(ToString(frame),
            "{frameType:0,pixelFormat:1,timestamp:123456789012,width:10,height:10,rotation:90,count:3,"
            "offset:[0,100,150],stride:[10,5,5],data:0x1000,dataSize:0,textureId:7}");
  frame.data = nullptr;
  // The search starts at the bracket that closes the stride list, so it also proves that a null
  // data pointer leaves the separators in place.
  EXPECT_NE(ToString(frame).find("],data:0,dataSize:0,textureId:7}"), std::string::npos) << ToString(frame);
}

TEST(EnginePrintersTest, RecordConfig) {
  RtcEngineRecordConfig config;
  // 4000000000 is above the int32_t maximum of 2147483647, so printing it through a signed 32-bit
  // value would give a negative number.
  config.targetResolution = {4000000000u, 720};
  config.recordMode = RtcEngineRecordModeAudioOnly;
  config.videoFps = 30;
  config.useHardwareAccelerate = true;
  EXPECT_EQ(ToString(config), "{targetResolution:4000000000x720,recordMode:1,videoFps:30,useHardwareAccelerate:1}");
}

}  // namespace
}  // namespace vela::rtc
