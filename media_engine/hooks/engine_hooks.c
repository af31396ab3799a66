#include "media_engine/hooks/engine_hooks.h"

int (*vela_video_request_key_frame)(uint32_t ssrc) = 0;
int (*vela_audio_set_encoder_application)(uint32_t ssrc, int multimedia) = 0;
void (*vela_audio_packet_sent)(uint32_t, int, const struct VelaAudioSendCounters*, int, int) = 0;
