#include "speech/minflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "speech/speech_test_util.h"

namespace vela::speech {
namespace {

using test::Deflate;

std::string Inflate(const std::string& block, const MinflateLimits& limits = {}) {
  return minflate(reinterpret_cast<const uint8_t*>(block.data()), block.size(), limits);
}

// Text that compresses about tenfold, with zero bytes inside.
std::string Sample(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += (i % 7 == 0) ? std::string(1, '\0') : "layer" + std::to_string(i % 13);
  s.resize(n);
  return s;
}

TEST(MinflateTest, Blocks) {
  const std::string text = Sample(5000);
  const std::string z = Deflate(text, 15), gz = Deflate(text, 31);
  const std::string small = Sample(1000), small_z = Deflate(small, 15);
  ASSERT_LT(small_z.size(), 500u);  // the output grows in several passes of twice the input
  // Before its last pass the output must have room for one more chunk.
  const uint64_t chunk = 2 * small_z.size();
  const uint64_t room = (small.size() + chunk - 1) / chunk * chunk;
  struct Case {
    const char* name;
    std::string block;
    std::string expected;
    MinflateLimits limits;
  } cases[] = {
      {"zlib", z, text, {}},
      {"gzip", gz, text, {}},
      {"SeveralPasses", small_z, small, {}},
      {"TrailingBytesIgnored", z + "garbage after the stream", text, {}},
      {"FirstGzipMemberOnly", gz + Deflate("second member", 31), text, {}},
      {"RawDeflateRefused", Deflate(text, -15), "", {}},
      {"NoHeader", "plain text, not compressed", "", {}},
      // A cut block gives nothing, not the part before the cut.
      {"CutShort", z.substr(0, z.size() / 2), "", {}},
      {"CutBeforeTheChecksum", z.substr(0, z.size() - 2), "", {}},
      {"CorruptData", z.substr(0, 10) + std::string(20, '\x55') + z.substr(30), "", {}},
      {"PresetDictionary", Deflate(text, 15, "layer1 layer2"), "", {}},
      {"Empty", "", "", {}},
      // The output limit: room for the last pass passes, one byte less
      // refuses the whole output.
      {"OutputAtTheLimit", small_z, small, {1'000'000, room}},
      {"OutputOverTheLimit", small_z, "", {1'000'000, room - 1}},
      {"InputOverTheLimit", small_z, "", {small_z.size() - 1, 1'000'000'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Inflate(c.block, c.limits);
    EXPECT_EQ(out.size(), c.expected.size());
    EXPECT_TRUE(out == c.expected);
  }
}

TEST(MinflateTest, DefaultInputLimitRefusesBeforeReading) {
  // 500,000,001 bytes are refused before a byte is read: the buffer behind
  // the length is only a few bytes long.
  const std::string z = Deflate("x", 15);
  EXPECT_EQ(minflate(reinterpret_cast<const uint8_t*>(z.data()), 500'000'001), "");
}

}  // namespace
}  // namespace vela::speech
