/* A test engine behind VelaRtc_Create for C programs, and what it saw. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Engines made from now on are test engines. */
void VelaTest_InstallEngineCore(void);
/* Delivers OnJoinChannelResult to the registered event listener, if any. */
void VelaTest_FireJoinResult(int result, const char* channel);
/* Channel id and user name of the last join, degradation of the last
 * encoder configuration the engine received. */
const char* VelaTest_LastJoinChannel(void);
const char* VelaTest_LastJoinUserName(void);
int VelaTest_LastEncoderDegradation(void);

#ifdef __cplusplus
}
#endif
