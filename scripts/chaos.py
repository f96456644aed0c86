#!/usr/bin/env python3
"""A seeded randomized fault schedule against a job run by the job manager.

A local cluster (scripts/cluster.sh): node1 hosts the job manager, the keyed
source and the sink; five workers hold a key counter of four slices with
event logging and checkpoints. While the source emits, faults hit the
workers at random: SIGKILL of a worker, SIGSTOP of one for 1 to 4 seconds
(below the nodes' coordination session time-out of 10 s) then SIGCONT, a
fresh worker joining; from half-way on also two faults at once. At the end
every key must hold the exact count and checksum of the events the source
emitted for it, with no line computed from a fresh state
(scripts/check-counts.py), and the job must stop cleanly.

  chaos.py [--seed N] [--seconds S] [--workers W] [--build DIR] [--keep] [--migrate]

Joining workers take later recoveries; with --migrate the job also asks for
"migrate on-join", so that a joining worker gets a counter slice of the
busiest worker by live migration.

The seed is printed first, so that a failing run can be replayed with the
same schedule. Prints the faults by kind, the recoveries and the time from
each loss to its recovery (min/median/max). Exit status 0 when every key
ended exact and the job stopped.
"""
import argparse
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEYS = 50
RATE = 2000  # events per second: 10 every 5 ms


def log(text):
    print("chaos: " + text, flush=True)


class Cluster:
    """The cluster of one run: its directory, its nodes and their processes."""

    def __init__(self, build, directory, workers):
        self.build = build
        self.dir = directory
        self.env = dict(os.environ, CORVALINTHUS_BUILD=build,
                        CORVALINTHUS_MANAGER_PARAMETERS="summaryEvery=0\nreportEvery=5000\nuseManagerNode=0")
        self.script = os.path.join(ROOT, "scripts", "cluster.sh")
        self.run("start", "--nodes", str(workers))
        self.workers = ["node%d" % i for i in range(2, workers + 2)]
        self.alive = set(self.workers)
        self.stopped = set()
        self.joined = 0

    def run(self, *args):
        subprocess.run(["bash", self.script, *args, "--dir", self.dir], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, timeout=120)

    def pid(self, node):
        with open(os.path.join(self.dir, node, "pid")) as f:
            return int(f.read())

    def job(self, *args, timeout=90):
        return subprocess.run([os.path.join(self.build, "bin", "corvalinthus-job"), "--cluster", self.dir,
                               "--timeout", str(timeout), *args],
                              capture_output=True, text=True, timeout=timeout + 30)

    def add(self):
        self.joined += 1
        node = "fresh%d" % self.joined
        self.run("add", node)
        self.workers.append(node)
        self.alive.add(node)
        return node

    def kill(self, node):
        os.kill(self.pid(node), signal.SIGKILL)
        self.alive.discard(node)

    def freeze(self, node):
        os.kill(self.pid(node), signal.SIGSTOP)
        self.stopped.add(node)

    def thaw(self, node):
        os.kill(self.pid(node), signal.SIGCONT)
        self.stopped.discard(node)

    def manager_output(self):
        text = ""
        for node in ["node1"] + self.workers:
            try:
                with open(os.path.join(self.dir, node, "stdout.txt")) as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def stop(self):
        for node in list(self.stopped):
            self.thaw(node)
        subprocess.run(["bash", self.script, "stop", "--dir", self.dir], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def description(run, build, events, migrate):
    return """# The chaos run's job.
job chaos
libraries {build}/examples
checkpoints {run}/checkpoints
operator source KeyedSource
    timerInterval 5000
    logging 1
    inMemoryEventLogging true
    parameters keyCount={keys},count={events},batch=10
operator counter KeyCounter
    slices 4
    routingKeyRangeSize {keys}
    stateAccessBuckets 2
    logging 1
    checkPointEpochLength 500
    parameters checksum=1
operator sink RecordingSink
    parameters file={run}/sink.txt,mode=values
wire source counter
wire counter sink
place source node1
place sink node1
{migrate}""".format(build=build, run=run, keys=KEYS, events=events,
           migrate="migrate on-join\n" if migrate else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--seconds", type=float, default=50)
    parser.add_argument("--workers", type=int, default=5)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--keep", action="store_true", help="keep the run directory (logs)")
    parser.add_argument("--migrate", action="store_true",
                        help="the job asks for migrate on-join: a joining worker gets a counter slice")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 31)
    rng = random.Random(seed)
    build = os.path.abspath(args.build)
    log("seed %d (replay: scripts/chaos.py --seed %d --seconds %g --workers %d%s)"
        % (seed, seed, args.seconds, args.workers, " --migrate" if args.migrate else ""))
    run = tempfile.mkdtemp(prefix="corvalinthus-chaos.")
    events = int(RATE * args.seconds)
    cluster = Cluster(build, os.path.join(run, "cluster"), args.workers)
    ok = False
    faults = {"kill": 0, "stop": 0, "join": 0, "double": 0}
    try:
        job_file = os.path.join(run, "chaos.job")
        with open(job_file, "w") as f:
            f.write(description(run, build, events, args.migrate))
        submitted = cluster.job("submit", job_file)
        if submitted.returncode != 0:
            log("submit failed: " + submitted.stderr.strip())
            return 1
        start = time.monotonic()
        thaws = []  # (time, node)
        half = args.seconds / 2

        def usable():
            return sorted(cluster.alive - cluster.stopped)

        def one_fault(kind):
            live = usable()
            if kind == "kill" and len(live) >= 3:
                victim = rng.choice(live)
                cluster.kill(victim)
                log("%5.1f s: SIGKILL %s" % (time.monotonic() - start, victim))
                faults["kill"] += 1
            elif kind == "stop" and len(live) >= 2:
                victim = rng.choice(live)
                pause = rng.uniform(1, 4)
                cluster.freeze(victim)
                thaws.append((time.monotonic() + pause, victim))
                log("%5.1f s: SIGSTOP %s for %.1f s" % (time.monotonic() - start, victim, pause))
                faults["stop"] += 1
            else:
                node = cluster.add()
                log("%5.1f s: %s joined" % (time.monotonic() - start, node))
                faults["join"] += 1

        next_fault = start + rng.uniform(2, 4)
        while time.monotonic() - start < args.seconds:
            now = time.monotonic()
            for when, node in list(thaws):
                if now >= when:
                    cluster.thaw(node)
                    thaws.remove((when, node))
                    log("%5.1f s: SIGCONT %s" % (now - start, node))
            if now >= next_fault:
                # Few live workers: a fresh one joins first.
                if len(cluster.alive) < 3:
                    one_fault("join")
                kinds = ["kill", "stop", "join", "kill", "stop"]
                if now - start >= half and rng.random() < 0.5:
                    faults["double"] += 1
                    log("%5.1f s: two faults at once" % (now - start))
                    one_fault(rng.choice(["kill", "stop"]))
                    one_fault(rng.choice(["kill", "stop"]))
                else:
                    one_fault(rng.choice(kinds))
                next_fault = now + rng.uniform(3, 6)
            time.sleep(0.05)
        for _, node in thaws:
            cluster.thaw(node)
        thaws = []

        check = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "check-counts.py"),
                                os.path.join(run, "sink.txt"), "--events", str(events), "--keys", str(KEYS),
                                "--wait", "120"], capture_output=True, text=True)
        result = check.stdout.strip()
        stopped = cluster.job("stop")
        output = cluster.manager_output()
        times = [int(t) for t in re.findall(r"^recovered: .* in (\d+) ms", output, re.M)]
        log("faults: %d SIGKILL, %d SIGSTOP, %d joins, %d double" %
            (faults["kill"], faults["stop"], faults["join"], faults["double"]))
        retries = len(re.findall(r"^retrying: ", output, re.M))
        migrations = len(re.findall(r"^migrating: ", output, re.M))
        log("migrations to joining workers: %d" % migrations)
        if times:
            log("recoveries: %d (%d retried attempts); loss to recovery min %d ms, median %d ms, max %d ms" %
                (len(times), retries, min(times), int(statistics.median(times)), max(times)))
        else:
            log("recoveries: none")
        failed = re.findall(r"^failed: .*", output, re.M)
        for line in failed:
            log("manager: " + line)
        log("result: " + result)
        if stopped.returncode != 0:
            log("the job did not stop: " + stopped.stderr.strip())
        ok = check.returncode == 0 and stopped.returncode == 0 and not failed
        log("%s (seed %d)" % ("passed" if ok else "FAILED", seed))
        return 0 if ok else 1
    finally:
        cluster.stop()
        if ok and not args.keep:
            shutil.rmtree(run, ignore_errors=True)
        else:
            log("logs kept in " + run)


if __name__ == "__main__":
    sys.exit(main())
