// ExternalVideoSource: the interface of the application's external frame
// source (ExternalVideoSourceImpl, bound to the capture thread). A video
// capturer with an external source attached registers itself as a sink of
// the source and takes its frames instead of the camera's.
//
// Threads: the delivery calls may come from any thread; sink registration is
// serialised by the source.
#pragma once

#include <stdint.h>

#include "sdk/base/media_helpers/capturer_sink_broadcaster.h"

namespace zuv::base {

class ExternalVideoSource : public SinkSettingInterface {
 public:
  ~ExternalVideoSource() override = default;
  // Source type given at creation.
  virtual int32_t type() const = 0;
  // Copies the planes into a new frame and posts it with `rotation` to the
  // sinks: 0, or -1 when no buffer could be made.
  virtual int DeliverI420Frame(const uint8_t* y,
                               int stride_y,
                               const uint8_t* u,
                               int stride_u,
                               const uint8_t* v,
                               int stride_v,
                               int width,
                               int height,
                               int rotation) = 0;
  // Decodes MJPEG to I420 and delivers it: 0, or a negative value.
  virtual int DeliverMjpegFrame(const uint8_t* data, int size, int rotation) = 0;
};

}  // namespace zuv::base
