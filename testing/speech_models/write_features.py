#!/usr/bin/env python3
"""Writes the feature front end's numpy references.

  write_features.py OUT_DIR

Into OUT_DIR/features: the inputs and float64 results of the same formulas
the front end computes in single precision (FFTs, windows, mel banks,
filterbank frames, cepstra, resamplers; the voice detector's fixed-point FFT
pair and decimation filters). Every file is "VSF1", a uint32
count and that many arrays, each a uint32 rank, the uint32 dimensions and
the float64 values in C order, little-endian. Skips the work when
OUT_DIR/features/stamp is newer than this script.
"""

import os
import re
import struct
import sys

import numpy as np

F32 = np.float32
WINDOWS = ["hanning", "hamming", "povey", "rectangular"]


def write_arrays(folder, name, arrays):
    data = b"VSF1" + struct.pack("<I", len(arrays))
    for a in arrays:
        a = np.asarray(a, dtype="<f8")
        data += struct.pack("<I", a.ndim) + struct.pack("<%dI" % a.ndim, *a.shape) + a.tobytes()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---------------------------------------------------------------------------
# The formulas in float64


def window(kind, n):
    if n == 1:
        return np.ones(1)
    x = 2 * np.pi * np.arange(n) / (n - 1)
    hann = 0.5 - 0.5 * np.cos(x)
    return {"hanning": hann, "hamming": 0.54 - 0.46 * np.cos(x), "povey": np.abs(hann) ** 0.85,
            "rectangular": np.ones(n)}[kind]


# The STFT's windows, by type (the symmetric ones over n points, type 9 the
# square root of the periodic Hann).
def make_window(kind, n):
    if n == 1:
        return np.ones(1)
    i = np.arange(n, dtype=np.float64)
    x = 2 * np.pi * i / (n - 1)
    r = (i - (n - 1) / 2) / ((n - 1) / 2)
    cosines = {4: (0.54347825, 0.45652175), 5: (0.4265907, 0.49656063, 0.07684867),
               6: (0.355768, 0.487396, 0.144232, 0.012604), 7: (0.363581, 0.4891775, 0.1365995, 0.0106411),
               8: (0.35875, 0.48829, 0.14128, 0.01168)}
    if kind == 0:
        return np.ones(n)
    if kind == 1:
        return 1 - np.abs(r)
    if kind == 2:
        return 0.5 - 0.5 * np.cos(x)
    if kind == 3:
        return 1 - r * r
    if kind == 9:
        return np.sqrt(0.5 - 0.5 * np.cos(2 * np.pi * i / n))
    return sum((-1) ** m * a * np.cos(m * x) for m, a in enumerate(cosines[kind]))


DECIMATION_TABLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "speech",
                                 "periodicity_vad_tables.cc")


def decimation_tables():
    """(rate, coefficients) of each `const float k<rate>kHzTable[taps] = {...};`."""
    with open(DECIMATION_TABLES) as f:
        text = f.read()
    tables = []
    for m in re.finditer(r"const float k(\d+)kHzTable\[(\d+)\] = \{([^}]*)\}", text):
        values = [float(v.rstrip("f")) for v in m.group(3).replace(",", " ").split()]
        assert len(values) == int(m.group(2)), m.group(1)
        tables.append((int(m.group(1)) * 1000, np.array(values, dtype=F32).astype(np.float64)))
    return tables


def mel(f):
    return 1127.0 * np.log(1.0 + np.asarray(f, dtype=np.float64) / 700.0)


def inverse_mel(m):
    return 700.0 * (np.exp(np.asarray(m, dtype=np.float64) / 1127.0) - 1.0)


def warp_freq(vl, vh, low, high, w, f):
    if f < low or f > high:
        return f
    l, h, s = vl * max(1.0, w), vh * min(1.0, w), 1.0 / w
    if f < l:
        return low + (s * l - low) / (l - low) * (f - low)
    if f < h:
        return s * f
    return high + (high - s * h) / (high - h) * (f - high)


def fft_length(rate, length_ms, round_pow2=True):
    w = int(rate * 0.001 * length_ms)
    if not round_pow2:
        return w
    n = 1
    while n < w:
        n *= 2
    return n


def mel_bank(rate, length_ms, bins, low, high, vtln_low, vtln_high, warp):
    """Dense weights: bins x L/2."""
    n_fft = fft_length(rate, length_ms)
    nyq = 0.5 * rate
    high = high if high > 0 else nyq + high
    vtln_high = vtln_high if vtln_high >= 0 else nyq + vtln_high
    ml, mh = mel(low), mel(high)
    delta = (mh - ml) / (bins + 1)
    fm = mel(np.arange(n_fft // 2) * rate / n_fft)
    out = np.zeros((bins, n_fft // 2))
    for b in range(bins):
        edges = [ml + b * delta, ml + (b + 1) * delta, ml + (b + 2) * delta]
        if warp != 1.0:
            edges = [mel(warp_freq(vtln_low, vtln_high, low, high, warp, inverse_mel(e))) for e in edges]
        left, centre, right = edges
        up = (fm - left) / (centre - left)
        down = (right - fm) / (right - centre)
        inside = (fm > left) & (fm < right)
        out[b] = np.where(inside, np.where(fm <= centre, up, down), 0.0)
    return out


def fbank_frames(signal, rate, shift_ms, length_ms, case):
    """Frames of the front end with dither 0 (snipped edges)."""
    n = int(rate * 0.001 * length_ms)
    shift = int(rate * 0.001 * shift_ms)
    n_fft = fft_length(rate, length_ms)
    bank = mel_bank(rate, length_ms, case["bins"], 20.0, 0.0, 100.0, -500.0, 1.0)
    win = window(case["window"], n)
    rows = []
    for start in range(0, len(signal) - n + 1, shift):
        x = signal[start:start + n].astype(np.float64)
        if case["dc"]:
            x = x - x.mean()
        energy = None
        if case["energy"] and case["raw"]:
            energy = np.log(max(np.sum(x * x), 1.17549435e-38))
        c = case["preemph"]
        x = np.concatenate([[x[0] - c * x[0]], x[1:] - c * x[:-1]])
        x = x * win
        padded = np.zeros(n_fft)
        padded[:n] = x
        if case["energy"] and not case["raw"]:
            energy = np.log(max(np.sum(padded * padded), 1.17549435e-38))
        power = np.abs(np.fft.rfft(padded)) ** 2
        bands = np.log(np.maximum(bank @ power[:n_fft // 2], 1.17549435e-38))
        if case["energy"]:
            if case["floor"] > 0:
                energy = max(np.log(case["floor"]), energy)
            bands = np.concatenate([bands, [energy]])
        rows.append(bands)
    return np.array(rows)


def dct_matrix(k):
    """Row r, column n of the orthonormal DCT-II."""
    m = np.sqrt(2.0 / k) * np.cos(np.pi / k * np.outer(np.arange(k), np.arange(k) + 0.5))
    m[0, :] = np.sqrt(1.0 / k)
    return m


def lifter(c, q):
    return 1.0 + 0.5 * q * np.sin(np.pi * np.arange(c) / q)


def windowed_sinc(t, cutoff, zeros):
    t = np.asarray(t, dtype=np.float64)
    w = np.where(np.abs(t) < zeros / (2.0 * cutoff), 0.5 * (np.cos(2 * np.pi * cutoff / zeros * t) + 1.0), 0.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        f = np.where(t != 0, np.sin(2 * np.pi * cutoff * t) / (np.pi * np.where(t != 0, t, 1.0)), 2.0 * cutoff)
    return w * f


# ---------------------------------------------------------------------------


def main():
    folder = os.path.join(sys.argv[1], "features")
    os.makedirs(folder, exist_ok=True)
    stamp = os.path.join(folder, "stamp")
    if os.path.exists(stamp) and os.path.getmtime(stamp) >= max(os.path.getmtime(__file__),
                                                                 os.path.getmtime(DECIMATION_TABLES)):
        return 0
    rng = np.random.default_rng(114)

    # Complex FFTs of 2 to 4096 points, then real FFTs of 4 to 4096 points in
    # the packed layout: X_0, X_(N/2), then (re, im) of X_1 .. X_(N/2-1).
    arrays = []
    for logn in range(1, 13):
        n = 1 << logn
        re, im = rng.standard_normal(n).astype(F32), rng.standard_normal(n).astype(F32)
        spectrum = np.fft.fft(re.astype(np.float64) + 1j * im.astype(np.float64))
        arrays += [re, im, spectrum.real, spectrum.imag]
    for logn in range(2, 13):
        n = 1 << logn
        x = rng.standard_normal(n).astype(F32)
        spectrum = np.fft.rfft(x.astype(np.float64))
        packed = np.empty(n)
        packed[0], packed[1] = spectrum[0].real, spectrum[n // 2].real
        packed[2::2], packed[3::2] = spectrum[1:n // 2].real, spectrum[1:n // 2].imag
        arrays += [x, packed]
    write_arrays(folder, "fft.f64", arrays)

    # Windows: [type, n], then the values.
    arrays = []
    for t, kind in enumerate(WINDOWS):
        for n in (1, 2, 5, 200, 400, 401):
            arrays += [[t, n], window(kind, n)]
    write_arrays(folder, "windows.f64", arrays)

    # The STFT's windows: [type, n], then the values.
    arrays = []
    for t in range(10):
        for n in (1, 2, 5, 64, 255, 640, 1920):
            arrays += [[t, n], make_window(t, n)]
    write_arrays(folder, "make_window.f64", arrays)

    # The 256-point fixed-point FFT pair. Forward: int32 frames (random at
    # several magnitudes, a lone sample, a tone, full-scale extremes), each
    # with its positive-exponent transform X_k = sum x e^(+j 2 pi k n/256),
    # packed. Inverse: packed spectra, each with y = sum S_k e^(-j 2 pi k n/256)
    # over the Hermitian spectrum.
    def packed(spectrum):
        p = np.empty(256)
        p[0], p[1] = spectrum[0].real, spectrum[128].real
        p[2::2], p[3::2] = spectrum[1:128].real, spectrum[1:128].imag
        return p

    # A generator of their own leaves the other references' inputs as they were.
    fixed_rng = np.random.default_rng(115)
    arrays = []
    frames = [fixed_rng.integers(-(1 << b), 1 << b, 256) for b in (3, 12, 15, 22, 29, 31)]
    frames.append(np.zeros(256, dtype=np.int64))
    frames[-1][77] = -3
    frames.append(np.round(20000 * np.cos(2 * np.pi * 21 * np.arange(256) / 256 + 0.3)).astype(np.int64))
    frames.append(np.where(np.arange(256) % 3 == 0, -(1 << 31), (1 << 31) - 1))
    for x in frames:
        arrays += [x, packed(np.conj(np.fft.fft(x.astype(np.float64))))]
    for b in (2, 14, 24, 29):
        spectrum = fixed_rng.integers(-(1 << b), 1 << b, 256)
        s = np.zeros(256, dtype=complex)
        s[0], s[128] = spectrum[0], spectrum[1]
        s[1:128] = spectrum[2::2] + 1j * spectrum[3::2]
        s[129:] = np.conj(s[1:128][::-1])
        arrays += [spectrum, np.fft.fft(s).real]
    write_arrays(folder, "fixed_fft.f64", arrays)

    # The voice detector's decimation filters, read from their source: per
    # table [rate, taps], the coefficients, then the magnitude response in dB
    # at 0, 1, .. 4000 Hz and every 10 Hz from there to half the rate.
    arrays = []
    for rate, h in decimation_tables():
        f = np.concatenate([np.arange(0, 4001.0), np.arange(4010.0, rate / 2 + 1, 10.0)])
        response = np.abs(np.exp(-2j * np.pi * np.outer(f / rate, np.arange(len(h)))) @ h)
        arrays += [[rate, len(h)], h, f, 20 * np.log10(np.maximum(response, 1e-12))]
    write_arrays(folder, "decimation.f64", arrays)

    # Mel banks: [rate, frame ms, bins, low, high, vtln-low, vtln-high, warp],
    # then the dense weights.
    arrays = []
    for case in ([8000, 25, 23, 20, 0, 100, -500, 1.0], [16000, 25, 23, 20, 0, 100, -500, 1.0],
                 [16000, 25, 40, 20, 0, 100, -500, 1.0], [16000, 25, 80, 64, -200, 100, -500, 1.0],
                 [8000, 25, 23, 0, -400, 100, -500, 1.0], [16000, 32, 23, 20, 7000, 100, -500, 1.0],
                 [16000, 25, 23, 20, 0, 100, -500, 0.85], [16000, 25, 23, 20, 0, 100, -500, 1.15],
                 [8000, 25, 23, 20, 0, 300, 3000, 0.9], [8000, 25, 23, 20, 0, 300, 3000, 1.1]):
        arrays += [case, mel_bank(*case)]
    write_arrays(folder, "mel.f64", arrays)

    # Filterbank frames over the energy options: a 16-bit signal (three tones
    # over white noise, a quiet stretch), then per case its row of
    # [rate, bins, energy, raw, floor, preemph, window, dc] and the frames.
    arrays = []
    cases = []
    for rate in (8000, 16000):
        t = np.arange(int(0.3 * rate)) / rate
        signal = (3000 * np.sin(2 * np.pi * 440 * t) + 1500 * np.sin(2 * np.pi * 1250 * t + 1) +
                  800 * np.sin(2 * np.pi * 3100 * t * (rate / 16000.0) + 2) + rng.normal(0, 300, t.shape))
        # A quiet stretch, whose frames fall under the energy floors below.
        quiet = slice(int(0.1 * rate), int(0.17 * rate))
        signal[quiet] = rng.normal(0, 2, signal[quiet].shape)
        signal = np.clip(np.round(signal), -32768, 32767)
        arrays.append(signal)
        base = dict(rate=rate, bins=23, energy=0, raw=1, floor=0.0, preemph=0.97, window="povey", dc=1)
        for change in ({}, {"energy": 1}, {"energy": 1, "raw": 0}, {"energy": 1, "floor": 1e5},
                       {"energy": 1, "raw": 0, "floor": 1e4}, {"preemph": 0.0, "dc": 0, "window": "hamming"},
                       {"window": "hanning", "bins": 40 if rate == 16000 else 15, "energy": 1},
                       {"window": "rectangular", "preemph": 1.0}):
            case = dict(base, **change)
            cases.append(case)
            row = [rate, case["bins"], case["energy"], case["raw"], case["floor"], case["preemph"],
                   WINDOWS.index(case["window"]), case["dc"]]
            arrays += [row, fbank_frames(signal, rate, 10, 25, case)]
    write_arrays(folder, "fbank.f64", arrays)

    # Cepstra: the DCT matrices (row r of the transform is row r here) and
    # lifters, then MFCC cases [bands, energy, ceps, lifter] over random log
    # filterbank frames (float32 values): the input frames, the cepstra.
    arrays = []
    for k in (1, 2, 5, 23, 40):
        arrays.append(dct_matrix(k))
    for c, q in ((13, 22.0), (20, 0.5), (23, -3.0)):
        arrays += [[c, q], lifter(c, q)]
    for bands, energy, ceps, q in ((23, 0, 13, 22.0), (23, 1, 13, 22.0), (23, 0, 23, 0.0), (40, 1, 40, 22.0),
                                   (40, 0, 1, 22.0)):
        dim = bands + energy
        frames = (rng.normal(10, 4, (7, dim))).astype(F32).astype(np.float64)
        t = np.zeros((ceps, dim))
        d = dct_matrix(bands)
        if energy:
            t[0, bands] = 1.0
            t[1:, :bands] = d[1:ceps]
        else:
            t[:, :bands] = d[:ceps]
        out = frames @ t.T
        if q != 0:
            out = out * lifter(ceps, q)
        arrays += [[bands, energy, ceps, q], frames, out]
    write_arrays(folder, "mfcc.f64", arrays)

    # Stream resampling: per case [input rate, output rate, cutoff, zeros],
    # the input and the direct sum at every output instant of the flushed
    # stream. Point resampling: [length, rate, cutoff, zeros], the signals
    # (one a row), the times and the direct sums (signals x points).
    arrays = []
    for in_rate, out_rate, cutoff, zeros in ((16000, 4000, 1000.0, 1), (8000, 4000, 1000.0, 1),
                                             (16000, 8000, 3000.0, 4), (44100, 16000, 7000.0, 3),
                                             (4000, 16000, 1900.0, 2), (16000, 4000, 1000.0, 5)):
        x = rng.standard_normal(3000).astype(F32).astype(np.float64)
        g = np.gcd(in_rate, out_rate)
        count = -(-len(x) * (out_rate // g) // (in_rate // g))
        # The window is 0 beyond zeros / (2 cutoff): only the samples inside
        # are summed.
        span = int(np.ceil(zeros / (2.0 * cutoff) * in_rate)) + 1
        ref = np.empty(count)
        for s in range(count):
            centre = int(round(s * in_rate / out_rate))
            i = np.arange(max(0, centre - span), min(len(x), centre + span + 1))
            ref[s] = np.dot(x[i], windowed_sinc(i / in_rate - s / out_rate, cutoff, zeros)) / in_rate
        arrays += [[in_rate, out_rate, cutoff, zeros], x, ref]
    write_arrays(folder, "stream_resample.f64", arrays)
    arrays = []
    for length, rate, cutoff, zeros in ((200, 4000.0, 2000.0, 5), (64, 1000.0, 300.0, 1), (1, 4000.0, 1000.0, 2)):
        signals = rng.standard_normal((3, length)).astype(F32).astype(np.float64)
        times = np.concatenate([rng.uniform(-0.2, 1.2, 40) * length / rate, [0.0, (length - 1) / rate]])
        times = times.astype(F32).astype(np.float64)
        i = np.arange(length) / rate
        ref = np.array([[np.dot(sig, windowed_sinc(t - i, cutoff, zeros)) / rate for t in times] for sig in signals])
        arrays += [[length, rate, cutoff, zeros], signals, times, ref]
    write_arrays(folder, "point_resample.f64", arrays)

    # The NN-mask engine's analysis: [F, H, N], the float32 square root of
    # the periodic Hann window of F points, blocks of H 16-bit samples, then
    # the real and imaginary half spectra (numpy's rfft of N points) of each
    # frame: the last F samples, F - H zeros before the first block, times
    # the window in float32.
    arrays = []
    for f, h, n in ((640, 320, 640), (1920, 960, 1920), (400, 160, 512)):
        c = F32(2 * np.pi / n)
        win = np.sqrt(F32(0.5) - F32(0.5) * np.cos(np.arange(f, dtype=F32) * c, dtype=F32), dtype=F32)
        blocks = rng.integers(-20000, 20000, size=(6, h)).astype(F32)
        stream = np.concatenate([np.zeros(f - h, F32), blocks.ravel()])
        spectra = [np.fft.rfft((stream[k * h:k * h + f] * win).astype(np.float64), n) for k in range(len(blocks))]
        arrays += [[f, h, n], win, blocks, np.real(spectra), np.imag(spectra)]
    write_arrays(folder, "stft.f64", arrays)

    # Seeds of the configuration fuzz target: a flag byte (bit 0: the energy
    # term), then the text.
    seeds = os.path.join(sys.argv[1], "fuzz", "speech_config_fuzz")
    os.makedirs(seeds, exist_ok=True)
    for name, flags, text in (
            ("empty", 0, ""),
            ("fe_cfg", 1, "# front end\n--Waveform2Filterbank::sample-frequency=16000\n"
                          "--Waveform2Filterbank::num-mel-bins=40\n--Waveform2Filterbank::dither=0\n"
                          "--Filterbank2Mfcc::num-ceps=13\n--Waveform2Pitch::frames-per-chunk=10\n"),
            ("every_type", 0, "--unsigned=0x10\r\n--double=1e-3\n--Waveform2Filterbank::window-type=hamming\n"
                              "--waveform2filterbank::RAW_ENERGY=false\n--Waveform2Filterbank::energy-floor=1\n"
                              "--Waveform2Filterbank::round-to-power-of-two\n--ContextExpansion::minus=017\n"),
            ("warp_edges", 1, "--Waveform2Filterbank::high-freq=-400\n--Waveform2Filterbank::low-freq=64\n"
                              "--Waveform2Filterbank::frame-length=32\n--Filterbank2Mfcc::cepstral-lifter=0\n"),
            ("bad_line", 0, "--Waveform2Filterbank::dither=0\nnot a line\n"),
            ("pipeline_pitch", 1, "--input-type=FE_16K_16BIT_PCM\n--output-type=FE_MFCC_PITCH_Delta2+P+Dec3\n"
                                  "--Waveform2Pitch::frames-per-chunk=10\n--Waveform2Filterbank::dither=1\n"),
            ("pipeline_48k", 0, "--input-type=FE_48K_16BIT_PCM\n--output-type=FE_LOGFB_PITCH_Delta1\n"
                                "--Waveform2Pitch::frames-per-chunk=1\n--Waveform2Pitch::sample-frequency=48000\n"
                                "--Waveform2Filterbank::num-mel-bins=23\n"),
            ("pipeline_8k", 0, "--input-type=FE_8K_16BIT_PCM\n--output-type=FE_MFCC0+P\n--frame-length=32\n"
                               "--frame-shift=16\n--Filterbank2Mfcc::num-ceps=13\n--ContextExpansion::plus=2\n"),
            ("pipeline_raw", 0, "--input-type=FE_RAW\n--output-type=FE_RAW40+Dec2\n")):
        with open(os.path.join(seeds, name), "wb") as f:
            f.write(bytes([flags]) + text.encode())

    with open(stamp, "w") as f:
        f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
