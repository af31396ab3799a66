#include "sdk/base/sdp_utils/sys_info.h"

#include <sys/utsname.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace zuv::base {
namespace {

int FailingUname(struct utsname*) {
  return -1;
}

TEST(SysInfoTest, DescribesThisSystem) {
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  const SysInfo info = GetSysInfo();
  EXPECT_EQ(info.sdk.first, "C++");
  EXPECT_EQ(info.os.first, u.sysname);
  EXPECT_EQ(info.os.first, "Linux");
  EXPECT_EQ(info.os.second, u.release);
  EXPECT_EQ(info.runtime.first, "WebRTC");
  const std::regex revision("unknown\\+[0-9a-f]{8}");
  EXPECT_TRUE(std::regex_match(info.sdk.second, revision)) << info.sdk.second;
  EXPECT_TRUE(std::regex_match(info.runtime.second, revision)) << info.runtime.second;
}

TEST(SysInfoTest, UnameFailureGivesUnknown) {
  const SysInfo info = GetSysInfo(&FailingUname);
  EXPECT_EQ(info.os, SysInfo::TextPair("Unknown", "Unknown"));
  EXPECT_EQ(info.sdk.first, "C++");
  EXPECT_EQ(info.runtime.first, "WebRTC");
}

struct Base64Case {
  const char* text;
  bool expected;
};

class IsBase64StringTest : public ::testing::TestWithParam<Base64Case> {};

TEST_P(IsBase64StringTest, Table) {
  EXPECT_EQ(IsBase64String(GetParam().text), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Table, IsBase64StringTest,
                         ::testing::Values(Base64Case{"", true}, Base64Case{"eyJhIjoxfQ==", true},
                                           Base64Case{"AZaz09+/", true}, Base64Case{"===", true},
                                           Base64Case{"a=b", true},  // '=' anywhere, padding not checked
                                           Base64Case{"abc", true},  // length not checked
                                           Base64Case{"ab c", false}, Base64Case{"ab-c", false},
                                           Base64Case{"ab_c", false}, Base64Case{"abc\n", false},
                                           Base64Case{"\xc3\xa9", false}));

}  // namespace
}  // namespace zuv::base
