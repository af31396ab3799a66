// MirrorVideoSink: a media engine video sink that also takes the mirror flag
// of the stream it is attached to. The engine's own sink interface has no
// such operation; streams pass the flag to the sinks they list whenever the
// stream mirror is set, and a sink stores it and hands it on with each frame.
//
// Threads: SetMirror may come from any thread, concurrently with OnFrame on
// the frame producer's thread; implementations guard the flag themselves.
#pragma once

#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"

namespace zuv::base {

class MirrorVideoSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  ~MirrorVideoSink() override = default;
  virtual void SetMirror(bool mirror) = 0;
};

}  // namespace zuv::base
