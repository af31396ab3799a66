/*
 * Checks the H.264 lists by turning them into short "profile-level-id/packetization-mode" strings
 * and comparing whole vectors, so order counts as well as content. Each table row changes a fresh
 * MvxConfig through its setter, and the test body then asks for the list. Formats does the reverse
 * of Summary, which lets the merge cases write their input lists in the same short form.
 */
#include "sdk/base/codecs/encoder_factory/h264_formats.h"

#include <functional>

#include <gtest/gtest.h>

#include "media_engine/api/mvx_config.h"

namespace zuv::base {
namespace {

using vela::media::MvxConfig;

// "profile-level-id/packetization-mode" of each format, in order.
std::vector<std::string> Summary(const std::vector<webrtc::SdpVideoFormat>& formats) {
  std::vector<std::string> out;
  for (const auto& f : formats) {
    EXPECT_EQ(f.name, "H264");
    // The summary string shows two of the parameters. This count and the check below cover the
    // rest, so an extra parameter cannot pass unnoticed.
    EXPECT_EQ(f.parameters.size(), 3u);
    EXPECT_EQ(f.parameters.at("level-asymmetry-allowed"), "1");
    // at() throws when a key is missing, which fails the test instead of yielding an empty half.
    out.push_back(f.parameters.at("profile-level-id") + "/" + f.parameters.at("packetization-mode"));
  }
  return out;
}

struct FormatCase {
  const char* name;
  // Changes a default-constructed configuration; an empty body tests the defaults.
  std::function<void(MvxConfig&)> set;
  std::vector<std::string> expected;
};

class SupportedH264FormatsTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(SupportedH264FormatsTest, ListFollowsTheConfiguration) {
  auto config = std::make_shared<MvxConfig>();
  // The setter runs and releases the lock before SupportedH264Formats takes the same lock to read.
  config->WithLock(GetParam().set);
  EXPECT_EQ(Summary(SupportedH264Formats(config)), GetParam().expected);
}

// Expected when simple_sdp is on and neither Main nor Constrained High is chosen: Constrained
// Baseline 3.1, then High 4, both in mode 1.
const std::vector<std::string> kSimple = {"42e01f/1", "640028/1"};
const std::vector<std::string> kMain = {"42e01f/1", "4d0028/1", "640028/1"};

// Rows name only the fields they change and lean on the defaults for the others: simple_sdp starts
// on, while Main and Constrained High start unselected. The closing lambda turns each row's name
// into the test's suffix, so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Configurations, SupportedH264FormatsTest,
    ::testing::Values(
        FormatCase{"defaults", [](MvxConfig&) {}, kSimple},
        FormatCase{"full_list", [](MvxConfig& c) { c.h264_config_.simple_sdp = false; },
                   {"42001f/1", "42001f/0", "42e01f/1", "42e01f/0", "640028/1", "640028/0"}},
        FormatCase{"main_asymmetric",
                   [](MvxConfig& c) { c.av1_config_.asymmetric_codecs = c.h264_ext_config_.enc_main = true; }, kMain},
        FormatCase{"main_caps_separate",
                   [](MvxConfig& c) { c.sdp_config_.videoCapsNegotiateSep = c.h264_ext_config_.enc_main = true; }, kMain},
        // encMain alone, or asymmetric alone, is not enough.
        FormatCase{"enc_main_only", [](MvxConfig& c) { c.h264_ext_config_.enc_main = true; }, kSimple},
        FormatCase{"asymmetric_only", [](MvxConfig& c) { c.av1_config_.asymmetric_codecs = true; }, kSimple},
        FormatCase{"constrained_high",
                   [](MvxConfig& c) {
                     // The highest version that still passes the "<= 10" test.
                     c.simulcast_config_.lowest_valid_version = 10;
                     c.simulcast_config_.use_chp = true;
                   },
                   {"42e01f/1", "640c28/1"}},
        FormatCase{"constrained_high_needs_version_10",
                   [](MvxConfig& c) {
                     // One above the limit, so use_chp alone leaves the list at plain High.
                     c.simulcast_config_.lowest_valid_version = 11;
                     c.simulcast_config_.use_chp = true;
                   },
                   kSimple},
        FormatCase{"constrained_high_needs_use_chp",
                   [](MvxConfig& c) { c.simulcast_config_.lowest_valid_version = 3; }, kSimple}),
    [](const auto& info) { return std::string(info.param.name); });

// The media engine's own H.264 list: Baseline, Constrained Baseline and Main
// 3.1, each in both packetization modes.
const std::vector<std::string> kBuiltIn = {"42001f/1", "42001f/0", "42e01f/1", "42e01f/0", "4d001f/1", "4d001f/0"};

std::vector<webrtc::SdpVideoFormat> Formats(const std::vector<std::string>& summary) {
  std::vector<webrtc::SdpVideoFormat> out;
  for (const std::string& s : summary) {
    // Each entry needs a slash. Without one, find returns npos, npos + 1 wraps to 0, and the whole
    // string would land in both parameters.
    const size_t slash = s.find('/');
    out.emplace_back("H264", webrtc::SdpVideoFormat::Parameters{{"profile-level-id", s.substr(0, slash)},
                                                                 {"level-asymmetry-allowed", "1"},
                                                                 {"packetization-mode", s.substr(slash + 1)}});
  }
  return out;
}

struct MergeCase {
  const char* name;
  std::function<void(MvxConfig&)> set;
  // Plays the part of the other factory's list, and may be empty.
  std::vector<std::string> built_in;
  std::vector<std::string> expected;
};

class WithOurH264FormatsTest : public ::testing::TestWithParam<MergeCase> {};

// The built-in list stays first and whole; a format of ours joins it only
// where no built-in one has its profile and packetization mode (a level of
// its own is not enough).
TEST_P(WithOurH264FormatsTest, AddsOnlyTheProfilesTheListLacks) {
  auto config = std::make_shared<MvxConfig>();
  config->WithLock(GetParam().set);
  // The built-in list is rebuilt from its strings for each case, so no case sees formats appended
  // by another.
  EXPECT_EQ(Summary(WithOurH264Formats(Formats(GetParam().built_in), config)), GetParam().expected);
}

// Takes the first list by value, so kBuiltIn itself stays unchanged for the next row.
std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// In the "full_list" row our six formats meet the six built-in ones: the four Baseline and
// Constrained Baseline entries match and are dropped, and High in modes 1 and 0 is appended in
// that order. With an empty built-in list nothing can match, so the result is exactly our own
// list.
INSTANTIATE_TEST_SUITE_P(
    Configurations, WithOurH264FormatsTest,
    ::testing::Values(
        MergeCase{"defaults", [](MvxConfig&) {}, kBuiltIn, Plus(kBuiltIn, {"640028/1"})},
        MergeCase{"full_list", [](MvxConfig& c) { c.h264_config_.simple_sdp = false; }, kBuiltIn,
                  Plus(kBuiltIn, {"640028/1", "640028/0"})},
        // Main 4 is the built-in Main 3.1's codec: only High 4 joins.
        MergeCase{"main_asymmetric",
                  [](MvxConfig& c) { c.av1_config_.asymmetric_codecs = c.h264_ext_config_.enc_main = true; },
                  kBuiltIn, Plus(kBuiltIn, {"640028/1"})},
        MergeCase{"constrained_high",
                  [](MvxConfig& c) {
                    // Our list becomes "42e01f/1" and "640c28/1". The first is already built in;
                    // the second has a profile that the built-in list lacks, so it alone is added.
                    c.simulcast_config_.lowest_valid_version = 10;
                    c.simulcast_config_.use_chp = true;
                  },
                  kBuiltIn, Plus(kBuiltIn, {"640c28/1"})},
        // High 3.1 is High 4's codec; Constrained Baseline in mode 0 is not mode 1's.
        MergeCase{"list_with_high_already", [](MvxConfig&) {}, {"64001f/1", "42e01f/0"},
                  {"64001f/1", "42e01f/0", "42e01f/1"}},
        MergeCase{"empty_list", [](MvxConfig&) {}, {}, kSimple}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares two calls instead of a fixed list, so the test holds whatever the process configuration
// contains, as long as it does not change between them.
TEST(SupportedH264FormatsTest, EmptyHandleReadsTheProcessConfiguration) {
  EXPECT_EQ(SupportedH264Formats(nullptr), SupportedH264Formats(vela::media::GetMvxConfig()));
}

}  // namespace
}  // namespace zuv::base
