#!/usr/bin/env python3
"""Writes the feature front end's test inputs.

  write_features.py OUT_DIR

The seeds of the configuration fuzz target, into OUT_DIR/fuzz. Skips the
work when OUT_DIR/features/stamp is newer than this script.
"""

import os
import sys


def main():
    folder = os.path.join(sys.argv[1], "features")
    os.makedirs(folder, exist_ok=True)
    stamp = os.path.join(folder, "stamp")
    if os.path.exists(stamp) and os.path.getmtime(stamp) >= os.path.getmtime(__file__):
        return 0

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
            ("bad_line", 0, "--Waveform2Filterbank::dither=0\nnot a line\n")):
        with open(os.path.join(seeds, name), "wb") as f:
            f.write(bytes([flags]) + text.encode())

    with open(stamp, "w") as f:
        f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
