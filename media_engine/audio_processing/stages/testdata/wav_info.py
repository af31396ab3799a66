#!/usr/bin/env python3
"""Reads a 16-bit PCM WAV file's header and samples with numpy.

Usage: wav_info.py FILE
Prints "riff_size rate channels bits data_bytes frames", then one line per
channel: the int64 sum of its samples and the sum of their magnitudes.
"""
import sys

import numpy as np

HEADER = np.dtype([("riff", "S4"), ("riff_size", "<u4"), ("wave", "S4"), ("fmt", "S4"),
                   ("fmt_size", "<u4"), ("format", "<u2"), ("channels", "<u2"), ("rate", "<u4"),
                   ("byte_rate", "<u4"), ("block_align", "<u2"), ("bits", "<u2"),
                   ("data", "S4"), ("data_size", "<u4")])


def main(path):
    raw = np.fromfile(path, dtype=np.uint8)
    h = np.frombuffer(raw[:HEADER.itemsize].tobytes(), dtype=HEADER)[0]
    assert h["riff"] == b"RIFF" and h["wave"] == b"WAVE" and h["fmt"] == b"fmt " and h["data"] == b"data", h
    assert h["format"] == 1 and h["fmt_size"] == 16, h
    channels = int(h["channels"])
    assert h["block_align"] == 2 * channels and h["byte_rate"] == h["rate"] * 2 * channels, h
    data_size = int(h["data_size"])
    assert HEADER.itemsize + data_size <= raw.size, (data_size, raw.size)
    samples = np.frombuffer(raw[HEADER.itemsize:HEADER.itemsize + data_size].tobytes(), dtype="<i2")
    frames = samples.reshape(-1, channels)
    print(int(h["riff_size"]), int(h["rate"]), channels, int(h["bits"]), data_size, frames.shape[0])
    for ch in range(channels):
        column = frames[:, ch].astype(np.int64)
        print(int(column.sum()), int(np.abs(column).sum()))


if __name__ == "__main__":
    main(sys.argv[1])
