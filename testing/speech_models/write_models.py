#!/usr/bin/env python3
"""Writes the speech toolkit's test models and their reference outputs.

  write_models.py OUT_DIR

Net files in the Kaldi nnet1 binary form the toolkit reads (plain, zlib- and
gzip-wrapped), prior counts and feature-transform texts, the fixed "hand"
records whose bytes the tests also spell out by hand, and reference outputs:
numpy runs each net over the runner's batch schedules, in float and in the
16-bit form (the same quantisation emulated in float32 with exact integer
sums). Skips the work when OUT_DIR/stamp is newer than this script.
"""

import gzip
import os
import struct
import sys
import zlib

import numpy as np

F32 = np.float32

# ---------------------------------------------------------------------------
# Kaldi nnet1 binary writing


def token(t):
    return t.encode() + b" "


def int32(v):
    return b"\x04" + struct.pack("<i", v)


def float32(v):
    return b"\x04" + struct.pack("<f", float(v))


def kaldi_matrix(m):
    """A (rows = output units) x (cols = inputs) matrix, row by row."""
    m = np.asarray(m, dtype=F32)
    return token("FM") + int32(m.shape[0]) + int32(m.shape[1]) + m.astype("<f4").tobytes()


def kaldi_vector(v):
    v = np.asarray(v, dtype=F32)
    return token("FV") + int32(v.shape[0]) + v.astype("<f4").tobytes()


def component(name, out_dim, in_dim, record=b""):
    return token("<%s>" % name) + int32(out_dim) + int32(in_dim) + record


def affine_record(w, b, tags=True):
    r = b""
    if tags:
        r += token("<LearnRateCoef>") + float32(1.0) + token("<BiasLearnRateCoef>") + float32(0.1)
        r += token("<MaxNorm>") + float32(0.0) + token("<clip_gradient>") + float32(0.0)
    return r + kaldi_matrix(w) + kaldi_vector(b)


def linear_record(w):
    return token("<LearnRateCoef>") + float32(1.0) + kaldi_matrix(w)


def vector_record(v):
    return token("<LearnRateCoef>") + float32(0.0) + kaldi_vector(v)


def fsmn_record(left, right, lstride, rstride):
    """left: left order x dim (Kaldi rows), right: right order x dim."""
    r = token("<LOrder>") + int32(left.shape[0]) + token("<ROrder>") + int32(right.shape[0])
    r += token("<LStride>") + int32(lstride) + token("<RStride>") + int32(rstride)
    return r + kaldi_matrix(left) + (kaldi_matrix(right) if right.shape[0] else b"")


def lstm_record(dirs, tags=b""):
    """dirs: the forward direction, then the backward one when bidirectional;
    each a dict of wx (4N x D), wr (4N x R), b (4N), peep (3 x N: pi, pf, po)
    and wp (P x N, projected only)."""
    r = tags
    for d in dirs:
        r += kaldi_matrix(d["wx"]) + kaldi_matrix(d["wr"]) + kaldi_vector(d["b"])
        r += b"".join(kaldi_vector(p) for p in d["peep"])
        if d.get("wp") is not None:
            r += kaldi_matrix(d["wp"])
    return r


def deep_fsmn_record(left, right, lstride, rstride, wo, bh, wh):
    """left: left order x dim, right: right order x dim (Kaldi rows: one per
    tap), wo: dim x hidden, bh: hidden, wh: hidden x input."""
    r = token("<HidSize>") + int32(wh.shape[0]) + token("<LOrder>") + int32(left.shape[0])
    r += token("<ROrder>") + int32(right.shape[0]) + token("<LStride>") + int32(lstride)
    r += token("<RStride>") + int32(rstride) + kaldi_matrix(left)
    if right.shape[0]:
        r += kaldi_matrix(right)
    return r + kaldi_matrix(wo) + kaldi_matrix(wh) + kaldi_vector(bh)


def conv_record(w, b, dim, step, stride):
    """w: filters x filter dimension (Kaldi rows: one per filter)."""
    r = token("<PatchDim>") + int32(dim) + token("<PatchStep>") + int32(step) + token("<PatchStride>") + int32(stride)
    r += token("<LearnRateCoef>") + float32(1.0) + token("<BiasLearnRateCoef>") + float32(1.0)
    r += token("<MaxNorm>") + float32(0.0) + token("<Filters>") + kaldi_matrix(w)
    return r + token("<Bias>") + kaldi_vector(b)


def multi_conv_record(batches):
    """batches: (kernel size k, filters as k x c arrays in record order, bias)."""
    r = token("<BatchNum>") + int32(len(batches))
    for k, filters, bias in batches:
        c = filters[0].shape[1]
        r += token("<KernelSize>") + int32(k) + token("<ConstSize>") + int32(c)
        r += token("FM") + int32(len(filters)) + int32(k * c)
        r += b"".join(np.asarray(w, dtype=F32).astype("<f4").tobytes() for w in filters)
        r += kaldi_vector(bias)
    return r


def int_vector(values):
    return b"\x04" + struct.pack("<i", len(values)) + struct.pack("<%di" % len(values), *values)


def net_file(components):
    return b"\x00B" + token("<Nnet>") + b"".join(components) + token("</Nnet>")


def counts_text(counts):
    return ("[ " + " ".join(str(int(c)) for c in counts) + " ]\n").encode()


def values_text(values):
    return " ".join("%.9g" % float(F32(v)) for v in values)


def transform_text(offsets, shifts, scales):
    d = len(shifts)
    return ("<Nnet> <Splice> %d %d [ %s ]\n<AddShift> %d %d <LearnRateCoef> 0 [ %s ]\n"
            "<Rescale> %d %d <LearnRateCoef> 0 [ %s ]\n</Nnet> \n" %
            (d * len(offsets), d, " ".join(str(o) for o in offsets), d, d, values_text(shifts), d, d,
             values_text(scales))).encode()


def write(out_dir, name, data, compressed=True):
    with open(os.path.join(out_dir, name), "wb") as f:
        f.write(data)
    if compressed:
        with open(os.path.join(out_dir, name + ".zlib"), "wb") as f:
            f.write(zlib.compress(data, 9))
        with open(os.path.join(out_dir, name + ".gz"), "wb") as f:
            f.write(gzip.compress(data, mtime=0))


# ---------------------------------------------------------------------------
# Layer binary records (the runtime's own form) and fuzz seeds


def record_matrix(m):
    """A Kaldi-oriented matrix (rows = runtime columns) in the runtime's
    record: int32 rows, int32 columns of the runtime form, the columns."""
    m = np.asarray(m, dtype=F32)
    if m.ndim == 1:
        m = m[None, :]
    if m.size == 0:
        return struct.pack("<ii", 0, 0)
    return struct.pack("<ii", m.shape[1], m.shape[0]) + m.astype("<f4").tobytes()


def record_int16(m):
    """The 16-bit record of a matrix quantised with headroom 1: the values,
    then range and scale."""
    m = np.asarray(m, dtype=F32)
    q, scale = quantize(m, 0)
    top = F32(max(float(np.max(m)), float(-np.min(m)), 0.0)) if m.size else F32(0.0)
    head = struct.pack("<ii", m.shape[1], m.shape[0]) if m.size else struct.pack("<ii", 0, 0)
    return head + q.astype("<i2").tobytes() + struct.pack("<ff", float(top), float(scale))


def lstm_binary(dirs, int16=False):
    """BLstmStreams (or ProjectedBLstmStreams when dirs hold wp) records:
    per_chunk_ 0, the weights, biases and peepholes, the flag, the sizes."""
    empty = np.zeros((0, 0), dtype=F32)
    fw, bw = dirs[0], (dirs[1] if len(dirs) > 1 else None)
    pick = lambda d, k: empty if d is None else np.asarray(d[k], dtype=F32)
    keys = ["wx", "wp", "wr"] if fw.get("wp") is not None else ["wx", "wr"]
    weights = b"".join((record_int16 if int16 else record_matrix)(pick(d, k)) for k in keys for d in (fw, bw))
    floats = b"".join(record_matrix(pick(d, "b")[None, :] if d is not None else empty) for d in (fw, bw))
    floats += b"".join(record_matrix(pick(d, "peep")) for d in (fw, bw))
    r = b"\x00" + weights + floats + (b"\x01" if bw is not None else b"\x00")
    r += struct.pack("<q", np.asarray(fw["wx"]).shape[0] // 4)
    if fw.get("wp") is not None:
        r += struct.pack("<q", np.asarray(fw["wp"]).shape[0])
    return r


def write_seed(out_dir, target, name, data):
    folder = os.path.join(out_dir, "fuzz", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---------------------------------------------------------------------------
# The layers in numpy, as the runtime computes them (float32 values)


def round_half_away(v):
    v = np.asarray(v, dtype=np.float64)
    return np.sign(v) * np.floor(np.abs(v) + 0.5)


def quantize(m, shift):
    """The Int16 quantisation: (stored int64 values, scale)."""
    m = np.asarray(m, dtype=F32)
    top = F32(0.0)
    if m.size:
        top = F32(max(float(np.max(m)), float(-np.min(m)), 0.0))
    rng = F32(top * F32(2.0 ** shift))
    scale = F32(rng / F32(32767.5))
    if top == 0:
        return np.zeros(m.shape, dtype=np.int64), scale
    inv = F32(F32(1.0) / scale)
    q = round_half_away((m * inv).astype(F32))
    return np.clip(q, -32768, 32767).astype(np.int64), scale


def sigmoid(x):
    x = np.asarray(x, dtype=F32)
    e = np.where(x < F32(-88.722008), np.exp(F32(88.722008)), np.exp(-x)).astype(F32)
    return (F32(1.0) / (F32(1.0) + e)).astype(F32)


EXP_LIMIT = F32(88.72201)


def lstm_tanh(x):
    y = (F32(-2.0) * np.asarray(x, dtype=F32)).astype(F32)
    y = np.where(y > EXP_LIMIT, EXP_LIMIT, y).astype(F32)
    return (F32(2.0) / (np.exp(y) + F32(1.0)) - F32(1.0)).astype(F32)


def f32_product(w, x):
    """w (units x K) times x (K x T) in the float kernel's order: per block
    of 512 inner values a float32 sum from k = 0 up, the blocks' sums added
    in order to 0."""
    acc = np.zeros((w.shape[0], x.shape[1]), dtype=F32)
    for k0 in range(0, w.shape[1], 512):
        p = np.zeros_like(acc)
        for k in range(k0, min(k0 + 512, w.shape[1])):
            p = (p + (x[k][None, :] * w[:, k][:, None]).astype(F32)).astype(F32)
        acc = (acc + p).astype(F32)
    return acc


def log_softmax_columns(x):
    x64 = x.astype(np.float64)
    a = np.max(x64, axis=0) + np.log(np.sum(np.exp(x64 - np.max(x64, axis=0)), axis=0))
    return (x64 - a).astype(F32)


def softmax_columns(x):
    return np.exp(log_softmax_columns(x).astype(np.float64)).astype(F32)


class Layer:
    per_chunk = True
    int16 = False
    kind = ""
    context = 0
    recurrent = False

    def forward(self, x, ring=None):
        raise NotImplementedError

    def reset(self):
        pass


class Ring:
    """A carry ring: the newest output columns, at most cap of them."""

    def __init__(self, cap):
        self.cap, self.cols = cap, []


def q_column(x):
    """One float column quantised on its own (FsmnFloat16's history taps)."""
    x = np.asarray(x, dtype=F32)
    m = F32(max(float(np.max(x)), float(-np.min(x)), 0.0))
    s = F32(m / F32(32767.5))
    if m == 0:
        return np.zeros(x.shape, dtype=np.int64), s
    inv = F32(F32(1.0) / s)
    return np.clip(round_half_away((x * inv).astype(F32)), -32768, 32767).astype(np.int64), s


class FsmnLayer(Layer):
    def __init__(self, left, right, lstride, rstride):
        self.left = np.asarray(left, dtype=F32)    # dim x left order
        self.right = np.asarray(right, dtype=F32)  # dim x right order
        self.lstride, self.rstride = lstride, rstride
        self.per_chunk = False
        self.recurrent = True
        self.context = self.right.shape[1] * rstride
        self.lookahead, self.hop = 0, 20
        self.history = []

    def quantized(self):
        q = FsmnLayer(self.left, self.right, self.lstride, self.rstride)
        q.int16, q.per_chunk = True, self.per_chunk
        q.qleft, q.sleft = quantize(self.left, 0)
        q.qright, q.sright = quantize(self.right, 0)
        return q

    def reset(self):
        self.history = []

    def forward(self, x, ring=None):
        d, t_count = x.shape
        lorder, rorder = self.left.shape[1], self.right.shape[1]
        cap = lorder * self.lstride
        n = min(t_count, self.lookahead + self.hop)
        y = np.zeros((d, n), dtype=F32)
        e = min(len(ring.cols) if ring else 0, t_count, n)
        for i in range(e):
            y[:, i] = ring.cols[i]
        if self.int16:
            qx, sx = quantize(x, 3)
            xf = (qx.astype(F32) * sx).astype(F32)
            fl, fr = F32(sx * self.sleft), F32(sx * self.sright)
            y[:, e:n] = xf[:, e:n]
        else:
            y[:, e:n] = x[:, e:n]
        h = min(len(self.history), cap)
        hist = self.history[:h]
        for t in range(e, n):
            col = y[:, t].copy()
            for i in range(lorder):
                k = t - i * self.lstride
                if self.int16:
                    if k >= 0:
                        col = (col + ((qx[:, k] * self.qleft[:, i]).astype(F32) * fl).astype(F32)).astype(F32)
                    elif h + k >= 0:
                        qh, sh = q_column(hist[h + k])
                        f = F32(sh * self.sleft)
                        col = (col + ((qh * self.qleft[:, i]).astype(F32) * f).astype(F32)).astype(F32)
                else:
                    src = x[:, k] if k >= 0 else (hist[h + k] if h + k >= 0 else None)
                    if src is not None:
                        col = ((src * self.left[:, i]).astype(F32) + col).astype(F32)
            for j in range(1, rorder + 1):
                k = t + j * self.rstride
                if k >= t_count:
                    continue
                if self.int16:
                    col = (col + ((qx[:, k] * self.qright[:, j - 1]).astype(F32) * fr).astype(F32)).astype(F32)
                else:
                    col = ((x[:, k] * self.right[:, j - 1]).astype(F32) + col).astype(F32)
            y[:, t] = col
        frames = xf if self.int16 else x
        for i in range(self.hop):
            if len(self.history) >= cap and self.history:
                self.history.pop(0)
            if i < min(self.hop, t_count) and len(self.history) < cap:
                self.history.append(frames[:, i].copy())
        return y


class LstmLayer(Layer):
    """BLstmStreams and ProjectedBLstmStreams (dirs as lstm_record takes
    them): the forward direction from the state carried after frame hop - 1
    of the batch before, the backward one from zero at the batch's last
    frame. With limit_forward the forward direction runs the first hop
    frames only and its other rows keep what the output held."""

    def __init__(self, dirs, limit_forward=False):
        self.dirs = [{k: (None if v is None else np.asarray(v, dtype=F32)) for k, v in d.items()} for d in dirs]
        self.limit_forward = limit_forward
        self.per_chunk = False
        self.recurrent = True
        self.n = self.dirs[0]["wx"].shape[0] // 4
        self.projected = self.dirs[0].get("wp") is not None
        self.r = self.dirs[0]["wp"].shape[0] if self.projected else self.n
        self.hop = 0
        self.reset()

    def quantized(self):
        q = LstmLayer(self.dirs, self.limit_forward)
        q.int16, q.per_chunk = True, self.per_chunk
        q.q = [{k: quantize(d[k], 0) for k in ("wx", "wr", "wp") if d.get(k) is not None} for d in self.dirs]
        return q

    def reset(self):
        self.h = np.zeros(self.r, dtype=F32)
        self.c = np.zeros(self.n, dtype=F32)
        self.prev_out = None

    def product(self, di, key, x, qx=None):
        """W x over the columns of x: float32 in the kernel's order, or the
        16-bit codes' exact sums (x quantised with headroom 8 unless the
        runner's codes qx are given)."""
        if not self.int16:
            return f32_product(self.dirs[di][key], x)
        qw, sw = self.q[di][key]
        codes, sx = quantize(x, 3) if qx is None else qx
        return ((qw @ codes).astype(F32) * F32(sw * sx)).astype(F32)

    def forward(self, x, ring=None):
        n, r = self.n, self.r
        t_count = x.shape[1]
        shape = (r * len(self.dirs), t_count)
        if not self.projected and self.prev_out is not None and self.prev_out.shape == shape:
            y = self.prev_out.copy()
        else:
            y = np.zeros(shape, dtype=F32)
        qx = quantize(x, 3) if self.int16 else None
        for di, d in enumerate(self.dirs):
            forward = di == 0
            frames = min(t_count, self.hop) if forward and self.limit_forward and not self.projected else t_count
            gates = np.zeros((4 * n, t_count), dtype=F32)
            if frames:
                if self.int16:
                    p = self.product(di, "wx", None, (qx[0][:, :frames], qx[1]))
                else:
                    p = self.product(di, "wx", x[:, :frames])
                gates[:, :frames] = (p + d["b"][:, None]).astype(F32)
            rows = slice(di * r, di * r + r)
            pi, pf, po = d["peep"]
            c = None
            order = range(frames) if forward else range(t_count - 1, -1, -1)
            for s, t in enumerate(order):
                g = gates[:, t].copy()
                if forward:
                    prev, cp = (self.h, self.c) if s == 0 else (y[rows, t - 1], c)
                elif s > 0:
                    prev, cp = y[rows, t + 1], c
                else:
                    prev, cp = None, None
                if prev is not None:
                    g = (g + self.product(di, "wr", prev[:, None].copy())[:, 0]).astype(F32)
                gg, gi, gf, go = g[:n], g[n:2 * n], g[2 * n:3 * n], g[3 * n:]
                if cp is not None:
                    gi = sigmoid((gi + (cp * pi).astype(F32)).astype(F32))
                    gf = sigmoid((gf + (cp * pf).astype(F32)).astype(F32))
                else:
                    gi, gf = sigmoid(gi), sigmoid(gf)
                gg = lstm_tanh(gg)
                cn = (gi * gg).astype(F32)
                if cp is not None:
                    cn = (cn + (gf * cp).astype(F32)).astype(F32)
                cn = np.minimum(np.maximum(cn, F32(-50.0)), F32(50.0)).astype(F32)
                go = sigmoid((go + (cn * po).astype(F32)).astype(F32))
                m = (go * lstm_tanh(cn)).astype(F32)
                if self.projected:
                    y[rows, t] = (y[rows, t] + self.product(di, "wp", m[:, None])[:, 0]).astype(F32)
                else:
                    y[rows, t] = m
                c = cn
                if forward and self.hop and t == self.hop - 1:
                    self.h, self.c = y[rows, t].copy(), cn.copy()
        self.prev_out = y.copy()
        return y


class DeepFsmnLayer(FsmnLayer):
    """A rectified hidden layer and a projection before the FSMN memory,
    which runs over the projections (and keeps them as history), plus the
    input frame. The 16-bit form requantises the hidden values, the
    projections and the history at every call."""

    def __init__(self, left, right, lstride, rstride, wo, bh, wh):
        super().__init__(left, right, lstride, rstride)
        self.wo = np.asarray(wo, dtype=F32)  # dim x hidden
        self.bh = np.asarray(bh, dtype=F32)
        self.wh = np.asarray(wh, dtype=F32)  # hidden x input

    def quantized(self):
        q = DeepFsmnLayer(self.left, self.right, self.lstride, self.rstride, self.wo, self.bh, self.wh)
        q.int16, q.per_chunk = True, self.per_chunk
        q.qleft, q.sleft = quantize(self.left, 0)
        q.qright, q.sright = quantize(self.right, 0)
        q.qwo, q.swo = quantize(self.wo, 0)
        q.qwh, q.swh = quantize(self.wh, 0)
        return q

    def forward(self, x, ring=None):
        d, t_count = self.left.shape[0], x.shape[1]
        lorder, rorder = self.left.shape[1], self.right.shape[1]
        cap = lorder * self.lstride
        n = min(t_count, self.lookahead + self.hop)
        y = np.zeros((d, n), dtype=F32)
        e = min(len(ring.cols) if ring else 0, t_count)
        for i in range(e):
            y[:, i] = ring.cols[i]
        if n - e < 1:
            return y
        w = t_count - e
        if self.int16:
            qx, sx = quantize(x, 3)
            hid = (self.bh[:, None] + ((self.qwh @ qx[:, e:]).astype(F32) * F32(self.swh * sx)).astype(F32))
        else:
            hid = self.bh[:, None] + f32_product(self.wh, x[:, e:])
        hid = np.where(hid.astype(F32) < 0, F32(0.0), hid).astype(F32)
        if self.int16:
            qh, sh = quantize(hid, 3)
            p = ((self.qwo @ qh).astype(F32) * F32(self.swo * sh)).astype(F32)
            pq, sp = quantize(p, 3)
        else:
            p = f32_product(self.wo, hid)
        y[:, e:n] = p[:, :n - e]
        h = min(len(self.history), cap)
        hist = self.history[:h]
        if self.int16 and h:
            hq, shq = quantize(np.stack(hist, axis=1), 3)
        for v in range(e, n):
            t = v - e
            col = y[:, v].copy()
            for i in range(lorder):
                k = t - i * self.lstride
                if self.int16:
                    if k >= 0:
                        src, s = pq[:, k], sp
                    elif h + k >= 0:
                        src, s = hq[:, h + k], shq
                    else:
                        continue
                    col = (((src * self.qleft[:, i]).astype(F32) * F32(s * self.sleft)).astype(F32) + col).astype(F32)
                else:
                    src = p[:, k] if k >= 0 else (hist[h + k] if h + k >= 0 else None)
                    if src is not None:
                        col = ((src * self.left[:, i]).astype(F32) + col).astype(F32)
            for j in range(1, rorder + 1):
                k = t + j * self.rstride
                if k >= w:
                    continue
                if self.int16:
                    col = (((pq[:, k] * self.qright[:, j - 1]).astype(F32) * F32(sp * self.sright)).astype(F32)
                           + col).astype(F32)
                else:
                    col = ((p[:, k] * self.right[:, j - 1]).astype(F32) + col).astype(F32)
            skip = (qx[:d, v].astype(F32) * sx).astype(F32) if self.int16 else x[:d, v]
            y[:, v] = (col + skip).astype(F32)
        a = 0 if self.history else max(0, n - self.hop)
        for i in range(self.hop):
            if len(self.history) >= cap and self.history:
                self.history.pop(0)
            if a + i < w and len(self.history) < cap:
                self.history.append(p[:, a + i].copy())
        return y


class ConvLayer(Layer):
    """Patches of each splice block along the frame, a shared filter bank;
    the 16-bit form quantises the patches (headroom 8) per call."""

    def __init__(self, w, b, dim, step, stride, out_dim):
        self.w, self.b = np.asarray(w, dtype=F32), np.asarray(b, dtype=F32)
        self.dim, self.step, self.stride, self.out_dim = dim, step, stride, out_dim
        self.per_chunk = False

    def quantized(self):
        q = ConvLayer(self.w, self.b, self.dim, self.step, self.stride, self.out_dim)
        q.int16, q.per_chunk = True, self.per_chunk
        q.qw, q.sw = quantize(self.w, 0)
        return q

    def forward(self, x, ring=None):
        rows, t_count = x.shape
        patches = (self.stride - self.dim) // self.step + 1
        splice = rows // self.stride
        filters = self.out_dim // patches
        X = np.zeros((self.dim * splice, patches * t_count), dtype=F32)
        for p in range(patches):
            for s in range(splice):
                start = p * self.step + s * self.stride
                X[s * self.dim:(s + 1) * self.dim, p * t_count:(p + 1) * t_count] = x[start:start + self.dim]
        if self.int16:
            qX, sX = quantize(X, 3)
            Y = (self.b[:, None] + ((self.qw @ qX).astype(F32) * F32(self.sw * sX)).astype(F32)).astype(F32)
        else:
            Y = (self.b[:, None] + f32_product(self.w, X)).astype(F32)
        y = np.zeros((self.out_dim, t_count), dtype=F32)
        for p in range(patches):
            y[p * filters:(p + 1) * filters] = Y[:, p * t_count:(p + 1) * t_count]
        return y


class MaxPoolLayer(Layer):
    """The element-wise maximum of pool-size blocks of each frame, floored
    at -1e20."""

    def __init__(self, size, step, stride, in_dim):
        self.size, self.step, self.stride, self.in_dim = size, step, stride, in_dim
        self.per_chunk = False

    def forward(self, x, ring=None):
        pools = (self.in_dim // self.stride - self.size) // self.step + 1
        y = np.zeros((pools * self.stride, x.shape[1]), dtype=F32)
        for q in range(pools):
            m = np.full((self.stride, x.shape[1]), F32(-1e20), dtype=F32)
            for r in range(self.size):
                start = (q * self.step + r) * self.stride
                m = np.maximum(m, x[start:start + self.stride])
            y[q * self.stride:(q + 1) * self.stride] = m
        return y


class MultiConvLayer(Layer):
    """Per filter the largest response of its correlation along time over
    the zero-padded block, plus its bias, through the clamped tanh: one
    output column."""

    def __init__(self, batches):
        self.batches = [(k, [np.asarray(w, dtype=F32) for w in filters], np.asarray(b, dtype=F32))
                        for k, filters, b in batches]
        self.per_chunk = False

    def forward(self, x, ring=None):
        rows, t_count = x.shape
        out = []
        for k, filters, bias in self.batches:
            pad = k - 1
            padded = np.zeros((rows, t_count + 2 * pad), dtype=F32)
            padded[:, pad:pad + t_count] = x
            for f, w in enumerate(filters):
                taps = [w[k - 1 - j] for j in range(k)]  # runtime column j: record block k - 1 - j
                best = F32(-np.inf)
                for i in range(padded.shape[1] + 1 - k):
                    total = F32(0.0)
                    for j in range(k):
                        s = F32(0.0)
                        for r in range(rows):
                            s = F32(s + F32(taps[j][r] * padded[r, i + j]))
                        total = F32(total + s)
                    best = max(best, total)
                out.append(F32(bias[f] + best))
        return lstm_tanh(np.array(out, dtype=F32))[:, None]


class Normalization(Layer):
    def __init__(self, shifts, scales):
        self.mean = (F32(0.0) - np.asarray(shifts, dtype=F32)).astype(F32)
        self.stddev = (F32(1.0) / np.asarray(scales, dtype=F32)).astype(F32)
        self.per_chunk = False

    def forward(self, x, ring=None):
        d = self.mean.shape[0]
        y = x.astype(F32).copy()
        y[:d] = ((y[:d] - self.mean[:, None]).astype(F32) / self.stddev[:, None]).astype(F32)
        return y


class Affine(Layer):
    """kind: "", "relu", "sigmoid", "logsoftmax" (minus priors), "softmax"."""

    def __init__(self, w, b, kind="", log_prior=None):
        self.w = np.asarray(w, dtype=F32)  # output units x inputs
        self.b = np.asarray(b, dtype=F32)
        self.kind = kind
        self.log_prior = log_prior

    def quantized(self):
        q = Affine(self.w, self.b, self.kind, self.log_prior)
        q.int16 = True
        q.per_chunk = self.per_chunk
        q.qw, q.wscale = quantize(self.w, 2 if self.kind == "logsoftmax" else 3)
        return q

    def linear(self, x, skip=0):
        """The affine values of the columns from `skip` on; a 16-bit input is
        quantised over all of x first, as the runner hands it over."""
        if self.int16:
            qx, xscale = quantize(x, 3)
            s = self.qw @ qx[:, skip:]  # exact integer sums
            f = F32(self.wscale * xscale)
            return (self.b[:, None] + (s.astype(F32) * f).astype(F32)).astype(F32)
        return (self.w.astype(np.float64) @ x[:, skip:].astype(np.float64) + self.b[:, None]).astype(F32)

    def forward(self, x, ring=None):
        n = 0
        if ring is not None and self.kind in ("", "relu"):
            n = min(len(ring.cols), x.shape[1])
        y = np.zeros((self.w.shape[0], x.shape[1]), dtype=F32)
        for i in range(n):
            y[:, i] = ring.cols[len(ring.cols) - n + i]
        if x.shape[1] > n:
            y[:, n:] = self.activate(self.linear(x, n))
        return y

    def activate(self, y):
        if self.kind == "relu":
            y = np.where(y < 0, F32(0.0), y).astype(F32)
        elif self.kind == "sigmoid":
            y = sigmoid(y)
        elif self.kind == "softmax":
            y = softmax_columns(y)
        elif self.kind == "logsoftmax" and self.log_prior is not None:
            y = (y - self.log_prior[:, None]).astype(F32)
        return y


class BlockSoftmaxLayer(Affine):
    def __init__(self, w, b, blocks):
        super().__init__(w, b)
        self.blocks = blocks

    def forward(self, x, ring=None):
        y = self.linear(x)
        start = 0
        for n in self.blocks:
            y[start:start + n] = softmax_columns(y[start:start + n])
            start += n
        return y


class Elementwise(Layer):
    def __init__(self, op, v=None):
        self.op, self.v = op, (None if v is None else np.asarray(v, dtype=F32))
        self.per_chunk = False

    def forward(self, x, ring=None):
        x = x.astype(F32)
        if self.op == "relu":
            return np.where(x < 0, F32(0.0), x).astype(F32)
        if self.op == "scale":
            return (x * self.v[: x.shape[0], None]).astype(F32)
        return (x + self.v[: x.shape[0], None]).astype(F32)


def time_pool(x, out_dim, pool):
    r, t = x.shape
    cols = (t + pool - 1) // pool
    y = np.zeros((out_dim, cols), dtype=F32)
    for c in range(cols):
        for row in range(out_dim):
            s = c * pool + row // r
            if s < t:
                y[row, c] = x[row % r, s]
    return y


def revise(layers, batch):
    """reviseBatchSize: the batch plus the context frames after layer 0, and
    every layer in front of the last recurrent one whole-batch."""
    batch += sum(l.context for l in layers[1:])
    for j in range(len(layers) - 1, 0, -1):
        if layers[j].recurrent:
            for l in layers[:j]:
                l.per_chunk = False
            break
    return batch


def run_schedule(layers, frames, batch, hop):
    """The runner's evaluation over frames (dims x N): [(t, output column)]
    and, for hop 0, every layer's output after the batch. With hop 0 a
    memory layer keeps only its lookahead columns, so a net ends short of
    the frames asked (none after its last memory layer): those frames have
    no result, and the layer outputs show what was computed."""
    chunk = hop if hop else 8
    n = frames.shape[1]
    rings = []
    for j, layer in enumerate(layers):
        ahead = sum(l.context for l in layers[j + 1:]) if j + 1 < len(layers) else 0
        layer.lookahead = ahead
        layer.hop = hop
        layer.reset()
        rings.append(Ring(ahead))
    results = []
    firsts = [0] if hop == 0 else range(0, n - batch + 1, hop)
    for first in firsts:
        inp = frames[:, first:first + batch]
        outputs = [None] * len(layers)
        last = -1
        asked = range(first, first + (hop if hop else batch))
        for t in asked:
            if last == -1 or t >= last + chunk:
                for i, layer in enumerate(layers):
                    if not layer.per_chunk and last != -1:
                        continue
                    src = inp if i == 0 else outputs[i - 1]
                    if layer.per_chunk and (i == 0 or not layers[i - 1].per_chunk):
                        s = t - first
                        assert 0 <= s <= src.shape[1] or hop == 0
                        view = src[:, s:s + max(0, min(src.shape[1] - s, chunk))]
                    else:
                        view = src
                    out = layer.forward(view, rings[i])
                    outputs[i] = out
                    ring, c = rings[i], out.shape[1]
                    m = min(c - hop, ring.cap) if not ring.cols else min(c - hop, len(ring.cols), c - len(ring.cols))
                    for _ in range(hop):
                        if ring.cols:
                            ring.cols.pop(0)
                    for j in range(m):
                        k = c - m + j
                        if k < 0 or len(ring.cols) >= ring.cap:
                            continue
                        ring.cols.append(out[:, k].copy())
                last = t
            col = t - last if layers[-1].per_chunk else t - first
            if col < outputs[-1].shape[1]:
                results.append((t, outputs[-1][:, col].astype(F32)))
            else:
                assert hop == 0
        if hop == 0:
            return results, [o.astype(F32) for o in outputs]
    return results, []


def write_reference(out_dir, name, cases):
    """cases: [(batch, hop, mode, marking, (results, layer outputs))]."""
    data = b"VSR2" + struct.pack("<i", len(cases))
    for batch, hop, mode, marking, (results, outputs) in cases:
        data += struct.pack("<iiiii", batch, hop, mode, marking, len(results))
        for t, col in results:
            data += struct.pack("<ii", t, col.shape[0]) + col.astype("<f4").tobytes()
        data += struct.pack("<i", len(outputs))
        for m in outputs:
            data += struct.pack("<ii", m.shape[0], m.shape[1]) + m.T.astype("<f4").tobytes()
    write(out_dir, name + ".ref", data, compressed=False)


def write_frames(out_dir, name, frames):
    data = struct.pack("<ii", frames.shape[0], frames.shape[1]) + frames.T.astype("<f4").tobytes()
    write(out_dir, name + ".input", data, compressed=False)


# ---------------------------------------------------------------------------
# The models

# (batch, hop): every batch of 1 to 8, hops from 1 to the batch and 0.
SCHEDULES = [(1, 1), (2, 1), (3, 2), (4, 1), (4, 2), (4, 4), (6, 6), (7, 3), (8, 3), (8, 8), (5, 0)]


def references(layers, frames, schedules, markings):
    """Float (mode 0) and 16-bit (mode 1) runs; marking 0 as loaded, 1 all
    layers whole-batch, 2 as the batch revision marks them (the batch
    recorded is the revised one)."""
    cases = []
    for mode in (0, 1):
        run = [l.quantized() if (mode and isinstance(l, (Affine, FsmnLayer, LstmLayer, ConvLayer))) else l
               for l in layers]
        for marking in markings:
            flags = [l.per_chunk for l in run]
            for given, hop in schedules:
                batch = given
                if marking == 1:
                    for l in run:
                        l.per_chunk = False
                if marking == 2:
                    batch = revise(run, given)
                if marking == 0 and any(not f for f in flags[1:]) and batch != hop:
                    continue
                # The batch as given: the runtime revises it itself.
                cases.append((given, hop, mode, marking, run_schedule(run, frames, batch, hop)))
                for l, f in zip(run, flags):
                    l.per_chunk = f
    return cases


# The engine's gate signal: tone bursts of amplitude TONE_AMPLITUDE at
# TONE_HZ in white noise 10 dB below the tone (speech/nn_mask_engine_test.cc
# makes the same).
BANDS = 40
TONE_HZ = 1000.0
TONE_AMPLITUDE = 8000.0
NOISE_RMS = TONE_AMPLITUDE / np.sqrt(2.0) / np.sqrt(10.0)


# The voicing gate's voice band, and where and how steeply it opens: the
# mask is sigmoid(VOICING_GAIN (VOICING_OPEN - pov)), half open at the
# voicing feature of a correlation of 0.78, where a vowel as loud as white
# noise sits: fully open on a clean vowel, partly on a noisy one, shut on
# noise.
VOICE_HZ = 4500.0
VOICING_GAIN = 20.0
VOICING_OPEN = 2.0 * ((1.0001 - 0.78) ** 0.15 - 1.0)


def gate_thresholds(rate, rng):
    """Per band: 4 standard deviations and 1 nat above the mean log energy of
    the noise alone, in the engine's front end (40 ms frames every 20 ms)."""
    import write_features
    case = dict(bins=BANDS, energy=0, raw=1, floor=0.0, preemph=0.97, window="povey", dc=1)
    noise = np.clip(np.round(rng.normal(0, NOISE_RMS, 4 * rate)), -32768, 32767)
    frames = write_features.fbank_frames(noise, rate, 20, 40, case)
    return frames.mean(axis=0) + 4 * frames.std(axis=0) + 1.0


def mel_to_bins(rate, bins):
    """The 40 mel triangles (20 Hz to Nyquist) at the FFT bins, transposed and
    scaled so that each bin's weights sum to 1 (0 where no band reaches)."""
    import write_features
    ml, mh = write_features.mel(20.0), write_features.mel(rate / 2.0)
    delta = (mh - ml) / (BANDS + 1)
    fm = write_features.mel(np.arange(bins) * rate / (2.0 * (bins - 1)))
    w = np.zeros((bins, BANDS))
    for m in range(BANDS):
        left, centre, right = ml + m * delta, ml + (m + 1) * delta, ml + (m + 2) * delta
        w[:, m] = np.clip(np.minimum((fm - left) / (centre - left), (right - fm) / (right - centre)), 0, None)
    total = w.sum(axis=1, keepdims=True)
    return np.where(total > 0, w / np.where(total > 0, total, 1), 0)


def write_mask_models(out_dir):
    """The mask chain's and NN-mask engine's models, in OUT_DIR/nn_mask:
    front-end configurations (zlib and gzip), identity nets of 3, 9 and 39
    values, a net whose FSMN adds 4 frames of context, an empty feature
    transform and one prior count."""
    folder = os.path.join(out_dir, "nn_mask")
    os.makedirs(folder, exist_ok=True)

    def put(name, data):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    def config(name, text):
        put(name + ".zlib", zlib.compress(text.encode(), 9))
        put(name + ".gz", gzip.compress(text.encode(), mtime=0))

    raw3 = "--input-type=FE_RAW\n--output-type=FE_RAW3\n"
    config("raw3.cfg", raw3)
    config("raw3_q16.cfg", raw3 + "# the 16-bit net\n--QBIT=16\n")
    config("pcm8.cfg", "--input-type=FE_8K_16BIT_PCM\n--output-type=FE_LOGFB\n"
                       "--Waveform2Filterbank::num-mel-bins=3\n--Waveform2Filterbank::dither=0\n")
    for d in (3, 9, 39):
        put("ident%d.nnet" % d, net_file([component("AffineTransform", d, d, affine_record(np.eye(d), np.zeros(d)))]))
    put("context4.nnet", net_file([
        component("AffineTransform", 3, 3, affine_record(np.eye(3), np.zeros(3))),
        component("Fsmn", 3, 3, fsmn_record(np.ones((1, 3)), np.ones((2, 3)), 1, 2)),
    ]))
    put("empty.transform", b"<Nnet> ")
    put("one.counts", counts_text([1]))

    # The engine's model folders, one a rate (hop 20 ms, frames of 40 ms,
    # FFT of the frame length, 40 log-mel bands): the mask after the identity
    # transform is sigmoid(W x + b) of 321 or 961 bins.
    def engine(name, rate, transform, w, b, compressor, extra="", output="FE_LOGFB"):
        sub = os.path.join(folder, name)
        os.makedirs(sub, exist_ok=True)
        text = ("--input-type=FE_%dK_16BIT_PCM\n--output-type=%s\n--frame-length=40\n--frame-shift=20\n"
                "--Waveform2Filterbank::sample-frequency=%d\n--Waveform2Filterbank::frame-length=40\n"
                "--Waveform2Filterbank::frame-shift=20\n--Waveform2Filterbank::num-mel-bins=40\n"
                "--Waveform2Filterbank::dither=0\n%s" % (rate // 1000, output, rate, extra))
        files = {"fe.cfg": compressor(text.encode()), "final.feature_transform": transform,
                 "ali_train_pdf.counts": counts_text(np.ones(len(b))),
                 "final.nnet": net_file([component("AffineTransform", len(b), w.shape[1], affine_record(w, b)),
                                         component("Sigmoid", len(b), len(b))])}
        for file, data in files.items():
            with open(os.path.join(sub, file), "wb") as f:
                f.write(data)

    def gz(data):
        return gzip.compress(data, mtime=0)

    def zl(data):
        return zlib.compress(data, 9)

    identity = transform_text([0], np.zeros(BANDS), np.ones(BANDS))
    rng = np.random.default_rng(115)
    for rate in (16000, 48000):
        bins = rate // 50 + 1  # FFT of 2 R / 50 points
        k = rate // 1000
        # All ones: a sigmoid over a large bias; one half: over none.
        engine("ones_%dk" % k, rate, identity, np.zeros((bins, BANDS)), np.full(bins, 30.0), zl)
        engine("half_%dk" % k, rate, identity, np.zeros((bins, BANDS)), np.zeros(bins), gz)
        # The gate: the transform makes g (x - threshold) of each band, the
        # mel filters' transpose carries the bands to the bins, and the bias
        # keeps a bin that no band reaches shut.
        thresholds, gain, shut = gate_thresholds(rate, rng), 3.0, 3.0
        engine("gate_%dk" % k, rate, transform_text([0], -thresholds, np.full(BANDS, gain)),
               mel_to_bins(rate, bins), np.full(bins, -shut), zl if rate == 16000 else gz)
        # The voicing gate: the front end's pitch tracker adds its voicing
        # feature (the warped normalised cross-correlation at the tracked
        # lag, 2 (1.0001 - nccf)^0.15 - 2: near 0 for noise, towards -1.5
        # for a periodic frame) to the 40 bands, and the net opens the voice
        # band's bins (below VOICE_HZ) with it; the bands themselves have no
        # weight, so the gate follows periodicity, not level. The bins above
        # stay shut. The tracker hands out frame t with the filterbank's:
        # its 9 ms window, its longest lag (110 Hz) and its down-sampler
        # fit in one 20 ms hop, the hop the pipeline gives it with that
        # frame. Pre-emphasis of its 4 kHz signal keeps the slow swell of
        # pink noise from correlating at the lags of a voice.
        if rate == 48000:
            pitch = ("--Waveform2Pitch::sample-frequency=%d\n--Waveform2Pitch::frame-length=9\n"
                     "--Waveform2Pitch::frame-shift=20\n--Waveform2Pitch::min-f0=110\n"
                     "--Waveform2Pitch::preemphasis-coefficient=0.97\n--Waveform2Pitch::frames-per-chunk=1\n"
                     "--Waveform2Pitch::max-frames-latency=0\n--Waveform2Pitch::normalization-right-context=0\n"
                     "--Waveform2Pitch::add-pov-feature=true\n--Waveform2Pitch::add-normalized-log-pitch=false\n"
                     "--Waveform2Pitch::add-delta-pitch=false\n" % rate)
            voice = np.arange(bins) * rate / (2.0 * (bins - 1)) <= VOICE_HZ
            w = np.zeros((bins, BANDS + 1))
            w[voice, BANDS] = -VOICING_GAIN
            b = np.where(voice, VOICING_GAIN * VOICING_OPEN, -30.0)
            engine("voicing_%dk" % k, rate, transform_text([0], np.zeros(BANDS + 1), np.ones(BANDS + 1)), w, b, gz,
                   pitch, "FE_LOGFB_PITCH")
        # Frames of 40 bands for a net of 39 inputs.
        engine("mismatch_%dk" % k, rate, b"<Nnet> ", np.zeros((bins, BANDS - 1)), np.zeros(bins), zl)
        # Seeds of the engine's fuzz target: a flag byte (bit 0: gzip), the
        # configuration's 16-bit length and text, the net. Three bands keep
        # the net small.
        small = ("--input-type=FE_%dK_16BIT_PCM\n--output-type=FE_LOGFB\n--frame-length=40\n--frame-shift=20\n"
                 "--Waveform2Filterbank::sample-frequency=%d\n--Waveform2Filterbank::frame-length=40\n"
                 "--Waveform2Filterbank::frame-shift=20\n--Waveform2Filterbank::num-mel-bins=3\n"
                 "--Waveform2Filterbank::dither=0\n" % (k, rate)).encode()
        seed_net = net_file([component("AffineTransform", bins, 3, affine_record(rng.standard_normal((bins, 3)),
                                                                                 np.zeros(bins))),
                             component("Sigmoid", bins, bins)])
        for flag in (0, 1):
            write_seed(out_dir, "speech_nn_mask_fuzz", "logfb3_%dk_%d" % (k, flag),
                       bytes([flag]) + struct.pack("<H", len(small)) + small + seed_net)
        write_seed(out_dir, "speech_nn_mask_fuzz", "qbit16_%dk" % k,
                   b"\x00" + struct.pack("<H", len(small) + 10) + small + b"--QBIT=16\n" + seed_net)
        # The bench's net: two hidden sigmoid layers, about 1.2 M
        # multiply-adds a frame, in float and 16-bit (QBIT 16).
        hidden = 940 if rate == 16000 else 700
        layers = [(hidden, BANDS), (hidden, hidden), (bins, hidden)]
        net = b""
        for out_dim, in_dim in layers:
            net += component("AffineTransform", out_dim, in_dim,
                             affine_record(rng.standard_normal((out_dim, in_dim)) * (1.0 / np.sqrt(in_dim)),
                                           rng.standard_normal(out_dim) * 0.1))
            net += component("Sigmoid", out_dim, out_dim)
        for q in ("", "_q16"):
            engine("bench_%dk%s" % (k, q), rate, identity, np.zeros((bins, BANDS)), np.zeros(bins), zl,
                   "--QBIT=16\n" if q else "")
            with open(os.path.join(folder, "bench_%dk%s" % (k, q), "final.nnet"), "wb") as f:
                f.write(b"\x00B" + token("<Nnet>") + net + token("</Nnet>"))


def main():
    out_dir = sys.argv[1]
    # The sigmoid's clamped branch overflows where it is not taken.
    np.seterr(over="ignore")
    os.makedirs(out_dir, exist_ok=True)
    stamp = os.path.join(out_dir, "stamp")
    if os.path.exists(stamp) and os.path.getmtime(stamp) >= os.path.getmtime(__file__):
        return 0
    rng = np.random.default_rng(113)

    def rand(*shape, s=0.5):
        return (rng.standard_normal(shape) * s).astype(F32)

    d = 12
    frames = rand(d, 24, s=1.0)
    write_frames(out_dir, "features", frames)
    shifts, scales = rand(d, s=0.3), (0.5 + rng.random(d)).astype(F32)
    write(out_dir, "mlp.transform", transform_text([-1, 0, 1], shifts, scales))
    norm = Normalization(shifts, scales)

    # An MLP: affine + rectifier, affine + sigmoid, a linear map and a final
    # softmax (an AffineLogSoftmax with the priors, or an AffineSoftmax).
    w1, b1 = rand(16, d), rand(16, s=0.1)
    w2, b2 = rand(10, 16), rand(10, s=0.1)
    w3 = rand(8, 10)
    counts = rng.integers(1, 1000, size=8)
    write(out_dir, "mlp.nnet", net_file([
        component("AffineTransform", 16, d, affine_record(w1, b1)),
        component("RectifiedLinear", 16, 16),
        component("AffineTransform", 10, 16, affine_record(w2, b2, tags=False)),
        component("Sigmoid", 10, 10),
        component("LinearTransform", 8, 10, linear_record(w3)),
        component("Softmax", 8, 8),
    ]))
    write(out_dir, "mlp.counts", counts_text(counts))
    prior = np.log((counts.astype(F32) / F32(counts.sum())).astype(np.float64)).astype(F32)
    mlp = [norm, Affine(w1, b1, "relu"), Affine(w2, b2, "sigmoid"), Affine(w3, np.zeros(8, F32), "logsoftmax", prior)]
    write_reference(out_dir, "mlp", references(mlp, frames, SCHEDULES, (0, 1)))
    soft = [norm, Affine(w1, b1, "relu"), Affine(w2, b2, "sigmoid"), Affine(w3, np.zeros(8, F32), "softmax")]
    write_reference(out_dir, "mlp_softmax", [c for c in references(soft, frames, SCHEDULES, (0, 1)) if c[2] == 0])

    # Element-wise layers between affine ones: a linear map, a standalone
    # rectifier, Rescale and AddShift, affine + sigmoid.
    w4 = rand(10, d)
    sc, sh = (0.5 + rng.random(10)).astype(F32), rand(10, s=0.2)
    w5, b5 = rand(6, 10), rand(6, s=0.1)
    write(out_dir, "elementwise.nnet", net_file([
        component("LinearTransform", 10, d, linear_record(w4)),
        component("RectifiedLinear", 10, 10),
        component("Rescale", 10, 10, vector_record(sc)),
        component("AddShift", 10, 10, vector_record(sh)),
        component("AffineTransform", 6, 10, affine_record(w5, b5)),
        component("Sigmoid", 6, 6),
    ]))
    elementwise = [norm, Affine(w4, np.zeros(10, F32)), Elementwise("relu"), Elementwise("scale", sc),
                   Elementwise("shift", sh), Affine(w5, b5, "sigmoid")]
    write_reference(out_dir, "elementwise", references(elementwise, frames, SCHEDULES, (0, 1)))

    # An FSMN mask net: affine + rectifier, FSMN (3 left taps, 2 right),
    # affine, FSMN (2 left taps 2 apart, 1 right), affine + sigmoid.
    wa, ba = rand(16, d), rand(16, s=0.1)
    l1, r1 = rand(3, 16, s=0.3), rand(2, 16, s=0.3)  # Kaldi rows: one per tap
    wb, bb = rand(16, 16, s=0.25), rand(16, s=0.1)
    l2, r2 = rand(2, 16, s=0.3), rand(1, 16, s=0.3)
    wc, bc = rand(6, 16), rand(6, s=0.1)
    write(out_dir, "fsmn.nnet", net_file([
        component("AffineTransform", 16, d, affine_record(wa, ba)),
        component("RectifiedLinear", 16, 16),
        component("Fsmn", 16, 16, fsmn_record(l1, r1, 1, 1)),
        component("AffineTransform", 16, 16, affine_record(wb, bb)),
        component("UniFsmn", 16, 16, fsmn_record(l2, r2, 2, 1)),
        component("AffineTransform", 6, 16, affine_record(wc, bc)),
        component("Sigmoid", 6, 6),
    ]))
    fsmn = [norm, Affine(wa, ba, "relu"), FsmnLayer(l1.T, r1.T, 1, 1), Affine(wb, bb), FsmnLayer(l2.T, r2.T, 2, 1),
            Affine(wc, bc, "sigmoid")]
    write_reference(out_dir, "fsmn", references(fsmn, frames, SCHEDULES, (2,)))

    # A block softmax (float only: it has no 16-bit form).
    w6, b6 = rand(6, d), rand(6, s=0.1)
    write(out_dir, "blocksoftmax.nnet", net_file([
        component("AffineTransform", 6, d, affine_record(w6, b6)),
        component("BlockSoftmax", 6, 6, int_vector([2, 4])),
    ]))
    block = [norm, BlockSoftmaxLayer(w6, b6, [2, 4])]
    write_reference(out_dir, "blocksoftmax", [c for c in references(block, frames, SCHEDULES, (0,)) if c[2] == 0])

    # Time pooling of 4-row frames, pool 3, and its forward on 7 frames.
    write(out_dir, "timepool.nnet", net_file([
        component("TimePoolingSplice", 12, 4, token("<PoolSize>") + int32(3)),
    ]))
    pool_in = rand(4, 7, s=1.0)
    write_frames(out_dir, "timepool_in", pool_in)
    write_frames(out_dir, "timepool_out", time_pool(pool_in, 12, 3))

    # Recurrent nets, over 100 frames: a bidirectional LSTM; a forward-only
    # one followed by one whose forward direction runs the hop only; a
    # projected bidirectional one. Their 16-bit forms quantise the
    # recurrent inputs frame by frame.
    frames100 = rand(d, 100, s=1.0)
    write_frames(out_dir, "features100", frames100)

    def lstm_dir(n, d_in, p=0):
        w = {"wx": rand(4 * n, d_in, s=0.4), "wr": rand(4 * n, p or n, s=0.4), "b": rand(4 * n, s=0.2),
             "peep": rand(3, n, s=0.3), "wp": None}
        if p:
            w["wp"] = rand(p, n, s=0.4)
        return w

    clip = token("<ClipGradient>") + float32(5.0)
    we, be = rand(8, d), rand(8, s=0.1)
    bl = [lstm_dir(5, 8), lstm_dir(5, 8)]
    wf, bf = rand(4, 10), rand(4, s=0.1)
    write(out_dir, "blstm.nnet", net_file([
        component("AffineTransform", 8, d, affine_record(we, be)),
        component("RectifiedLinear", 8, 8),
        component("LcCscBLstmStreams", 10, 8, lstm_record(bl, token("<LearnRateCoef>") + float32(1.0) + clip)),
        component("AffineTransform", 4, 10, affine_record(wf, bf)),
        component("Sigmoid", 4, 4),
    ]))
    blstm = [norm, Affine(we, be, "relu"), LstmLayer(bl), Affine(wf, bf, "sigmoid")]
    write_reference(out_dir, "blstm", references(blstm, frames100, SCHEDULES, (2,)))
    # The same bidirectional net under the class's other tokens.
    for alias in ("BLstmStreams", "CscBLstmStreams"):
        write(out_dir, "blstm_%s.nnet" % alias, net_file([
            component("AffineTransform", 8, d, affine_record(we, be)),
            component("RectifiedLinear", 8, 8),
            component(alias, 10, 8, lstm_record(bl, token("<LearnRateCoef>") + float32(1.0) + clip)),
            component("AffineTransform", 4, 10, affine_record(wf, bf)),
            component("Sigmoid", 4, 4),
        ]), compressed=False)

    wg = rand(8, d)
    uni = [lstm_dir(6, 8)]
    fa = [lstm_dir(4, 6), lstm_dir(4, 6)]
    wh, bh = rand(4, 8), rand(4, s=0.1)
    write(out_dir, "lstm.nnet", net_file([
        component("LinearTransform", 8, d, linear_record(wg)),
        component("LstmStreams", 6, 8, lstm_record(uni)),
        component("LcCscBLstmStreamsFA", 8, 6, lstm_record(fa, clip)),
        component("AffineTransform", 4, 8, affine_record(wh, bh)),
        component("Sigmoid", 4, 4),
    ]))
    lstm = [norm, Affine(wg, np.zeros(8, F32)), LstmLayer(uni), LstmLayer(fa, limit_forward=True),
            Affine(wh, bh, "sigmoid")]
    write_reference(out_dir, "lstm", references(lstm, frames100, SCHEDULES, (2,)))

    wi, bi = rand(8, d), rand(8, s=0.1)
    pl = [lstm_dir(6, 8, 3), lstm_dir(6, 8, 3)]
    wj, bj = rand(4, 6), rand(4, s=0.1)
    write(out_dir, "plstm.nnet", net_file([
        component("AffineTransform", 8, d, affine_record(wi, bi)),
        component("Sigmoid", 8, 8),
        component("CscBLstmProjectedStreams", 6, 8, lstm_record(pl, token("<CellDim>") + int32(6) + clip)),
        component("AffineTransform", 4, 6, affine_record(wj, bj)),
        component("Sigmoid", 4, 4),
    ]))
    plstm = [norm, Affine(wi, bi, "sigmoid"), LstmLayer(pl), Affine(wj, bj, "sigmoid")]
    write_reference(out_dir, "plstm", references(plstm, frames100, SCHEDULES, (2,)))
    for alias in ("ProjectedBLstmStreams", "LcCscBLstmProjectedStreams"):
        write(out_dir, "plstm_%s.nnet" % alias, net_file([
            component("AffineTransform", 8, d, affine_record(wi, bi)),
            component("Sigmoid", 8, 8),
            component(alias, 6, 8, lstm_record(pl, token("<CellDim>") + int32(6) + clip)),
            component("AffineTransform", 4, 6, affine_record(wj, bj)),
            component("Sigmoid", 4, 4),
        ]), compressed=False)

    # A deep FSMN net: affine + rectifier, a deep FSMN block without right
    # taps (2 left taps 2 apart, 20 hidden units) whose carry ring holds the
    # next block's context, one with them (3 left taps, 2 right, 24 hidden
    # units), affine + sigmoid.
    wk, bk = rand(16, d), rand(16, s=0.1)
    dl1, dr1 = rand(3, 16, s=0.3), rand(2, 16, s=0.3)
    wo1, bh1, wh1 = rand(16, 24, s=0.25), rand(24, s=0.1), rand(24, 16, s=0.25)
    dl2, dr2 = rand(2, 16, s=0.3), np.zeros((0, 16), dtype=F32)
    wo2, bh2, wh2 = rand(16, 20, s=0.25), rand(20, s=0.1), rand(20, 16, s=0.25)
    wl, bl2 = rand(6, 16), rand(6, s=0.1)
    write(out_dir, "deep_fsmn.nnet", net_file([
        component("AffineTransform", 16, d, affine_record(wk, bk)),
        component("RectifiedLinear", 16, 16),
        component("UniDeepFsmn", 16, 16, deep_fsmn_record(dl2, dr2, 2, 1, wo2, bh2, wh2)),
        component("DeepFsmn", 16, 16, deep_fsmn_record(dl1, dr1, 1, 1, wo1, bh1, wh1)),
        component("AffineTransform", 6, 16, affine_record(wl, bl2)),
        component("Sigmoid", 6, 6),
    ]))
    deep = [norm, Affine(wk, bk, "relu"), DeepFsmnLayer(dl2.T, dr2.T, 2, 1, wo2, bh2, wh2),
            DeepFsmnLayer(dl1.T, dr1.T, 1, 1, wo1, bh1, wh1), Affine(wl, bl2, "sigmoid")]
    write_reference(out_dir, "deep_fsmn",
                    references(deep, frames, SCHEDULES, (2,)))

    # A convolution over the 12 features as 2 splice blocks of 6: patches of
    # 4 values one apart (3 a block), 5 filters; then affine + sigmoid.
    wcv, bcv = rand(5, 8, s=0.4), rand(5, s=0.1)
    wm, bm = rand(6, 15), rand(6, s=0.1)
    write(out_dir, "conv.nnet", net_file([
        component("ConvolutionalComponent", 15, d, conv_record(wcv, bcv, 4, 1, 6)),
        component("AffineTransform", 6, 15, affine_record(wm, bm)),
        component("Sigmoid", 6, 6),
    ]))
    conv = [norm, ConvLayer(wcv, bcv, 4, 1, 6, 15), Affine(wm, bm, "sigmoid")]
    write_reference(out_dir, "conv", references(conv, frames, SCHEDULES, (0, 1)))

    # Max pooling of 12 values as 4 blocks of 3, pools of 2 blocks one apart.
    wn, bn = rand(12, d), rand(12, s=0.1)
    wo3, bo3 = rand(6, 9), rand(6, s=0.1)
    write(out_dir, "pool.nnet", net_file([
        component("AffineTransform", 12, d, affine_record(wn, bn)),
        component("MaxPoolingComponent", 9, 12,
                  token("<PoolSize>") + int32(2) + token("<PoolStep>") + int32(1) + token("<PoolStride>") + int32(3)),
        component("AffineTransform", 6, 9, affine_record(wo3, bo3)),
        component("Sigmoid", 6, 6),
    ]))
    pool = [norm, Affine(wn, bn), MaxPoolLayer(2, 1, 3, 12), Affine(wo3, bo3, "sigmoid")]
    write_reference(out_dir, "pool", references(pool, frames, SCHEDULES, (0, 1)))

    # A multi-convolution over time (kernel sizes 3 and 1, four and two
    # filters of the 12 features) into one column, then affine + sigmoid;
    # float only, one output frame a batch (hop 1).
    mc = [(3, [rand(3, d, s=0.3) for _ in range(4)], rand(4, s=0.1)), (1, [rand(1, d, s=0.3) for _ in range(2)],
                                                                         rand(2, s=0.1))]
    wq, bq = rand(4, 6), rand(4, s=0.1)
    write(out_dir, "multiconv.nnet", net_file([
        component("MultiConvolution1d", 6, d, multi_conv_record(mc)),
        component("AffineTransform", 4, 6, affine_record(wq, bq)),
        component("Sigmoid", 4, 4),
    ]))
    multiconv = [norm, MultiConvLayer(mc), Affine(wq, bq, "sigmoid")]
    write_reference(out_dir, "multiconv",
                    [c for c in references(multiconv, frames, [(1, 1), (4, 1), (8, 1)], (0, 1)) if c[2] == 0])

    # The hand records: fixed values whose bytes the tests spell out.
    write(out_dir, "hand_affine.nnet", net_file([
        component("AffineTransform", 2, 3, affine_record([[1, 2, 3], [4, 5, 6]], [0.5, -0.5])),
        component("Sigmoid", 2, 2),
    ]), compressed=False)
    write(out_dir, "hand_misc.nnet", net_file([
        component("LinearTransform", 2, 2, linear_record([[1, 0], [0, 1]])),
        component("RectifiedLinear", 2, 2),
        component("Rescale", 2, 2, vector_record([2, 0.5])),
        component("AddShift", 2, 2, vector_record([1, -1])),
        component("TimePoolingSplice", 4, 2, token("<PoolSize>") + int32(2)),
    ]), compressed=False)
    write(out_dir, "hand_block.nnet", net_file([
        component("AffineTransform", 3, 1, affine_record([[1], [2], [3]], [0, 0, 0], tags=False)),
        component("BlockSoftmax", 3, 3, int_vector([1, 2])),
    ]), compressed=False)
    one = {"wx": [[1], [2], [3], [4]], "wr": [[0.5], [0.25], [-0.5], [-0.25]], "b": [0.1, 0.2, 0.3, 0.4],
           "peep": [[1], [-1], [2]]}
    write(out_dir, "hand_lstm.nnet", net_file([
        component("LstmStreams", 1, 1, lstm_record([one], token("<ClipGradient>") + float32(5.0))),
    ]), compressed=False)
    proj = dict(one, wr=[[1], [2], [3], [4]], wp=[[0.5]])
    write(out_dir, "hand_plstm.nnet", net_file([
        component("ProjectedBLstmStreams", 2, 1, lstm_record([proj, proj], token("<CellDim>") + int32(1))),
    ]), compressed=False)
    write(out_dir, "hand_fsmn.nnet", net_file([
        component("Fsmn", 2, 2, fsmn_record(np.array([[1, 2], [3, 4]]), np.array([[0.5, -0.5]]), 1, 2)),
        component("UniFsmn", 2, 2, fsmn_record(np.array([[-1, 1]]), np.zeros((0, 2)), 2, 1)),
    ]), compressed=False)
    write(out_dir, "hand_deep_fsmn.nnet", net_file([
        component("DeepFsmn", 1, 1, deep_fsmn_record(np.array([[0.5], [0.25]]), np.array([[2.0]]), 1, 1,
                                                      np.array([[1.0]]), np.array([0.0]), np.array([[1.0]]))),
    ]), compressed=False)
    write(out_dir, "hand_conv.nnet", net_file([
        component("ConvolutionalComponent", 2, 3, conv_record([[1, -1]], [0.5], 2, 1, 3)),
    ]), compressed=False)
    write(out_dir, "hand_rnnlm.nnet", net_file([
        component("LmRecurrentInput", 2, 2, token("<MaxNorm>") + float32(1.0) + kaldi_matrix([[1, 2, 3], [4, 5, 6]]) +
                  kaldi_matrix([[7, 8], [9, 10], [11, 12]]) + kaldi_vector([0.5, -0.5])),
        component("LmAffineExpOutput", 1, 2, kaldi_matrix([[1, 2]]) + kaldi_vector([1])),
    ]), compressed=False)
    write(out_dir, "hand_pool.nnet", net_file([
        component("MaxPoolingComponent", 4, 6,
                  token("<PoolSize>") + int32(2) + token("<PoolStep>") + int32(1) + token("<PoolStride>") + int32(2)),
        component("MultiConvolution1d", 2, 4, multi_conv_record([(2, [np.array([[1, 2, 3, 4], [5, 6, 7, 8]])], [0.5]),
                                                                 (1, [np.array([[1, 0, 0, 1]])], [-0.5])])),
    ]), compressed=False)
    write(out_dir, "hand.counts", counts_text([1, 1, 2]), compressed=False)
    write(out_dir, "hand.transform", transform_text([-1, 0, 1], [1, 2, 3], [0.5, 0.5, 0.5]), compressed=False)

    write_mask_models(out_dir)

    # Fuzz seeds: every net file as the net target takes it (a flag byte:
    # plain or inflated, with or without the prior output), and records of
    # the recurrent classes as the record target takes them (a class byte).
    for name in sorted(os.listdir(out_dir)):
        if name.endswith(".nnet"):
            with open(os.path.join(out_dir, name), "rb") as f:
                net = f.read()
            write_seed(out_dir, "speech_net_fuzz", name, b"\x02" + net)
            write_seed(out_dir, "speech_net_fuzz", name + ".zlib", b"\x01" + zlib.compress(net, 9))
    for name in ("mlp.counts", "hand.counts", "mlp.transform", "hand.transform"):
        with open(os.path.join(out_dir, name), "rb") as f:
            text = f.read()
        write_seed(out_dir, "speech_text_fuzz", name, (b"\x01" if name.endswith("transform") else b"\x00") + text)
    seeds = {"blstm": (16, bl), "lstm_uni": (16, uni), "plstm": (17, pl)}
    # A deep FSMN block without right taps (a fresh layer reads no right
    # filter) and the convolution.
    deep_record = b"\x00" + record_matrix(dl2) + record_matrix(wo2) + record_matrix(bh2[None, :]) + record_matrix(wh2)
    deep_record += struct.pack("<6q", dl2.shape[0], 0, 2, 1, wh2.shape[0], 16)
    write_seed(out_dir, "speech_record_fuzz", "deep_fsmn", b"\x14" + deep_record)
    conv_binary = b"\x00" + record_matrix(wcv) + record_matrix(bcv[None, :]) + struct.pack("<5q", d, 15, 4, 1, 6)
    write_seed(out_dir, "speech_record_fuzz", "conv", b"\x16" + conv_binary)
    write_seed(out_dir, "speech_record_fuzz", "pool", b"\x18\x00" + struct.pack("<5q", 12, 9, 2, 1, 3))
    for name, (which, dirs) in seeds.items():
        write_seed(out_dir, "speech_record_fuzz", name, bytes([which]) + lstm_binary(dirs))
        write_seed(out_dir, "speech_record_fuzz", name + "16", bytes([which + 2]) + lstm_binary(dirs, True))

    # Feature archives as the archive target takes them (a byte of the raw
    # dimension less one, then the archive): one entry, two entries, a
    # 40-dimensional one.
    def archive(key, frames):
        frames = np.asarray(frames, dtype="<f4")
        rows, cols = frames.shape
        return key + b" \x00BFM \x04" + struct.pack("<i", rows) + b"\x04" + struct.pack("<i", cols) + frames.tobytes()
    ramp = np.arange(15, dtype=np.float32).reshape(5, 3)
    write_seed(out_dir, "speech_archive_fuzz", "one", b"\x02" + archive(b"utt1", ramp))
    write_seed(out_dir, "speech_archive_fuzz", "two", b"\x02" + archive(b"utt1", ramp) + archive(b"utt2", ramp[:2]))
    write_seed(out_dir, "speech_archive_fuzz", "wide", b"\x27" + archive(b"u", np.ones((3, 40), np.float32)))

    with open(stamp, "w") as f:
        f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
