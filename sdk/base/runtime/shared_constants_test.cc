/*
 * Pins the shared texts, the lookup tables and the behaviour of the process-wide capture format.
 * Expected values are written out again as literals, so editing a constant in the header fails
 * here until both agree. Groups() gathers the texts by vocabulary, and two tests walk it for
 * duplicates and for matches that ignore case. The capture format tests share one process-wide
 * value, so the test that writes it restores it afterwards.
 */
#include "sdk/base/runtime/shared_constants.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zuv::base {
namespace {

struct Text {
  std::string_view constant;
  const char* expected;
};

void ExpectTexts(const std::vector<Text>& table) {
  // Comparing a string_view with a C string compares the characters, not the addresses.
  for (const auto& t : table) EXPECT_EQ(t.constant, t.expected);
}

// Every variant of `text` that differs in the case of exactly one letter.
std::vector<std::string> OneLetterCaseVariants(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The character functions accept only unsigned char values or EOF, so a negative char must be
    // converted first.
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Digits, underscores and hyphens have no case and yield no variant: "90P" gives only "90p",
    // and "on_drop" gives six.
    if (!std::isalpha(c)) continue;
    std::string v(text);
    v[i] = static_cast<char>(std::islower(c) ? std::toupper(c) : std::tolower(c));
    out.push_back(v);
  }
  return out;
}

// Texts need to differ only from others of their own vocabulary, so each inner list holds one.
// Constants without siblings here, such as kMcuLiveView, are left out. A new member of a
// vocabulary must be added by hand to be covered by the two tests that use this.
const std::vector<std::vector<std::string_view>>& Groups() {
  static const std::vector<std::vector<std::string_view>> groups = {
      {kResolutionName90P, kResolutionName180P, kResolutionName360P, kResolutionName720P,
       kResolutionName1080P},
      {kSettingKeyNsEnable, kSettingKeyVadNsEnable, kSettingKeyModelPath},
      {kSettingKeyVbEnable, kSettingKeyLibPath},
      {kTransportStatusDisconnect, kTransportStatusReconnecting},
      {kDisconnectReasonSelfLeave, kDisconnectReasonOnDrop, kDisconnectReasonUserReplace,
       kDisconnectReasonSignalDisconnected, kDisconnectReasonSignalReconnectTimeout,
       kDisconnectReasonSignalReloginError, kDisconnectReasonSignalRejoinMvx,
       kDisconnectReasonReauthError},
      {kLoginTypeLogin, kLoginTypeRelogin, kLoginTypeRejoinLogin, kLoginTypeRejoinMvx,
       kLoginTypeReauthError},
      {kBatchMessageCreatePeerConnection, kBatchMessageClosePeerConnection, kBatchMessagePublish,
       kBatchMessageUnpublish, kBatchMessageSubscribe, kBatchMessageUnsubscribe,
       kBatchMessageCollate},
      {kSessionPeerTopServer, kSessionPeerServer, kSessionPeerUnknown},
  };
  return groups;
}

TEST(SharedConstantsTest, TextsAreExact) {
  ExpectTexts({
      {kResolutionName90P, "90P"},
      {kResolutionName180P, "180P"},
      {kResolutionName360P, "360P"},
      {kResolutionName720P, "720P"},
      {kResolutionName1080P, "1080P"},
      {kSettingKeyNsEnable, "nsEnable"},
      {kSettingKeyVadNsEnable, "vadNsEnable"},
      {kSettingKeyModelPath, "modelPath"},
      {kSettingKeyVbEnable, "vbEnable"},
      {kSettingKeyLibPath, "libPath"},
      {kSettingKeyMaxAnaBitrate, "maxAnaBitrate"},
      {kTransportStatusDisconnect, "disconnect"},
      {kTransportStatusReconnecting, "reconnecting"},
      {kDisconnectReasonSelfLeave, "self_leave"},
      {kDisconnectReasonOnDrop, "on_drop"},
      {kDisconnectReasonUserReplace, "user_replace"},
      {kDisconnectReasonSignalDisconnected, "signal_disconnected"},
      {kDisconnectReasonSignalReconnectTimeout, "signal_reconnect_timeout"},
      {kDisconnectReasonSignalReloginError, "signal_relogin_error"},
      {kDisconnectReasonSignalRejoinMvx, "signal_rejoin_mvx"},
      {kDisconnectReasonReauthError, "reauth_error"},
      {kLoginTypeLogin, "login"},
      {kLoginTypeRelogin, "relogin"},
      {kLoginTypeRejoinLogin, "rejoin-login"},
      {kLoginTypeRejoinMvx, "rejoin-mvx"},
      {kLoginTypeReauthError, "reauth-error"},
      {kHttpSchemePrefix, "http://"},
      {kBatchMessageCreatePeerConnection, "create-peer-connection"},
      {kBatchMessageClosePeerConnection, "close-peer-connection"},
      {kBatchMessagePublish, "batch-publish"},
      {kBatchMessageUnpublish, "batch-unpublish"},
      {kBatchMessageSubscribe, "batch-subscribe"},
      {kBatchMessageUnsubscribe, "batch-unsubscribe"},
      {kBatchMessageCollate, "collate"},
      {kMcuLiveView, "mcu_live"},
      {kSessionPeerTopServer, "TopServer"},
      {kSessionPeerServer, "Server"},
      {kSessionPeerUnknown, "Unknown"},
  });
}

TEST(SharedConstantsTest, MembersOfEachGroupAreDistinct) {
  for (const auto& group : Groups()) {
    // The set drops repeats, so a size below the group's means that two members have the same
    // text.
    std::set<std::string_view> seen(group.begin(), group.end());
    EXPECT_EQ(seen.size(), group.size()) << "first member: " << group.front();
  }
}

TEST(SharedConstantsTest, OneLetterCaseChangeMatchesNoMemberOfItsGroup) {
  for (const auto& group : Groups()) {
    for (std::string_view member : group) {
      for (const std::string& variant : OneLetterCaseVariants(member)) {
        // The inner loop includes the member the variant was made from, so "Login" must differ
        // from "login" as well as from the other login kinds.
        for (std::string_view other : group) EXPECT_NE(variant, other);
      }
    }
  }
}

TEST(SharedConstantsTest, DisconnectReasonCodes) {
  // The last five rows show that only a whole, exact match counts: the empty text, an unknown one,
  // two with changed case, and "self_leave " with a trailing space, which gives 0 and not 2.
  const struct {
    std::string_view reason;
    int32_t code;
  } cases[] = {
      {kDisconnectReasonSelfLeave, 2},
      {kDisconnectReasonOnDrop, 1},
      {kDisconnectReasonUserReplace, 4},
      {kDisconnectReasonSignalDisconnected, 3},
      {kDisconnectReasonSignalReconnectTimeout, 0},
      {kDisconnectReasonSignalReloginError, 0},
      {kDisconnectReasonSignalRejoinMvx, 0},
      {kDisconnectReasonReauthError, 0},
      {"", 0},
      {"something_else", 0},
      {"On_drop", 0},
      {"self_leave ", 0},
      {"USER_REPLACE", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DisconnectCodeForReason(c.reason), c.code) << c.reason;
}

TEST(SharedConstantsTest, ResolutionLevels) {
  for (int level = 0; level < 5; ++level) {
    // Dereferencing an empty optional is undefined, so the test stops here if a level has no name.
    ASSERT_TRUE(ResolutionNameForLevel(level).has_value()) << level;
    EXPECT_EQ(*ResolutionNameForLevel(level), kResolutionNames[static_cast<size_t>(level)]);
  }
  // An optional compared with a plain value is equal only if it holds one, so these two lines need
  // no separate has_value check. Levels 5 and -1 lie just outside the range.
  EXPECT_EQ(ResolutionNameForLevel(0), "90P");
  EXPECT_EQ(ResolutionNameForLevel(4), "1080P");
  EXPECT_FALSE(ResolutionNameForLevel(5).has_value());
  EXPECT_FALSE(ResolutionNameForLevel(-1).has_value());
}

TEST(SharedConstantsTest, LogLevelTablesCoverLevelsOneToSix) {
  const struct {
    int32_t level;
    const char* name;
    MediaLogSeverity severity;
    // The enumerator's number is one below the SDK level: level 3 maps to kInfo, which is 2.
    int32_t severity_number;
  } rows[] = {
      {1, "debug sensitive", MediaLogSeverity::kSensitive, 0},
      {2, "debug verbose", MediaLogSeverity::kVerbose, 1},
      {3, "debug info", MediaLogSeverity::kInfo, 2},
      {4, "debug warning", MediaLogSeverity::kWarning, 3},
      {5, "debug error", MediaLogSeverity::kError, 4},
      {6, "debug none", MediaLogSeverity::kNone, 5},
  };
  // Together with the six levels looked up below, the sizes rule out any further entry.
  EXPECT_EQ(kLogLevelNames.size(), 6u);
  EXPECT_EQ(kLogLevelToSeverity.size(), 6u);
  for (const auto& r : rows) {
    // at() throws on a missing key, so presence is asserted first.
    ASSERT_TRUE(kLogLevelNames.count(r.level)) << r.level;
    EXPECT_EQ(kLogLevelNames.at(r.level), r.name);
    ASSERT_TRUE(kLogLevelToSeverity.count(r.level)) << r.level;
    EXPECT_EQ(kLogLevelToSeverity.at(r.level), r.severity);
    EXPECT_EQ(static_cast<int32_t>(r.severity), r.severity_number);
  }
  for (int32_t outside : {0, 7, -1}) {
    EXPECT_EQ(kLogLevelNames.count(outside), 0u) << outside;
    EXPECT_EQ(kLogLevelToSeverity.count(outside), 0u) << outside;
  }
}

// Runs first in this binary: nothing has written the format yet.
TEST(AudioCaptureFormatTest, StartsAtFortyEightKilohertzMono) {
  AudioCaptureFormat f = GetAudioCaptureFormat();
  EXPECT_EQ(f.sample_rate, 48000);
  EXPECT_EQ(f.channels, 1);
  EXPECT_TRUE(f.IsApplicable());
}

// A capture format without channels carries no audio and is refused.
TEST(AudioCaptureFormatTest, AppliedOnlyWithPositiveRateAndChannels) {
  // Either field at zero or below makes the format inapplicable, whatever the other holds; two
  // channels at 16000 are accepted.
  const struct {
    int32_t rate, channels;
    bool applicable;
  } cases[] = {
      {48000, 1, true}, {16000, 2, true}, {8000, 0, false},
      {0, 1, false},    {-1, 1, false},   {48000, -1, false},
  };
  for (const auto& c : cases) {
    // The outer parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    EXPECT_EQ((AudioCaptureFormat{c.rate, c.channels}.IsApplicable()), c.applicable)
        << c.rate << "/" << c.channels;
  }
}

TEST(AudioCaptureFormatTest, ReaderNeverSeesHalfWrittenFormat) {
  const AudioCaptureFormat saved = GetAudioCaptureFormat();
  // The two formats differ in both fields, so a mixture such as 16000 with 1 channel matches
  // neither and is counted.
  const AudioCaptureFormat a{16000, 2};
  const AudioCaptureFormat b{44100, 1};
  // Stored before the writer starts: otherwise the reader could still load the saved format, which
  // may match neither a nor b and would be counted as mixed.
  SetAudioCaptureFormat(a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Even steps store b and odd steps store a, so each store changes both fields.
    for (int i = 0; i < 200000; ++i) SetAudioCaptureFormat(i % 2 ? a : b);
    stop = true;
  });
  int mixed = 0;
  while (!stop) {
    AudioCaptureFormat f = GetAudioCaptureFormat();
    bool is_a = f.sample_rate == a.sample_rate && f.channels == a.channels;
    bool is_b = f.sample_rate == b.sample_rate && f.channels == b.channels;
    if (!is_a && !is_b) ++mixed;
  }
  // A std::thread must be joined before it is destroyed. Joining before the restore also
  // guarantees that no later store from the writer replaces the saved format.
  writer.join();
  EXPECT_EQ(mixed, 0);
  SetAudioCaptureFormat(saved);
  EXPECT_EQ(GetAudioCaptureFormat().sample_rate, saved.sample_rate);
}

}  // namespace
}  // namespace zuv::base
