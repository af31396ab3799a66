// ConferenceClientImpl: participant and stream records of the server and the
// participant side of the conference-information store.
#include <cstdlib>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/media_constants.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_client_internal.h"
#include "sdk/signal/sio_message_json.h"

namespace zuv::conference {

using zuv::base::SdkThread;

namespace {

using Node = sio::message::ptr;

// A null node counts as no object, so callers can pass the result of a member lookup straight in
// without a null test.
bool IsObject(const Node& node) {
  return node && node->get_flag() == sio::message::flag_object;
}

bool IsArray(const Node& node) {
  return node && node->get_flag() == sio::message::flag_array;
}

// Gives callers a vector to loop over whatever the node is: a null node or one of another type
// yields the shared empty vector, so the loop body runs zero times. The result is a reference into
// the array, so the record that owns the array has to stay alive while the elements are read.
const std::vector<Node>& Elements(const Node& array) {
  static const std::vector<Node> kNone;
  return IsArray(array) ? array->get_vector() : kNone;
}

// Anything but an integer node gives 0, a number sent as a string included. Callers therefore
// can't tell a wrong type from a real 0.
int64_t IntOf(const Node& node) {
  return node && node->get_flag() == sio::message::flag_integer ? node->get_int() : 0;
}

// The list keeps one entry for each array element, in order, so an element that isn't an integer
// becomes an SSRC of 0 instead of shortening the list. The cast keeps the low 32 bits: 4294967297
// would be stored as 1.
std::vector<uint32_t> SsrcList(const Node& media, const char* key) {
  std::vector<uint32_t> ssrcs;
  for (const Node& element : Elements(SioMember(media, key))) ssrcs.push_back(static_cast<uint32_t>(IntOf(element)));
  return ssrcs;
}

// An empty name is answered here with kAudioCodecUnknown and never reaches the name lookup.
// VideoCodecOf below has no such case and passes an empty name on.
int32_t AudioCodecOf(const std::string& name) {
  if (name.empty()) return kAudioCodecUnknown;
  return static_cast<int32_t>(zuv::base::AudioCodecFromName(name));
}

int32_t VideoCodecOf(const std::string& name) {
  return static_cast<int32_t>(zuv::base::VideoCodecFromName(name));
}

// A bitrate multiplier text: one marker character, then a decimal number.
bool ParseMultiplier(const std::string& text, double* value) {
  // The shortest readable text is the marker and one digit. This test also ensures that the step
  // past the first character stays inside the string.
  if (text.size() < 2) return false;
  // The marker is skipped without being checked, so "x0.75" and "*0.75" both give 0.75.
  const char* begin = text.c_str() + 1;
  char* end = nullptr;
  // strtod sets errno on a range error but doesn't reset it on success, so a value left by an
  // earlier call would make a good number look out of range.
  errno = 0;
  const double parsed = std::strtod(begin, &end);
  // Three ways to fail: no digits were read ("xabc"), text is left over ("x0.75k" stops at the k),
  // or the number is out of range ("x1e999"). On failure the caller's value is left untouched.
  if (end == begin || *end != '\0' || errno == ERANGE) return false;
  *value = parsed;
  return true;
}

// What ParseStreamInfo reads from a record before it makes the stream.
struct ParsedStream {
  std::string id;
  int64_t version = 0;
  std::string type;
  std::string owner;
  std::string label;
  StreamAttributes attributes;
  // The two status texts stay "unknown" when the record has no string status, and Fill hands them
  // to the stream in that form.
  std::string audio_status = "unknown";
  std::string video_status = "unknown";
  std::string audio_source;
  std::string video_source;
  std::vector<uint32_t> audio_ssrcs;
  std::vector<uint32_t> video_ssrcs;
  // The settings hold the values of the main format, while the options collect what can be
  // subscribed to: the main value first, then the alternatives from the record's "optional" part.
  PublishedMediaSettings settings;
  SubscribableMediaOptions options;
  // Both flags are set as the last step of their parser, so true means that the whole part was
  // read and accepted.
  bool has_audio = false;
  bool has_video = false;
};

// Fills the audio part; false when the stream is to be ignored.
bool ParseAudio(const Node& audio, bool tolerate_missing_codec, ParsedStream& s) {
  // Status and source are optional: a value that is missing or not a string leaves the default in
  // place and doesn't reject the stream.
  if (SioIs(audio, "status", sio::message::flag_string)) s.audio_status = SioText(audio, "status");
  if (SioIs(audio, "source", sio::message::flag_string)) s.audio_source = SioText(audio, "source");
  s.audio_ssrcs = SsrcList(audio, "ssrc");
  Node format = SioMember(audio, "format");
  // Without a format object there is no main codec to offer, so the false return makes
  // ParseStreamInfo drop the whole stream, its video included.
  if (!IsObject(format)) {
    VELA_LOG(ERROR) << "Invalid audio format info in media info";
    return false;
  }
  if (!SioIs(format, "codec", sio::message::flag_string)) {
    VELA_LOG(ERROR) << "codec name in optional audio info invalid.";
    // With tolerance on, parsing goes on without a string codec name; an empty name then maps to
    // kAudioCodecUnknown, and sample rate and channel count are still read.
    if (!tolerate_missing_codec) return false;
  }
  AudioCodecSpec main;
  main.codec = AudioCodecOf(SioText(format, "codec"));
  main.clock_rate = static_cast<uint64_t>(SioInt(format, "sampleRate"));
  main.channel_count = static_cast<uint64_t>(SioInt(format, "channelNum"));
  s.settings.audio = main;
  // The main codec goes into the options before the optional ones are read, which keeps it at the
  // front of the list.
  s.options.audio_codecs.push_back(main);

  Node optional = SioMember(audio, "optional");
  // The optional part may be missing or lack a format array. That is logged, and the stream keeps
  // its main codec as the one audio option.
  if (!IsObject(optional)) {
    VELA_LOG(INFO) << "No optional audio info available";
  } else if (!SioIs(optional, "format", sio::message::flag_array)) {
    VELA_LOG(INFO) << "Invalid optional audio info";
  } else {
    for (const Node& element : Elements(SioMember(optional, "format"))) {
      // One optional entry without a string codec name rejects the stream, even though the main
      // format was good. The codecs already collected are lost with it, since the caller discards
      // the ParsedStream.
      if (!SioIs(element, "codec", sio::message::flag_string)) {
        VELA_LOG(ERROR) << "codec name in optional audio info invalid.";
        return false;
      }
      std::string name = SioText(element, "codec");
      // The name has to be exchanged before the lookup below, because AudioCodecOf sees just the
      // name it is given.
      if (name == "nellymoser") name = "asao";
      AudioCodecSpec entry;
      entry.codec = AudioCodecOf(name);
      entry.clock_rate = static_cast<uint64_t>(SioInt(element, "sampleRate"));
      entry.channel_count = static_cast<uint64_t>(SioInt(element, "channelNum"));
      s.options.audio_codecs.push_back(entry);
    }
  }
  s.has_audio = true;
  return true;
}

// Fills the video part; false when the stream is to be ignored.
bool ParseVideo(const Node& video, ParsedStream& s) {
  if (SioIs(video, "status", sio::message::flag_string)) s.video_status = SioText(video, "status");
  if (SioIs(video, "source", sio::message::flag_string)) s.video_source = SioText(video, "source");
  s.video_ssrcs = SsrcList(video, "ssrc");
  Node format = SioMember(video, "format");
  if (!IsObject(format)) {
    VELA_LOG(ERROR) << "Invalid video format info.";
    return false;
  }
  if (!SioIs(format, "codec", sio::message::flag_string)) {
    VELA_LOG(ERROR) << "codec name in video info invalid.";
    return false;
  }
  // Codec and profile travel together as one option, so the same codec can appear more than once
  // with different profiles.
  VideoCodecSpec main;
  main.codec = VideoCodecOf(SioText(format, "codec"));
  main.profile = SioText(format, "profile");
  s.settings.video = main;
  s.options.video_codecs.push_back(main);

  Node parameters = SioMember(video, "parameters");
  if (IsObject(parameters)) {
    Node resolution = SioMember(parameters, "resolution");
    // Width and height count as a pair: a resolution with one of them missing is left out of both
    // settings and options.
    if (IsObject(resolution) && SioHas(resolution, "width") && SioHas(resolution, "height")) {
      VideoResolution r{static_cast<uint64_t>(SioInt(resolution, "width")),
                        static_cast<uint64_t>(SioInt(resolution, "height"))};
      s.settings.resolution = r;
      s.options.resolutions.push_back(r);
    }
    if (SioHas(parameters, "framerate")) {
      const double rate = static_cast<double>(SioInt(parameters, "framerate"));
      s.settings.frame_rate = rate;
      s.options.frame_rates.push_back(rate);
    }
    // The bitrate goes into the settings alone. The alternatives for it are multipliers, collected
    // further down, not absolute rates.
    if (SioHas(parameters, "bitrate")) s.settings.bitrate = static_cast<uint64_t>(SioInt(parameters, "bitrate"));
    if (SioHas(parameters, "keyFrameInterval")) {
      const uint64_t interval = static_cast<uint64_t>(SioInt(parameters, "keyFrameInterval"));
      s.settings.keyframe_interval = interval;
      s.options.keyframe_intervals.push_back(interval);
    }
  }

  Node optional = SioMember(video, "optional");
  if (IsObject(optional)) {
    // Entries here are added without a check of the codec name, so an odd optional video format
    // doesn't reject the stream as an odd optional audio format does.
    for (const Node& element : Elements(SioMember(optional, "format"))) {
      s.options.video_codecs.push_back(VideoCodecSpec{VideoCodecOf(SioText(element, "codec")),
                                                      SioText(element, "profile")});
    }
    Node alternatives = SioMember(optional, "parameters");
    if (IsObject(alternatives)) {
      for (const Node& element : Elements(SioMember(alternatives, "resolution"))) {
        s.options.resolutions.push_back(VideoResolution{static_cast<uint64_t>(SioInt(element, "width")),
                                                        static_cast<uint64_t>(SioInt(element, "height"))});
      }
      for (const Node& element : Elements(SioMember(alternatives, "framerate"))) {
        s.options.frame_rates.push_back(static_cast<double>(IntOf(element)));
      }
      for (const Node& element : Elements(SioMember(alternatives, "bitrate"))) {
        double multiplier = 0;
        // An element that is null or not a string is turned into an empty text, which
        // ParseMultiplier refuses, so one path handles all unreadable entries.
        const std::string text =
            element && element->get_flag() == sio::message::flag_string ? element->get_string() : std::string();
        // An unreadable multiplier costs just that entry. With "x0.8", "bad" and "x0.5" in the
        // array, the list ends up as 0.8 and 0.5.
        if (ParseMultiplier(text, &multiplier)) {
          s.options.bitrate_multipliers.push_back(multiplier);
        } else {
          VELA_LOG(WARNING) << "Unreadable bitrate multiplier \"" << text << "\" of stream " << s.id << " skipped";
        }
      }
      for (const Node& element : Elements(SioMember(alternatives, "keyFrameInterval"))) {
        s.options.keyframe_intervals.push_back(static_cast<uint64_t>(IntOf(element)));
      }
    }
  }
  s.has_video = true;
  return true;
}

// Copies what a record says of a stream onto a stream object.
void Fill(RemoteStream& stream, const ParsedStream& s, int32_t audio_kind, int32_t video_kind, bool has_video) {
  stream.SetHasAudio(s.has_audio);
  // Taken from the parameter and not from the parsed record, because ParseStreamInfo reports video
  // for a screen-cast stream even if the record has no video part. The two source kinds are
  // parameters for a like reason: a mixed stream uses one fixed kind for both.
  stream.SetHasVideo(has_video);
  stream.SetAudioSourceInfo(audio_kind);
  stream.SetVideoSourceInfo(video_kind);
  stream.SetTrackStatus(kTrackAudio, s.audio_status);
  stream.SetTrackStatus(kTrackVideo, s.video_status);
  stream.SetSsrcs(s.audio_ssrcs, s.video_ssrcs);
}

}  // namespace

// ---- Participants ----------------------------------------------------------------------

std::shared_ptr<ParticipantImpl> ConferenceClientImpl::ParseUser(const sio::message::ptr& record) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Id, user and role must all be strings. Otherwise the result is null and nothing has been
  // recorded; StoreParticipant accepts that null and does nothing.
  if (!IsObject(record) || !SioIs(record, "id", sio::message::flag_string) ||
      !SioIs(record, "user", sio::message::flag_string) || !SioIs(record, "role", sio::message::flag_string)) {
    return nullptr;
  }
  std::string nickname;
  bool b_frame = false;
  bool high_profile = false;
  Node properties = SioMember(record, "properties");
  if (IsObject(properties)) {
    // Properties may be wrapped in a second object of the same name. If so, the inner object
    // replaces the outer one entirely, and keys that sit beside it in the outer object are not
    // read.
    if (Node inner = SioMember(properties, "properties"); IsObject(inner)) properties = inner;
    b_frame = SioBool(properties, "supportBFrameDecode");
    high_profile = SioBool(properties, "supportHighProfileDecode");
    nickname = SioText(properties, "__nick");
  }
  const std::string id = SioText(record, "id");
  const std::string user = SioText(record, "user");
  const std::string role = SioText(record, "role");
  // AssignStreamUserId looks up stream owners in this map, so a participant has to be parsed
  // before its streams; a stream parsed earlier gets an empty user id. The entry is made by
  // parsing alone, whether or not the participant is stored afterwards.
  participant_user_ids_[id] = user;
  std::shared_ptr<ParticipantImpl> participant =
      ParticipantImpl::Create(id, role, user, nickname, SioObjectGetField(record, "ver", 0));
  participant->SetCapability("supportBFrameDecode", b_frame);
  participant->SetCapability("supportHighProfileDecode", high_profile);
  VELA_LOG(INFO) << "ConferenceClientImpl::ParseUser, pid:" << id << ", userid:" << user << ", nickname:" << nickname
                 << ", role:" << role << ", support b frame:" << (b_frame ? 1 : 0)
                 << ", support high:" << (high_profile ? 1 : 0);
  return participant;
}

// Does nothing for a null participant or without a conference, so the result of ParseUser can be
// handed over unchecked. Statistics learn of a participant only when the conference information
// exists.
void ConferenceClientImpl::StoreParticipant(const std::shared_ptr<ParticipantImpl>& participant) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!participant || !conference_info_) return;
  conference_info_->AddOrGetParticipant(participant);
  if (conference_statistics_) conference_statistics_->AddParticipant(participant->Id());
}

// The two stores are cleared independently: the statistics entry goes even when the conference
// information is already gone.
void ConferenceClientImpl::RemoveStoredParticipant(const std::string& participant_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (conference_info_) conference_info_->RemoveParticipant(participant_id);
  if (conference_statistics_) conference_statistics_->RemoveParticipant(participant_id);
}

// ---- Streams ---------------------------------------------------------------------------

void ConferenceClientImpl::ParseStreamInfoAndSsrcGroups(sio::message::ptr record, bool joining) {
  RTC_CHECK(sdk_thread::IsCurrent());
  ParseStreamInfo(record, joining);
  if (audio_sfu_enabled_) ApplyStreamSsrcGroups(record);
}

// Flattens the attributes to text, as StreamAttributes holds strings: true becomes "1", false "0",
// and strings are copied. Other types are skipped one by one with a warning, so {"a": true, "b":
// 5, "c": "x"} gives a="1" and c="x". Missing or malformed attributes give an empty result and
// don't reject the stream.
StreamAttributes ConferenceClientImpl::ParseStreamAttributes(const sio::message::ptr& info) {
  StreamAttributes attributes;
  if (!SioHas(info, "attributes")) {
    VELA_LOG(WARNING) << "Cannot find attributes info.";
    return attributes;
  }
  Node object = SioMember(info, "attributes");
  if (!IsObject(object)) {
    VELA_LOG(WARNING) << "Incorrect attribute format.";
    return attributes;
  }
  // as_const selects the read-only overload of get_map, so the record can't be changed from this
  // loop.
  for (const auto& [key, member] : std::as_const(*object).get_map()) {
    // A null member is treated as flag_null, which leads it to the warning below instead of to a
    // dereference.
    const sio::message::flag kind = member ? member->get_flag() : sio::message::flag_null;
    if (kind == sio::message::flag_boolean) {
      attributes[key] = member->get_bool() ? "1" : "0";
    } else if (kind == sio::message::flag_string) {
      attributes[key] = member->get_string();
    } else {
      VELA_LOG(WARNING) << "Incorrect stream info attribute format for " << key;
    }
  }
  return attributes;
}

// Uses find and not the index operator, so an owner not yet known leaves no empty entry in the
// map. Such a stream gets an empty user id.
void ConferenceClientImpl::AssignStreamUserId(RemoteStream& stream) {
  auto it = participant_user_ids_.find(stream.OwnerId());
  stream.SetUserId(it == participant_user_ids_.end() ? std::string() : it->second);
}

void ConferenceClientImpl::AddScreenCastStream(const std::string& stream_id) {
  if (!track_screen_cast_streams_) return;
  VELA_LOG(INFO) << "Add screen-cast stream:" << stream_id;
  screen_cast_stream_ids_.insert(stream_id);
}

void ConferenceClientImpl::StoreRemoteStream(const std::shared_ptr<RemoteStream>& stream, bool* updated) {
  *updated = false;
  // Without a stream or a conference nothing is stored and the caller sees updated as false, the
  // same as for a new stream.
  if (!stream || !conference_info_) return;
  // True means the stream went in as a new one. From here on the code deals with an id that the
  // conference already holds.
  if (conference_info_->AddRemoteStream(stream)) return;
  std::shared_ptr<RemoteStream> stored =
      std::dynamic_pointer_cast<RemoteStream>(conference_info_->FindRemoteStream(stream->Id()));
  *updated = true;
  // Nothing is to be copied if the stored object isn't a RemoteStream or is the very object passed
  // in. The caller is still told that this was an update.
  if (!stored || stored == stream) return;
  // One object per stream id: the stored object takes the new record.
  stored->SetCapabilities(stream->Capabilities());
  stored->SetSettings(stream->Settings());
  stored->SetAttributes(stream->Attributes());
  stored->SetHasAudio(stream->HasAudio());
  stored->SetHasVideo(stream->HasVideo());
  const auto [audio_kind, video_kind] = stream->Source();
  stored->SetAudioSourceInfo(audio_kind);
  stored->SetVideoSourceInfo(video_kind);
  stored->SetTrackStatus(kTrackAudio, stream->AudioStatus());
  stored->SetTrackStatus(kTrackVideo, stream->VideoStatus());
  stored->SetSsrcs(stream->AudioSsrcs(), stream->VideoSsrcs());
  stored->SetUserId(stream->UserId());
  // Fired after the last setter, so a listener that reads the stream sees the whole new record and
  // not a mix of old and new values.
  stored->TriggerOnStreamUpdated();
}

void ConferenceClientImpl::ParseStreamInfo(sio::message::ptr record, bool joining) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl::ParseStreamInfo", this);
  // All parsing goes into this local first. The early returns below come before the first change
  // to a member map, so an ignored record leaves no half-made entry behind.
  ParsedStream s;
  s.id = SioText(record, "id");
  s.version = SioObjectGetField(record, "ver", 0);
  Node media = SioMember(record, "media");
  if (!IsObject(media)) {
    VELA_LOG(ERROR) << "Invalid media info from stream " << s.id << ", this stream will be ignored.";
    return;
  }
  s.type = SioText(record, "type");
  const bool mixed = s.type == "mixed";
  if (!mixed && s.type != "forward") {
    VELA_LOG(ERROR) << "Invalid stream type.";
    return;
  }
  Node info = SioMember(record, "info");
  if (mixed) {
    // A mixed stream needs no info object; the label is its one use. A forward stream can't do
    // without it, because the owner comes from there.
    if (IsObject(info) && SioIs(info, "label", sio::message::flag_string)) s.label = SioText(info, "label");
  } else {
    if (!IsObject(info)) {
      VELA_LOG(ERROR) << "Invalid publication info from stream " << s.id << ", this stream will be ignored";
      return;
    }
    s.owner = SioText(info, "owner");
    s.attributes = ParseStreamAttributes(info);
  }

  MvxConfigPtr config = Config();
  Node audio = SioMember(media, "audio");
  if (!IsObject(audio)) {
    VELA_LOG(INFO) << "No audio in stream " << s.id;
  } else {
    // A missing audio codec name is accepted for forward streams alone, and just with the
    // big-conference setting on.
    const bool tolerate = !mixed && config->Snapshot(&vela::media::MvxConfig::kSdkTrialConfig).optimize_big_conference;
    if (!ParseAudio(audio, tolerate, s)) return;
  }
  Node video = SioMember(media, "video");
  if (!IsObject(video)) {
    VELA_LOG(INFO) << "No video info in the media info";
  } else if (!ParseVideo(video, s)) {
    return;
  }

  if (!mixed) {
    if (!services_.make_remote_stream) {
      VELA_LOG(ERROR) << "No remote stream can be made, stream " << s.id << " ignored";
      return;
    }
    RemoteStreamParams params{s.id, s.owner, std::string(), s.options, s.settings,
                              VideoSourceInfoFromString(s.video_source), s.version, zuv_context_, mvx_config_};
    std::shared_ptr<RemoteStream> stream = services_.make_remote_stream(params);
    if (!stream) return;
    // The screen case changes several steps below: video is reported as present, the type is 2,
    // the id is tracked as screen cast, and no SFU audio entry is made.
    const bool screen = s.video_source == "screen-cast";
    if (screen) {
      VELA_LOG(INFO) << "OnStreamAdded: screen stream. owner_id:" << s.owner << ", stream_id:" << s.id;
    } else {
      VELA_LOG(INFO) << "OnStreamAdded, owner_id:" << s.owner << ", stream_id:" << s.id;
    }
    stream->SetAttributes(s.attributes);
    Fill(*stream, s, AudioSourceKindFromName(s.audio_source), VideoSourceKindFromName(s.video_source),
         screen ? true : s.has_video);
    // The type values used here are 1 for a forward stream, 2 for a forward screen cast and 3 for
    // a mixed stream.
    remote_stream_types_[s.id] = screen ? 2 : 1;
    if (screen) AddScreenCastStream(s.id);
    // Has to come before StoreRemoteStream, which copies the user id onto an already stored
    // object.
    AssignStreamUserId(*stream);
    // The latest id is overwritten by each new record of the owner, while the set on the next line
    // gathers all of them.
    participant_latest_stream_ids_[s.owner] = s.id;
    participant_stream_ids_[s.owner].insert(s.id);
    bool updated = false;
    StoreRemoteStream(stream, &updated);
    // On an update the conference keeps its earlier object, so the map must point to that one and
    // not to the new copy. The conference pointer needs no test here: updated is true only if
    // StoreRemoteStream found it set.
    std::shared_ptr<RemoteStream> canonical =
        updated ? std::dynamic_pointer_cast<RemoteStream>(conference_info_->FindRemoteStream(s.id)) : stream;
    remote_streams_[s.id] = canonical ? canonical : stream;
    if (!screen && audio_sfu_enabled_ && !updated && s.has_audio && s.owner != local_participant_id_) {
      const std::vector<Node>& groups = Elements(SioMember(audio, "ssrcGroup"));
      if (!groups.empty()) {
        // The first SSRC group alone identifies the stream in this map, and an SSRC of 0 is not
        // entered.
        const uint32_t ssrc = static_cast<uint32_t>(SioInt(groups.front(), "ssrc"));
        if (ssrc != 0) sfu_audio_ssrc_streams_[ssrc] = stream;
      }
    }
    // No OnStreamAdded for streams read while joining, nor for an update, which StoreRemoteStream
    // has signalled on the stored object.
    if (!joining && !updated) {
      if (conference_statistics_) conference_statistics_->RecordStreamAdded(s.id, s.owner);
      NotifyObservers("ParseStreamInfo", "Call ConferenceClientObserver::OnStreamAdded, stream_id:" + s.id,
                      [stream](ConferenceClientObserver& o) { o.OnStreamAdded(stream); });
    }
    return;
  }

  s.owner = "mcu";
  // The live owner needs both the id text and video: "conf_to_live-7" belongs to "mcu_live" with
  // video and to "mcu" without.
  if (s.id.find("conf_to_live") != std::string::npos && s.has_video) s.owner = "mcu_live";
  if (!services_.make_mixed_stream) {
    VELA_LOG(ERROR) << "No mixed stream can be made, stream " << s.id << " ignored";
    return;
  }
  RemoteStreamParams params{s.id, s.owner, s.label, s.options, s.settings, VideoSourceInfoFromString(s.video_source),
                            s.version, zuv_context_, mvx_config_};
  std::shared_ptr<RemoteMixedStream> stream = services_.make_mixed_stream(params);
  if (!stream) return;
  VELA_LOG(INFO) << "OnStreamAdded: mixed stream.  owner_id:" << s.owner << ", stream_id:" << s.id;
  Fill(*stream, s, kSourceKindMixed, kSourceKindMixed, s.has_video);
  remote_stream_types_[s.id] = 3;
  // A mixed stream has no participant behind it, so the owner name itself serves as user id and no
  // lookup is made.
  stream->SetUserId(s.owner);
  participant_latest_stream_ids_[s.owner] = s.id;
  participant_stream_ids_[s.owner].insert(s.id);
  if (config->GetAudioGroupConfig().enable) {
    StreamAttributes attributes = stream->Attributes();
    // Set before the stream is stored, since on an update the attributes are copied from this
    // object to the stored one.
    attributes["view"] = s.label;
    stream->SetAttributes(attributes);
  }
  bool updated = false;
  StoreRemoteStream(stream, &updated);
  if (updated) {
    // One object per stream id: the stored mixed stream stays the stream.
    auto stored = std::dynamic_pointer_cast<RemoteMixedStream>(conference_info_->FindRemoteStream(s.id));
    if (stored) stream = stored;
  }
  remote_streams_[s.id] = stream;
  if (!joining) {
    if (conference_statistics_) conference_statistics_->RecordMixedStreamAdded(s.id, s.owner);
    NotifyObservers("ParseStreamInfo", "Call ConferenceClientObserver::OnStreamAdded, stream_id:" + s.id,
                    [stream](ConferenceClientObserver& o) { o.OnStreamAdded(stream); });
  }
}

void ConferenceClientImpl::ApplyStreamSsrcGroups(const sio::message::ptr& record) {
  RTC_CHECK(sdk_thread::IsCurrent());
  const std::string stream_id = SioText(record, "id");
  Node audio = SioMember(SioMember(record, "media"), "audio");
  Node groups = SioMember(audio, "ssrcGroup");
  // A record without groups changes nothing: groups stored for this stream earlier stay as they
  // are.
  if (!groups) return;
  std::map<uint32_t, uint32_t> map;
  for (const Node& element : Elements(groups)) {
    // An entry is usable only as a pair of SSRC and retransmission SSRC. If an SSRC occurs twice,
    // the later pair wins: 10/11 followed by 10/12 leaves 10 mapped to 12.
    if (!SioHas(element, "ssrc") || !SioHas(element, "rtxSsrc")) continue;
    map[static_cast<uint32_t>(SioInt(element, "ssrc"))] = static_cast<uint32_t>(SioInt(element, "rtxSsrc"));
  }
  for (const auto& [ssrc, rtx] : map) {
    VELA_LOG(INFO) << "existed ssrcgroup, ssrc is " << ssrc << ", rtx ssrc is " << rtx;
  }
  if (map.empty()) return;
  const std::map<std::string, std::map<uint32_t, uint32_t>> one{{stream_id, map}};
  for (const ChannelPtr& channel : subscribe_pcs_) {
    // Channels that subscribe to a stream with audio get the groups at once, wrapped as a map with
    // this one stream.
    if (channel && channel->SubscribesStreamWithAudio()) channel->AddSSRCGroups(one);
  }
  // Replaces the stream's earlier groups as a whole. The move is possible here because the map
  // handed to the channels holds its own copy.
  ssrc_groups_[stream_id] = std::move(map);
}

}  // namespace zuv::conference
