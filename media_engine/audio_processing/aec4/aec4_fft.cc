#include "media_engine/audio_processing/aec4/aec4_fft.h"

#include "common_audio/third_party/ooura/fft_size_256/fft4g.h"

namespace vela::media {

int Aec4Fft_Init(Aec4Fft* fft, int n) {
  if (n < 4 || n > kAec4MaxFft || (n & (n - 1)) != 0) return -1;
  fft->size = n;
  fft->ip[0] = 0;  // Ooura builds its tables on the first transform.
  float scratch[kAec4MaxFft] = {};
  webrtc::WebRtc_rdft(n, 1, scratch, fft->ip, fft->w);
  return 0;
}

// Ooura's forward transform leaves a[0] = DC, a[1] = Nyquist and
// a[2k], a[2k + 1] = re, -im.
void Aec4Fft_Forward(Aec4Fft* fft, const float* in, float* out) {
  const int n = fft->size;
  float a[kAec4MaxFft];
  for (int i = 0; i < n; ++i) a[i] = in[i];
  webrtc::WebRtc_rdft(n, 1, a, fft->ip, fft->w);
  const float scale = 1.0f / static_cast<float>(n);
  out[0] = a[0] * scale;
  for (int k = 1; k < n / 2; ++k) {
    out[2 * k - 1] = a[2 * k] * scale;
    out[2 * k] = -a[2 * k + 1] * scale;
  }
  out[n - 1] = a[1] * scale;
}

// Ooura's inverse of its own forward output is n/2 times the signal: with
// the 1/n forward scale, twice it is the signal.
void Aec4Fft_Inverse(Aec4Fft* fft, const float* in, float* out) {
  const int n = fft->size;
  float a[kAec4MaxFft];
  a[0] = in[0];
  a[1] = in[n - 1];
  for (int k = 1; k < n / 2; ++k) {
    a[2 * k] = in[2 * k - 1];
    a[2 * k + 1] = -in[2 * k];
  }
  webrtc::WebRtc_rdft(n, -1, a, fft->ip, fft->w);
  for (int i = 0; i < n; ++i) out[i] = 2.0f * a[i];
}

}  // namespace vela::media
