/* A C99 application of the flat C API, built with the C compiler against
 * the public C header and linked to libVelaRTC.so. */
#include <stdio.h>
#include <string.h>

#include "vela/vela_rtc_c.h"

static int failures = 0;

static void expect_text(const char* what, const char* got, const char* want) {
  if (got == NULL || strcmp(got, want) != 0) {
    fprintf(stderr, "FAIL: %s: got \"%s\", want \"%s\"\n", what, got ? got : "(null)", want);
    ++failures;
  }
}

int main(void) {
  const char* version = VelaRtc_GetSDKVersion();
  expect_text("version", version, "3.9.0");
  if (VelaRtc_GetSDKVersion() != version) {
    fprintf(stderr, "FAIL: version text moved\n");
    ++failures;
  }
  expect_text("description 0x1020204", VelaRtc_GetErrorDescription(0x1020204), "join timeout");
  expect_text("description 0x7D2", VelaRtc_GetErrorDescription(0x7D2), "auido background start");
  expect_text("description 0x2010205", VelaRtc_GetErrorDescription(0x2010205), "token is invalid");
  expect_text("description 0", VelaRtc_GetErrorDescription(0), "");
  expect_text("description -1", VelaRtc_GetErrorDescription(-1), "");
  expect_text("description 0x104010C", VelaRtc_GetErrorDescription(0x104010C), "");
  if (failures == 0) printf("C API: version %s, descriptions ok\n", version);
  return failures == 0 ? 0 : 1;
}
