#!/usr/bin/env python3
"""Groups the blocks an alloc_tracker run wrote by call stack, largest first,
and names the frames with addr2line.

usage: symbolize.py BLOCKS_FILE [GROUPS [FRAMES]] [--per=N] [--before=M]

--per=N     under each stack, its blocks by the mark they were allocated
            after, N marks to a bucket ("<first mark>:<blocks>"): what a
            stretch of cycles leaves grows bucket by bucket, what a timed
            hold keeps sits in the last buckets only.
--before=M  only the blocks allocated before mark M.
"""
import collections
import subprocess
import sys

# The tracker's own frames (Record, malloc) open every stack.
SKIPPED_FRAMES = 2


def read(path):
    maps, blocks = [], []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if fields[0] == 'M' and len(fields) >= 7:
                start, end = (int(x, 16) for x in fields[1].split('-'))
                maps.append((start, end, int(fields[3], 16), fields[6]))
            elif fields[0] == 'B':
                blocks.append((int(fields[1]), int(fields[2]),
                               tuple(int(x, 16) for x in fields[3 + SKIPPED_FRAMES:])))
    return maps, blocks


class Namer:
    def __init__(self, maps):
        self.maps = maps
        # Load address of each file: its lowest mapping less that mapping's offset.
        self.base = {}
        for start, _, offset, path in maps:
            self.base[path] = min(self.base.get(path, start - offset), start - offset)
        self.cache = {}

    def file_of(self, address):
        for start, end, _, path in self.maps:
            if start <= address < end:
                return path
        return None

    def prepare(self, addresses):
        """Names all the addresses with one addr2line run per file."""
        by_file = collections.defaultdict(list)
        for address in set(addresses) - set(self.cache):
            path = self.file_of(address)
            if path is None:
                self.cache[address] = hex(address)
            else:
                by_file[path].append(address)
        for path, batch in by_file.items():
            # A return address: the call is the byte before.
            relative = [hex(address - self.base[path] - 1) for address in batch]
            out = subprocess.run(['addr2line', '-f', '-C', '-e', path] + relative,
                                 capture_output=True, text=True).stdout.split('\n')
            for i, address in enumerate(batch):
                function = out[2 * i] if 2 * i < len(out) else '??'
                where = out[2 * i + 1].rsplit('/', 1)[-1] if 2 * i + 1 < len(out) else ''
                self.cache[address] = f'{function[:120]}  {where}  [{path.rsplit("/", 1)[-1]}]'

    def name(self, address):
        if address not in self.cache:
            self.prepare([address])
        return self.cache[address]


def main():
    options = {a[2:].split('=')[0]: int(a.split('=')[1]) for a in sys.argv[1:] if a.startswith('--')}
    args = [a for a in sys.argv[1:] if not a.startswith('--')]
    if not args:
        sys.exit(__doc__)
    groups_shown = int(args[1]) if len(args) > 1 else 20
    frames_shown = int(args[2]) if len(args) > 2 else 12
    per = options.get('per')
    maps, blocks = read(args[0])
    if 'before' in options:
        blocks = [b for b in blocks if b[1] < options['before']]
    groups = collections.defaultdict(lambda: [0, 0, collections.Counter()])
    for size, born, stack in blocks:
        groups[stack][0] += 1
        groups[stack][1] += size
        if per:
            groups[stack][2][born // per * per] += 1
    namer = Namer(maps)
    shown = sorted(groups.items(), key=lambda item: -item[1][1])[:groups_shown]
    namer.prepare([address for stack, _ in shown for address in stack[:frames_shown]])
    print(f'{len(blocks)} blocks, {sum(size for size, _, _ in blocks)} bytes')
    for stack, (count, size, buckets) in shown:
        print(f'=== {count} blocks, {size} bytes')
        if per:
            print('    by mark:', ' '.join(f'{m}:{n}' for m, n in sorted(buckets.items())))
        for address in stack[:frames_shown]:
            print('   ', namer.name(address))


if __name__ == '__main__':
    main()
