#!/usr/bin/env bash
# Writes the fuzz targets' seeds into this folder from encoded streams:
# libavcodec encodes 12 pictures of 176x144 (a moving ramp, a key frame every
# five) with libx264 (Baseline, and Main with two B frames), libx265 and
# libaom-av1; openh264/ gets the access units in openh264_decoder_fuzz's
# records (the B-frame stream's first with the low-delay bit), h265/ and av1/ get them as
# RTP payloads in the records of h265_receive_fuzz and av1_receive_fuzz (H.265
# as single units, units over 1000 bytes in FU packets, and a stream opening
# with its parameter sets in one aggregation packet; AV1 a packet per temporal
# unit, without temporal delimiters, each OBU length-prefixed and without its
# size field). Needs libavcodec's development files.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat >"$work/gen.c" <<'C'
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <stdio.h>
#include <string.h>
static int run(const char* name, const char* out, int w, int h, int n, int b_frames) {
  const AVCodec* c = avcodec_find_encoder_by_name(name);
  if (!c) { fprintf(stderr, "no %s\n", name); return 1; }
  AVCodecContext* ctx = avcodec_alloc_context3(c);
  ctx->width = w; ctx->height = h; ctx->time_base = (AVRational){1, 30}; ctx->framerate = (AVRational){30, 1};
  ctx->pix_fmt = AV_PIX_FMT_YUV420P; ctx->gop_size = 5; ctx->max_b_frames = b_frames; ctx->bit_rate = 300000;
  if (!strcmp(name, "libx264")) av_opt_set(ctx->priv_data, "profile", b_frames ? "main" : "baseline", 0);
  if (avcodec_open2(ctx, c, NULL) < 0) { fprintf(stderr, "open %s\n", name); return 1; }
  FILE* f = fopen(out, "wb");
  AVFrame* fr = av_frame_alloc(); fr->format = ctx->pix_fmt; fr->width = w; fr->height = h; av_frame_get_buffer(fr, 0);
  AVPacket* pkt = av_packet_alloc();
  for (int i = 0; i <= n; ++i) {
    if (i < n) {
      av_frame_make_writable(fr);
      for (int y = 0; y < h; ++y) for (int x = 0; x < w; ++x) fr->data[0][y * fr->linesize[0] + x] = (uint8_t)(x + y + i * 3);
      for (int y = 0; y < h / 2; ++y) for (int x = 0; x < w / 2; ++x) { fr->data[1][y * fr->linesize[1] + x] = 128 + y; fr->data[2][y * fr->linesize[2] + x] = 64 + x + i; }
      fr->pts = i;
      avcodec_send_frame(ctx, fr);
    } else avcodec_send_frame(ctx, NULL);
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      unsigned char hdr[3] = {(pkt->flags & AV_PKT_FLAG_KEY) ? 1 : 0, pkt->size >> 8, pkt->size & 255};
      // A record per access unit: key flag, 16-bit size, Annex B bytes.
      fwrite(hdr, 1, 3, f); fwrite(pkt->data, 1, pkt->size, f);
      av_packet_unref(pkt);
    }
  }
  fclose(f);
  return 0;
}
int main(void) {
  int r = run("libx264", "h264.aus", 176, 144, 12, 0);
  r |= run("libx264", "h264b.aus", 176, 144, 12, 2);
  r |= run("libx265", "h265.aus", 176, 144, 12, 0);
  r |= run(avcodec_find_encoder_by_name("libaom-av1") ? "libaom-av1" : "libsvtav1", "av1.aus", 176, 144, 12, 0);
  return r;
}
C
gcc "$work/gen.c" -o "$work/gen" $(pkg-config --cflags --libs libavcodec libavutil)
(cd "$work" && ./gen >/dev/null 2>&1)
python3 - "$work" "$here" <<'PY'
import os, struct, sys
work, here = sys.argv[1], sys.argv[2]


def units(path):
    d = open(path, 'rb').read()
    i, out = 0, []
    while i < len(d):
        n = (d[i + 1] << 8) | d[i + 2]
        out.append((d[i], d[i + 3:i + 3 + n]))
        i += 3 + n
    return out


def nals(b):
    starts, i = [], 0
    while True:
        j = b.find(b'\x00\x00\x01', i)
        if j < 0:
            break
        starts.append(j + 3)
        i = j + 3
    res = []
    for k, s in enumerate(starts):
        e = starts[k + 1] - 3 if k + 1 < len(starts) else len(b)
        nal = b[s:e]
        while k + 1 < len(starts) and nal.endswith(b'\x00'):
            nal = nal[:-1]
        res.append(nal)
    return res


def leb(n):
    o = b''
    while True:
        x = n & 0x7f
        n >>= 7
        o += bytes([x | (0x80 if n else 0)])
        if not n:
            return o


def leb_read(b, i):
    v = s = 0
    while True:
        x = b[i]
        i += 1
        v |= (x & 0x7f) << s
        s += 7
        if not x & 0x80:
            return v, i


def records(payloads):
    return b''.join(struct.pack('>H', len(p)) + p for p in payloads)


def write(kind, name, data):
    os.makedirs(os.path.join(here, kind), exist_ok=True)
    open(os.path.join(here, kind, name), 'wb').write(data)


h264 = units(os.path.join(work, 'h264.aus'))
rec = lambda flags, b: bytes([flags & 9]) + struct.pack('>H', len(b)) + b
write('openh264', 'stream', b''.join(rec(k, b) for k, b in h264))
write('openh264', 'delta_first', b''.join(rec(k, b) for k, b in h264[1:4]))
h264b = units(os.path.join(work, 'h264b.aus'))
write('openh264', 'b_frames_low_delay',
      b''.join(rec(k | (8 if i == 0 else 0), b) for i, (k, b) in enumerate(h264b)))


def h265_packets(nal):
    if len(nal) <= 1000:
        return [nal]
    t = (nal[0] >> 1) & 0x3f
    head = bytes([(nal[0] & 0x81) | (49 << 1), nal[1]])
    body, out = nal[2:], []
    for o in range(0, len(body), 1000):
        fu = (0x80 if o == 0 else 0) | (0x40 if o + 1000 >= len(body) else 0) | t
        out.append(head + bytes([fu]) + body[o:o + 1000])
    return out


h265 = units(os.path.join(work, 'h265.aus'))
every = [p for _, b in h265 for n in nals(b) for p in h265_packets(n)]
# Within the targets' -max_len of 8192 bytes.
while len(records(every)) > 8192:
    every.pop()
write('h265', 'stream', records(every))
first = nals(h265[0][1])
kind = lambda n: (n[0] >> 1) & 0x3f
ap = bytes([48 << 1, 1]) + b''.join(struct.pack('>H', len(n)) + n for n in first if kind(n) in (32, 33, 34))
rest = [p for n in first if kind(n) not in (32, 33, 34, 35, 39) for p in h265_packets(n)]
rest += [p for _, b in h265[1:5] for n in nals(b) for p in h265_packets(n)]
write('h265', 'aggregated', records([ap] + rest))


def obus(tu):
    i, out = 0, []
    while i < len(tu):
        h = tu[i]
        header = 2 if (h >> 2) & 1 else 1
        size, j = leb_read(tu, i + header)
        out.append(((h >> 3) & 0xf, bytes([h & ~2]) + tu[i + 1:i + header] + tu[j:j + size]))
        i = j + size
    return out


packets = []
for _, tu in units(os.path.join(work, 'av1.aus')):
    parts = obus(tu)
    new_sequence = 1 if any(t == 1 for t, _ in parts) else 0
    body = b''.join(leb(len(o)) + o for t, o in parts if t not in (2, 15))
    assert len(body) <= 1200, 'a temporal unit too large for one packet'
    packets.append(bytes([new_sequence << 3]) + body)
write('av1', 'stream', records(packets))
write('av1', 'opening', records(packets[:4]))
PY
