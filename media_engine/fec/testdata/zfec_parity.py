#!/usr/bin/python3
"""Parity blocks of Debian's zfec for the cases on standard input.

Run by Debian's python3 (/usr/bin/python3), where python3-zfec installs.
Each input line is "k n B HEX" (HEX: the k data blocks of B bytes, one after
another); each output line is the hex of zfec's blocks k..n-1, one after
another. Exits 2 when zfec is not installed.
"""
import sys

try:
    import zfec
except ImportError:
    sys.stderr.write("zfec_parity: python3-zfec is not installed (scripts/install-deps)\n")
    sys.exit(2)

for line in sys.stdin:
    fields = line.split()
    if not fields:
        continue
    k, n, size = int(fields[0]), int(fields[1]), int(fields[2])
    data = bytes.fromhex(fields[3])
    blocks = [data[i * size:(i + 1) * size] for i in range(k)]
    parity = zfec.Encoder(k, n).encode(blocks, list(range(k, n)))
    sys.stdout.write(b"".join(bytes(p) for p in parity).hex() + "\n")
