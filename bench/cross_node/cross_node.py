#!/usr/bin/env python3
"""Cross-node pipeline bench: two node processes on loopback, one source slice
on the first and one sink slice on the second (layer type "noorder"), beside
the raw loopback baseline measured in the same run.

Raw baseline: raw_receiver and raw_sender push the same 64-byte-header
records in the engine's framing over one loopback TCP connection, once with
one frame per record and once with the records gathered into 64 KiB frames.

Engine: for every payload size, sendingBatchSize and thread count of the
grid, a private coordination namespace on a private ZooKeeper server
(scripts/zk-test-server.sh), the two nodes (the release program, with the
bench manager plug-in on the first), the records helper that holds their
settings, and the bench source and sink plug-ins. The source emits as fast
as it is called; after a warm-up the driver reads the sink's status file and
each node's CPU time (/proc/<pid>/stat) at the start and the end of a
window. Each configuration runs --engine-rounds times (default 2), the
thread counts of one payload and batch size taking turns, and keeps its
best round, as the raw baseline keeps the best of --raw-rounds. Latency:
for 100-byte payloads, the source paced to 10 % of the peak measured for
the same configuration, tcpNoDelay on, percentiles from the
send time carried in every payload.

Scaling: source -> counter -> sink, the bench counter (a keyed count in
each slice's state, every event forwarded with its payload shared, not
copied) with 1, 2 and 4 slices, (a) all on the second node beside the sink
and (b) spread round robin over both nodes (slice 0 on the first), after
one run without a counter (the same sources straight into the sink).
100-byte payloads, sendingBatchSize 65536 on every stage, processingBatchSize
100 on the counter, --scaling-threads
threads on each node, --scaling-sources source slices (default 2) on the
first node, each emitting up to 1024 events every 100 µs but never more
than 4096 ahead of its own forwarding (an unbounded source piles its input
up in memory and slows down with every cache miss that costs). Keys: the
source steps through the engine's default key range of 1000 keys with
stride 251, so consecutive events go to different counter slices and every
slice gets the same share.
The bare count costs far less per event than the source's generate, copy
and send or the sink's receive, so no source count makes the bare counter
the bottleneck: those rows show what the pipeline carries around it (the
run without a counter gives the same figure, and 4 source slices instead
of 2 did not raise it). The counter therefore runs a second time with
--scaling-hash-rounds rounds of hashing over each payload (default 100,
about 20 µs per event), which makes it the slowest stage; those sources are
paced to 1.25 times n times the 1-slice rate of a calibration run, since
the engine queues without bound whatever a slower stage cannot take yet.
Each configuration runs --scaling-rounds times (default 2) and keeps its
best run. Each rate and each CPU time per event (both nodes together) is
also given as a ratio to the 1-slice run of the same placement and counter work in the
same run; the raw baseline of 100-byte payloads stands beside it as for the
grid. The column "cores" (CPU seconds per second of both nodes together)
shows what the machine gave the pipeline: when it stays flat while slices
are added, the cores ran out (other work on a shared machine), not the
engine's parallelism.

Prints a table with every rate as a ratio to the raw baselines, and CPU
time per event for each node; writes the figures as CSV (cross_node.csv)
and a plot (cross_node.png, when gnuplot is installed) into --out.

Usage: cross_node.py [--build DIR] [--out DIR] [--seconds S] [--warmup S]
                     [--payloads 0,100,1000] [--batches 1,65536]
                     [--threads 1,2,4] [--latency-threads 2] [--raw-rounds 3]
                     [--engine-rounds 2]
                     [--node-program PATH] [--raw-only] [--no-features]
                     [--no-scaling | --scaling-only] [--scaling-slices 1,2,4]
                     [--scaling-sources 2] [--scaling-threads 6]
                     [--scaling-hash-rounds 100] [--scaling-seconds 2]
                     [--scaling-rounds 2]
Exit status 1 when an engine run did not deliver events; its run directory
(node logs, the manager's and the sink's status files) is then kept and
named in the output.
"""

import argparse
import base64
import csv
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HEADER_SIZE = 64
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLOCK_TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fields(line):
    """The name=value pairs of a result line."""
    out = {}
    for word in line.split():
        if "=" in word:
            key, value = word.split("=", 1)
            out[key] = value
    return out


def cpu_seconds(pid):
    """User + system time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        after = f.read().rsplit(")", 1)[1].split()
    return (int(after[11]) + int(after[12])) / CLOCK_TICK


def read_status(path):
    try:
        with open(path) as f:
            return fields(f.read())
    except OSError:
        return {}


def stop(process, grace=5.0):
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


# Raw baseline -------------------------------------------------------------

def run_raw(args, payload, mode):
    receiver = subprocess.Popen([os.path.join(args.bench_dir, "raw_receiver"), "--port", "0"],
                                stdout=subprocess.PIPE, text=True)
    port = fields(receiver.stdout.readline()).get("port")
    sender = subprocess.run([os.path.join(args.bench_dir, "raw_sender"), "--port", port, "--payload", str(payload),
                             "--mode", mode, "--seconds", str(args.seconds)],
                            stdout=subprocess.PIPE, text=True, timeout=args.seconds + 60)
    received = fields(receiver.stdout.read())
    receiver.wait(30)
    sent = fields(sender.stdout)
    if sender.returncode != 0 or receiver.returncode != 0 or "records" not in received:
        return {"status": "failed"}
    records = int(received["records"])
    # The receiver's count of whole records must be exactly what was sent.
    if records != int(sent.get("records", "-1")):
        return {"status": "failed: sent %s records, received %d" % (sent.get("records"), records)}
    seconds = float(received["seconds"])
    return {
        "events_per_s": records / seconds,
        "mb_per_s": int(received["bytes"]) / seconds / 1e6,
        "cpu_us_sender": float(sent["cpuSeconds"]) / records * 1e6,
        "cpu_us_receiver": float(received["cpuSeconds"]) / records * 1e6,
        "status": "ok",
    }


# Engine -------------------------------------------------------------------

LOG4CXX = """log4j.rootLogger=INFO, F
log4j.appender.F=org.apache.log4j.FileAppender
log4j.appender.F.File=node.log
log4j.appender.F.Append=false
log4j.appender.F.layout=org.apache.log4j.PatternLayout
log4j.appender.F.layout.ConversionPattern=%d %p %c - %m%n
"""


def wait_for(predicate, timeout, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return None


def file_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class EngineRun:
    """One configuration: records helper, two nodes, their plug-ins."""

    counter = 0

    def __init__(self, args, zookeeper, payload, batch, threads, rate=0, no_delay=False, extra=()):
        EngineRun.counter += 1
        self.args = args
        self.label = "p%d-b%d-t%d%s" % (payload, batch, threads, "-r%d" % rate if rate else "")
        self.dir = os.path.join(args.run_dir, "%02d-%s" % (EngineRun.counter, self.label))
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.namespace = "/cross-node-%d-%d" % (os.getpid(), EngineRun.counter)
        self.zookeeper = zookeeper
        self.manager_status = os.path.join(self.dir, "manager.status")
        self.sink_status = os.path.join(self.dir, "sink.status")
        plugins = os.path.join(args.bench_dir, "plugins")
        manager = [
            "sourceNode=bench-source", "sinkNode=bench-sink",
            "sourceLibrary=" + os.path.join(plugins, "libBenchSource.so"),
            "sinkLibrary=" + os.path.join(plugins, "libBenchSink.so"),
            "statusFile=" + self.manager_status,
            "source.payloadSize=%d" % payload, "source.batch=64", "source.rate=%d" % rate,
            "sink.statusFile=" + self.sink_status, "sink.warmupMillis=%d" % int(args.warmup * 1000),
            "sourceRecord.sendingBatchSize=%d" % batch,
            # Paced sources are called every 100 µs and emit what is due.
            "sourceRecord.timerInterval=%d" % (100 if rate else 0),
            "sinkRecord.timerInterval=100000",
        ] + list(extra)
        encoded = base64.b64encode(" ".join(manager).encode()).decode().rstrip("=")
        common = "threads=%d\ntcpNoDelay=%s\n" % (threads, "true" if no_delay else "false")
        self.records = {
            "bench-source": common + "managerLibrary=%s\nmanagerParameters=%s\n" % (
                os.path.join(plugins, "libBenchManager.so"), encoded),
            "bench-sink": common,
        }
        self.threads = threads
        self.processes = []
        self.helper = None
        self.nodes = {}

    def node_dir(self, name):
        path = os.path.join(self.dir, name)
        os.makedirs(path, exist_ok=True)
        with open(os.path.join(path, "node.properties"), "w") as f:
            f.write("zookeeperHostsList=%s\nzookeeperNamespace=%s\n" % (self.zookeeper, self.namespace))
        with open(os.path.join(path, "log4cxx.properties"), "w") as f:
            f.write(LOG4CXX)
        return path

    def start_node(self, name, manager):
        path = self.node_dir(name)
        argv = [self.args.node_program, "--nodeName", name, "--host", "127.0.0.1", "--port", str(free_port()),
                "--threads", str(self.threads)]
        if manager:
            argv += ["--managerNode", name]
        out = open(os.path.join(path, "stdout.log"), "w")
        process = subprocess.Popen(argv, cwd=path, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.processes.append(process)
        self.nodes[name] = process
        return path

    def start(self):
        """Returns None once events flow, else why not."""
        argv = [os.path.join(self.args.bench_dir, "cross_node_records"), self.zookeeper, self.namespace]
        argv += ["%s=%s" % item for item in self.records.items()]
        self.helper = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.helper.stdout.readline().strip() != "ready":
            return "the records helper did not start"
        source_dir = self.start_node("bench-source", True)
        if not wait_for(lambda: "ready to accept connections" in file_text(os.path.join(source_dir, "node.log")), 20):
            return "the source node did not come up"
        self.start_node("bench-sink", False)
        status = wait_for(lambda: self.manager_line(), 30)
        if status != "running":
            return "manager: " + (status or "no outcome") + " (" + self.manager_status + ")"
        if not wait_for(lambda: int(read_status(self.sink_status).get("events", "0")) > 0, 20):
            return "no event reached the sink (" + self.dir + ")"
        return None

    def manager_line(self):
        for line in file_text(self.manager_status).splitlines():
            if line == "running" or line.startswith("FAILED"):
                return line
        for process in self.processes:
            if process.poll() is not None:
                return "a node exited with status %d" % process.returncode
        return None

    def sample(self):
        status = read_status(self.sink_status)
        return {
            "events": int(status.get("events", "0")),
            "bytes": int(status.get("payloadBytes", "0")),
            "last": int(status.get("lastNanos", "0")),
            "cpu": {name: cpu_seconds(p.pid) for name, p in self.nodes.items()},
            "status": status,
        }

    def measure(self, window):
        time.sleep(self.args.warmup)
        first = self.sample()
        time.sleep(window)
        last = self.sample()
        events = last["events"] - first["events"]
        seconds = (last["last"] - first["last"]) / 1e9
        if events <= 0 or seconds <= 0:
            return {"status": "stalled"}
        cpu = {name: (last["cpu"][name] - first["cpu"][name]) / events * 1e6 for name in self.nodes}
        status = last["status"]
        # Payloads under 8 bytes carry no send time.
        measured = int(status.get("latencyEvents", "0")) > 0

        def micros(key):
            return int(status.get(key, "0")) / 1e3 if measured else None

        return {
            "events_per_s": events / seconds,
            "mb_per_s": (last["bytes"] - first["bytes"] + HEADER_SIZE * events) / seconds / 1e6,
            "cpu_us_sender": cpu["bench-source"],
            "cpu_us_receiver": cpu["bench-sink"],
            "p50_us": micros("p50Nanos"),
            "p99_us": micros("p99Nanos"),
            "p999_us": micros("p999Nanos"),
            "status": "ok",
        }

    def stop(self):
        for process in reversed(self.processes):
            stop(process)
        if self.helper is not None:
            try:
                self.helper.stdin.close()
            except OSError:
                pass
            stop(self.helper)


def run_engine(args, zookeeper, payload, batch, threads, rate=0, no_delay=False, extra=(), seconds=None):
    run = EngineRun(args, zookeeper, payload, batch, threads, rate, no_delay, extra)
    try:
        why = run.start()
        if why is not None:
            return {"status": "failed: " + why}
        return run.measure(args.seconds if seconds is None else seconds)
    finally:
        run.stop()


# Scaling ------------------------------------------------------------------

# Counter placements: the nodes named in counterNodes, slice i on entry i
# modulo their count.
PLACEMENTS = (("second", "bench-sink"), ("spread", "bench-source,bench-sink"))


def scaling_extra(args, slices, nodes, rounds, rate):
    """The manager entries of one scaling run; `rate` is the sources' total
    rate, 0 for as fast as each source forwards."""
    plugins = os.path.join(args.bench_dir, "plugins")
    per_slice = -(-rate // args.scaling_sources) if rate else 0
    return (
        "sourceSlices=%d" % args.scaling_sources,
        "source.keyCount=1000", "source.keyStep=251",
        # Up to 1024 events every 100 µs per source slice, never more than
        # 4096 ahead of its forwarding: a source with its own backlog full
        # waits for the next timer instead of spinning on a pool thread.
        "source.batch=1024", "source.maxBacklog=4096", "source.rate=%d" % per_slice,
        "counterSlices=%d" % slices, "counterNodes=" + nodes,
        "counterLibrary=" + os.path.join(plugins, "libBenchCounter.so"),
        "counter.hashRounds=%d" % rounds,
        "counterRecord.sendingBatchSize=65536",
        # 100 events per processing pass instead of 10: every pass ends by
        # handing the slice back to the node's scheduler, and with hash work
        # that hand-over (a pool thread woken for each pass) took a good
        # share of each counter slice's time.
        "counterRecord.processingBatchSize=100",
    )


def scaling_run(args, zookeeper, placement, nodes, rounds, slices, rate):
    """The best of --scaling-rounds runs of one configuration: other work on
    a shared machine only ever slows a run down."""
    results = []
    for _ in range(args.scaling_rounds):
        results.append(run_engine(args, zookeeper, 100, 65536, args.scaling_threads,
                                  extra=scaling_extra(args, slices, nodes, rounds, rate)
                                  + ("sourceRecord.timerInterval=100",), seconds=args.scaling_seconds))
    good = [r for r in results if r["status"] == "ok"]
    result = max(good, key=lambda r: r["events_per_s"]) if good else results[0]
    row = {"kind": "scale-" + placement, "payload": 100, "batch": 65536, "threads": args.scaling_threads,
           "tcp_no_delay": 0, "rate": rate, "sources": args.scaling_sources, "slices": slices,
           "hash_rounds": rounds}
    row.update(result)
    if result["status"] == "ok":
        row["cpu_us_total"] = row["cpu_us_sender"] + row["cpu_us_receiver"]
        # CPU seconds per second of both nodes: what the machine gave the
        # pipeline. Flat across slice counts means the cores ran out, not
        # the engine's parallelism.
        row["cores"] = row["events_per_s"] * row["cpu_us_total"] / 1e6
    return row


def run_scaling(args, zookeeper):
    """The scaling rows, each with its ratios to the 1-slice run of its
    placement and counter work.

    The bare counter keeps up with what the sources send, so they run as
    fast as they forward. A counter with hash work does not, and the engine
    queues whatever a slower stage cannot take yet without bound; so those
    runs are paced: a calibration run (1 slice, sources unpaced, not
    reported) gives the 1-slice rate c, and the run with n slices offers
    1.25 * n * c events/s, enough to keep every slice busy while the queue
    in front of the counter grows only by the surplus."""
    rows = []
    print("scaling: load average %.1f %.1f %.1f before the runs" % os.getloadavg(), flush=True)
    # The same sources straight into the sink: what the pipeline carries
    # without a counter, the ceiling of every bare-counter figure.
    reference = scaling_run(args, zookeeper, "none", "", 0, 0, 0)
    rows.append(reference)
    failed = reference["status"] != "ok"
    print("scaling, no counter: %s" % (number(reference.get("events_per_s"), 0)
                                       if reference["status"] == "ok" else reference["status"]), flush=True)
    for rounds in ([0] + ([args.scaling_hash_rounds] if args.scaling_hash_rounds > 0 else [])):
        for placement, nodes in PLACEMENTS:
            calibrated = None
            if rounds:
                probe = scaling_run(args, zookeeper, placement, nodes, rounds, 1, 0)
                calibrated = probe.get("events_per_s")
                if probe["status"] != "ok":
                    rows.append(probe)
                    failed = True
                    continue
            base = None
            for slices in args.scaling_slices:
                rate = int(1.25 * slices * calibrated) if calibrated else 0
                row = scaling_run(args, zookeeper, placement, nodes, rounds, slices, rate)
                if row["status"] == "ok":
                    if slices == 1:
                        base = row
                    if base is not None:
                        row["ratio_slices_1"] = row["events_per_s"] / base["events_per_s"]
                        row["cpu_ratio_slices_1"] = row["cpu_us_total"] / base["cpu_us_total"]
                failed = failed or row["status"] != "ok"
                rows.append(row)
                print("scaling %s, hash rounds %d, %d counter slices%s: %s" % (
                    placement, rounds, slices, ", offered %d events/s" % rate if rate else "",
                    number(row.get("events_per_s"), 0) if row["status"] == "ok" else row["status"]), flush=True)
    return rows, failed


def print_scaling(rows):
    heads = ["placement", "hash", "slices", "offered/s", "events/s", "x 1 slice", "x raw 64K", "cpu us/ev node1",
             "cpu us/ev node2", "cpu us/ev sum", "cpu x 1 slice", "cores", "status"]
    table = [heads]
    for row in rows:
        def cell(key, form):
            value = row.get(key)
            return form % value if isinstance(value, float) else number(value)
        table.append([row["kind"][len("scale-"):], str(row["hash_rounds"]), str(row["slices"]),
                      str(row["rate"]) if row["rate"] else "max", cell("events_per_s", "%.0f"),
                      cell("ratio_slices_1", "%.2f"), cell("ratio_raw_batch", "%.3f"),
                      cell("cpu_us_sender", "%.3f"), cell("cpu_us_receiver", "%.3f"), cell("cpu_us_total", "%.3f"),
                      cell("cpu_ratio_slices_1", "%.2f"), cell("cores", "%.2f"), row["status"]])
    widths = [max(len(r[i]) for r in table) for i in range(len(heads))]
    for r in table:
        print("  ".join(c.rjust(w) if 0 < i < len(heads) - 1 else c.ljust(w)
                        for i, (c, w) in enumerate(zip(r, widths))))


# Overload -----------------------------------------------------------------

# What the overload rows must keep to (the target table's first row).
RSS_MARGIN = 256 << 20
OVERLOAD_P99_US = 100000.0


def rss_bytes(pid):
    """VmRSS of a process in bytes, 0 once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def queue_peaks(path):
    """The largest queue figure the performance reports gave per slice uid
    ("queue NODE UID BYTES" lines of the bench manager's status file)."""
    peaks = {}
    for line in file_text(path).splitlines():
        words = line.split()
        if len(words) == 4 and words[0] == "queue":
            uid = int(words[2])
            peaks[uid] = max(peaks.get(uid, 0), int(words[3]))
    return peaks


def overload_run(args, zookeeper, threads, spin_ns):
    """An unpaced source (no backlog bound of its own) into a sink on the
    other node, for --overload-seconds from the first event: each node's
    RSS every 0.25 s, the sink's rate and latency, the queue figures of the
    performance reports. spin_ns > 0 slows the sink down by that much busy
    work per event."""
    extra = ("sink.spinNanos=%d" % spin_ns,) if spin_ns else ()
    run = EngineRun(args, zookeeper, 100, 65536, threads, extra=extra)
    for name in run.records:
        run.records[name] += "performanceMetricsInterval=250000\n"
    row = {"kind": "overload-slow" if spin_ns else "overload", "payload": 100, "batch": 65536,
           "threads": threads, "tcp_no_delay": 0, "rate": 0, "spin_ns": spin_ns}
    try:
        why = run.start()
        if why is not None:
            row["status"] = "failed: " + why
            return row
        start = {name: rss_bytes(p.pid) for name, p in run.nodes.items()}
        first = run.sample()
        began = time.time()
        samples = []
        while True:
            now = time.time() - began
            samples.append((now, {name: rss_bytes(p.pid) for name, p in run.nodes.items()}))
            if now >= args.overload_seconds or any(p.poll() is not None for p in run.processes):
                break
            time.sleep(0.25)
        last = run.sample()
        elapsed = samples[-1][0]
        events = last["events"] - first["events"]
        status = last["status"]
        middle = next(s for s in samples if s[0] >= elapsed / 2)
        growth = {}
        for name in run.nodes:
            peak = max(s[1][name] for s in samples)
            growth[name] = peak - start[name]
            span = elapsed - middle[0]
            row["mb_per_s_growth_" + name] = ((samples[-1][1][name] - middle[1][name]) / span / 1e6
                                              if span > 0 else 0.0)
            row["rss_start_" + name] = start[name]
            row["rss_peak_" + name] = peak
        peaks = queue_peaks(run.manager_status)
        row.update({
            "events_per_s": events / elapsed if elapsed > 0 else 0.0,
            "rss_growth_max": max(growth.values()),
            "queue_source": peaks.get(1, 0),
            "queue_sink": peaks.get(2, 0),
            "p50_us": int(status.get("p50Nanos", "0")) / 1e3,
            "p99_us": int(status.get("p99Nanos", "0")) / 1e3,
            "status": "ok" if events > 0 else "stalled",
        })
        return row
    finally:
        run.stop()


def run_overload(args, zookeeper):
    """Each thread count at full load, then with a sink 10 times slower
    than the full-load run's sink rate."""
    rows = []
    for threads in args.overload_threads:
        full = overload_run(args, zookeeper, threads, 0)
        rows.append(full)
        print("overload threads %d: %s" % (threads, overload_text(full)), flush=True)
        if full["status"] == "ok" and full["events_per_s"] > 0:
            slow = overload_run(args, zookeeper, threads, int(10 * 1e9 / full["events_per_s"]))
            rows.append(slow)
            print("overload threads %d, sink 10 x slower: %s" % (threads, overload_text(slow)), flush=True)
    return rows, any(r["status"] != "ok" for r in rows)


def overload_text(row):
    if row["status"] != "ok":
        return row["status"]
    return "%.0f events/s, RSS +%.0f MB at most, queues %.1f / %.1f MB, p99 %.1f ms" % (
        row["events_per_s"], row["rss_growth_max"] / 1e6, row["queue_source"] / 1e6, row["queue_sink"] / 1e6,
        row["p99_us"] / 1e3)


def print_overload(rows):
    heads = ["threads", "sink", "events/s", "RSS src MB", "RSS sink MB", "growth src MB/s", "growth sink MB/s",
             "queue src MB", "queue sink MB", "p50 ms", "p99 ms", "RSS bound", "status"]
    table = [heads]
    for row in rows:
        if row["status"] != "ok":
            table.append([str(row["threads"]), "slow" if row["spin_ns"] else "full"] + ["-"] * 10 + [row["status"]])
            continue

        def rss(name):
            return "%.0f -> %.0f" % (row["rss_start_" + name] / 1e6, row["rss_peak_" + name] / 1e6)

        table.append([str(row["threads"]), "10x slower" if row["spin_ns"] else "full", "%.0f" % row["events_per_s"],
                      rss("bench-source"), rss("bench-sink"), "%.1f" % row["mb_per_s_growth_bench-source"],
                      "%.1f" % row["mb_per_s_growth_bench-sink"], "%.1f" % (row["queue_source"] / 1e6),
                      "%.1f" % (row["queue_sink"] / 1e6), "%.2f" % (row["p50_us"] / 1e3),
                      "%.2f" % (row["p99_us"] / 1e3), "met" if row["rss_growth_max"] < RSS_MARGIN else "MISSED",
                      row["status"]])
    widths = [max(len(r[i]) for r in table) for i in range(len(heads))]
    for r in table:
        print("  ".join(c.rjust(w) if 1 < i < len(heads) - 1 else c.ljust(w)
                        for i, (c, w) in enumerate(zip(r, widths))))


# Targets ------------------------------------------------------------------


def local_rows(path):
    """The rows of a CSV that an earlier step of the bench wrote
    (bench_pipeline_local's, the demo's), empty when it did not run."""
    try:
        with open(path) as f:
            return list(csv.DictReader(f))
    except OSError:
        return []


def print_targets(rows, local_csv, demo_csv):
    """Every target with its measured figure and whether it is met; a
    figure that was not measured in this run is named so."""
    lines = []

    def add(what, target, measured, met):
        verdict = "not measured" if met is None else ("met" if met else "MISSED")
        lines.append((what, target, measured, verdict))

    ok = [r for r in rows if r.get("status") == "ok"]

    def engine(batch, threads):
        return next((r for r in ok if r["kind"] == "engine" and r["payload"] == 100 and r["batch"] == batch
                     and r["threads"] == threads), None)

    for threads in (1, 4):
        r = engine(1, threads)
        add("cross-node, sendingBatchSize 1 (defaults), %d thread%s" % (threads, "s" if threads > 1 else ""),
            ">= 2.5 x raw one frame per record", "%.2f x" % r["ratio_raw_record"] if r else "-",
            r["ratio_raw_record"] >= 2.5 if r else None)
    for threads in (1, 4):
        r = engine(65536, threads)
        add("cross-node, 64 KiB batches, %d thread%s" % (threads, "s" if threads > 1 else ""),
            ">= 15 x raw one frame per record; <= 0.3 us CPU/event (both nodes)",
            "%.2f x, %.2f us" % (r["ratio_raw_record"], r["cpu_us_total"]) if r else "-",
            (r["ratio_raw_record"] >= 15 and r["cpu_us_total"] <= 0.3) if r else None)
    for batch in (1, 65536):
        r = next((x for x in ok if x["kind"] == "latency" and x["batch"] == batch), None)
        add("latency at 10 %% of peak, sendingBatchSize %d%s" % (batch, ", %d threads" % r["threads"] if r else ""),
            "p50 <= 1 ms, p99 <= 5 ms", "p50 %.2f ms, p99 %.2f ms" % (r["p50_us"] / 1e3, r["p99_us"] / 1e3) if r
            else "-", (r["p50_us"] <= 1000 and r["p99_us"] <= 5000) if r else None)

    def local(pipeline, batching, threads, placement="any", path="engine"):
        return next((r for r in local_csv if r["pipeline"] == pipeline and r["batching"] == batching
                     and r["path"] == path and int(r["threads"]) == threads
                     and r.get("placement", "any") == placement), None)

    # The producer and the processing thread unpinned and on two cores
    # against the ring baseline of the same placement; the cost on one core.
    for placement in ("any", "two cores"):
        r = local("source->counter->sink", "node", 1, placement)
        ratio = float(r["ratio_to_ring"]) if r and r.get("ratio_to_ring") else None
        add("local source -> counter -> sink, 1 thread, %s" % ("unpinned" if placement == "any" else placement),
            ">= 0.3 x ring", "%.3f x" % ratio if ratio else "-", ratio >= 0.3 if ratio else None)
    r = local("source->counter->sink", "node", 1, "one core")
    add("local source -> counter -> sink, 1 thread, one core", "<= 0.3 us CPU/event",
        "%.3f us" % float(r["cpu_us_per_event"]) if r else "-", float(r["cpu_us_per_event"]) <= 0.3 if r else None)

    for batching in ("node", "slice"):
        base = local("source->counter->sink", batching, 1) or local("source->counter->sink", "node", 1)
        for threads in (2, 4):
            r = local("source->counter->sink", batching, threads)
            add("local, threads 1 -> %d, %s-level batches" % (threads, batching),
                ">= 0.95 x 1 thread (best of 3 rounds)",
                "%.2f x" % (float(r["events_per_s"]) / float(base["events_per_s"])) if r and base else "-",
                float(r["events_per_s"]) >= 0.95 * float(base["events_per_s"]) if r and base else None)

    r = next(iter(demo_csv), None)
    rate = float(r["sink_lines_per_s"]) if r and r.get("sink_lines_per_s") else None
    add("the demo, default engine settings", ">= 220000 events/s at its sink (4 x 55000)",
        "%.0f events/s (%.2f x 55000)" % (rate, rate / 55000) if rate else "-", rate >= 220000 if rate else None)

    over = [r for r in ok if r["kind"].startswith("overload")]
    for r in over:
        add("overload, %d threads, %s sink" % (r["threads"], "10x slower" if r["spin_ns"] else "full-speed"),
            "RSS <= start + 256 MiB; p99 <= 100 ms at full load",
            "RSS +%.0f MB, queues %.1f/%.1f MB, p99 %.1f ms" % (r["rss_growth_max"] / 1e6, r["queue_source"] / 1e6,
                                                             r["queue_sink"] / 1e6, r["p99_us"] / 1e3),
            r["rss_growth_max"] < RSS_MARGIN and (r["spin_ns"] or r["p99_us"] <= OVERLOAD_P99_US))
    if not over:
        add("overload", "RSS <= start + 256 MiB", "-", None)
    add("failure, overload and agreement process tests", "green", "ctest -L e2e", None)

    for placement in ("second", "spread"):
        for slices, target in ((2, 1.8), (4, 3.0)):
            r = next((x for x in ok if x["kind"] == "scale-" + placement and x["hash_rounds"] > 0
                      and x["slices"] == slices), None)
            if r is None:
                continue
            add("counter, 100 hash rounds, 1 -> %d slices (%s)" % (slices, placement), ">= %.1f x" % target,
                "%.2f x" % r["ratio_slices_1"] if r.get("ratio_slices_1") else "-",
                r["ratio_slices_1"] >= target if r.get("ratio_slices_1") else None)

    heads = ("what", "target", "measured", "verdict")
    widths = [max(len(x[i]) for x in [heads] + lines) for i in range(4)]
    for line in [heads] + lines:
        print("  ".join(c.ljust(w) for c, w in zip(line, widths)))


# Report -------------------------------------------------------------------

COLUMNS = ["kind", "payload", "batch", "threads", "tcp_no_delay", "rate", "sources", "slices", "events_per_s",
           "mb_per_s", "cpu_us_sender", "cpu_us_receiver", "cpu_us_total", "ratio_raw_record", "ratio_raw_batch",
           "hash_rounds", "ratio_slices_1", "cpu_ratio_slices_1", "cores", "p50_us", "p99_us", "p999_us", "status"]


def number(value, digits=2):
    if value is None or value == "":
        return "-"
    if isinstance(value, float):
        return ("%." + str(digits) + "f") % value
    return str(value)


def print_table(rows):
    heads = ["kind", "payload", "batch", "thr", "events/s", "MB/s", "x raw 1/frame", "x raw 64K",
             "cpu us/ev src", "cpu us/ev sink", "cpu us/ev sum", "p50 us", "p99 us", "p99.9 us", "status"]
    keys = ["kind", "payload", "batch", "threads", "events_per_s", "mb_per_s", "ratio_raw_record",
            "ratio_raw_batch", "cpu_us_sender", "cpu_us_receiver", "cpu_us_total", "p50_us", "p99_us", "p999_us",
            "status"]
    table = [heads]
    for row in rows:
        cells = []
        for key in keys:
            value = row.get(key)
            if key == "events_per_s" and isinstance(value, float):
                cells.append("%.0f" % value)
            elif key in ("p50_us", "p99_us", "p999_us") and isinstance(value, float):
                cells.append("%.1f" % value)
            elif key.startswith("cpu") and isinstance(value, float):
                cells.append("%.3f" % value)
            else:
                cells.append(number(value))
        table.append(cells)
    widths = [max(len(r[i]) for r in table) for i in range(len(heads))]
    for r in table:
        print("  ".join(cell.rjust(w) if i not in (0, len(heads) - 1) else cell.ljust(w)
                        for i, (cell, w) in enumerate(zip(r, widths))))


def scaling_plot(rows, out):
    """The gnuplot commands of the scaling panel (events/s as a ratio to 1
    slice, per placement and counter work, beside linear growth); empty
    without scaling rows."""
    scale = [r for r in rows if r["kind"].startswith("scale-") and isinstance(r.get("ratio_slices_1"), float)]
    if not scale:
        return ""
    data = os.path.join(out, "cross_node_scaling.dat")
    lines = sorted({(r["kind"], r["hash_rounds"]) for r in scale}, key=lambda k: (k[1], k[0]))
    slices = sorted({r["slices"] for r in scale})
    with open(data, "w") as f:
        f.write("# counter-slices " + " ".join("%s/hash%d" % line for line in lines) + "\n")
        for n in slices:
            values = []
            for kind, rounds in lines:
                match = [r["ratio_slices_1"] for r in scale
                         if r["kind"] == kind and r["hash_rounds"] == rounds and r["slices"] == n]
                values.append("%f" % match[0] if match else "NaN")
            f.write("%d %s\n" % (n, " ".join(values)))
    series = ", ".join("'%s' using 1:%d with linespoints lw 2 title 'counter%s on %s'" % (
        data, i + 2, " + %d hash rounds" % rounds if rounds else "",
        "the second node" if kind == "scale-second" else "both nodes") for i, (kind, rounds) in enumerate(lines))
    return """set title 'Counter scaling: events/s at the sink as a ratio to 1 counter slice (same placement and work, same run)'
unset logscale
set style data linespoints
set xlabel 'counter slices'
set ylabel 'x 1 slice'
set xtics (%s) norotate
set xrange [0.8:%f]
set yrange [0:%f]
set key top left
plot %s, x with lines dt 2 lc rgb 'black' title 'linear'
""" % (", ".join(str(n) for n in slices), max(slices) + 0.2, max(slices) + 0.5, series)


def write_plot(rows, out):
    if shutil.which("gnuplot") is None:
        print("gnuplot not installed: no plot (scripts/install-deps.sh installs it)")
        return
    data = os.path.join(out, "cross_node.dat")
    engine = [r for r in rows if r["kind"] == "engine" and isinstance(r.get("events_per_s"), float)]
    with open(data, "w") as f:
        if engine:
            # Each engine configuration beside the two raw baselines of its
            # payload size.
            f.write("# configuration engine raw-frame-per-record raw-64KiB-frames\n")
            for row in engine:
                raw = row.get("raw", {})
                f.write("p%s/b%s/t%s %f %f %f\n" % (row["payload"], row["batch"], row["threads"],
                                                    row["events_per_s"], raw.get("record") or 0,
                                                    raw.get("batch") or 0))
            series = ("using 2:xtic(1) title 'engine', '' using 3 title 'raw, frame per record', "
                      "'' using 4 title 'raw, 64 KiB frames'")
        else:
            f.write("# configuration raw\n")
            for row in rows:
                if row["kind"] == "raw" and isinstance(row.get("events_per_s"), float):
                    f.write("raw/p%s/%s %f\n" % (row["payload"], row["batch"], row["events_per_s"]))
            series = "using 2:xtic(1) title 'raw framed TCP'"
    png = os.path.join(out, "cross_node.png")
    histogram = """set title 'Cross-node pipeline vs raw loopback framing (payload/sendingBatchSize/threads)'
set ylabel 'events/s'
set logscale y
set grid ytics
set style data histograms
set style histogram cluster gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set xtics rotate by -45
set key top left
plot '%s' %s
""" % (data, series)
    scaling = scaling_plot(rows, out)
    if scaling:
        script = "set terminal png size 1400,1300\nset output '%s'\nset multiplot layout 2,1\n%s%s" \
                 "unset multiplot\n" % (png, histogram, scaling)
    else:
        script = "set terminal png size 1400,700\nset output '%s'\n%s" % (png, histogram)
    result = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if result.returncode != 0:
        print("gnuplot failed: " + result.stderr.strip())
    else:
        print("plot: " + png)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--out", default=None)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--warmup", type=float, default=1.0)
    parser.add_argument("--payloads", default="0,100,1000")
    parser.add_argument("--batches", default="1,65536")
    parser.add_argument("--threads", default="1,2,4")
    parser.add_argument("--latency-threads", default="2")
    parser.add_argument("--node-program", default=None, help="default: BUILD/bin/Corvalinthus (release)")
    parser.add_argument("--raw-rounds", type=int, default=3)
    parser.add_argument("--engine-rounds", type=int, default=2,
                        help="rounds of every grid configuration, the thread counts in turn; each keeps its best")
    parser.add_argument("--raw-only", action="store_true")
    parser.add_argument("--no-features", action="store_true",
                        help="skip the cost-of-features runs (batching modes, batch types, event logging)")
    scaling = parser.add_mutually_exclusive_group()
    scaling.add_argument("--no-scaling", action="store_true", help="skip the counter-scaling runs")
    scaling.add_argument("--scaling-only", action="store_true",
                         help="run only the counter-scaling runs (and the raw baseline of 100-byte payloads)")
    parser.add_argument("--scaling-slices", default="1,2,4")
    parser.add_argument("--scaling-seconds", type=float, default=2.0, help="window of each scaling run")
    parser.add_argument("--scaling-rounds", type=int, default=2,
                        help="runs of each scaling configuration, the best one kept")
    parser.add_argument("--scaling-sources", type=int, default=2, help="source slices in the scaling runs")
    parser.add_argument("--scaling-hash-rounds", type=int, default=100,
                        help="hash work per event of the loaded counter runs (0: bare counter only)")
    parser.add_argument("--scaling-threads", type=int, default=6, help="threads of each node in the scaling runs")
    overload = parser.add_mutually_exclusive_group()
    overload.add_argument("--no-overload", action="store_true", help="skip the overload runs")
    overload.add_argument("--overload-only", action="store_true",
                          help="run only the overload runs (and the raw baseline of 100-byte payloads)")
    parser.add_argument("--overload-seconds", type=float, default=5.0,
                        help="length of each overload run (60 for the long form)")
    parser.add_argument("--overload-threads", default="1,2,4,8")
    args = parser.parse_args()
    args.scaling_slices = [int(n) for n in args.scaling_slices.split(",")]
    args.overload_threads = [int(n) for n in args.overload_threads.split(",")]
    if args.scaling_only or args.overload_only:
        args.payloads = "100"
    if args.scaling_slices[0] != 1:
        parser.error("--scaling-slices must start with 1, the baseline of the ratios")
    # The nodes run in directories of their own: every path given here is
    # made absolute first.
    args.build = os.path.abspath(args.build)
    args.bench_dir = os.path.join(args.build, "bench")
    args.out = os.path.abspath(args.out or args.bench_dir)
    args.node_program = os.path.abspath(args.node_program or os.path.join(args.build, "bin", "Corvalinthus"))
    payloads = [int(p) for p in args.payloads.split(",")]
    batches = [int(b) for b in args.batches.split(",")]
    thread_counts = [int(t) for t in args.threads.split(",")]
    latency_threads = [int(t) for t in args.latency_threads.split(",")]
    os.makedirs(args.out, exist_ok=True)

    rows = []
    raw = {}
    for payload in payloads:
        for mode in ("record", "batch"):
            # The best of a few rounds: other work on a shared machine only
            # ever slows a round down, and a high baseline keeps the ratios
            # honest.
            rounds = [run_raw(args, payload, mode) for _ in range(args.raw_rounds)]
            good = [r for r in rounds if r["status"] == "ok"]
            result = max(good, key=lambda r: r["events_per_s"]) if good else rounds[0]
            raw[(payload, mode)] = result.get("events_per_s")
            row = {"kind": "raw", "payload": payload, "batch": "1/frame" if mode == "record" else "64K",
                   "threads": 1, "tcp_no_delay": 0, "rate": 0}
            row.update(result)
            rows.append(row)
            print("raw payload %d %s: %s events/s" % (payload, mode, number(result.get("events_per_s"), 0)),
                  flush=True)

    failed = False
    if not args.raw_only:
        work = tempfile.mkdtemp(prefix="cross-node-")
        args.run_dir = os.path.join(work, "runs")
        zk_dir = os.path.join(work, "zk")
        zookeeper = subprocess.run(["bash", os.path.join(ROOT, "scripts", "zk-test-server.sh"), "start", zk_dir],
                                   stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
        try:
            peaks = {}
            only = args.scaling_only or args.overload_only
            grid = [] if only else payloads
            for payload in grid:
                for batch in batches:
                    # The thread counts take turns, round after round, and
                    # each keeps its best round: the machine's speed drifts
                    # over a run, and the thread counts are compared with
                    # one another.
                    best = {}
                    for _ in range(max(1, args.engine_rounds)):
                        for threads in thread_counts:
                            result = run_engine(args, zookeeper, payload, batch, threads)
                            failed = failed or result["status"] != "ok"
                            print("engine payload %d batch %d threads %d: %s" % (
                                payload, batch, threads, number(result.get("events_per_s"), 0)
                                if result["status"] == "ok" else result["status"]), flush=True)
                            # A round that delivered beats one that did not, then the faster.
                            best[threads] = max(best.get(threads, result), result,
                                                key=lambda r: (r["status"] == "ok", r.get("events_per_s") or 0))
                    for threads in thread_counts:
                        result = best[threads]
                        peaks[(payload, batch, threads)] = result.get("events_per_s")
                        row = {"kind": "engine", "payload": payload, "batch": batch, "threads": threads,
                               "tcp_no_delay": 0, "rate": 0}
                        row.update(result)
                        rows.append(row)
            for batch in [] if only else batches:
                for threads in latency_threads:
                    peak = peaks.get((100, batch, threads))
                    if not peak:
                        continue
                    rate = max(1, int(peak * 0.1))
                    result = run_engine(args, zookeeper, 100, batch, threads, rate=rate, no_delay=True)
                    row = {"kind": "latency", "payload": 100, "batch": batch, "threads": threads,
                           "tcp_no_delay": 1, "rate": rate}
                    row.update(result)
                    rows.append(row)
                    failed = failed or result["status"] != "ok"
                    print("latency batch %d threads %d at %d events/s: p50 %s us, p99 %s us" % (
                        batch, threads, rate, number(result.get("p50_us"), 1), number(result.get("p99_us"), 1)),
                        flush=True)
            # Cost of features: the sending side's batching mode and batch
            # type, and event logging (file checkpoints on both operators,
            # then also the source's in-memory log of sent events, which the
            # sink's checkpoints acknowledge), against the default
            # (node-level, direct, no logging) of the same run.
            if not args.no_features and not only:
                checkpoints = os.path.join(args.run_dir, "checkpoints")
                logging_on = ("sourceRecord.logging=1", "sinkRecord.logging=1",
                              "sourceRecord.checkPointDestination=" + checkpoints,
                              "sinkRecord.checkPointDestination=" + checkpoints)
                for kind, extra in (("nodelevel", ()),
                                    ("slicelevel", ("sourceRecord.networkBatchingMode=sliceLevel",)),
                                    ("delegated", ("sourceRecord.bufferBatchType=1",)),
                                    ("logging", logging_on),
                                    ("logging+eventlog", logging_on + ("sourceRecord.inMemoryEventLogging=true",))):
                    result = run_engine(args, zookeeper, 100, 65536, 1, extra=extra)
                    row = {"kind": kind, "payload": 100, "batch": 65536, "threads": 1, "tcp_no_delay": 0,
                           "rate": 0}
                    row.update(result)
                    rows.append(row)
                    failed = failed or result["status"] != "ok"
                    print("feature %s: %s" % (kind, number(result.get("events_per_s"), 0)
                                              if result["status"] == "ok" else result["status"]), flush=True)
            if not args.no_overload and not args.scaling_only:
                over_rows, over_failed = run_overload(args, zookeeper)
                rows += over_rows
                failed = failed or over_failed
            if not args.no_scaling and not args.overload_only:
                scale_rows, scale_failed = run_scaling(args, zookeeper)
                rows += scale_rows
                failed = failed or scale_failed
        finally:
            subprocess.run(["bash", os.path.join(ROOT, "scripts", "zk-test-server.sh"), "stop", zk_dir])
        if not failed:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("runs kept for inspection in " + args.run_dir)

    for row in rows:
        if isinstance(row.get("cpu_us_sender"), float):
            row["cpu_us_total"] = row["cpu_us_sender"] + row["cpu_us_receiver"]
        rate = row.get("events_per_s")
        base = {"record": raw.get((row["payload"], "record")), "batch": raw.get((row["payload"], "batch"))}
        row["raw"] = base
        if isinstance(rate, float):
            row["ratio_raw_record"] = rate / base["record"] if base["record"] else None
            row["ratio_raw_batch"] = rate / base["batch"] if base["batch"] else None

    print()
    print("Cross-node pipeline (noorder, source -> sink over loopback) against raw framed TCP, %gs windows" %
          args.seconds)
    print_table(rows)
    scale_rows = [r for r in rows if r["kind"].startswith("scale-")]
    if scale_rows:
        print()
        print("Counter scaling (source x%d -> counter x N -> sink, 100-byte payloads, %d threads per node, nproc %d, "
              "load average %.1f after the runs; cores = CPU seconds per second of both nodes)" %
              ((args.scaling_sources, args.scaling_threads, os.cpu_count() or 0) + os.getloadavg()[:1]))
        print_scaling(scale_rows)
    over_rows = [r for r in rows if r["kind"].startswith("overload")]
    if over_rows:
        print()
        print("Overload (unpaced source -> sink on the other node, 100-byte payloads, 64 KiB batches, %gs each, "
              "nproc %d; RSS start -> peak, growth over the second half, largest reported queue figures)" %
              (args.overload_seconds, os.cpu_count() or 0))
        print_overload(over_rows)
    print()
    print("Targets (ratios to the baselines of this run, nproc %d)" % (os.cpu_count() or 0))
    print_targets(rows, local_rows(os.path.join(args.bench_dir, "pipeline_local.csv")),
                  local_rows(os.path.join(args.bench_dir, "demo.csv")))
    path = os.path.join(args.out, "cross_node.csv")
    with open(path, "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(COLUMNS)
        for row in rows:
            writer.writerow([number(row.get(c), 6) if isinstance(row.get(c), float) else row.get(c, "")
                             for c in COLUMNS])
    print("csv: " + path)
    write_plot(rows, args.out)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
