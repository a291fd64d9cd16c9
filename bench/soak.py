"""Soak: clients receive frames at a steady rate for a long time while their process is watched.

    python3 bench/soak.py                      # 10 minutes at 1,000 frames per second
    python3 bench/soak.py --minutes 60 --rate 2000 --interval 60
    python3 bench/soak.py --minutes 60 --clients 4 --restart-every 30 --slow-consumer
    python3 bench/soak.py --minutes 60 --clients 3 --restart-every 30 --slow-consumer \
        --record /tmp/soak.npz

The first two run one raw-module client against one server for the whole time (below). With
``--clients``, ``--restart-every``, ``--slow-consumer`` or ``--record`` the soak runs ``Client``
objects instead (``soak_clients``): several at once, each with its own connection and bounded
queue, read by a thread each; the server (bench/soak_server.py) is killed with SIGKILL and started
again on the same port every ``--restart-every`` seconds, and the clients reconnect by
themselves; with ``--slow-consumer`` the first client's reader takes a few frames every 50 ms, so
its queue overflows all the time. With ``--record PATH`` one more client's frames are recorded
by a ``Recorder`` for the whole soak (the file's size in each report), and the take is loaded
back at the end and accounted for like the clients' reads. Every frame is accounted for
(bench/soak_ledger.py): dropped by the queue (which must match the client's own count exactly),
or lost otherwise (which must be 0).

A capture server in a child process streams frames whose envelope timestamp is a sequence
number; the client counts them through its frame callback, checks that none is lost, repeated or
out of order, and polls the latest frame from another thread. Every ``--interval`` seconds it
prints resident memory, threads and open file descriptors of its own process; at the end it
prints a verdict: PASS when every frame arrived in order and memory, threads and descriptors
did not grow after the first report (the warm-up) beyond ``--rss-tolerance-mb``.
Exit status 0 for PASS, 1 for FAIL. Everything runs on 127.0.0.1."""

from __future__ import annotations

import argparse
import os
import sys
import threading
import time
from typing import Any, List, Tuple

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)  # the bench package, when this file runs as a script


def gauges() -> Tuple[int, int, int]:
    """Resident memory (kB), threads and open file descriptors of this process."""
    rss = 0
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return rss, len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


class Gauges:
    """The gauges at each report, the last columns of its line, and what grew after the first
    report (the warm-up): the same judgement for either kind of soak."""

    HEAD = f"{'RSS MB':>8} {'threads':>7} {'fds':>5}"

    def __init__(self) -> None:
        self.samples: List[Tuple[int, int, int]] = []

    def columns(self) -> str:
        """Reads the gauges now; their columns of the report line."""
        rss, threads, fds = gauges()
        self.samples.append((rss, threads, fds))
        return f"{rss / 1024:8.1f} {threads:7d} {fds:5d}"

    def problems(self, rss_tolerance_mb: float) -> List[str]:
        first, last = self.samples[0], self.samples[-1]
        problems = []
        if last[0] - first[0] > rss_tolerance_mb * 1024:
            problems.append(f"RSS grew by {(last[0] - first[0]) / 1024:.1f} MB after warm-up")
        if last[1] > first[1]:
            problems.append(f"threads grew from {first[1]} to {last[1]}")
        if last[2] > first[2]:
            problems.append(f"file descriptors grew from {first[2]} to {last[2]}")
        return problems

    def summary(self) -> str:
        first, last = self.samples[0], self.samples[-1]
        return (
            f"RSS {first[0] / 1024:.1f} -> {last[0] / 1024:.1f} MB, threads {first[1]} -> "
            f"{last[1]}, fds {first[2]} -> {last[2]}"
        )


def verdict(problems: List[str]) -> int:
    """Prints PASS, or FAIL with the problems; the exit status."""
    print(f"soak: {'PASS' if not problems else 'FAIL: ' + '; '.join(problems)}", flush=True)
    return 0 if not problems else 1


class Tally:
    """What the frame callback saw; written on the I/O thread, read by the reporter."""

    def __init__(self) -> None:
        self.frames = 0
        self.expected = 0
        self.gaps = 0  # frames skipped
        self.disorder = 0  # frames older than one already seen
        self.closed = 0

    def on_frame(self, user: Any, trans: Any, quats: Any, contact: int, ts: int) -> None:
        self.frames += 1
        if ts > self.expected:
            self.gaps += ts - self.expected
        elif ts < self.expected:
            self.disorder += 1
        self.expected = max(self.expected, ts + 1)

    def on_close(self, user: Any) -> None:
        self.closed += 1


def soak(minutes: float, rate: float, interval: float, rss_tolerance_mb: float) -> int:
    import kavlith_ws_sdk_ext as ext

    from kavlith_ws_sdk.sim.wire import StreamProcess

    child = StreamProcess(rate)
    tally = Tally()
    polls = [0]
    stop = threading.Event()
    handle = None
    try:
        port = child.port
        handle = ext.kavlith_ws_sdk_new(None, tally.on_frame, tally.on_close, 0, 0)
        code = ext.kavlith_ws_sdk_open(handle, port, "soak", 0)
        if code != 0:
            print(f"soak: open returned {code}", file=sys.stderr)
            return 1

        def poll() -> None:
            while not stop.wait(0.01):
                if ext.kavlith_ws_sdk_get_last_msg(handle) is not None:
                    polls[0] += 1

        poller = threading.Thread(target=poll, daemon=True)
        poller.start()

        print(f"soak: {minutes:g} min at {rate:g} frames/s on 127.0.0.1:{port}", flush=True)
        print(
            f"{'time':>7} {'frames':>10} {'rate/s':>8} {'gaps':>6} {'disorder':>8} {Gauges.HEAD}",
            flush=True,
        )
        report = Gauges()
        start = time.monotonic()
        end = start + minutes * 60.0
        last_t, last_frames = start, 0
        while True:
            now = time.monotonic()
            next_t = min(end, last_t + interval)
            if now < next_t:
                time.sleep(next_t - now)
                continue
            frames = tally.frames
            print(
                f"{now - start:7.0f} {frames:10d} {(frames - last_frames) / (now - last_t):8.0f} "
                f"{tally.gaps:6d} {tally.disorder:8d} {report.columns()}",
                flush=True,
            )
            last_t, last_frames = now, frames
            if now >= end:
                break
        stop.set()
        poller.join(5)
        ext.kavlith_ws_sdk_close(handle)

        problems = []
        if tally.gaps or tally.disorder:
            problems.append(f"{tally.gaps} frames lost, {tally.disorder} out of order")
        if tally.closed:
            problems.append(f"the connection was lost {tally.closed} time(s)")
        problems += report.problems(rss_tolerance_mb)
        print(f"soak: {tally.frames} frames, {polls[0]} polls; {report.summary()}", flush=True)
        return verdict(problems)
    finally:
        stop.set()
        if handle is not None:
            ext.kavlith_ws_sdk_release(handle)
        child.stop()


def soak_clients(
    minutes: float,
    rate: float,
    interval: float,
    rss_tolerance_mb: float,
    clients: int,
    restart_every: float,
    slow_consumer: bool,
    queue_size: int,
    record: str = "",
) -> int:
    from kavlith_ws_sdk import Client, Recorder, load

    from bench.soak_ledger import Ledger
    from bench.soak_server import ServerProcess

    epoch = 0
    server = ServerProcess(0, epoch, rate)
    port = server.port
    restarts = 0
    stop = threading.Event()
    made: List[Any] = []
    ledgers = [Ledger() for _ in range(clients)]
    polls = [0]

    def reader(k: int, client: Any) -> None:
        slow = slow_consumer and k == 0
        while not stop.is_set():
            batch = client.read(max_frames=16 if slow else None, timeout=0.1)
            ledgers[k].add(batch)
            if slow:
                time.sleep(0.05)

    def poller() -> None:
        while not stop.wait(0.01):
            polls[0] += sum(c.latest() is not None for c in made)

    def client(queue: int) -> Any:
        return Client(
            port,
            name="soak",
            auto_reconnect=True,
            reconnect_delay=0.05,
            reconnect_max_delay=0.5,
            queue_size=queue,
        )

    def recorded_mb() -> float:
        for name in (record + ".journal", record):
            try:
                return os.path.getsize(name) / 1e6
            except OSError:
                pass
        return 0.0

    threads: List[threading.Thread] = []
    recording: Any = None
    recorder: Any = None
    try:
        for _ in range(clients):
            made.append(client(queue_size))
        for c in made:
            c.open()
        if record:
            # A queue that holds several of the writer's flush intervals: it drops nothing.
            recording = client(1 << 16)
            recording.open()
            recorder = Recorder(recording, record).start()
        threads = [threading.Thread(target=reader, args=(k, c)) for k, c in enumerate(made)]
        threads.append(threading.Thread(target=poller))
        for t in threads:
            t.start()

        what = f"{clients} client(s), {rate:g} frames/s each, queue {queue_size}"
        if restart_every:
            what += f", server killed and restarted every {restart_every:g} s"
        if slow_consumer:
            what += ", client 0 a slow consumer"
        if record:
            what += f", one more client recorded to {record}"
        print(f"soak: {minutes:g} min, {what}, on 127.0.0.1:{port}", flush=True)
        print(
            f"{'time':>7} {'frames':>11} {'rate/s':>8} {'overflow':>9} {'lost':>5} "
            f"{'disorder':>8} {'conns':>6} {'restarts':>8} {'rec MB':>8} {Gauges.HEAD}",
            flush=True,
        )
        report = Gauges()
        start = time.monotonic()
        end = start + minutes * 60.0
        next_report = start + interval
        # Restarts half a period out of step with the reports, so that no report falls in the
        # moment the clients are between connections (their sockets and threads come and go).
        next_restart = start + restart_every / 2 if restart_every else float("inf")
        last_t, last_frames = start, 0
        while True:
            now = time.monotonic()
            if now >= next_restart and now < end - 5.0:
                server.kill()
                epoch += 1
                server = ServerProcess(port, epoch, rate)
                restarts += 1
                next_restart += restart_every
            if now >= next_report or now >= end:
                frames = sum(g.frames for g in ledgers)
                print(
                    f"{now - start:7.0f} {frames:11d} "
                    f"{(frames - last_frames) / max(now - last_t, 1e-9):8.0f} "
                    f"{sum(g.overflow for g in ledgers):9d} {sum(g.lost for g in ledgers):5d} "
                    f"{sum(g.disorder for g in ledgers):8d} "
                    f"{sum(g.connections for g in ledgers):6d} {restarts:8d} "
                    f"{recorded_mb():8.1f} {report.columns()}",
                    flush=True,
                )
                last_t, last_frames = now, frames
                next_report = now + interval
                if now >= end:
                    break
            time.sleep(max(0.0, min(next_report, next_restart, end) - time.monotonic()))

        # Drain: stop the server first, so that every frame a client received is in its queue
        # or already read, then read the rest.
        server.kill()
        time.sleep(0.5)
        stop.set()
        for t in threads:
            t.join(10)
        for k, c in enumerate(made):
            for _ in range(10_000):
                batch = c.read(timeout=0)
                if len(batch.sequence) == 0:
                    break
                ledgers[k].add(batch)

        problems = []
        for k, (c, g) in enumerate(zip(made, ledgers)):
            st = c.stats
            if g.overflow != st.dropped:
                problems.append(
                    f"client {k}: {g.overflow} frames missing from its queue, "
                    f"but it counted {st.dropped} dropped"
                )
            if g.frames + st.dropped != st.received:
                problems.append(
                    f"client {k}: {g.frames} read + {st.dropped} dropped != {st.received} received"
                )
            if g.lost or g.disorder:
                problems.append(f"client {k}: {g.lost} frames lost, {g.disorder} out of order")
            if restart_every and g.connections < restarts + 1:
                problems.append(f"client {k}: {g.connections} connections for {restarts} restarts")
        problems += report.problems(rss_tolerance_mb)
        if recorder is not None:
            problems += check_take(recorder, recording, restarts, recorded_mb, load)
        for k, (c, g) in enumerate(zip(made, ledgers)):
            print(
                f"soak: client {k}: {c.stats.received} received, {g.frames} read, "
                f"{g.overflow} dropped by the queue (its count: {c.stats.dropped}), "
                f"{g.lost} lost otherwise, {g.disorder} out of order, {g.connections} connections",
                flush=True,
            )
        print(f"soak: {restarts} server restarts, {polls[0]} polls; {report.summary()}", flush=True)
        return verdict(problems)
    finally:
        stop.set()
        for t in threads:
            t.join(10)
        if recorder is not None:
            recorder.close()
        for c in made + ([recording] if recording is not None else []):
            c.release()
        server.kill()


def check_take(recorder: Any, client: Any, restarts: int, size_mb: Any, load: Any) -> List[str]:
    """Ends the recording, loads the take back and accounts for its frames as for a reader's:
    what the recording client received is in the file or counted dropped by its queue, in
    order, none lost. Returns the problems found."""
    from bench.soak_ledger import Ledger

    started = time.monotonic()
    written = recorder.close()
    closed = time.monotonic() - started
    mb = size_mb()
    take = load(recorder.path)
    ledger = Ledger()
    for k in range(0, len(take), 1 << 16):  # the ledger's arrays a block at a time
        ledger.add(take.frames[k : k + (1 << 16)])
    st = client.stats
    print(
        f"soak: recording: {written} frames written to {recorder.path} ({mb:.1f} MB, "
        f"{mb * 1e6 / max(written, 1):.0f} bytes a frame, closed in {closed:.1f} s), "
        f"{len(take)} loaded back; its client {st.received} received, {st.dropped} dropped, "
        f"{ledger.lost} lost otherwise, {ledger.disorder} out of order, "
        f"{ledger.connections} connections",
        flush=True,
    )
    problems = []
    if len(take) != written or written + st.dropped != st.received:
        problems.append(
            f"recording: {len(take)} frames loaded, {written} written, {st.dropped} dropped, "
            f"{st.received} received"
        )
    if ledger.lost or ledger.disorder or ledger.overflow != st.dropped:
        problems.append(
            f"recording: {ledger.lost} frames lost, {ledger.disorder} out of order, "
            f"{ledger.overflow} missing from the take for {st.dropped} dropped"
        )
    if restarts and ledger.connections < restarts + 1:
        problems.append(f"recording: {ledger.connections} connections for {restarts} restarts")
    return problems


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--minutes", type=float, default=10.0, help="how long to run (default 10)")
    p.add_argument("--rate", type=float, default=1000.0, help="frames per second (default 1000)")
    p.add_argument("--interval", type=float, default=30.0, help="seconds between reports")
    p.add_argument(
        "--rss-tolerance-mb",
        type=float,
        default=8.0,
        help="allowed RSS growth after the first report (default 8)",
    )
    p.add_argument(
        "--clients",
        type=int,
        default=0,
        help="Client objects at once (default: one raw-module client)",
    )
    p.add_argument(
        "--restart-every",
        type=float,
        default=0.0,
        metavar="S",
        help="kill the server (SIGKILL) and start it again every S seconds",
    )
    p.add_argument(
        "--slow-consumer",
        action="store_true",
        help="the first client's reader takes 16 frames every 50 ms",
    )
    p.add_argument("--queue-size", type=int, default=256, help="each client's queue (256)")
    p.add_argument(
        "--record",
        metavar="PATH",
        default="",
        help="one more client, its frames recorded to PATH (.npz or .mcap) and loaded back",
    )
    args = p.parse_args()
    if args.clients or args.restart_every or args.slow_consumer or args.record:
        return soak_clients(
            args.minutes,
            args.rate,
            args.interval,
            args.rss_tolerance_mb,
            max(1, args.clients),
            args.restart_every,
            args.slow_consumer,
            args.queue_size,
            args.record,
        )
    return soak(args.minutes, args.rate, args.interval, args.rss_tolerance_mb)


if __name__ == "__main__":
    sys.exit(main())
