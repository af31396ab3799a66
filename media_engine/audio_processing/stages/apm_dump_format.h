// ApmDumpFormat: the processing module's formats at an initialisation, as
// its dumps take them (ApmAudioDump::OnInitialize, the module's ApmDumps
// contract).
#pragma once

#include <stddef.h>

namespace vela::media::apm {

// The module's formats at an initialisation.
struct ApmDumpFormat {
  int capture_rate_hz = 16000;
  size_t capture_channels = 1;
  int render_rate_hz = 16000;
  size_t render_channels = 1;
  // Capture (and, with render_multi_channel, render) dumps keep every
  // channel: 2 x channels in the file, inputs first.
  bool multi_channel_fix = false;
  bool render_multi_channel = false;
};

}  // namespace vela::media::apm
