#!/usr/bin/env python3
"""Feeds an adapter source (examples/AdapterSource) a known stream of records.

AdapterSource reads fixed-size records, 16 bytes by default, and turns each
into one event whose key is the record's first four bytes. The feeder sends
EVENTS records; record n (n = 0 .. EVENTS-1) is

  bytes 0..3   its key, n % KEYS, little-endian signed 32-bit
  bytes 4..7   zero
  bytes 8..15  its number n, little-endian signed 64-bit (a KeyCounter with
               checksum=1 adds it into the key's checksum)

  feeder.py [--host HOST] [--port PORT] [--events N] [--keys K] [--timeout S]

The source listens only once its slice runs, so the feeder tries to connect
until --timeout seconds have passed; then it sends every record, closes the
connection and prints one line. Exit status 0 when every record was sent.
Standard library only.
"""
import argparse
import socket
import struct
import sys
import time

RECORD = struct.Struct("<iiq")  # key, zero, number: 16 bytes


def connect(host, port, timeout):
    """A connection to the source, tried again until the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection((host, port), timeout=5)
        except OSError as error:
            if time.monotonic() >= deadline:
                raise SystemExit("feeder: cannot connect to %s:%d: %s" % (host, port, error.strerror or error))
            time.sleep(0.2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=7000)
    parser.add_argument("--events", type=int, default=10000)
    parser.add_argument("--keys", type=int, default=10)
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()
    if args.events < 0 or not 1 <= args.keys <= 2**31:
        parser.error("--events is 0 or more, --keys 1 or more")

    with connect(args.host, args.port, args.timeout) as stream:
        stream.settimeout(None)  # TCP holds the feeder back while the cluster catches up
        batch = bytearray()
        for n in range(args.events):
            batch += RECORD.pack(n % args.keys, 0, n)
            if len(batch) >= 64 * 1024:
                stream.sendall(batch)
                batch.clear()
        stream.sendall(batch)
        stream.shutdown(socket.SHUT_WR)
    print("feeder: sent %d records over %d keys to %s:%d" % (args.events, args.keys, args.host, args.port))
    return 0


if __name__ == "__main__":
    sys.exit(main())
