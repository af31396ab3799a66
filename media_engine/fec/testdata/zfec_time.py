#!/usr/bin/python3
"""Seconds per group of Debian's zfec encoding k blocks of B bytes into the
n - k parity blocks, one encode call per group.

  zfec_time.py K N B CALLS   prints the fastest of five runs of CALLS calls
"""
import os
import sys
import time

import zfec

k, n, size, calls = (int(a) for a in sys.argv[1:5])
blocks = [os.urandom(size) for _ in range(k)]
wanted = list(range(k, n))
encoder = zfec.Encoder(k, n)
encoder.encode(blocks, wanted)
best = None
for _ in range(5):
    start = time.perf_counter()
    for _ in range(calls):
        encoder.encode(blocks, wanted)
    took = (time.perf_counter() - start) / calls
    best = took if best is None else min(best, took)
print("%.9f" % best)
