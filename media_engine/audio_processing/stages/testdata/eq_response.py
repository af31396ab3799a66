#!/usr/bin/env python3
"""Magnitude response (dB) of a cascade of Audio EQ Cookbook biquads.

Usage: eq_response.py < QUERIES
Each line of QUERIES is "RATE BAND... -- FREQ..."; a BAND is TYPE:F:Q:GAIN (0 low shelf, 1 high shelf, 2 low pass, 3 high pass,
4 peaking; Q is the slope S for the shelves). Prints a line per query, one
dB value per FREQ (the coefficients rounded to single precision, as the
equaliser stores them).
"""
import sys

import numpy as np


def section(kind, f, q, gain, rate):
    w0 = 2 * np.pi * f / rate
    a = 10 ** (gain / 40)
    c, s = np.cos(w0), np.sin(w0)
    if kind in (0, 1, 4) and abs(gain) <= 0.01:
        return np.array([1.0, 0, 0]), np.array([1.0, 0, 0])
    if kind in (0, 1):
        alpha = s / 2 * np.sqrt((a + 1 / a) * (1 / q - 1) + 2)
        k = 2 * np.sqrt(a) * alpha
        sign = 1 if kind == 0 else -1
        b = [a * ((a + 1) - sign * (a - 1) * c + k),
             sign * 2 * a * ((a - 1) - sign * (a + 1) * c),
             a * ((a + 1) - sign * (a - 1) * c - k)]
        den = [(a + 1) + sign * (a - 1) * c + k,
               -sign * 2 * ((a - 1) + sign * (a + 1) * c),
               (a + 1) + sign * (a - 1) * c - k]
    elif kind in (2, 3):
        alpha = s / (2 * q)
        sign = 1 if kind == 2 else -1
        b = [(1 - sign * c) / 2, sign * (1 - sign * c), (1 - sign * c) / 2]
        den = [1 + alpha, -2 * c, 1 - alpha]
    elif kind == 4:
        alpha = s / (2 * q)
        b = [1 + alpha * a, -2 * c, 1 - alpha * a]
        den = [1 + alpha / a, -2 * c, 1 - alpha / a]
    else:
        return np.array([1.0, 0, 0]), np.array([1.0, 0, 0])
    # Normalised by a0 and stored in single precision, as the equaliser keeps them.
    b, den = np.array(b) / den[0], np.array(den) / den[0]
    return b.astype(np.float32).astype(np.float64), den.astype(np.float32).astype(np.float64)


def response_db(words):
    split = words.index("--")
    rate = float(words[0])
    bands = [tuple(float(v) for v in spec.split(":")) for spec in words[1:split]]
    freqs = np.array([float(v) for v in words[split + 1:]])
    z = np.exp(-1j * 2 * np.pi * freqs / rate)
    h = np.ones_like(z)
    for kind, f, q, gain in bands:
        b, den = section(int(kind), f, q, gain, rate)
        h *= np.polyval(b[::-1], z) / np.polyval(den[::-1], z)
    return 20 * np.log10(np.abs(h))


def main():
    for line in sys.stdin:
        if line.strip():
            print(" ".join("%.6f" % v for v in response_db(line.split())))


if __name__ == "__main__":
    main()
