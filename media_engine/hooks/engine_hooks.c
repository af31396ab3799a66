/*
 * Gives the engine's hook pointers their storage, one definition each for the whole process. They
 * start null by constant initialization, before any static constructor runs, so a library that
 * fills one while it loads does not have it reset afterwards. Being compiled as C, the names stay
 * unmangled and match the extern "C" declarations of their users.
 */
#include "media_engine/hooks/engine_hooks.h"

int (*vela_video_request_key_frame)(const void* transport, uint32_t ssrc) = 0;
void (*vela_video_frame_sources)(uint32_t remote_ssrc, uint32_t rtp_timestamp, const uint32_t* csrcs,
                                 uint32_t count) = 0;
int (*vela_video_send_stream_stats)(const void* transport, uint32_t ssrc, void* stats, void* payload_name) = 0;
int (*vela_audio_set_encoder_application)(uint32_t ssrc, int multimedia) = 0;
int (*vela_turn_relay_servers)(void*, const char*, void*) = 0;
void (*vela_turn_relays_changed)(void*, const char*) = 0;
void (*vela_turn_server_shutdown)(const char*) = 0;
void (*vela_audio_packet_sent)(uint32_t, int, const struct VelaAudioSendCounters*, int, int) = 0;
void (*vela_audio_encoder_target)(const void*, uint32_t, int) = 0;
void (*vela_audio_encoder_loss)(uint32_t, float) = 0;
void (*vela_goog_cc_feedback_estimates)(const void*, int64_t, int64_t) = 0;
void (*vela_goog_cc_network_evaluated)(const void*, int64_t, int32_t, int64_t) = 0;
void (*vela_pacer_queue_delay)(const void*, int64_t) = 0;
void (*vela_video_encoder_frame_in)(const void*, const void*, int) = 0;
void (*vela_video_encoder_image_out)(const void*, const void*, const void*) = 0;
/* Filled as a pair with the end hook: what begin returns is the `start` that end takes. */
int64_t (*vela_thread_cpu_begin)(void) = 0;
void (*vela_thread_cpu_end)(const char*, int64_t) = 0;
/* The list-size and gave-up hooks pass just the requester pointer, so their listener needs this
   one's pairing of requester and SSRC to know the stream. */
void (*vela_video_nack_requester)(const void*, uint32_t) = 0;
void (*vela_video_frame_assembled)(uint32_t, int, int, int, int64_t, int) = 0;
void (*vela_video_nack_list_size)(const void*, int64_t) = 0;
void (*vela_video_nack_gave_up)(const void*, uint16_t) = 0;
void (*vela_video_fec_recovered)(uint32_t, uint32_t) = 0;
void (*vela_video_frame_buffer_delays)(uint32_t, int, int, int) = 0;
void (*vela_video_frames_dropped)(uint32_t, uint32_t) = 0;
void (*vela_video_stream_inactive)(uint32_t) = 0;
void* (*vela_video_fec_generator)(const void*, uint32_t, const void*, const void*, void*) = 0;
/* A receiver made through this pointer is opaque to the stream, which can feed and free it solely
   through the next two; set all three together. */
void* (*vela_video_fec_receiver)(uint32_t, uint32_t, int, void*, void*) = 0;
void (*vela_video_fec_receive)(void*, const void*) = 0;
void (*vela_video_fec_receiver_free)(void*) = 0;
void (*vela_video_fec_controller_streams)(void*, const void*, const uint32_t*, int) = 0;
void (*vela_video_fec_bandwidth)(void*, int64_t) = 0;
