/* Image helpers of libVelaRTC: conversions and rotation of raw frames, e.g.
 * frames from a video sink or frame observer or frames to push. Each answers
 * libyuv's result for the like-named function: 0 on success, -1 on refused
 * arguments. Refused, with a log line and nothing written: a null plane
 * (RtcI420Copy's dst_y aside: without it the Y plane is left alone), width
 * outside 1..16384, height 0 or beyond +-16384 (a negative height reads the
 * source bottom-up), a stride below its row's bytes, a rotation other than
 * 0, 90, 180 or 270. Strides are in bytes; width and height always describe
 * the source. Stateless; any thread. */
#pragma once

#include <stdint.h>

#include "vela_rtc_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ARGB (bytes B G R A) into NV12 (Y plane, interleaved U V). */
VELA_RTC_API int RtcARGBToNV12(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_y,
                               int dst_stride_y, uint8_t* dst_uv, int dst_stride_uv, int width,
                               int height);
/* ARGB into ABGR (bytes R G B A): red and blue swapped. */
VELA_RTC_API int RtcARGBToABGR(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_abgr,
                               int dst_stride_abgr, int width, int height);
/* I420 into NV21 (Y plane, interleaved V U). */
VELA_RTC_API int RtcI420ToNV21(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u,
                               int src_stride_u, const uint8_t* src_v, int src_stride_v,
                               uint8_t* dst_y, int dst_stride_y, uint8_t* dst_vu, int dst_stride_vu,
                               int width, int height);
/* Clockwise by |mode| degrees; the destination is height x width for 90 and
 * 270. */
VELA_RTC_API int RtcI420Rotate(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u,
                               int src_stride_u, const uint8_t* src_v, int src_stride_v,
                               uint8_t* dst_y, int dst_stride_y, uint8_t* dst_u, int dst_stride_u,
                               uint8_t* dst_v, int dst_stride_v, int width, int height, int mode);
VELA_RTC_API int RtcI420Copy(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u,
                             int src_stride_u, const uint8_t* src_v, int src_stride_v,
                             uint8_t* dst_y, int dst_stride_y, uint8_t* dst_u, int dst_stride_u,
                             uint8_t* dst_v, int dst_stride_v, int width, int height);

#ifdef __cplusplus
}
#endif
