// RemoteVideoViews: the remote half of the engine's video interface, as the
// local half (EngineVideoFeaturesImpl) forwards to it: views and sinks bound
// to a remote user's camera (track 1) or screen share (track 2), and the
// view registry entry of a stream that ended.
//
// Threads: any. View binding and updates are posted to the remote user
// registry's "sub-task-thread" and answer 0 at once; sinks and transforms
// run on the caller's thread.
#pragma once

#include <memory>
#include <string>

#include "include/vela/rtc_engine_defines.h"

namespace vela::rtc {

class RtcEngineVideoStreamSink;
class EngineStreamEventSink;
struct EngineRemoteUser;

class RemoteVideoViews {
 public:
  virtual ~RemoteVideoViews() = default;
  virtual int SetRemoteViewConfig(const RtcEngineVideoCanvas& config, const char* uid, int track) = 0;
  virtual int UpdateRemoteViewConfig(const RtcEngineVideoCanvas& config, const char* uid, int track) = 0;
  // The stream of the user's screen share gets the identity transform on
  // the view (a canvas carries no scale or offsets).
  virtual int SetRemoteViewTransform(const RtcEngineVideoCanvas& config, const char* uid) = 0;
  virtual int AddRemoteVideoSink(RtcEngineVideoStreamSink* sink, const char* uid, int track) = 0;
  virtual int RemoveRemoteVideoSink(RtcEngineVideoStreamSink* sink, const char* uid, int track) = 0;
  virtual void EraseRemoteView(const std::string& stream_id) = 0;
  // Binds the stored views of a user whose camera (kind 1) or screen share
  // (kind 2) subscription became active.
  virtual void BindRemoteViews(const EngineRemoteUser& user, int kind) = 0;
  // Where the streams' video events go.
  virtual std::shared_ptr<EngineStreamEventSink> EventSink() = 0;
};

}  // namespace vela::rtc
