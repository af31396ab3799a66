// A private event listener for tests that records every call as one text,
// "Operation(arg,arg,...)" (texts as given, null as "null", flags as 0/1,
// pointers as hexadecimal), with the name of the thread it ran on.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "include/vela/rtc_engine_private.h"

namespace vela::rtc::priv::testing {

// Turns each listener callback into one line of text that a test can compare. The overrides
// convert their arguments with the small static helpers and pass them to Rec, which joins them,
// stores the text with the current thread's name under the mutex, wakes waiters and then runs the
// hook on the calling thread. Tests usually sit on another thread, so they read through copying
// accessors and use WaitForCount to learn that a call has arrived. The record grows for the life
// of the object; nothing here clears it.
class RecordingPrivateListener : public RtcPrivateEventListener {
 public:
  // For example, a microphone volume of 50 gives the text "OnAudioMicVol(50)", next to the name of
  // the thread that delivered it.
  struct Call {
    std::string text;
    std::string thread;
  };

  // Not marked override because the base has no virtual destructor. Its slots follow the base's
  // operations and move none of them, but an object of this type must not be deleted through a
  // base pointer.
  virtual ~RecordingPrivateListener() = default;

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<std::string> texts() const {
    // Works on the snapshot from calls(), which takes the lock itself; locking here as well would
    // deadlock, since the mutex is not recursive.
    std::vector<std::string> out;
    for (const Call& c : calls()) out.push_back(c.text);
    return out;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }
  // Waits until at least `n` calls arrived; false on time-out.
  bool WaitForCount(size_t n, int timeout_ms = 5000) const {
    // The condition is tested before sleeping, so calls that came earlier count and n = 0 returns
    // at once. The count runs from construction, so a second wait needs the new total, not the
    // number of further calls.
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return calls_.size() >= n; });
  }
  // Runs inside every call, after it was recorded (still under the
  // interface's listener lock).
  void set_hook(std::function<void(const std::string&)> hook) {
    // Takes effect from the next call recorded; a call that has already copied the old hook still
    // runs that one.
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

  // In these overrides the name is a literal, not derived from the method, so renaming an
  // operation means changing its text too. Arguments keep their declared order, which the expected
  // texts rely on.
  void OnMcuStreamAdded(const char* s, bool a, bool v) override { Rec("OnMcuStreamAdded", T(s), B(a), B(v)); }
  void OnMcuStreamRemoved(const char* s) override { Rec("OnMcuStreamRemoved", T(s)); }
  void OnGetParticipantsAndStreams(int32_t r, int32_t c, const char* m) override {
    Rec("OnGetParticipantsAndStreams", I(r), I(c), T(m));
  }
  void OnAudioTrackPublishResult(int32_t c, const char* m) override { Rec("OnAudioTrackPublishResult", I(c), T(m)); }
  void OnAudioTrackUnPublishResult(int32_t c, const char* m) override {
    Rec("OnAudioTrackUnPublishResult", I(c), T(m));
  }
  void OnVideoTrackPublishResult(int32_t t, int32_t c, const char* m) override {
    Rec("OnVideoTrackPublishResult", I(t), I(c), T(m));
  }
  void OnVideoTrackUnPublishResult(int32_t t, int32_t c, const char* m) override {
    Rec("OnVideoTrackUnPublishResult", I(t), I(c), T(m));
  }
  void OnAudioTrackSubscribeResult(const char* u, int32_t c, const char* m) override {
    Rec("OnAudioTrackSubscribeResult", T(u), I(c), T(m));
  }
  void OnAudioTrackUnSubscribeResult(const char* u, int32_t c, const char* m) override {
    Rec("OnAudioTrackUnSubscribeResult", T(u), I(c), T(m));
  }
  void OnVideoTrackSubscribeResult(const char* u, int32_t t, int32_t c, const char* m) override {
    Rec("OnVideoTrackSubscribeResult", T(u), I(t), I(c), T(m));
  }
  void OnVideoTrackUnSubscribeResult(const char* u, int32_t t, int32_t c, const char* m) override {
    Rec("OnVideoTrackUnSubscribeResult", T(u), I(t), I(c), T(m));
  }
  void OnMcuStreamSubscribeResult(const char* s, int32_t c, const char* m) override {
    Rec("OnMcuStreamSubscribeResult", T(s), I(c), T(m));
  }
  void OnMcuStreamUnSubscribeResult(const char* s, int32_t c, const char* m) override {
    Rec("OnMcuStreamUnSubscribeResult", T(s), I(c), T(m));
  }
  void OnSnapshotResult(int32_t r, const PrivateVideoFrame* f) override {
    // Keeps just the format number, so nothing refers to the frame after the callback returns.
    Rec("OnSnapshotResult", I(r), f ? I(f->format) : "null");
  }
  void OnSnapshotFailure(int32_t r, int32_t c, const char* m) override { Rec("OnSnapshotFailure", I(r), I(c), T(m)); }
  void OnMcuStreamAudioMuted(const char* s, bool m) override { Rec("OnMcuStreamAudioMuted", T(s), B(m)); }
  void OnMcuStreamVideoMuted(const char* s, bool m) override { Rec("OnMcuStreamVideoMuted", T(s), B(m)); }
  void OnMcuFirstAudioPacketReceived(const char* s, int32_t z) override {
    Rec("OnMcuFirstAudioPacketReceived", T(s), I(z));
  }
  void OnMcuFirstVideoPacketReceived(const char* s, int32_t z) override {
    Rec("OnMcuFirstVideoPacketReceived", T(s), I(z));
  }
  void OnMcuFirstRtpVideoFrameReceived(const char* s, int32_t z) override {
    Rec("OnMcuFirstRtpVideoFrameReceived", T(s), I(z));
  }
  void OnMcuFirstVideoFrameRendered(const char* s, int32_t w, int32_t h, void* v, int32_t z) override {
    Rec("OnMcuFirstVideoFrameRendered", T(s), I(w), I(h), P(v), I(z));
  }
  void OnMcuRenderBlockChanged(const char* s, void* v, bool b) override {
    Rec("OnMcuRenderBlockChanged", T(s), P(v), B(b));
  }
  void OnActiveAudioInputUsers(const char* s, const char* const* p, const char* const* u, int32_t n) override {
    // Both lists are read with the same count, so each non-null one must have at least n entries.
    // Two entries each could give "(s,[p1;p2],[u1;u2],2)".
    Rec("OnActiveAudioInputUsers", T(s), Texts(p, n), Texts(u, n), I(n));
  }
  void OnActiveAudioInputStreams(const char* s, const char* const* ids, int32_t n) override {
    Rec("OnActiveAudioInputStreams", T(s), Texts(ids, n), I(n));
  }
  void OnVadSpeakerParticipant(const char* p) override { Rec("OnVadSpeakerParticipant", T(p)); }
  void OnVadSpeakerSsrc(uint32_t ssrc) override { Rec("OnVadSpeakerSsrc", std::to_string(ssrc)); }
  void OnLocalVideoRenderBlockChanged(int32_t t, void* v, bool b) override {
    Rec("OnLocalVideoRenderBlockChanged", I(t), P(v), B(b));
  }
  void OnRemoteVideoRenderBlockChanged(const char* u, int32_t t, void* v, bool b) override {
    Rec("OnRemoteVideoRenderBlockChanged", T(u), I(t), P(v), B(b));
  }
  void OnMvxEvent(const MvxEventInfo* e) override {
    // A null event is recorded and left here, before its fields are read.
    if (!e) return Rec("OnMvxEvent", "null");
    Rec("OnMvxEvent", T(e->name), I(e->level), I(e->code), T(e->message), T(e->attributes));
  }
  void OnLeaveChannelWrongState() override { Rec("OnLeaveChannelWrongState"); }
  void OnAudioDefaultDeviceChanged(int32_t t, const char* id) override {
    Rec("OnAudioDefaultDeviceChanged", I(t), T(id));
  }
  void OnAudioDeviceException(int32_t t, const char* id, const char* m) override {
    Rec("OnAudioDeviceException", I(t), T(id), T(m));
  }
  void OnAudioMicMute(bool m) override { Rec("OnAudioMicMute", B(m)); }
  void OnAudioMicVol(int32_t v) override { Rec("OnAudioMicVol", I(v)); }
  void OnAudioSpeakerMute(bool m) override { Rec("OnAudioSpeakerMute", B(m)); }
  void OnAudioSpeakerVol(int32_t v) override { Rec("OnAudioSpeakerVol", I(v)); }
  void OnAudioLoopbackMute(bool m) override { Rec("OnAudioLoopbackMute", B(m)); }
  void OnAudioLoopbackVol(int32_t v) override { Rec("OnAudioLoopbackVol", I(v)); }
  void OnAudioPlayEnded(int32_t id) override { Rec("OnAudioPlayEnded", I(id)); }
  void OnReservedEvent() override { Rec("OnReservedEvent"); }
  void OnVideoDeviceStateChanged(int32_t k, const char* id, int32_t s) override {
    Rec("OnVideoDeviceStateChanged", I(k), T(id), I(s));
  }
  void OnVideoDeviceException(int32_t k, const char* a, const char* b) override {
    Rec("OnVideoDeviceException", I(k), T(a), T(b));
  }
  void OnVideoDeviceEventTracking(const char* m, int32_t c, const char* e, const char* v) override {
    Rec("OnVideoDeviceEventTracking", T(m), I(c), T(e), T(v));
  }
  void OnInviteRemoteControlSuccess(int32_t r, const char* t) override {
    Rec("OnInviteRemoteControlSuccess", I(r), T(t));
  }
  void OnInviteRemoteControlFailure(int32_t r, int32_t c, const char* m) override {
    Rec("OnInviteRemoteControlFailure", I(r), I(c), T(m));
  }
  void OnRequestRemoteControlSuccess(int32_t r, const char* t) override {
    Rec("OnRequestRemoteControlSuccess", I(r), T(t));
  }
  void OnRequestRemoteControlFailure(int32_t r, int32_t c, const char* m) override {
    Rec("OnRequestRemoteControlFailure", I(r), I(c), T(m));
  }
  void OnAcceptRemoteControlSuccess(int32_t r, const char* t) override {
    Rec("OnAcceptRemoteControlSuccess", I(r), T(t));
  }
  void OnAcceptRemoteControlFailure(int32_t r, int32_t c, const char* m) override {
    Rec("OnAcceptRemoteControlFailure", I(r), I(c), T(m));
  }
  void OnRemoteControlStarted(const char* a, const char* b) override { Rec("OnRemoteControlStarted", T(a), T(b)); }
  void OnRemoteControlStopped() override { Rec("OnRemoteControlStopped"); }
  void OnRemoteControlLocalCandidateUpdated(const char* c) override {
    Rec("OnRemoteControlLocalCandidateUpdated", T(c));
  }
  void OnElevateRemoteControlPrivilegeSuccess(int32_t r) override {
    Rec("OnElevateRemoteControlPrivilegeSuccess", I(r));
  }
  void OnElevateRemoteControlPrivilegeFailure(int32_t r, int32_t c, const char* m) override {
    Rec("OnElevateRemoteControlPrivilegeFailure", I(r), I(c), T(m));
  }
  void OnChannelBroadcastMessage(const char* p, const uint8_t* d, int64_t n) override {
    // Built from pointer and length, so zero bytes inside the data are kept and no terminator is
    // needed. With data present, n must not be negative, as the cast would turn it into a huge
    // length.
    std::string bytes = d ? std::string(reinterpret_cast<const char*>(d), static_cast<size_t>(n)) : "null";
    Rec("OnChannelBroadcastMessage", T(p), bytes, std::to_string(n));
  }
  void OnReservedRemoteControlSuccess(int32_t r) override { Rec("OnReservedRemoteControlSuccess", I(r)); }
  void OnReservedRemoteControlFailure(int32_t r, int32_t c, const char* m) override {
    Rec("OnReservedRemoteControlFailure", I(r), I(c), T(m));
  }
  void OnMouseCursorStarted(const char* u) override { Rec("OnMouseCursorStarted", T(u)); }
  void OnMouseCursorStopped(const char* u) override { Rec("OnMouseCursorStopped", T(u)); }

  // A null pointer cannot be used to build a std::string, so it becomes a word; a text that reads
  // "null" looks the same in the record.
  static std::string T(const char* s) { return s ? std::string(s) : std::string("null"); }
  static std::string I(int64_t v) { return std::to_string(v); }
  static std::string B(bool b) { return b ? "1" : "0"; }
  static std::string P(const void* p) {
    char buf[32];
    // The form of %p belongs to the C library: glibc writes "0x..." and gives "(nil)" for a null
    // pointer.
    snprintf(buf, sizeof(buf), "%p", p);
    return buf;
  }
  static std::string Texts(const char* const* list, int32_t n) {
    // A null list gives "null" and an empty one "[]". Entries are joined with ";" so that they
    // differ from the commas between arguments: two entries give "[a;b]", and a null entry shows
    // as "null".
    if (!list) return "null";
    std::string out = "[";
    for (int32_t i = 0; i < n; ++i) out += (i ? ";" : "") + T(list[i]);
    return out + "]";
  }

 private:
  // The fold handles the arguments from left to right and puts a comma before all but the first:
  // "2", "mic-1" and "lost" give "(2,mic-1,lost)". With no arguments it expands to nothing and
  // leaves "()".
  template <class... A>
  void Rec(const char* name, const A&... args) {
    std::string text = std::string(name) + "(";
    bool first = true;
    ((text += (first ? "" : ","), text += std::string(args), first = false), ...);
    text += ")";
    char thread[32] = {};
    pthread_getname_np(pthread_self(), thread, sizeof(thread));
    // The hook is copied under the lock but run after it is released, so it may call calls(),
    // size() or set_hook() without deadlock.
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(Call{text, thread});
      hook = hook_;
    }
    // Waiters wake before the hook runs, so a successful WaitForCount does not mean that the hook
    // has finished.
    cv_.notify_all();
    if (hook) hook(text);
  }

  // Mutable, like the condition variable, so that the const readers can lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  std::function<void(const std::string&)> hook_;
};

}  // namespace vela::rtc::priv::testing
