// Function pointers through which patched members of the media engine meet
// our code (see media_engine/patches/). They are defined here, in a library
// every user of the engine links, so that a patched member never leaves an
// undefined symbol behind; our modules fill or call them. Each is null until
// set; a patched member checks before calling. Plain C names: the patched
// release files declare them extern "C" without including this header.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Filled by the video send streams (0001) while the library loads: asks the
// send stream of media SSRC `ssrc` in the call whose send transport
// controller is `transport` (Call::GetTransportControllerSend; two calls may
// send one SSRC) for a key frame. Returns 1 when a live stream of that call
// sends that SSRC, else 0. Any thread; never blocks on the encoder.
extern int (*vela_video_request_key_frame)(const void* transport, uint32_t ssrc);

// Filled by the video send streams (0026) while the library loads: copies
// the statistics of the send stream of media SSRC `ssrc` in the call whose
// send transport controller is `transport` (Call::GetTransportControllerSend;
// two calls may send one SSRC) into `stats` (a webrtc::VideoSendStream::Stats*)
// and its payload name ("VP8", ...) into `payload_name` (a std::string*);
// either may be null. Returns 1 when a live stream of that call sends that
// SSRC, else 0. Any thread; takes only the stream's statistics lock.
extern int (*vela_video_send_stream_stats)(const void* transport, uint32_t ssrc, void* stats, void* payload_name);

// Filled by the video send streams (0057) while the library loads: the send
// statistics proxy (a webrtc::SendStatisticsProxy*, the identity the proxy
// hooks below give) of the send stream of media SSRC `ssrc` in the call whose
// send transport controller is `transport`; null when no live stream of that
// call sends it. Any thread; takes only the streams' record lock.
extern const void* (*vela_video_send_stream_proxy)(const void* transport, uint32_t ssrc);

// Filled by the video send statistics router (media_engine/stats) while the
// library loads; called by every video send statistics proxy (0056), which
// names itself by `proxy`: made (on the call's worker thread, with its media
// SSRCs) and gone; each encoded image (`image`: a const webrtc::EncodedImage*,
// `codec_info`: a const webrtc::CodecSpecificInfo* or null) on the encoder
// queue; each RTP counters update of its media and RTX SSRCs (`counters`: a
// const webrtc::StreamDataCounters*) on the sending threads; and the other
// steps as `kind` with `count` values (the list in 0056: encode time,
// incoming frame, dropped frame, reconfiguration, adaptation, send delay,
// frame counts, key-frame request), on the thread of each step, some under
// the proxy's lock. Must not block and must not call the proxy.
extern void (*vela_video_send_proxy_created)(const void* proxy, const uint32_t* ssrcs, size_t count);
extern void (*vela_video_send_proxy_destroyed)(const void* proxy);
extern void (*vela_video_send_proxy_image)(const void* proxy, const void* image, const void* codec_info);
extern void (*vela_video_send_proxy_counters)(const void* proxy, const void* counters, uint32_t ssrc);
extern void (*vela_video_send_proxy_event)(const void* proxy, int kind, const int64_t* values, int count);

// Filled by the received-video router (media_engine/stats) while the library
// loads; called by the remote estimator proxies (0058) for each packet whose
// transport-wide sequence number they record for the first time, with its
// media SSRC and the number unwrapped, on the call's packet thread (the
// factory's worker thread) under the proxy's lock. Must not block.
extern void (*vela_recv_transport_seq_packet)(uint32_t ssrc, int64_t sequence_number);

// Filled by the audio send streams (0002) while the library loads: sets the
// application of the encoder of the send stream of `ssrc`: music (Opus
// AUDIO) when `multimedia` is not 0, speech (Opus VOIP) otherwise. Returns 1
// when a live stream sends `ssrc` and its encoder took the setting, else 0.
// Any thread; the channel calls it on the engine's worker thread.
extern int (*vela_audio_set_encoder_application)(uint32_t ssrc, int multimedia);

// Filled by the media-extension router (media_engine/stats) while the
// library loads; asked by the audio RTP senders (0037) for every audio packet they
// build, on the encoder's queue: takes the next media-extension message of
// the factory that sends `ssrc` into `payload` (8 bytes) and answers the
// one-byte header extension id the stream negotiated for it (1..14), or 0:
// nothing to write (none queued, or none negotiated: a message taken is
// dropped). Must not block.
extern int (*vela_media_extension_next)(uint32_t ssrc, uint8_t* payload);

// Filled by the TURN network managers (media_engine/turn) while the library
// loads; asked by the port allocator (0020) for the relay list of the network
// of local address `ip` (its best IP's text) of `network_manager` (the
// allocator's rtc::NetworkManager*). -1: that manager does not manage TURN
// servers per address (the allocator's own list applies); 0: it has none for
// `ip` yet (it has asked for them: no relay ports now); 1: the list, copied
// into `servers` (a std::vector<cricket::RelayServerConfig>*). A null
// `servers` only asks whether the manager manages them (-1 or 0) and asks
// nothing. Network thread.
extern int (*vela_turn_relay_servers)(void* network_manager, const char* ip, void* servers);

// Filled by the port allocator (0020) once it made its first sequence; called
// by the TURN network managers after the relay list of `ip` changed, on the
// network thread of `network_manager`: every live session over that manager
// makes relay ports from the new list for its sequences on `ip` that are past
// their relay phase.
extern void (*vela_turn_relays_changed)(void* network_manager, const char* ip);

// Filled by the TURN network managers; called by the relay ports (0021), on
// their network thread, with the bare IP text of the server of a ready relay
// port that closed its connection or refused a refresh.
extern void (*vela_turn_server_shutdown)(const char* server_ip);

// One packet counter of an RTP stream's cumulative counters.
struct VelaRtpCounter {
  uint64_t header_bytes;
  uint64_t payload_bytes;
  uint64_t padding_bytes;
  uint32_t packets;
};
// A stream's cumulative counters after a sent packet, that packet's own
// counter and its media type (0 audio, 2 retransmission, 3 FEC, 4 padding).
struct VelaAudioSendCounters {
  struct VelaRtpCounter transmitted;
  struct VelaRtpCounter retransmitted;
  struct VelaRtpCounter fec;
  struct VelaRtpCounter packet;
  int packet_type;
};

// The audio hooks below name the sender's call by its send transport
// controller's transport feedback observer (what the senders' configuration
// holds; a connection's is ConnectionAudioSendCall's): two calls of one
// process may send the same SSRC.
//
// Called by the audio RTP senders (0015) for every sent packet once their
// counters took it, on the sender's worker queue: the call, the packet's
// SSRC, whether it went over RTX, the counters of that stream, and its
// audio-level extension (voice bit, level in -dBov; level -1 without the
// extension). Must not block: it runs on a media thread.
extern void (*vela_audio_packet_sent)(const void* call, uint32_t ssrc, int is_rtx,
                                      const struct VelaAudioSendCounters* counters, int voice, int level);

// Called by the audio send streams (0024) after each codec setup and each
// bitrate allocation handed to their encoder, on the worker thread or the
// transport queue: the call, the stream (its identity), its SSRC and the
// encoder's target bitrate in bit/s (-1 without an encoder); 0 once the
// stream is gone. Must not block.
extern void (*vela_audio_encoder_target)(const void* call, const void* stream, uint32_t ssrc, int target_bps);
// Called by the audio send channels (0025) each time they hand their encoder
// the uplink loss rate of an RTCP report (a fraction 0..1), on that report's
// thread: the call, the channel's SSRC and the rate. Must not block.
extern void (*vela_audio_encoder_loss)(const void* call, uint32_t ssrc, float loss_rate);

// Called by the release's GoogCC controllers (0016) after each processed
// transport feedback report, on the controller's task queue: the controller
// (as its NetworkControllerInterface) and its delay-based and loss-based
// estimates in bit/s. Must not block.
extern void (*vela_goog_cc_feedback_estimates)(const void* controller, int64_t delay_based_bps,
                                               int64_t loss_based_bps);
// Called by the same controllers (0016) at every evaluation of their network
// estimate, before they decide whether it changed (on their task queue): the
// target after their limits (bit/s), the loss fraction (n/256) and the round
// trip (ms, 0 when unknown). Must not block.
extern void (*vela_goog_cc_network_evaluated)(const void* controller, int64_t target_bps, int32_t fraction_loss,
                                              int64_t rtt_ms);
// Called by the transport controller (0023) after each sent packet went to
// its congestion controller, on the controller's task queue: that controller
// (as its NetworkControllerInterface) and the pacer's expected queue delay in
// ms. Must not block.
extern void (*vela_pacer_queue_delay)(const void* controller, int64_t queue_delay_ms);

// Filled by EncoderFrameDispatcher (media_engine/rtc_base), which hands them
// to the video dump and the send statistics; called by every video stream
// encoder (0017) on its encoder queue, at the top of OnFrame, with each
// incoming frame (`frame`: a const webrtc::VideoFrame*; `is_screen`: its
// content type is screen) and each encoded image (`image`: a const
// webrtc::EncodedImage*, `codec_info`: a const webrtc::CodecSpecificInfo*
// or null). `encoder` is the VideoStreamEncoder, the stream's identity.
extern void (*vela_video_encoder_frame_in)(const void* encoder, const void* frame, int is_screen);
extern void (*vela_video_encoder_image_out)(const void* encoder, const void* image, const void* codec_info);

// Filled by the hardware information (media_engine/rtc_base) while the
// library loads; the encoder (0017) brackets its frame encoding with them:
// begin gives the calling thread's CPU time in ns (-1: not measuring), end
// adds the time since to the scope `name`.
extern int64_t (*vela_thread_cpu_begin)(void);
extern void (*vela_thread_cpu_end)(const char* name, int64_t start);

// Filled by the received-video statistics (media_engine/stats) while the
// library loads; called on the video receive streams' worker queue. The
// stream receiver (0019) tells which stream (remote SSRC; 0 once it goes) a
// NACK requester serves, and hands each assembled frame with its temporal id
// (-1: none), whether it is a key frame, its rotation, the time from its
// first to its last packet (ms) and the most NACKs any of its packets needed.
// The NACK requester (0022) hands its list size after changes and each packet
// it gives up after the maximum retries. The stream receiver also hands the
// media packets ULPFEC recovered, a FlexFEC receive stream (0069) those its
// FlexfecReceiver rebuilt, and the video FEC registry those our receivers
// rebuilt. Must not block.
extern void (*vela_video_nack_requester)(const void* requester, uint32_t remote_ssrc);
extern void (*vela_video_frame_assembled)(uint32_t remote_ssrc, int temporal_id, int independent, int rotation,
                                          int64_t span_ms, int times_nacked);
extern void (*vela_video_nack_list_size)(const void* requester, int64_t size);
extern void (*vela_video_nack_gave_up)(const void* requester, uint16_t seq_num);
extern void (*vela_video_fec_recovered)(uint32_t remote_ssrc, uint32_t packets);
// The receive statistics proxy (0018), keyed by the stream's remote SSRC: the
// frame buffer's current, jitter-buffer and render delays (ms) at each timing
// update, the frames it dropped (on the decode queue or the worker thread)
// and the stream going inactive. The stream receiver (0019) hands the frames
// that never completed to vela_video_frames_dropped too.
extern void (*vela_video_frame_buffer_delays)(uint32_t remote_ssrc, int current_delay_ms, int jitter_buffer_ms,
                                              int render_delay_ms);
extern void (*vela_video_frames_dropped)(uint32_t remote_ssrc, uint32_t frames);
extern void (*vela_video_stream_inactive)(uint32_t remote_ssrc);

// Filled by the frame source table (sdk/base/runtime) while the library
// loads; called by the stream receiver (0019) on its worker queue for each
// assembled frame whose first packet names contributing sources: the
// stream's remote SSRC, the frame's RTP timestamp (the decoded frame's too)
// and that packet's `count` CSRCs. A mixed stream's speaker sink looks its
// frames up by those instead of reading a decoded frame's packet list on the
// rendering thread. Must not block.
extern void (*vela_video_frame_sources)(uint32_t remote_ssrc, uint32_t rtp_timestamp, const uint32_t* csrcs,
                                        uint32_t count);

// Filled by the video FEC registry (media_engine/fec) once it is first
// used; asked by the RTP video sender (0039) for each of its simulcast
// streams before the release's FlexFEC or ULPFEC: the call's send transport
// controller (`transport`, as above), the stream's media SSRC, the sender's
// `const webrtc::RtpConfig*`, its suspended RTP states (a `const
// std::map<uint32_t, webrtc::RtpState>*`) and its `webrtc::Clock*`. Returns
// a new `webrtc::VideoFecGenerator*` that the sender owns when the registry
// names that SSRC of that call, else null. Worker thread.
extern void* (*vela_video_fec_generator)(const void* transport, uint32_t media_ssrc, const void* rtp_config,
                                         const void* suspended_states, void* clock);
// Filled with it; asked by each FlexFEC receive stream (0040) as it is made,
// on its call's worker thread: the FEC SSRC, the protected media SSRC, the
// payload type, the `webrtc::RecoveredPacketReceiver*` rebuilt packets go to
// and the `webrtc::Clock*`. Returns a receiver of ours that takes the place
// of the release's FlexfecReceiver when the registry marks that stream for
// the engine whose worker thread this is, else null. The stream hands it
// each packet (`const webrtc::RtpPacketReceived*`) with
// vela_video_fec_receive on that thread and frees it with
// vela_video_fec_receiver_free.
extern void* (*vela_video_fec_receiver)(uint32_t fec_ssrc, uint32_t media_ssrc, int payload_type, void* recovered,
                                        void* clock);
extern void (*vela_video_fec_receive)(void* receiver, const void* packet);
extern void (*vela_video_fec_receiver_free)(void* receiver);
// Filled with them; asked by the video send statistics proxy (0067) for an
// SSRC its stream's configuration does not name: 1 when one of the
// registry's live generators sends under it (a simulcast layer's own FEC
// stream), else 0. Any thread; takes the registry's lock.
extern int (*vela_video_fec_sends_ssrc)(uint32_t ssrc);
// Filled by the engine's FEC controller (media_engine/fec) while the library
// loads; called by the RTP video sender (0039) with its FEC controller
// (`controller`, a webrtc::FecController*): once made, with its call's send
// transport controller and its media SSRCs; at each bitrate update, before
// the controller's, with the sender's share of the estimate in bit/s. A
// controller that is not ours is left alone. Worker thread or the
// transport's queue; must not block.
extern void (*vela_video_fec_controller_streams)(void* controller, const void* transport, const uint32_t* ssrcs,
                                                 int count);
extern void (*vela_video_fec_bandwidth)(void* controller, int64_t bps);

// Receiver-driven RED (media_engine/audio_coding). The audio receive
// channels (0044) make their RED state with vela_red_receive_create when
// they are made (the remote SSRC; null: RED off for the channel) and free it
// with vela_red_receive_destroy; after each payload handed to the decoder,
// on the channel's worker thread, vela_red_receive_packet gets the packet's
// sequence number, whether it came in the RED payload type, the time (ms),
// the round trip (ms, 0 unknown) and the fraction lost (0..255, -1 unknown),
// and writes up to two 16-byte feedback packets into `out` (32 bytes),
// returning their count. The RTCP receivers (0045) hand
// vela_red_feedback every payload-specific feedback packet of format 15,
// under their lock, with `ours` set when its media SSRC is one they send
// (only then may it be acted on); nonzero: RED feedback, taken. The audio send
// streams (0046) ask vela_audio_make_red_encoder for the RED encoder (an
// webrtc::AudioEncoder*) of `ssrc` around `speech_encoder` (an
// webrtc::AudioEncoder*, owned by the result) when RED is negotiated; null
// leaves it to the release's. None may block.
extern void* (*vela_red_receive_create)(uint32_t remote_ssrc);
extern void (*vela_red_receive_destroy)(void* red);
extern int (*vela_red_receive_packet)(void* red, uint16_t sequence_number, int is_red, int64_t now_ms,
                                      int64_t rtt_ms, int fraction_lost, uint8_t* out);
extern int (*vela_red_feedback)(const uint8_t* packet, size_t size, int ours);
extern void* (*vela_audio_make_red_encoder)(uint32_t ssrc, int red_payload_type, void* speech_encoder);

// The ultrasonic coarse delay estimator (media_engine/audio_processing/
// ultrasonic, CoarseTde), filled by InstallCoarseTdeHooks, which the
// echo-control factory calls before it makes an AEC3. The AEC3 block
// processors (0051) make one with vela_coarse_tde_create (its warm-up and
// analysis window in ms) when the ultrasonic switch is on, free it with
// vela_coarse_tde_destroy, and on their capture thread, per 4 ms block, ask
// vela_coarse_tde_is_done (1 done, 0 not yet, -1 no state) and give
// vela_coarse_tde_get_delay a render and a capture band block (64 floats
// each; either may be null), which answers the delay in band samples or -1.
// vela_coarse_tde_reset restarts it, from any thread. Each takes the
// estimator's own lock.
extern void* (*vela_coarse_tde_create)(int window_ms);
extern void (*vela_coarse_tde_destroy)(void* tde);
extern void (*vela_coarse_tde_reset)(void* tde);
extern int (*vela_coarse_tde_is_done)(void* tde);
extern int (*vela_coarse_tde_get_delay)(void* tde, const float* render, const float* capture);

// Filled by the AMVX streams (media_engine/bbr) while the library loads;
// called by the RTCP receivers (0059) for every APP packet that parses and
// is not the remote network estimate, under the receiver's lock on its
// packet thread: the module's call (its transport feedback observer, the
// send transport controller's; null for a receive-only module), its media
// SSRC, the packet's sender SSRC, subtype, name and data. Nonzero: taken;
// zero: the receiver counts it as skipped. Must not block and must not call
// the module. The RTP video senders (0060) hand each stream's RTP/RTCP
// module (a webrtc::ModuleRtpRtcpImpl2*) to vela_rtp_send_module with its
// media SSRC and call (as above) once made (`live` 1) and first thing in
// their destruction (0), on the worker thread; the streams send their APP
// packets through it.
extern int (*vela_rtcp_app)(const void* call, uint32_t local_ssrc, uint32_t sender_ssrc, uint8_t subtype,
                            uint32_t name, const uint8_t* data, size_t size);
extern void (*vela_rtp_send_module)(const void* call, uint32_t ssrc, void* module, int live);

// Filled by our audio transports (sdk/base/audio_transport) while the
// library loads; called by the audio states (0064) on their thread for every
// SetStereoChannelSwapping, with the address of the state's own transport
// (as a webrtc::AudioTransport*). Nonzero: a transport of ours in front of
// that one took the flag (the release's transport then swaps nothing);
// zero: the release's transport swaps as before. Must not block on audio.
extern int (*vela_audio_stereo_swapping)(const void* transport, int enable);

// Filled by the framing-delay registry (media_engine/video_coding) while the
// library loads; called by the receive side's frame buffer controllers
// (0033) on their worker queue. `stream`: a controller made (`clock`: its
// webrtc::Clock*) or gone (`clock` null); a controller made while it was
// null is never told to it. `framing`: each temporal unit released for
// decoding, with its assembly time (ms from its first packet's receive time
// to its last's; -1 without packets) and, unless a retransmission delayed
// it, its inter-frame delay (ms, negative as 0; else -1); returns the delay
// (ms) the unit's jitter delay is kept at or above, -1 for none. Must not
// block.
extern void (*vela_video_framing_delay_stream)(const void* controller, void* clock);
extern int64_t (*vela_video_framing_delay)(const void* controller, int64_t assembly_ms, int64_t arrival_ms);
// Called by the same controllers (0065) on their worker queue for each
// temporal unit released for decoding, before `framing` takes its figures
// (set or not): the unit's RTP timestamp. Unset by the library; a reader of
// the figures sets it to tell which unit they are of. Must not block.
extern void (*vela_video_unit_released)(const void* controller, uint32_t rtp_timestamp);
// Called by the stream receiver (0065) on its worker queue for each
// assembled frame just before vela_video_frame_assembled takes its figures:
// the stream's remote SSRC and the frame's RTP timestamp. Unset by the
// library, as the one above. Must not block.
extern void (*vela_video_frame_assembled_timestamp)(uint32_t remote_ssrc, uint32_t rtp_timestamp);

// Filled by the deep concealment (media_engine/audio_coding) while the
// library loads; called by NetEq (0053) on its thread, under its lock.
// `neteq` is the webrtc::NetEqImpl, `expand` its webrtc::Expand. Made: a
// new expand object (`decoder_database`: the webrtc::DecoderDatabase*).
// Get audio: a GetAudio begins. Decoded: a decode gave `length` (0 or more)
// interleaved samples, `merge_follows` 1 when they go to the merge next.
// Merge: the first block after a loss into `output` (a
// webrtc::AudioMultiVector*); answers the samples per channel written, or
// negative for the release's merge. Muted: the expansion's muted state, the
// release's answer given.
extern void (*vela_neteq_expand_created)(void* neteq, void* expand, void* decoder_database);
extern void (*vela_neteq_get_audio)(void* neteq, void* expand);
extern void (*vela_neteq_decoded)(void* expand, const int16_t* decoded, size_t length, int merge_follows);
extern int (*vela_neteq_merge)(void* expand, const int16_t* decoded, size_t length, void* output);
extern int (*vela_neteq_muted)(void* expand, int release_muted);

// Filled by the DTLS flight cache (media_engine/pc) while the library loads;
// called by the DTLS transports (0061) on their network thread, each keyed by
// the transport's ICE transport (a cricket::IceTransportInternal*, which the
// cache sends its resent flights on): a stream channel made (`name` the
// transport's name; a new channel replaces the last), each DTLS packet the
// channel (a cricket::StreamInterfaceChannel*) writes to the ICE transport
// (`tag` 0), receives from it (1) and hands the DTLS stream (2), the
// handshake completed, and the DTLS transport gone. Must not block.
extern void (*vela_dtls_channel_made)(void* ice_transport, const char* name, int component);
extern void (*vela_dtls_channel_packet)(const void* ice_transport, const void* channel, int tag, const void* data,
                                        size_t size);
extern void (*vela_dtls_handshake_complete)(const void* ice_transport);
extern void (*vela_dtls_transport_gone)(const void* ice_transport);

#ifdef __cplusplus
}
#endif
