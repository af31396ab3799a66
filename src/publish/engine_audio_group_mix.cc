// The mixing side of the audio groups (the local audio into or out of a
// group's or the hall's mix) and the operational event lines.
#include <stdio.h>

#include <algorithm>
#include <iterator>

#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/conference/protector/observer_proxy.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/publish/engine_audio_group.h"

namespace vela::rtc {

// ---- Event lines ---------------------------------------------------------------

namespace {

// Length of the well-formed UTF-8 sequence at `i`, 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are not).
size_t Utf8SequenceLength(const std::string& s, size_t i) {
  // Plain char may be signed, in which case a byte such as 0xC3 would be negative and miss the
  // ranges tested below.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const size_t left = s.size() - i;
  const auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only spell values under 0x80: C0 AF would be a
  // second form of '/'.
  if (c >= 0xC2 && c <= 0xDF)
    return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2))
      return 0;
    // E0 9F BF would decode to U+07FF, which fits in two bytes, so the second byte has to be at
    // least A0.
    if (c == 0xE0 && b(i + 1) < 0xA0)
      return 0;
    // ED 9F BF is U+D7FF and passes; ED A0 80 would be U+D800, the first surrogate.
    if (c == 0xED && b(i + 1) > 0x9F)
      return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3))
      return 0;
    if (c == 0xF0 && b(i + 1) < 0x90)
      return 0;
    // F4 8F BF BF is U+10FFFF, the last code point; F4 90 80 80 would be one past it.
    if (c == 0xF4 && b(i + 1) > 0x8F)
      return 0;
    return 4;
  }
  return 0;
}

}  // namespace

// Takes arbitrary bytes and appends a quoted JSON string that is valid UTF-8. Each pass of the
// loop moves forward by at least one byte, so malformed input cannot stall it.
void CompactJsonLine::AppendQuoted(std::string& out, const std::string& value) {
  out += '"';
  for (size_t i = 0; i < value.size();) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(value, i);
    if (n == 0) {
      // One replacement character per byte that starts no valid sequence.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(value, i, n);
    i += n;
  }
  out += '"';
}

// The comma depends on out_ already holding more than one character, so the first member gets
// none. The name is escaped like the value.
CompactJsonLine& CompactJsonLine::Text(const char* name, const std::string& value) {
  if (out_.size() > 1)
    out_ += ',';
  AppendQuoted(out_, name);
  out_ += ':';
  AppendQuoted(out_, value);
  return *this;
}

CompactJsonLine& CompactJsonLine::Int(const char* name, int64_t value) {
  if (out_.size() > 1)
    out_ += ',';
  AppendQuoted(out_, name);
  out_ += ':';
  out_ += std::to_string(value);
  return *this;
}

// ---- Mixing ----------------------------------------------------------------------

void EngineAudioGroup::SendMixEvent(const char* name, bool mix, const std::string& label, const std::string& target,
                                    const int64_t* start, int64_t now, int32_t code,
                                    const std::string& reason) const {
  // A null `start` marks the request line, which carries no cost and ignores `code` and `reason`.
  // An answer line has a cost instead: start 1000 and now 1040 give attr_cost 40.
  CompactJsonLine line = Event(name);
  line.Text("attr_mix", mix ? "true" : "false").Text("attr_label", label).Text("attr_group", target);
  if (!start) {
    Send(line.Int("date", now).Close());
    return;
  }
  Send(line.Int("attr_cost", now - *start).Int("date", now).Int("attr_code", code).Text("attr_reason", reason).Close());
}

bool EngineAudioGroup::MixAudioToGroup(bool mix, const std::string& group_id) {
  VELA_LOG(INFO) << "MixAudioToGroup: group:" << group_id << ", mix:" << (mix ? "true" : "false");
  if (group_id.empty())
    return false;
  return MixLocalAudio(mix, group_id);
}

// Works on a snapshot taken under the lock and released before the membership checks and the send.
// True means only that the request went out; the outcome arrives through OnMixAnswer.
bool EngineAudioGroup::MixLocalAudio(bool mix, const std::string& group_id) {
  std::string user;
  std::string stream;
  std::string label;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    user = local_user_id_;
    stream = local_stream_id_;
    label = hall_label_;
  }
  if (user.empty())
    return false;
  const bool hall = group_id == kHallId;
  if (hall) {
    // Someone in a group is not in the hall's mix, in either direction.
    if (IsUserInAnyGroup(user))
      return false;
  } else if (!IsGroupMember(user, group_id)) {
    return false;
  }
  if (stream.empty())
    return false;
  if (!hall) {
    std::lock_guard<std::mutex> lock(mutex_);
    const GroupRecord* record = FindLocked(group_id);
    // The record can disappear between the membership check and this second lock, so a missing one
    // ends as an empty label and is refused below.
    label = record ? record->label : std::string();
  }
  if (label.empty())
    return false;
  return MixAudioInto(mix, stream, label) == 0;
}

int EngineAudioGroup::MixAudioInto(bool mix, const std::string& stream_id, const std::string& label) {
  if (!host_ || !host_->Alive())
    return -1;
  auto client = host_->ConferenceClient();
  if (!client)
    return -1;
  VELA_LOG(INFO) << "MixAudioInto: " << (mix ? "true" : "false") << ", local streamid:" << stream_id
                 << " to stream labelled " << label;
  bool hall = false;
  std::string target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The hall is compared first, so it wins over a group that carries the same label. Among
    // groups the first record with the label is the one reported, whichever group the caller
    // meant.
    if (label == hall_label_) {
      hall = true;
      target = kHallEventName;
    } else {
      auto it = std::find_if(groups_.begin(), groups_.end(), [&](const GroupRecord& r) { return r.label == label; });
      if (it == groups_.end())
        return -1;
      target = it->group_id;
    }
  }
  VELA_LOG(INFO) << "MixAudioInto: " << target;
  const int64_t start = Now();
  // Written before the request is sent, so that its line precedes the result line even if the
  // answer comes at once.
  SendMixEvent("mix_audio_group", mix, label, target, nullptr, start, 0, std::string());
  zuv::conference::SignalingRequestOptions options;
  options.values.assign(std::begin(kMixResendMs), std::end(kMixResendMs));
  options.count = kMixFinalWaitMs;
  // The pending request holds the component weakly, so it neither keeps it alive nor touches it
  // after destruction.
  std::weak_ptr<EngineAudioGroup> weak = weak_from_this();
  client->SendStreamControl(
      stream_id, label, mix ? "mix" : "unmix",
      [weak, hall, target, mix, start, label] {
        if (auto self = weak.lock())
          self->OnMixAnswer(hall, target, mix, start, label, true, 0, std::string());
      },
      FailureCallback(
          [hall, target, mix, start, label](EngineAudioGroup& self, int32_t code, const std::string& message) {
            self.OnMixAnswer(hall, target, mix, start, label, false, code, message);
          }),
      options);
  return 0;
}

// Both the success and the failure of a mix request end here. host_ needs no null check because
// MixAudioInto sends nothing without a host.
void EngineAudioGroup::OnMixAnswer(bool hall, const std::string& target, bool mix, int64_t start,
                                   const std::string& label, bool ok, int32_t code, const std::string& message) {
  if (!host_->Alive())
    return;
  const int64_t now = Now();
  if (ok)
    VELA_LOG(INFO) << "MixAudioInto ok: target:" << target;
  else
    VELA_LOG(ERROR) << "MixAudioInto failed to get response, target:" << target << ", code:" << code
                    << ", msg:" << message;
  // The application is given the hall id, while the event line below keeps `target`, which for the
  // hall is the separate event name.
  if (auto dispatcher = host_->Dispatcher())
    dispatcher->OnAudioGroupMixResult(RTC_FROM_HERE, hall ? std::string(kHallId) : target, mix, code, message);
  SendMixEvent(ok ? "mix_audio_group_result" : "mix_audio_group_failed", mix, label, target, &start, now, code,
               message);
}

}  // namespace vela::rtc
