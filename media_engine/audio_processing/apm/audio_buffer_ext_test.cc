/*
 * Checks that the buffer's second band splitter gives exactly the bands and the full-band signal
 * of the first, and that buffer copies, one-band buffers and the 16-bit view keep their rules. The
 * helpers make a buffer, fill it with a signal that runs on from frame to frame, and flatten its
 * bands or its full-band data into a vector. The tests then compare those vectors exactly, with no
 * tolerance, so a single differing sample fails. Frames have to be fed in order, since a splitter
 * carries state from one frame to the next.
 */
#include "media_engine/audio_processing/apm/audio_buffer_ext.h"

#include <cmath>
#include <vector>

#include "gtest/gtest.h"

namespace vela::media::apm {
namespace {

// The input, internal and output formats are the same, so neither resampling nor a channel mix
// comes between what a test writes and what it reads.
std::unique_ptr<AudioBufferExt> MakeBuffer(int rate, size_t channels) {
  return std::make_unique<AudioBufferExt>(rate, channels, rate, channels, rate, channels);
}

// A chirp-like signal that differs from frame to frame, so a splitter
// that kept the wrong state would give other bands.
void Fill(AudioBufferExt* buffer, int frame) {
  for (size_t ch = 0; ch < buffer->num_channels(); ++ch) {
    float* x = buffer->channels()[ch];
    for (size_t i = 0; i < buffer->num_frames(); ++i) {
      // A running sample index over the whole signal: with 320 samples per frame, frame 2 starts
      // at 640, so consecutive frames join without a jump.
      const double t = frame * buffer->num_frames() + i;
      // The channel number shifts the phase, so swapped channels would show. The two sines add up
      // to at most 11000, well inside the 16-bit range.
      x[i] = static_cast<float>(8000.0 * std::sin(0.001 * t * t / 50.0 + ch) + 3000.0 * std::sin(2.9 * t));
    }
  }
}

// Ordered by channel, then band, then sample, so two buffers of one format can be compared with a
// single vector comparison.
std::vector<float> Bands(AudioBufferExt* buffer) {
  std::vector<float> out;
  for (size_t ch = 0; ch < buffer->num_channels(); ++ch)
    for (size_t b = 0; b < buffer->num_bands(); ++b)
      out.insert(out.end(), buffer->split_bands_const(ch)[b],
                 buffer->split_bands_const(ch)[b] + buffer->num_frames_per_band());
  return out;
}

std::vector<float> FullBand(AudioBufferExt* buffer) {
  std::vector<float> out;
  for (size_t ch = 0; ch < buffer->num_channels(); ++ch)
    out.insert(out.end(), buffer->channels_const()[ch], buffer->channels_const()[ch] + buffer->num_frames());
  return out;
}

TEST(AudioBufferExtTest, AFreshBufferHasNoDecisionsAndASecondSplitterOnlyWithBands) {
  for (int rate : {16000, 32000, 48000}) {
    SCOPED_TRACE(rate);
    auto buffer = MakeBuffer(rate, 2);
    EXPECT_EQ(buffer->voice_probability(), -1.0f);
    EXPECT_EQ(buffer->second_activity(), kActivityUnknown);
    EXPECT_EQ(buffer->activity(), kActivityUnknown);
    // A 16000 Hz buffer has one band and nothing to split.
    EXPECT_EQ(buffer->has_second_splitter(), rate != 16000);
  }
}

// Both splitters take the same signal to the same bands and back, each
// with its own state: interleaving them on one buffer gives each the
// output it gives alone.
TEST(AudioBufferExtTest, TheSecondSplitterMatchesTheFirstWithAStateOfItsOwn) {
  for (int rate : {32000, 48000}) {
    SCOPED_TRACE(rate);
    auto first = MakeBuffer(rate, 2);
    auto second = MakeBuffer(rate, 2);
    auto both = MakeBuffer(rate, 2);
    // Several frames, because a wrong or shared state would show from the second frame on, not in
    // the first.
    for (int frame = 0; frame < 6; ++frame) {
      Fill(first.get(), frame);
      first->SplitIntoFrequencyBands();
      const std::vector<float> first_bands = Bands(first.get());
      first->MergeFrequencyBands();
      const std::vector<float> first_out = FullBand(first.get());

      Fill(second.get(), frame);
      second->SplitIntoFrequencyBands2();
      EXPECT_EQ(Bands(second.get()), first_bands);
      second->MergeFrequencyBands2();
      EXPECT_EQ(FullBand(second.get()), first_out);

      // The first splitter, then the second, on one buffer per frame.
      Fill(both.get(), frame);
      both->SplitIntoFrequencyBands();
      EXPECT_EQ(Bands(both.get()), first_bands);
      // Filled again so that the second split starts from the same samples as the first.
      Fill(both.get(), frame);
      both->SplitIntoFrequencyBands2();
      EXPECT_EQ(Bands(both.get()), first_bands);
      both->MergeFrequencyBands2();
      EXPECT_EQ(FullBand(both.get()), first_out);
    }
  }
}

TEST(AudioBufferExtTest, AOneBandBufferIsLeftAloneByTheSecondSplitter) {
  auto buffer = MakeBuffer(16000, 1);
  Fill(buffer.get(), 3);
  const std::vector<float> before = FullBand(buffer.get());
  buffer->SplitIntoFrequencyBands2();
  buffer->MergeFrequencyBands2();
  EXPECT_EQ(FullBand(buffer.get()), before);
}

// The smaller channel, frame and band counts are copied; the destination's
// other channels, frames and bands keep what they held.
TEST(AudioBufferExtTest, CopyToBufferCopiesTheCommonPartOnly) {
  struct Case {
    int src_rate;
    size_t src_channels;
    int dst_rate;
    size_t dst_channels;
  };
  // The pairs cover fewer and more channels, fewer and more frames, and one band against several.
  const Case cases[] = {
      {48000, 2, 48000, 1}, {48000, 1, 48000, 2}, {48000, 2, 16000, 2}, {16000, 1, 32000, 2}, {32000, 2, 48000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.src_rate << "/" << c.src_channels << " -> " << c.dst_rate << "/"
                                    << c.dst_channels);
    auto src = MakeBuffer(c.src_rate, c.src_channels);
    auto dst = MakeBuffer(c.dst_rate, c.dst_channels);
    Fill(src.get(), 1);
    if (src->num_bands() > 1) src->SplitIntoFrequencyBands();
    for (size_t ch = 0; ch < dst->num_channels(); ++ch) {
      // Marker values that tell untouched samples from copied ones; full band and split bands get
      // different ones.
      for (size_t i = 0; i < dst->num_frames(); ++i) dst->channels()[ch][i] = -7.0f;
      // With one band the low band is the full-band data, so a -9 written there would replace the
      // -7.
      for (size_t b = 0; b < dst->num_bands() && dst->num_bands() > 1; ++b)
        for (size_t i = 0; i < dst->num_frames_per_band(); ++i) dst->split_bands(ch)[b][i] = -9.0f;
    }
    src->CopyToBuffer(dst.get());
    const size_t channels = std::min(src->num_channels(), dst->num_channels());
    const size_t frames = std::min(src->num_frames(), dst->num_frames());
    for (size_t ch = 0; ch < dst->num_channels(); ++ch) {
      for (size_t i = 0; i < dst->num_frames(); ++i) {
        // For 48000/1 to 48000/2 channel 1 has to keep its -7; for 48000 to 16000 the smaller
        // destination is filled completely.
        const float want = ch < channels && i < frames ? src->channels_const()[ch][i] : -7.0f;
        ASSERT_EQ(dst->channels_const()[ch][i], want) << "channel " << ch << " frame " << i;
      }
    }
    if (src->num_bands() > 1 && dst->num_bands() > 1) {
      const size_t bands = std::min(src->num_bands(), dst->num_bands());
      for (size_t ch = 0; ch < dst->num_channels(); ++ch)
        for (size_t b = 0; b < dst->num_bands(); ++b)
          for (size_t i = 0; i < dst->num_frames_per_band(); ++i) {
            const float want = ch < channels && b < bands ? src->split_bands_const(ch)[b][i] : -9.0f;
            ASSERT_EQ(dst->split_bands_const(ch)[b][i], want) << "channel " << ch << " band " << b;
          }
    }
  }
}

TEST(AudioBufferExtTest, TheSixteenBitViewOfTheLowBandSaturates) {
  auto buffer = MakeBuffer(16000, 2);
  // Two values beyond the 16-bit range on either side, two that show rounding to the nearest
  // integer (1.4 gives 1, -1.6 gives -2, where truncation would give -1), and the largest value
  // that fits.
  const float values[] = {40000.0f, -40000.0f, 1.4f, -1.6f, 32767.0f};
  for (size_t i = 0; i < 5; ++i) {
    buffer->channels()[1][i] = values[i];
    buffer->channels()[0][i] = 0.0f;
  }
  const int16_t* s = buffer->band0_int16(1);
  EXPECT_EQ(s[0], 32767);
  EXPECT_EQ(s[1], -32768);
  EXPECT_EQ(s[2], 1);
  EXPECT_EQ(s[3], -2);
  EXPECT_EQ(s[4], 32767);
  EXPECT_EQ(buffer->band0_int16(0)[0], 0);
}

}  // namespace
}  // namespace vela::media::apm
