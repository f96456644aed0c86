#!/usr/bin/env python3
"""Checks a keyed counter's results against what the keyed source emitted.

The sink file holds lines "<key> <count> <checksum> <smallest>" (a recording
sink in values mode behind a key counter with checksum=1). The source emitted
events 0 .. EVENTS-1, event n under key KEY_FIRST + n % KEYS. A key is exact
when its highest count is the number of its events and the checksum on that
line is the sum, modulo 2^64, of the mixed numbers of exactly those events.
Besides, no line may count more than the key's events, and every line from
the tenth count of a key on must have counted the key's first event: a line
that did not was computed from a state that never saw the key's first
events, that is from a fresh state after a loss.

  check-counts.py SINK_FILE --events N --keys K [--key-first F]
                  [--wait SECONDS] [--quiet] [--rate]

--wait keeps reading the file until every key is exact (or the time is up),
taking only what was appended since the last read. --rate adds a second line
with the rate at which lines arrived, from the first read that found lines
to the last read.
Prints one line; exit status 0 when every key is exact and no line breaks
the rules above, 1 otherwise.
"""
import argparse
import sys
import time

MASK = (1 << 64) - 1


def mix(number):
    """The counter's spread of an event number (the splitmix64 finaliser)."""
    z = (number + 0x9E3779B97F4A7C15) & MASK
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def expected(events, keys, key_first):
    """Per key: (count, checksum, first event number)."""
    table = {}
    for n in range(events):
        key = key_first + n % keys
        count, checksum, first = table.get(key, (0, 0, n))
        table[key] = (count + 1, (checksum + mix(n)) & MASK, first)
    return table


class SinkFile:
    """The sink file read as it grows: each read() takes only the lines
    appended since the last one, so waiting on a long run costs no more than
    reading the file once."""

    def __init__(self, path, want):
        self.path = path
        self.want = want
        self.offset = 0
        self.lines = 0
        self.best = {}
        self.problems = []

    def read(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            data = b""
        # A line still being written is read next time.
        data = data[:data.rfind(b"\n") + 1]
        self.offset += len(data)
        for line in data.decode().splitlines():
            self.lines += 1
            self.take(line)

    def take(self, line):
        parts = line.split()
        if len(parts) != 4:
            self.problems.append("not a counter line: %r" % line)
            return
        key, count, checksum, smallest = (int(p) for p in parts)
        if key not in self.want:
            self.problems.append("key %d was never emitted: %r" % (key, line))
            return
        total, _, first = self.want[key]
        if count > total:
            self.problems.append("key %d counted %d of its %d events" % (key, count, total))
        if count >= 10 and smallest != first:
            self.problems.append("key %d: count %d computed without its first event %d (smallest %d): "
                                 "from a fresh state" % (key, count, first, smallest))
        if key not in self.best or count > self.best[key][0]:
            self.best[key] = (count, checksum)

    def verdict(self):
        """(exact, summary) for the lines read so far."""
        want, best, problems = self.want, self.best, self.problems
        wrong = []
        for key, (total, checksum, _) in sorted(want.items()):
            got = best.get(key)
            if got is None or got[0] != total or got[1] != checksum:
                wrong.append(key)
        exact = not wrong and not problems
        if exact:
            return exact, "exact: %d keys, %d events, every count and checksum as emitted (%d lines)" % (
                len(want), sum(v[0] for v in want.values()), self.lines)
        shown = ", ".join("%d: %s of %d" % (k, best.get(k, (0,))[0], want[k][0]) for k in wrong[:5])
        return exact, "NOT exact: %d of %d keys wrong%s; %d problem line(s)%s" % (
            len(wrong), len(want), " (" + shown + ")" if shown else "", len(problems),
            ": " + problems[0] if problems else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sink")
    parser.add_argument("--events", type=int, required=True)
    parser.add_argument("--keys", type=int, required=True)
    parser.add_argument("--key-first", type=int, default=0)
    parser.add_argument("--wait", type=float, default=0)
    parser.add_argument("--quiet", action="store_true")
    parser.add_argument("--rate", action="store_true")
    args = parser.parse_args()
    sink = SinkFile(args.sink, expected(args.events, args.keys, args.key_first))
    deadline = time.monotonic() + args.wait
    first = None  # (time, lines) of the first read that found lines
    while True:
        sink.read()
        now = time.monotonic()
        if first is None and sink.lines > 0:
            first = (now, sink.lines)
        exact, summary = sink.verdict()
        if exact or sink.problems or now >= deadline:
            break
        time.sleep(0.05)
    if not args.quiet or not exact:
        print(summary)
    if args.rate:
        if first is not None and now > first[0]:
            print("sink rate: %.0f lines/s (%d lines in %.2f s)" % (
                (sink.lines - first[1]) / (now - first[0]), sink.lines - first[1], now - first[0]))
        else:
            print("sink rate: not measured (the lines came in one read)")
    return 0 if exact else 1


if __name__ == "__main__":
    sys.exit(main())
