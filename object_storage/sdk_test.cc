/*
 * Takes the SDK through set-up and shut-down several times, and checks that secrets are masked in
 * trace text. The first test changes an environment variable and log settings shared by the whole
 * process, so it ends shut down and with the variable removed.
 */
#include "object_storage/sdk.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "object_storage/http/curl_http_client.h"

namespace NimbusCloud::YORB {
namespace {

TEST(SdkTest, InitialiseAndShutDownOnce) {
  ShutdownSdk();  // not initialised: nothing happens
  EXPECT_FALSE(IsSdkInitialized());
  setenv("YORB_SDK_LOG_LEVEL", "debug", 1);
  EXPECT_EQ(InitializeSdk(), 0);
  EXPECT_TRUE(IsSdkInitialized());
  EXPECT_EQ(LogUtils::GetLogLevel(), LogDebug);
  EXPECT_EQ(LogUtils::GetLogCallback(), &LogUtils::StandardErrorCallback);
  // A second call changes nothing, not even after the environment changed.
  setenv("YORB_SDK_LOG_LEVEL", "error", 1);
  EXPECT_EQ(InitializeSdk(), 0);
  EXPECT_EQ(LogUtils::GetLogLevel(), LogDebug);
  ShutdownSdk();
  EXPECT_FALSE(IsSdkInitialized());
  EXPECT_EQ(LogUtils::GetLogLevel(), LogOff);
  EXPECT_EQ(LogUtils::GetLogCallback(), nullptr);
  // After a shutdown the environment is read anew.
  EXPECT_EQ(InitializeSdk(), 0);
  EXPECT_EQ(LogUtils::GetLogLevel(), LogError);
  ShutdownSdk();
  unsetenv("YORB_SDK_LOG_LEVEL");
  EXPECT_EQ(InitializeSdk(), 0);
  // With the variable unset, set-up installs no callback.
  EXPECT_EQ(LogUtils::GetLogCallback(), nullptr);
  ShutdownSdk();
}

// Header names match whatever their letter case and keep their spelling; the value up to the line
// end becomes six asterisks. In a query the mask stops at the next & or #, so Expires and the
// fragment stay readable.
TEST(SdkTest, TraceTextIsMasked) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Authorization: YORB id:c2lnbmF0dXJl\r\n", "Authorization: ******\r\n"},
      {"x-yorb-security-token: tok\r\nDate: d\r\n", "x-yorb-security-token: ******\r\nDate: d\r\n"},
      {"Proxy-Authorization: Basic dXNlcjpwYXNz\r\n", "Proxy-Authorization: ******\r\n"},
      {"GET /k?Expires=1&Signature=a%2Bb&security-token=t#f HTTP/1.1\r\n",
       "GET /k?Expires=1&Signature=******&security-token=******#f HTTP/1.1\r\n"},
      {"PROXY-AUTHORIZATION:x\n", "PROXY-AUTHORIZATION: ******\n"},
      {"Host: h\r\n", "Host: h\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace NimbusCloud::YORB
