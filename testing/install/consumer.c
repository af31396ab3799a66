/* An application of the installed library through its C API, built out of
 * tree as C99 with every warning an error: the version, an error text, and
 * an engine made from empty extras, then destroyed. */
#include <stdio.h>
#include <string.h>

#include <vela/vela_rtc_c.h>

#ifndef VELA_EXPECTED_VERSION
#error "VELA_EXPECTED_VERSION: the version the installed library must report"
#endif

static int failures = 0;

static void expect_text(const char* what, const char* got, const char* want) {
  if (got == NULL || strcmp(got, want) != 0) {
    fprintf(stderr, "FAIL: %s: got \"%s\", want \"%s\"\n", what, got ? got : "(null)", want);
    ++failures;
  }
}

int main(void) {
  VelaRtcHandle* engine;
  VelaRtcBool in_call;

  expect_text("VelaRtc_GetSDKVersion", VelaRtc_GetSDKVersion(), VELA_EXPECTED_VERSION);
  expect_text("VelaRtc_GetErrorDescription(0x1020204)", VelaRtc_GetErrorDescription(0x1020204), "join timeout");
  expect_text("VelaRtc_GetErrorDescription(0)", VelaRtc_GetErrorDescription(0), "");

  engine = VelaRtc_Create("{}");
  if (engine == NULL) {
    fprintf(stderr, "FAIL: VelaRtc_Create(\"{}\") gave no engine\n");
    return 1;
  }
  in_call = VelaRtc_IsInCall(engine);
  if (in_call) {
    fprintf(stderr, "FAIL: a new engine is in a call\n");
    ++failures;
  }
  VelaRtc_Destroy(engine);

  if (failures != 0) return 1;
  printf("C: version %s, 0x1020204 \"%s\", engine made and destroyed\n", VelaRtc_GetSDKVersion(),
         VelaRtc_GetErrorDescription(0x1020204));
  return 0;
}
