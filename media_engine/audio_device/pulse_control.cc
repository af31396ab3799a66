/*
 * Talks to a PulseAudio server over one private connection, through a table of function pointers
 * filled from libpulse at run time. Each request first calls alive() to take in pending server
 * traffic, then starts an asynchronous operation whose callback writes into a local of the
 * requesting method, and Wait() runs the main loop until that operation ends. The dead_ flag is
 * shared by all of this and is never cleared: once a loop call fails, the context fails or a
 * request times out, later requests return at once. Callbacks run only inside the loop calls made
 * here, so replies need no locking.
 */
#include "media_engine/audio_device/pulse_control.h"

#include <dlfcn.h>
#include <pulse/pulseaudio.h>
#include <string.h>

#include <algorithm>

#include "media_engine/rtc_base/log.h"

namespace vela::media {

// Cuts by looking at the first byte left out rather than the last one kept. With text "aé" (61 C3
// A9) and size 3, n starts at 2; text[2] is A9, a continuation byte, so n drops to 1; text[1] is
// C3, a lead byte, so the loop stops and only "a" is copied. With size 4 everything fits and no
// byte is examined.
void CopyCutOnUtf8Boundary(std::string_view text, char* out, size_t size) {
  if (!out || size == 0) return;
  size_t n = std::min(text.size(), size - 1);
  // Only a real cut is examined; when the text fits, n equals text.size() and text[n] would lie
  // past its end.
  if (n < text.size()) {
    // text[n] is the first byte left out: while it continues a character,
    // that character is cut; leave it out whole (at most 3 continuation
    // bytes in valid UTF-8).
    for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80;
         ++back) {
      --n;
    }
  }
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

namespace {

// The one list of libpulse functions in use. It is expanded twice, to declare the members of
// PulseApi and to look each one up in Api(), so a function added here gets both. One missing
// symbol makes the whole table unavailable.
#define VELA_PULSE_FUNCTIONS(X)          \
  X(pa_mainloop_new)                     \
  X(pa_mainloop_free)                    \
  X(pa_mainloop_get_api)                 \
  X(pa_mainloop_prepare)                 \
  X(pa_mainloop_poll)                    \
  X(pa_mainloop_dispatch)                \
  X(pa_mainloop_iterate)                 \
  X(pa_context_new)                      \
  X(pa_context_unref)                    \
  X(pa_context_connect)                  \
  X(pa_context_disconnect)               \
  X(pa_context_get_state)                \
  X(pa_context_get_server_info)          \
  X(pa_context_get_sink_info_list)       \
  X(pa_context_get_source_info_list)     \
  X(pa_context_get_sink_info_by_name)    \
  X(pa_context_get_source_info_by_name)  \
  X(pa_context_set_sink_volume_by_name)  \
  X(pa_context_set_source_volume_by_name) \
  X(pa_context_set_source_mute_by_name)  \
  X(pa_operation_get_state)              \
  X(pa_operation_cancel)                 \
  X(pa_operation_unref)                  \
  X(pa_cvolume_set)                      \
  X(pa_cvolume_avg)

// libpulse, loaded once for the process and never unloaded.
struct PulseApi {
// decltype only takes the function's type from the header and never refers to the symbol itself,
// so the binary gains no link-time dependency on libpulse.
#define VELA_PULSE_MEMBER(name) decltype(&::name) name = nullptr;
  VELA_PULSE_FUNCTIONS(VELA_PULSE_MEMBER)
#undef VELA_PULSE_MEMBER
};

// The static local runs its initialiser once, even with several threads arriving together, and
// keeps the result for the life of the process. A failure is kept too: after one null, later calls
// return null without trying to load again.
const PulseApi* Api() {
  static const PulseApi* const api = []() -> const PulseApi* {
    void* library = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      VELA_LOG(WARNING) << "libpulse not loaded: " << dlerror();
      return nullptr;
    }
    auto* loaded = new PulseApi();
    bool complete = true;
// Carries on after a missing symbol so that the log names each one that is absent, not just the
// first.
#define VELA_PULSE_LOAD(name)                                                      \
  loaded->name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name));       \
  if (!loaded->name) {                                                             \
    VELA_LOG(WARNING) << "libpulse lacks " #name;                                  \
    complete = false;                                                              \
  }
    VELA_PULSE_FUNCTIONS(VELA_PULSE_LOAD)
#undef VELA_PULSE_LOAD
    if (!complete) {
      delete loaded;
      return nullptr;
    }
    return loaded;
  }();
  return api;
}

// The fields sinks and sources share.
template <class Info>
PulseControl::Device FromInfo(const Info& info) {
  PulseControl::Device device;
  // A std::string cannot be built from a null pointer, so an absent name becomes an empty one.
  device.name = info.name ? info.name : "";
  device.description = info.description ? info.description : device.name;
  device.index = info.index;
  device.channels = info.volume.channels;
  // Api() needs no null check here: these converters run from callbacks, and a callback implies a
  // connection, which Connect() only makes with a loaded table.
  device.volume = Api()->pa_cvolume_avg(&info.volume);
  device.mute = info.mute != 0;
  return device;
}

PulseControl::Device FromSink(const pa_sink_info& info) {
  PulseControl::Device device = FromInfo(info);
  device.monitor_source = info.monitor_source_name ? info.monitor_source_name : "";
  return device;
}

PulseControl::Device FromSource(const pa_source_info& info) {
  PulseControl::Device device = FromInfo(info);
  // PulseAudio marks a source that monitors no sink with PA_INVALID_INDEX; any other value is the
  // index of the monitored sink.
  device.is_monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  return device;
}

// Collects the answer to one list or by-name request. It lives on the requesting method's stack,
// so the operation must have ended or been cancelled before that method returns.
struct ListReply {
  std::vector<PulseControl::Device> devices;
  bool failed = false;
};

// Called once per sink with eol 0, then a last time with a positive eol and no info, or with a
// negative eol on an error. The error is recorded separately because an operation that has ended
// does not by itself say that it succeeded.
void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* reply = static_cast<ListReply*>(userdata);
  if (eol < 0) reply->failed = true;
  if (eol == 0 && info) reply->devices.push_back(FromSink(*info));
}

void OnSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* reply = static_cast<ListReply*>(userdata);
  if (eol < 0) reply->failed = true;
  if (eol == 0 && info) reply->devices.push_back(FromSource(*info));
}

void OnServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* out = static_cast<std::optional<PulseControl::ServerInfo>*>(userdata);
  // Leaves the optional empty, so GetServerInfo() returns std::nullopt even though the operation
  // itself completed.
  if (!info) return;
  out->emplace();
  (*out)->default_sink = info->default_sink_name ? info->default_sink_name : "";
  (*out)->default_source = info->default_source_name ? info->default_source_name : "";
}

void OnSuccess(pa_context*, int success, void* userdata) {
  *static_cast<bool*>(userdata) = success != 0;
}

// Zero channels are refused, and so is PA_VOLUME_INVALID, which lies above PA_VOLUME_MAX. Values
// above PA_VOLUME_NORM pass, so amplification beyond 100% can be requested.
bool ValidVolume(uint8_t channels, uint32_t volume) {
  return channels >= 1 && channels <= PA_CHANNELS_MAX && volume <= PA_VOLUME_MAX;
}

}  // namespace

// Keeps the libpulse types out of the header. Both pointers stay null until Connect() sets them,
// which lets the destructor clean up a half-built connection.
struct PulseControl::Loop {
  pa_mainloop* mainloop = nullptr;
  pa_context* context = nullptr;
};

PulseControl::PulseControl() : loop_(std::make_unique<Loop>()) {}

PulseControl::~PulseControl() {
  const PulseApi* api = Api();
  if (!api) return;
  if (loop_->context) {
    // The context works through the main loop's API, so it is disconnected and released before the
    // loop is freed.
    api->pa_context_disconnect(loop_->context);
    api->pa_context_unref(loop_->context);
  }
  if (loop_->mainloop) api->pa_mainloop_free(loop_->mainloop);
}

std::unique_ptr<PulseControl> PulseControl::Connect(std::chrono::milliseconds timeout) {
  const PulseApi* api = Api();
  if (!api) return nullptr;
  // The constructor is private, which rules out std::make_unique. From here on each early return
  // destroys the object, and its destructor releases whatever has been created so far.
  std::unique_ptr<PulseControl> control(new PulseControl());
  Loop& loop = *control->loop_;
  loop.mainloop = api->pa_mainloop_new();
  if (!loop.mainloop) return nullptr;
  loop.context =
      api->pa_context_new(api->pa_mainloop_get_api(loop.mainloop), "vela-audio-device");
  if (!loop.context) return nullptr;
  // PA_CONTEXT_NOAUTOSPAWN keeps libpulse from starting a server when none is running. A
  // non-negative result only means that connecting has begun; the loop below waits for the
  // outcome.
  if (api->pa_context_connect(loop.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The state is read before the time left, so a connection that became ready in the last turn
    // is returned even if the deadline has just passed.
    const pa_context_state_t state = api->pa_context_get_state(loop.context);
    if (state == PA_CONTEXT_READY) return control;
    if (!PA_CONTEXT_IS_GOOD(state)) return nullptr;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      VELA_LOG(WARNING) << "PulseAudio server did not answer in " << timeout.count() << " ms";
      return nullptr;
    }
    if (!control->Iterate(left)) return nullptr;
  }
}

// One turn of the loop, split into prepare, poll and dispatch because pa_mainloop_iterate can only
// block without limit or not at all. The timeout is in microseconds: 2000 ms becomes 2,000,000. A
// turn ends as soon as something happens, so callers loop and work out the time left again.
bool PulseControl::Iterate(std::chrono::milliseconds budget) {
  const PulseApi* api = Api();
  if (dead_) return false;
  const auto budget_us = std::chrono::duration_cast<std::chrono::microseconds>(budget).count();
  // Clamped at zero because a negative timeout would make the poll wait indefinitely.
  if (api->pa_mainloop_prepare(loop_->mainloop, static_cast<int>(std::max<int64_t>(budget_us, 0))) <
          0 ||
      api->pa_mainloop_poll(loop_->mainloop) < 0 || api->pa_mainloop_dispatch(loop_->mainloop) < 0) {
    dead_ = true;
    return false;
  }
  // The turn itself can succeed while delivering the news that the server has gone, so the context
  // is checked as well.
  if (!PA_CONTEXT_IS_GOOD(api->pa_context_get_state(loop_->context))) dead_ = true;
  return !dead_;
}

bool PulseControl::alive() {
  if (dead_) return false;
  const PulseApi* api = Api();
  // Without blocking: a lost server shows as a failed context once the
  // hang-up has been read.
  if (api->pa_mainloop_iterate(loop_->mainloop, 0, nullptr) < 0) dead_ = true;
  if (!PA_CONTEXT_IS_GOOD(api->pa_context_get_state(loop_->context))) dead_ = true;
  return !dead_;
}

// Shared end of every request. The timeout covers the whole request, not each turn, and a non-null
// operation is released exactly once on each path.
bool PulseControl::Wait(pa_operation* op) {
  const PulseApi* api = Api();
  if (!op) {
    // A null operation means libpulse refused the request. The call is made for its side effect:
    // it sets dead_ if a lost connection was the reason.
    alive();
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + request_timeout_;
  bool ok = true;
  while (api->pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    // The cast drops fractions, so 0.6 ms left counts as 0 and ends the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // A server that does not answer is treated as gone: the next call
      // connects anew rather than waiting on it again.
      VELA_LOG(WARNING) << "PulseAudio request timed out";
      // Cancelling keeps the callback from running later, when its userdata would point into a
      // stack frame that no longer exists.
      api->pa_operation_cancel(op);
      dead_ = true;
      ok = false;
      break;
    }
    if (!Iterate(left)) {
      ok = false;
      break;
    }
  }
  // Leaving the RUNNING state is not enough: an operation can also end as cancelled, for instance
  // when its context fails.
  ok = ok && api->pa_operation_get_state(op) == PA_OPERATION_DONE;
  api->pa_operation_unref(op);
  return ok;
}

std::optional<PulseControl::ServerInfo> PulseControl::GetServerInfo() {
  if (!alive()) return std::nullopt;
  std::optional<ServerInfo> info;
  if (!Wait(Api()->pa_context_get_server_info(loop_->context, OnServerInfo, &info))) {
    return std::nullopt;
  }
  return info;
}

std::optional<std::vector<PulseControl::Device>> PulseControl::ListSinks() {
  if (!alive()) return std::nullopt;
  ListReply reply;
  if (!Wait(Api()->pa_context_get_sink_info_list(loop_->context, OnSinkInfo, &reply)) ||
      reply.failed) {
    return std::nullopt;
  }
  // The explicit move matters: a member of a local is not moved automatically on return, and the
  // whole list would be copied.
  return std::move(reply.devices);
}

std::optional<std::vector<PulseControl::Device>> PulseControl::ListSources() {
  if (!alive()) return std::nullopt;
  ListReply reply;
  if (!Wait(Api()->pa_context_get_source_info_list(loop_->context, OnSourceInfo, &reply)) ||
      reply.failed) {
    return std::nullopt;
  }
  return std::move(reply.devices);
}

std::optional<PulseControl::Device> PulseControl::GetSink(const std::string& name) {
  // An empty name is turned away before the connection is touched.
  if (name.empty() || !alive()) return std::nullopt;
  ListReply reply;
  // A missing sink ends the request with an error: no device.
  if (!Wait(Api()->pa_context_get_sink_info_by_name(loop_->context, name.c_str(), OnSinkInfo,
                                                    &reply)) ||
      reply.failed || reply.devices.empty()) {
    return std::nullopt;
  }
  return std::move(reply.devices.front());
}

std::optional<PulseControl::Device> PulseControl::GetSource(const std::string& name) {
  if (name.empty() || !alive()) return std::nullopt;
  ListReply reply;
  if (!Wait(Api()->pa_context_get_source_info_by_name(loop_->context, name.c_str(), OnSourceInfo,
                                                      &reply)) ||
      reply.failed || reply.devices.empty()) {
    return std::nullopt;
  }
  return std::move(reply.devices.front());
}

// Setting 2 channels to PA_VOLUME_NORM / 2 writes that same value to both, so any earlier balance
// between them is lost. The result needs two things: Wait() says an answer arrived, and success
// says the server accepted the change. success starts false, so a callback that never ran cannot
// count as acceptance.
bool PulseControl::SetSinkVolume(const std::string& name, uint8_t channels, uint32_t volume) {
  // pa_cvolume_set asserts on these: refused before libpulse sees them.
  if (name.empty() || !ValidVolume(channels, volume) || !alive()) return false;
  pa_cvolume levels;
  Api()->pa_cvolume_set(&levels, channels, volume);
  bool success = false;
  return Wait(Api()->pa_context_set_sink_volume_by_name(loop_->context, name.c_str(), &levels,
                                                        OnSuccess, &success)) &&
         success;
}

bool PulseControl::SetSourceVolume(const std::string& name, uint8_t channels, uint32_t volume) {
  if (name.empty() || !ValidVolume(channels, volume) || !alive()) return false;
  pa_cvolume levels;
  Api()->pa_cvolume_set(&levels, channels, volume);
  bool success = false;
  return Wait(Api()->pa_context_set_source_volume_by_name(loop_->context, name.c_str(), &levels,
                                                          OnSuccess, &success)) &&
         success;
}

// Works like the volume setters, but needs no channel count, since mute applies to the source as a
// whole.
bool PulseControl::SetSourceMute(const std::string& name, bool mute) {
  if (name.empty() || !alive()) return false;
  bool success = false;
  return Wait(Api()->pa_context_set_source_mute_by_name(loop_->context, name.c_str(), mute ? 1 : 0,
                                                        OnSuccess, &success)) &&
         success;
}

}  // namespace vela::media
