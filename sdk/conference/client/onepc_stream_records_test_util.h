// Stream records of the one-connection client's tests as JSON texts: the bad
// records that the record reader ignores with exactly one error line. The
// reader's unit table reads them as trees; the client's table over the real
// socket.io path pushes them from the conference fixture, where they must
// change nothing either. Test-only.
#pragma once

#include <string>
#include <vector>

namespace zuv::conference::test {

// A forwarded record of stream s1 of owner p1 with the given "media" members
// (`extra`: further top-level members, each led by a comma).
inline std::string ForwardRecord(const std::string& media, const std::string& extra = "") {
  // `media` goes in as raw text, so it must already be valid JSON members without surrounding
  // braces; an empty text gives "media":{}. `extra` lands after the brace that closes "media",
  // which puts it at the top level. For example, `media` "a":1 with `extra` ,"b":2 ends the record
  // in "media":{"a":1},"b":2}.
  return R"({"id":"s1","type":"forward","info":{"owner":"p1"},"media":{)" + media + "}" + extra + "}";
}

// `count` groups {"ssrc": 1}, {"ssrc": 2}, ... as JSON array elements.
inline std::string SsrcGroupList(int count) {
  // A count of 0 leaves the list empty, and the caller's surrounding brackets then still form a
  // valid empty array.
  std::string list;
  // The comma precedes every element but the first, so there is no trailing comma to make the JSON
  // invalid. SsrcGroupList(2) gives {"ssrc":1},{"ssrc":2}. Counting from 1 keeps the SSRCs
  // distinct and nonzero, so a row that uses the list to exceed a limit brings in no second
  // oddity.
  for (int i = 1; i <= count; ++i) list += std::string(i > 1 ? "," : "") + R"({"ssrc":)" + std::to_string(i) + "}";
  return list;
}

// A JSON value of `depth` nested objects {"k":{"k":...}}.
inline std::string NestedObjects(int depth) {
  std::string text;
  // Each round opens one object and leaves its value open for the next round. The innermost value
  // 1 is a number and adds no level: depth 2 gives {"k":{"k":1}}, and depth 0 gives a bare 1,
  // which is not an object.
  for (int i = 0; i < depth; ++i) text += R"({"k":)";
  text += "1";
  // The closing braces must match the opening rounds one for one; otherwise the text would fail as
  // JSON and never test the depth limit.
  for (int i = 0; i < depth; ++i) text += "}";
  return text;
}

// The rows below fill this aggregate by position, so reordering or inserting a member shifts their
// values. The two switches come last with defaults so that a row needing neither can leave them
// out; a row that needs only the second must still write false for the first.
struct BadRecordText {
  std::string name;
  std::string record;  // the record (a stream-added event's "data")
  std::string error;   // the one error line
  // Set by the row with the oversized "fecSsrc" alone, whose name ties the error to FEC being on.
  bool enable_fec = false;               // videoFecConfigV2.enableFec
  // Set by the mixed-stream row alone, the one row whose record is not of type "forward" but still
  // has a valid type.
  bool optimize_big_conference = false;  // sdkTrialConfig.optBigConf
};

// Each row puts one fault into an otherwise plausible record, so that its error line can be traced
// to that fault. A new row should keep to this: with two faults, the line would depend on the
// order in which the reader checks.
inline std::vector<BadRecordText> BadRecordTexts() {
  // Only rows whose expected line ends in exactly this text append it. Others have no such ending,
  // and the "forward without info" line lacks the final full stop, so it is spelled out in full.
  const std::string ignored = ", this stream will be ignored.";
  // A bare member without braces or commas, so a row can place it first or last in its video
  // object and add the comma itself. Rows with a fault elsewhere in the video carry it because a
  // bad codec has an error line of its own.
  const std::string vp8 = R"("format":{"codec":"vp8"})";
  // The limit rows sit just past the edge: nesting 65 against 64, 5 video groups against 4, 17
  // audio groups against 16, and SSRC 4294967296, one more than 32 unsigned bits hold. The bitrate
  // text of twenty nines exceeds 18446744073709551615, the largest unsigned 64-bit value. If a
  // limit changes, both the row's input and the numbers in its error text must follow.
  return {
      {"no id", R"({"type":"forward","info":{"owner":"p1"},"media":{}})",
       "Invalid stream id, this stream will be ignored."},
      {"id not a string", R"({"id":5,"type":"forward","info":{"owner":"p1"},"media":{}})",
       "Invalid stream id, this stream will be ignored."},
      {"media a string", R"({"id":"s1","type":"forward","info":{"owner":"p1"},"media":"x"})",
       "Invalid media info from stream s1" + ignored},
      {"no type", R"({"id":"s1","info":{"owner":"p1"},"media":{}})", "Invalid stream type."},
      {"another type", R"({"id":"s1","type":"sip","info":{"owner":"p1"},"media":{}})", "Invalid stream type."},
      {"forward without info", R"({"id":"s1","type":"forward","media":{}})",
       "Invalid publication info from stream s1, this stream will be ignored"},
      {"forward without owner", R"({"id":"s1","type":"forward","info":{},"media":{}})",
       "Invalid \"owner\" in publication info of stream s1" + ignored},
      {"owner not a string", R"({"id":"s1","type":"forward","info":{"owner":7},"media":{}})",
       "Invalid \"owner\" in publication info of stream s1" + ignored},
      {"attributes 65 deep as text",
       R"({"id":"s1","type":"forward","info":{"owner":"p1","attributes":)" + NestedObjects(65) + R"(},"media":{}})",
       "Attributes of stream s1 nested deeper than 64" + ignored},
      {"negative ssrc", ForwardRecord(R"("audio":{"ssrc":[-1],"format":{"codec":"opus"}})"),
       "Invalid \"ssrc\" in audio info of stream s1" + ignored},
      {"ssrc 2^32", ForwardRecord(R"("video":{"ssrc":[4294967296],)" + vp8 + "}"),
       "Invalid \"ssrc\" in video info of stream s1" + ignored},
      {"ssrc a text", ForwardRecord(R"("video":{"ssrc":["1"],)" + vp8 + "}"),
       "Invalid \"ssrc\" in video info of stream s1" + ignored},
      {"ssrc list not an array", ForwardRecord(R"("video":{"ssrc":1,)" + vp8 + "}"),
       "Invalid \"ssrc\" in video info of stream s1" + ignored},
      {"group ssrc 2^32", ForwardRecord(R"("audio":{"ssrcGroup":[{"ssrc":4294967296}],"format":{"codec":"opus"}})"),
       "Invalid \"ssrc\" in audio info of stream s1" + ignored},
      {"group rtx negative",
       ForwardRecord(R"("audio":{"ssrcGroup":[{"ssrc":1,"rtxSsrc":-2}],"format":{"codec":"opus"}})"),
       "Invalid \"rtxSsrc\" in audio info of stream s1" + ignored},
      {"fec ssrc 2^32 with FEC on",
       ForwardRecord(R"("video":{"ssrcGroup":[{"ssrc":1,"fecSsrc":4294967296}],)" + vp8 + "}"),
       "Invalid \"fecSsrc\" in video info of stream s1" + ignored, true},
      {"group not an object", ForwardRecord(R"("audio":{"ssrcGroup":[5],"format":{"codec":"opus"}})"),
       "Invalid \"ssrcGroup\" in audio info of stream s1" + ignored},
      {"5 video groups", ForwardRecord(R"("video":{"ssrcGroup":[)" + SsrcGroupList(5) + "]," + vp8 + "}"),
       "Too many ssrc groups in video info of stream s1 (5, at most 4)" + ignored},
      {"17 audio groups",
       ForwardRecord(R"("audio":{"ssrcGroup":[)" + SsrcGroupList(17) + R"(],"format":{"codec":"opus"}})"),
       "Too many ssrc groups in audio info of stream s1 (17, at most 16)" + ignored},
      {"bitrate 800.5", ForwardRecord(R"("video":{)" + vp8 + R"(,"parameters":{"bitrate":800.5}})"),
       "bitrate in video info invalid."},
      {"bitrate negative", ForwardRecord(R"("video":{)" + vp8 + R"(,"parameters":{"bitrate":-5}})"),
       "bitrate in video info invalid."},
      {"bitrate text negative", ForwardRecord(R"("video":{)" + vp8 + R"(,"parameters":{"bitrate":"-5"}})"),
       "bitrate in video info invalid."},
      {"bitrate text beyond 64 bits",
       ForwardRecord(R"("video":{)" + vp8 + R"(,"parameters":{"bitrate":"99999999999999999999"}})"),
       "bitrate in video info invalid."},
      {"framerate 29.97", ForwardRecord(R"("video":{)" + vp8 + R"(,"parameters":{"framerate":29.97}})"),
       "Invalid \"framerate\" in video parameters of stream s1" + ignored},
      {"width a text",
       ForwardRecord(R"("video":{)" + vp8 + R"(,"parameters":{"resolution":{"width":"640","height":360}}})"),
       "Invalid \"width\" in video parameters of stream s1" + ignored},
      {"sample rate a text", ForwardRecord(R"("audio":{"format":{"codec":"opus","sampleRate":"48000"}})"),
       "Invalid \"sampleRate\" in audio format of stream s1" + ignored},
      {"channel count negative", ForwardRecord(R"("audio":{"format":{"codec":"opus","channelNum":-1}})"),
       "Invalid \"channelNum\" in audio format of stream s1" + ignored},
      {"audio without format", ForwardRecord(R"("audio":{"format":"opus"})"),
       "Invalid audio format info in media info"},
      {"audio codec missing", ForwardRecord(R"("audio":{"format":{}})"), "codec name in audio info invalid."},
      {"mixed audio codec missing with big conference",
       R"({"id":"m1","type":"mixed","media":{"audio":{"format":{"codec":3}}}})", "codec name in audio info invalid.",
       false, true},
      {"optional audio codec missing",
       ForwardRecord(R"("audio":{"format":{"codec":"opus"},"optional":{"format":[{"sampleRate":8000}]}})"),
       "codec name in optional audio info invalid."},
      {"screen-cast video without format", ForwardRecord(R"("video":{"source":"screen-cast"})"),
       "Invalid video format info."},
      {"video codec not a string", ForwardRecord(R"("video":{"format":{"codec":1}})"),
       "codec name in video info invalid."},
      {"optional video codec missing",
       ForwardRecord(R"("video":{)" + vp8 + R"(,"optional":{"format":[{"profile":"x"}]}})"),
       "codec name in optional video info invalid."},
      {"optional video format not an array",
       ForwardRecord(R"("video":{)" + vp8 + R"(,"optional":{"format":{"codec":"vp9"}}})"),
       "Invalid \"format\" in optional video info of stream s1" + ignored},
      {"optional resolution without width",
       ForwardRecord(R"("video":{)" + vp8 + R"(,"optional":{"parameters":{"resolution":[{"height":360}]}}})"),
       "Invalid \"width\" in optional video info of stream s1" + ignored},
      {"optional bitrate not a text",
       ForwardRecord(R"("video":{)" + vp8 + R"(,"optional":{"parameters":{"bitrate":[0.8]}}})"),
       "Invalid \"bitrate\" in optional video info of stream s1" + ignored},
      {"optional key-frame interval a text",
       ForwardRecord(R"("video":{)" + vp8 + R"(,"optional":{"parameters":{"keyFrameInterval":["5"]}}})"),
       "Invalid \"keyFrameInterval\" in optional video info of stream s1" + ignored},
  };
}

}  // namespace zuv::conference::test
