#!/usr/bin/env python3
"""Reads what an adapter sink (examples/AdapterSink) writes, and prints it.

The sink connects out to this program (and tries again until it listens)
and writes one record per event it receives: a 4-byte little-endian length,
then that many bytes of text, one line. The reader listens on HOST:PORT,
takes the sink's connection and prints every line as it arrives. Behind a
KeyCounter with checksum=1 a line is "<key> <count> <checksum> <smallest>",
which scripts/check-counts.py checks against what the feeder sent.

  reader.py [--host HOST] [--port PORT] [--records N] [--timeout S]

It ends when the sink closes the connection (its slice went: the job was
stopped), after --records records, or when it waited --timeout seconds (0:
no limit) for the connection or for the next record; a summary goes to
standard error. Exit status 0 when the stream ended between two records or
--records were read, 1 on a cut or oversized record or on the timeout.
Standard library only.
"""
import argparse
import socket
import struct
import sys

MAX_RECORD = 64 * 1024  # the sink's lines are short: a longer one is a framing fault


class Ended(Exception):
    """The stream ended; `cut` when it ended inside a record."""

    def __init__(self, cut):
        Exception.__init__(self)
        self.cut = cut


def read_exactly(stream, size):
    data = bytearray()
    while len(data) < size:
        chunk = stream.recv(size - len(data))
        if not chunk:
            raise Ended(cut=bool(data))
        data += chunk
    return bytes(data)


def note(text):
    print("reader: " + text, file=sys.stderr, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=7001)
    parser.add_argument("--records", type=int, default=0, help="stop after this many (0: at the end of the stream)")
    parser.add_argument("--timeout", type=float, default=0)
    args = parser.parse_args()
    timeout = args.timeout if args.timeout > 0 else None

    with socket.create_server((args.host, args.port)) as server:
        server.settimeout(timeout)
        note("listening on %s:%d" % (args.host, args.port))
        try:
            stream, peer = server.accept()
        except socket.timeout:
            note("no connection within %g s" % args.timeout)
            return 1
    records = 0
    with stream:
        stream.settimeout(timeout)
        note("connected from %s:%d" % peer)
        try:
            while args.records == 0 or records < args.records:
                (length,) = struct.unpack("<I", read_exactly(stream, 4))
                if length > MAX_RECORD:
                    note("a record of %d bytes after %d records: not a line" % (length, records))
                    return 1
                sys.stdout.write(read_exactly(stream, length).decode("utf-8", "replace"))
                sys.stdout.flush()
                records += 1
        except Ended as end:
            if end.cut:
                note("the stream ended inside a record after %d records" % records)
                return 1
            note("%d records; the sink closed the connection" % records)
            return 0
        except socket.timeout:
            note("nothing for %g s after %d records" % (args.timeout, records))
            return 1
        except OSError as error:
            note("the stream broke after %d records: %s" % (records, error))
            return 1
    note("%d records" % records)
    return 0


if __name__ == "__main__":
    sys.exit(main())
