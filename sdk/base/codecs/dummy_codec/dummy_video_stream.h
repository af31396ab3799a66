// DummyVideoStream: the "dummyCodecConfig" section as one dummy encoder
// factory saw it when it was built (later configuration changes reach the
// encoders only through the cache's path comparison), and the choice of the
// file for a codec and picture size. Immutable after construction: shared
// by the factory and its encoders on any thread.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config_sections.h"
#include "sdk/base/codecs/dummy_codec/dummy_stream_file.h"

namespace zuv::base {

class DummyVideoStream {
 public:
  explicit DummyVideoStream(const vela::media::DummyCodecConfig& config);

  // The switch is on and some codec has files.
  bool usable() const { return usable_; }
  // usable() and files are listed for |codec_type|'s name ("h264", "av1").
  bool HasCodecFiles(int32_t codec_type) const;
  // The file of the size class of |pixel_count| for |codec_type| (loaded or
  // from the cache); null, with a warning, when none is configured.
  std::shared_ptr<DummyStreamFile> SelectFile(int32_t codec_type, int64_t pixel_count) const;

 private:
  const std::vector<vela::media::DummyCodecFile>* FilesOf(int32_t codec_type) const;

  bool enable_ = false;
  // Codec names in lower case: the configuration's names compare without case.
  std::map<std::string, std::vector<vela::media::DummyCodecFile>> codecs_;
  bool usable_ = false;
};

}  // namespace zuv::base
