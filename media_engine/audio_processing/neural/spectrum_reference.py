#!/usr/bin/env python3
"""Reference spectra for the neural detectors' tests, in float64.

Reads int16 hops (N/2 samples each) from IN, scales them as the detectors do
(x/32767 above zero, x/32768 otherwise), frames each hop after the previous
one (zeros before the first), windows the N samples with the periodic
square-root Hann window and writes, per frame, the N/2 + 1 real and then
imaginary parts of numpy's rfft to OUT as float32.

usage: spectrum_reference.py IN OUT N
"""
import sys

import numpy as np


def main():
    src, dst, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    half = n // 2
    x = np.fromfile(src, dtype=np.int16).astype(np.float64)
    x = np.where(x > 0, x / 32767.0, x / 32768.0)
    window = np.sqrt(0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / n))
    previous = np.zeros(half)
    out = []
    for start in range(0, len(x) - half + 1, half):
        hop = x[start:start + half]
        spectrum = np.fft.rfft(np.concatenate([previous, hop]) * window)
        out.append(np.concatenate([spectrum.real, spectrum.imag]))
        previous = hop
    np.asarray(out, dtype=np.float32).tofile(dst)


if __name__ == "__main__":
    main()
