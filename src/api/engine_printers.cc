/*
 * Turns the public configuration records into one-line texts. Each ToString chains calls on a
 * temporary RecordText, which adds braces and commas, and Close hands the finished string out.
 * Enums are cast to int32_t and appear as numbers, flags as 0 or 1, and pointers as hex addresses.
 * The order of the chained calls is the order in the text, and the tests compare whole strings, so
 * moving or renaming a label changes the format.
 */
#include "src/api/engine_printers.h"

#include <stdint.h>
#include <stdio.h>

#include <string_view>

namespace vela::rtc {

namespace {

// Gives "0" for null and otherwise lowercase hex without padding, such as "0x1000". Formatting the
// integer avoids %p, whose output differs between platforms.
std::string PointerText(const void* value) {
  if (!value) return "0";
  // Large enough for "0x", the 16 digits of a 64-bit address and the terminator, 19 bytes in
  // total.
  char text[24];
  int n = snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(value)));
  return std::string(text, static_cast<size_t>(n));
}

// Builds "{label:value,label:value}"; each Field call writes the separator
// before its label except for the first.
class RecordText {
 public:
  RecordText() { text_.push_back('{'); }

  // The other Field overloads end up here once their value is text, so the separator logic exists
  // in one place. Returning the builder is what allows chaining.
  RecordText& Field(std::string_view label, std::string_view value) {
    Label(label);
    text_.append(value);
    return *this;
  }
  // Maps null to an empty value, because building a string_view from a null pointer is undefined.
  // Without this overload a C string would convert to const void* and be printed as an address.
  RecordText& Field(std::string_view label, const char* value) {
    return Field(label, value ? std::string_view(value) : std::string_view());
  }
  RecordText& Field(std::string_view label, const String& value) { return Field(label, value.c_str()); }
  RecordText& Field(std::string_view label, long long value) { return Field(label, std::to_string(value)); }
  RecordText& Field(std::string_view label, unsigned long long value) {
    return Field(label, std::to_string(value));
  }
  // The cast selects the long long overload; without it the call would choose this same function
  // and recurse without end.
  RecordText& Field(std::string_view label, int32_t value) { return Field(label, static_cast<long long>(value)); }
  RecordText& Field(std::string_view label, int64_t value) { return Field(label, static_cast<long long>(value)); }
  RecordText& Field(std::string_view label, bool value) { return Field(label, value ? "1" : "0"); }
  // %g keeps six significant digits and drops trailing zeros: 0.1234567 becomes 0.123457, 1.0
  // becomes 1 and 0.00001 becomes 1e-05.
  RecordText& Field(std::string_view label, float value) {
    char text[32];
    int n = snprintf(text, sizeof(text), "%g", static_cast<double>(value));
    return Field(label, std::string_view(text, static_cast<size_t>(n)));
  }
  RecordText& Field(std::string_view label, const void* value) { return Field(label, PointerText(value)); }
  // Writes raw text with no separator.
  RecordText& Raw(std::string_view text) {
    // Leaves first_ alone, so the caller has to supply any comma that belongs before this text.
    text_.append(text);
    return *this;
  }
  // Must be the last call on a builder, as it moves the text out. The explicit move is needed
  // because a member is not moved by a plain return.
  std::string Close() {
    text_.push_back('}');
    return std::move(text_);
  }

 private:
  // Labels arrive with their colon, so only the comma is decided here, and a record's first label
  // gets none.
  void Label(std::string_view label) {
    if (!first_) text_.push_back(',');
    first_ = false;
    text_.append(label);
  }

  std::string text_;
  bool first_ = true;
};

std::string Dimensions(long long width, long long height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// Taking a reference to an array of exactly three makes a plane list of another size fail to
// compile.
std::string IntList(const int32_t (&values)[3]) {
  return std::to_string(values[0]) + "," + std::to_string(values[1]) + "," + std::to_string(values[2]);
}

// Serves any record whose mode member can be cast to int32_t, giving for example "{mode:1}".
template <typename Options>
std::string ModeOnly(const Options& options) {
  return RecordText().Field("mode:", static_cast<int32_t>(options.mode)).Close();
}

}  // namespace

// The token is replaced by a constant instead of being masked character by character, so neither
// its length nor whether it was set shows in the text.
std::string ToString(const RtcEngineAuthInfo& info) {
  return RecordText()
      .Field("channelId:", info.channelId)
      .Field("userId:", info.userId)
      .Field("appId:", info.appId)
      .Field("token:", kRedactedText)
      .Field("gslbServer:", info.gslbServer)
      .Close();
}

std::string ToString(const RtcEngineVideoCanvas& canvas) {
  return RecordText()
      .Field("displayView:", static_cast<const void*>(canvas.displayView))
      .Field("backgroundColor:", canvas.backgroundColor)
      .Field("renderMode:", static_cast<int32_t>(canvas.renderMode))
      .Field("mirrorMode:", static_cast<int32_t>(canvas.mirrorMode))
      .Field("scaleMode:", static_cast<int32_t>(canvas.scaleMode))
      .Field("rotation:", static_cast<int32_t>(canvas.rotation))
      .Field("renderId:", canvas.renderId)
      .Field("width:", canvas.width)
      .Field("height:", canvas.height)
      .Field("enableGL:", canvas.enableGL)
      .Field("toBeRemoved:", canvas.toBeRemoved)
      .Close();
}

// The bitrate is left out of this text and of the screen share one, so two configurations that
// differ only there print alike.
std::string ToString(const RtcEngineVideoEncoderConfiguration& config) {
  return RecordText()
      .Field("dimensions:", Dimensions(config.dimensions.width, config.dimensions.height))
      .Field("frameRate:", config.frameRate)
      .Field("orientationMode:", static_cast<int32_t>(config.orientationMode))
      .Close();
}

std::string ToString(const RtcEngineScreenShareEncoderConfiguration& config) {
  return RecordText()
      .Field("dimensions:", Dimensions(config.dimensions.width, config.dimensions.height))
      .Field("frameRate:", config.frameRate)
      .Close();
}

std::string ToString(const RtcEngineBeautyFaceOptions& options) {
  return RecordText()
      .Field("resourcePath:", options.resourcePath)
      .Field("enableSkinBuffing:", options.enableSkinBuffing)
      .Field("skinBuffingFactor:", options.skinBuffingFactor)
      .Field("skinSharpenFactor:", options.skinSharpenFactor)
      .Field("enableSkinWhitening:", options.enableSkinWhitening)
      .Field("skinWhitingFactor:", options.skinWhitingFactor)
      .Field("enableFilter:", options.enableFilter)
      .Field("filterPath:", options.filterPath)
      .Close();
}

// The raw comma leaves a separator before the closing brace, as in
// "{mode:1,bgFilePath:/tmp/bg.png,}". It belongs to the expected format, and dropping it breaks
// the test.
std::string ToString(const RtcEngineVirtualBackgroundOptions& options) {
  return RecordText()
      .Field("mode:", static_cast<int32_t>(options.mode))
      .Field("bgFilePath:", options.bgFilePath)
      .Raw(",")
      .Close();
}

std::string ToString(const RtcEngineVideoEnhanceOptions& options) { return ModeOnly(options); }
std::string ToString(const RtcEngineVideoDenoiseOptions& options) { return ModeOnly(options); }
std::string ToString(const RtcEngineAudioDenoiseOptions& options) { return ModeOnly(options); }

// Uses round brackets and no labels because the result is nested as a single value inside the
// screen share configuration.
std::string ToString(const RtcEngineScreenShareRegion& region) {
  return "(" + std::to_string(region.x) + "," + std::to_string(region.y) + "," + std::to_string(region.width) +
         "," + std::to_string(region.height) + ")";
}

std::string ToString(const RtcEngineScreenShareConfig& config) {
  return RecordText()
      .Field("isShareByRegion:", config.isShareByRegion)
      .Field("shareRegion:", ToString(config.shareRegion))
      .Close();
}

std::string ToString(const RtcEngineAudioFrame& frame) {
  return RecordText()
      .Field("type:", static_cast<int32_t>(frame.type))
      .Field("bytesPerSample:", frame.bytesPerSample)
      .Field("samplesPerSec:", frame.samplesPerSec)
      .Field("channels:", frame.channels)
      .Field("samples:", frame.samples)
      .Field("buffer:", static_cast<const void*>(frame.buffer))
      .Field("timestamp:", frame.timestamp)
      .Close();
}

// The raw pieces carry their own commas and labels: after "count:3" come ",offset:[", the three
// numbers and "],stride:[". By dataSize the builder has already seen a field, so Field adds the
// comma again.
std::string ToString(const RtcEngineVideoFrame& frame) {
  // Each plane list ends in "]," and the next label follows directly.
  return RecordText()
      .Field("frameType:", static_cast<int32_t>(frame.frameType))
      .Field("pixelFormat:", static_cast<int32_t>(frame.pixelFormat))
      .Field("timestamp:", frame.timestamp)
      .Field("width:", frame.width)
      .Field("height:", frame.height)
      .Field("rotation:", frame.rotation)
      .Field("count:", frame.count)
      .Raw(",offset:[")
      .Raw(IntList(frame.offset))
      .Raw("],stride:[")
      .Raw(IntList(frame.stride))
      .Raw("],data:")
      .Raw(PointerText(frame.data))
      .Field("dataSize:", frame.dataSize)
      .Field("textureId:", frame.textureId)
      .Close();
}

// The sizes go through std::to_string in their own type, so a width of 4000000000 keeps its value
// instead of turning negative.
std::string ToString(const RtcEngineRecordConfig& config) {
  return RecordText()
      .Field("targetResolution:",
             std::to_string(config.targetResolution.width) + "x" + std::to_string(config.targetResolution.height))
      .Field("recordMode:", static_cast<int32_t>(config.recordMode))
      .Field("videoFps:", config.videoFps)
      .Field("useHardwareAccelerate:", config.useHardwareAccelerate)
      .Close();
}

}  // namespace vela::rtc
