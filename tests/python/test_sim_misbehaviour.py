"""The simulator's deliberate faults, seen by a plain WebSocket client on loopback: each one
shows in the received envelopes exactly as scheduled, and the simulator's record of what it did
(``captured()``, ``counts()``) matches what arrived and this process's own clocks.

Every stream is a replay without looping: it starts at the client's hello, so the client sees
the stream from frame 0 to its end."""

from __future__ import annotations

import re
import statistics
import time
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List

import pytest
from websockets.sync.client import connect

from kavlith_ws_sdk.sim import CaptureCounts, CapturedFrame, Fate, Misbehaviour, schema
from kavlith_ws_sdk.sim.misbehaviour import Schedule
from kavlith_ws_sdk.sim.motion import ReplayMotion
from kavlith_ws_sdk.sim.server import LOOPBACK
from kavlith_ws_sdk.sim.simulator import Simulator

from conftest import MONOTONIC_TICK_S, factory, random_poses


@dataclass(frozen=True)
class Received:
    mono_ns: int  # time.monotonic_ns() when it arrived
    stamp: int
    raw: bytes


@dataclass
class Stream:
    received: List[Received]
    frames: List[CapturedFrame]
    counts: CaptureCounts

    def indices(self) -> List[int]:
        """The index of each received frame, matched by its stamp."""
        index_of = {f.stamp: f.index for f in self.frames}
        assert len(index_of) == len(self.frames), "two captured frames share a stamp"
        return [index_of[r.stamp] for r in self.received]


@pytest.fixture
def make_sim() -> Iterator[Callable[..., Simulator]]:
    yield from factory(lambda *a, **kw: Simulator(*a, **kw).start(), Simulator.stop)


def replay(n: int, rate: float) -> ReplayMotion:
    poses, trans = random_poses(n)
    return ReplayMotion(poses, trans, rate, loop=False)


def receive_frames(
    sim: Simulator, count: int, seconds: float, to_end: bool = True
) -> List[Received]:
    """Greets the simulator and collects ``count`` frame envelopes within ``seconds``; with
    ``to_end``, then waits for the end of the replay and collects whatever else still comes,
    so that a surplus frame shows."""
    got: List[Received] = []
    with connect(f"ws://{LOOPBACK}:{sim.port}", compression=None, open_timeout=5) as ws:
        ws.send('{"name":"misbehaviour-test","uid":0}')
        deadline = time.monotonic() + seconds

        def take(timeout: float) -> bool:
            try:
                msg = ws.recv(timeout=timeout)
            except TimeoutError:
                return False
            at = time.monotonic_ns()
            assert isinstance(msg, bytes)
            env = schema.ToUnity.FromString(msg)
            if env.HasField("hardware_capture_info"):
                got.append(Received(at, env.timestamp, msg))
            return True

        while len(got) < count:
            left = deadline - time.monotonic()
            assert left > 0, f"{len(got)} of {count} frames within {seconds} s"
            take(left)
        if to_end:
            assert sim.finished.wait(10)
            # The last envelopes are written by now; 100 quiet ms end the stream.
            while take(0.1) and time.monotonic() < deadline:
                pass
    return got


def stream(
    make_sim: Callable[..., Simulator],
    m: Misbehaviour,
    n: int,
    rate: float,
    expect: int,
    steady: bool = True,
) -> Stream:
    """Streams ``n`` frames with ``m`` to a client that expects ``expect`` frame envelopes.

    With ``steady`` (the timing tests), a stream whose frame clock stalled for over a second
    (an overloaded machine: its later slots move on, as after a pause) runs once more, and the
    test is skipped if that one stalls too."""
    for _ in range(2):
        sim = make_sim(replay(n, rate), port=0, misbehaviour=m)
        received = receive_frames(sim, expect, n / rate + m.pause_s + 10.0)
        sim.stop()
        s = Stream(received, sim.captured(), sim.counts())
        if not steady or s.counts.stalls == 0:
            return s
    pytest.skip("the frame clock stalled twice for over a second: the machine is overloaded")


# -- the send path -----------------------------------------------------------------------------

SEND_CASES = [
    # kwargs, frames, received order of indices, (dropped, duplicated, reordered)
    pytest.param(dict(drop_every=4), 12, [0, 1, 2, 4, 5, 6, 8, 9, 10], (3, 0, 0), id="drop"),
    pytest.param(
        dict(duplicate_every=3), 9, [0, 1, 2, 2, 3, 4, 5, 5, 6, 7, 8, 8], (0, 3, 0), id="duplicate"
    ),
    # The last frame has no partner: it goes out in order.
    pytest.param(dict(reorder_every=3), 9, [0, 1, 3, 2, 4, 6, 5, 7, 8], (0, 0, 2), id="reorder"),
    # One fate per frame: 4, 9 and 14 dropped; 8 not swapped (its partner 9 is dropped), 14 not
    # swapped (dropped); 3, 5 and 11 not duplicated (each is in a swap).
    pytest.param(
        dict(drop_every=5, duplicate_every=2, reorder_every=3),
        15,
        [0, 1, 1, 3, 2, 6, 5, 7, 7, 8, 10, 12, 11, 13, 13],
        (3, 3, 3),
        id="all-three",
    ),
]


@pytest.mark.parametrize("kwargs, n, order, counts", SEND_CASES)
def test_drops_duplicates_and_swaps_arrive_exactly_as_scheduled(
    make_sim: Any, kwargs: Dict[str, int], n: int, order: List[int], counts: Any
) -> None:
    s = stream(make_sim, Misbehaviour(**kwargs), n, 300.0, len(order), steady=False)

    assert s.indices() == order
    dropped, duplicated, reordered = counts
    c = s.counts
    assert (c.captured, c.sent, c.dropped, c.duplicated, c.reordered, c.held) == (
        n,
        n - dropped,
        dropped,
        duplicated,
        reordered,
        0,
    )
    assert (c.steps, c.pauses) == (0, 0)

    # The record names each frame's fate, and its send moments give the order received.
    assert [f.index for f in s.frames] == list(range(n))
    fates = {f.index: f.fate for f in s.frames}
    assert {i for i in range(n) if i not in order} == {
        i for i, f in fates.items() if f is Fate.DROPPED
    }
    assert {i for i in order if order.count(i) == 2} == {
        i for i, f in fates.items() if f is Fate.DUPLICATED
    }
    late = {order[p] for p in range(1, len(order)) if order[p] < order[p - 1]}
    assert late == {i for i, f in fates.items() if f is Fate.REORDERED}
    assert all((f.sent_ns is None) == (f.fate is Fate.DROPPED) for f in s.frames)
    # Frames sent within one tick of a coarse clock (Windows before Python 3.13: 15.6 ms, five
    # frames at 300 Hz) share a send moment: those go in the schedule's order, in which the late
    # frame of a swap follows its partner.
    sends = sorted(
        (f for f in s.frames if f.sent_ns is not None),
        key=lambda f: (f.sent_ns, f.index + (1.5 if f.fate is Fate.REORDERED else 0.0)),
    )
    copies = [f.stamp for f in sends for _ in range(2 if f.fate is Fate.DUPLICATED else 1)]
    assert [r.stamp for r in s.received] == copies
    # A duplicate is the same bytes twice in a row.
    pairs = [(a, b) for a, b in zip(s.received, s.received[1:]) if a.stamp == b.stamp]
    assert len(pairs) == duplicated and all(a.raw == b.raw for a, b in pairs)


def test_a_frame_held_for_a_swap_across_the_pause_is_never_sent_when_stopped(
    make_sim: Any,
) -> None:
    # Frames 1, 3, ..., 19 each go out after the next one; the pause comes before frame 20, so
    # frame 19 waits through it, and the simulator is stopped during it.
    m = Misbehaviour(reorder_every=2, pause_s=60.0, pause_after_s=0.1)
    sim = make_sim(replay(100, 200.0), port=0, misbehaviour=m)
    received = receive_frames(sim, 19, 10.0, to_end=False)
    deadline = time.monotonic() + 5
    while sim.counts().pauses == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    began = time.monotonic()
    sim.stop()
    assert time.monotonic() - began < 5  # the stop does not sit out the pause

    frames = sim.captured()
    by_stamp = {f.stamp: f.index for f in frames}
    assert [by_stamp[r.stamp] for r in received] == [0] + [
        i for pair in range(1, 10) for i in (2 * pair, 2 * pair - 1)
    ]
    assert [f.index for f in frames] == list(range(20))
    assert (frames[19].fate, frames[19].sent_ns) == (Fate.HELD, None)
    c = sim.counts()
    assert (c.captured, c.sent, c.reordered, c.held, c.pauses) == (20, 19, 9, 1, 1)


# -- the capture clock -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "offset_ms, ppm",
    [(0.0, 0.0), (250.0, 0.0), (-90_000.0, 100_000.0), (0.0, -100_000.0)],
    ids=["behaving", "ahead", "behind-and-fast", "slow"],
)
def test_stamps_read_a_clock_with_the_offset_and_the_drift(
    make_sim: Any, offset_ms: float, ppm: float
) -> None:
    rate, n = 400.0, 400
    # This process's own wall-minus-monotonic: the simulator's clock should read the true
    # capture times through it, plus the offset and the drift.
    wall_minus_mono_ns = time.time_ns() - time.monotonic_ns()
    s = stream(make_sim, Misbehaviour(clock_offset_ms=offset_ms, drift_ppm=ppm), n, rate, n)

    assert s.indices() == list(range(n))
    first = s.frames[0]
    wall0_ms = (first.capture_ns + wall_minus_mono_ns) / 1e6
    for f in s.frames:
        elapsed_ms = (f.capture_ns - first.capture_ns) / 1e6
        # The slots are the frame clock's, one period apart.
        assert abs(elapsed_ms - f.index * 1000 / rate) < 1e-3
        # Exact but for truncating two stamps to whole ms.
        assert abs(f.stamp - first.stamp - elapsed_ms * (1 + ppm * 1e-6)) < 1.0
        # The simulator's reading of the wall clock and this test's agree to well within 3 ms.
        # (wall0_ms comes through this process's monotonic clock, as coarse as that is.)
        limit_ms = 3.0 + MONOTONIC_TICK_S * 1e3
        assert abs(f.stamp - (wall0_ms + elapsed_ms * (1 + ppm * 1e-6) + offset_ms)) < limit_ms
    # The true capture and send times are on this host's monotonic clock: each frame was
    # captured, then sent, then received here (within seconds even on a busy machine).
    for r, f in zip(s.received, s.frames):
        assert f.sent_ns is not None
        # (Send and arrival times read a coarse monotonic clock up to a tick early.)
        early_ns = 1_000_000 + int(MONOTONIC_TICK_S * 1e9)
        assert f.capture_ns - early_ns <= f.sent_ns <= r.mono_ns < f.capture_ns + 5 * 10**9
    # Against this process's clock alone, the stamps run fast or slow by the drift. A late
    # delivery only lowers stamp - (1 + drift) * arrival, so its highest value (the quickest
    # delivery) in the first and in the last quarter of the stream agree; a drift off by 0.1
    # would part them by some 75 ms.
    # Where the clock is too coarse for that (Windows before Python 3.13: 15.6 ms, and sends
    # that go out in bursts of one timer tick), the stamps against the recorded capture times
    # above pin the drift alone.
    if MONOTONIC_TICK_S == 0.0:
        z = [r.stamp - (1 + ppm * 1e-6) * r.mono_ns / 1e6 for r in s.received]
        quarter = n // 4
        assert abs(max(z[:quarter]) - max(z[-quarter:])) < 20.0
    assert s.counts == CaptureCounts(captured=n, sent=n)


@pytest.mark.parametrize(
    "step_ms, drop_every, step_after_s",
    [
        (3_600_000.0, 0, 0.5),
        (-3_600_000.0, 0, 0.5),
        # The first stepped stamp is on frame 99, which is dropped: the client sees the step
        # between frames 98 and 100.
        (-3_600_000.0, 4, 0.495),
    ],
    ids=["forward", "back", "on-a-dropped-frame"],
)
def test_the_clock_steps_once_by_the_step(
    make_sim: Any, step_ms: float, drop_every: int, step_after_s: float
) -> None:
    rate, n = 200.0, 200
    m = Misbehaviour(step_ms=step_ms, step_after_s=step_after_s, drop_every=drop_every)
    expect = n - (n // drop_every if drop_every else 0)
    s = stream(make_sim, m, n, rate, expect)

    step_at = round(step_after_s * rate)
    idx = s.indices()
    assert idx == [k for k in range(n) if not drop_every or k % drop_every != drop_every - 1]
    pairs = list(zip(idx, s.received))
    for (i, a), (j, b) in zip(pairs, pairs[1:]):
        crossed = i < step_at <= j
        assert abs(b.stamp - a.stamp - (j - i) * 5 - (step_ms if crossed else 0)) <= 1, (i, j)
    frames = s.frames
    assert abs(frames[step_at].stamp - frames[step_at - 1].stamp - 5 - step_ms) <= 1
    assert frames[step_at].fate is (Fate.DROPPED if drop_every else Fate.SENT)
    assert (s.counts.steps, s.counts.pauses) == (1, 0)


def test_the_pause_stops_capture_and_continues_the_index_without_a_gap(make_sim: Any) -> None:
    rate, n, pause_s = 200.0, 200, 0.4
    m = Misbehaviour(pause_s=pause_s, pause_after_s=0.5)
    s = stream(make_sim, m, n, rate, n)

    assert s.indices() == list(range(n))  # nothing lost
    after = 100  # the first frame after the pause
    for k in range(1, n):
        gap_ms = 5 + (pause_s * 1000 if k == after else 0)
        a, b = s.frames[k - 1], s.frames[k]
        assert abs((b.capture_ns - a.capture_ns) / 1e6 - gap_ms) < 1e-3, k
        assert abs(b.stamp - a.stamp - gap_ms) <= 1, k
    # Nothing arrived during the pause, by this process's clock (half of it at least, should
    # the frame before it have been delivered late).
    quiet_s = (s.received[after].mono_ns - s.received[after - 1].mono_ns) / 1e9
    assert quiet_s > pause_s / 2
    assert (s.counts.pauses, s.counts.steps, s.counts.captured) == (1, 0, n)


def test_jitter_delays_sends_in_order_and_leaves_the_stamps(make_sim: Any) -> None:
    rate, n, jitter_ms = 200.0, 200, 40.0
    s = stream(make_sim, Misbehaviour(jitter_ms=jitter_ms, seed=3), n, rate, n)

    assert s.indices() == list(range(n))
    first = s.frames[0]
    for f in s.frames:
        assert abs(f.stamp - first.stamp - f.index * 5) <= 1
    sent = [f.sent_ns for f in s.frames if f.sent_ns is not None]
    assert len(sent) == n and sent == sorted(sent)
    delays_ms = [(t - f.capture_ns) / 1e6 for t, f in zip(sent, s.frames)]
    assert min(delays_ms) > -1.0 - MONOTONIC_TICK_S * 1e3
    # Drawn from 0..40 ms, and never before the previous frame: most of the range, typically.
    # (The top is not pinned: a busy machine delays a few sends by far more.)
    assert jitter_ms / 4 < statistics.median(delays_ms) < jitter_ms + 50.0


def test_the_same_seed_draws_the_same_jitter() -> None:
    def draws(seed: int) -> List[float]:
        schedule = Schedule(Misbehaviour(jitter_ms=10.0, seed=seed), 100.0, None)
        return [schedule.send_delay() for _ in range(50)]

    assert draws(1) == draws(1)
    assert draws(1) != draws(2)
    assert all(0.0 <= d <= 0.010 for d in draws(1))


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(drop_every=-1), "drop_every must be 0 (off) or a whole number of at least 1"),
        (dict(duplicate_every=2.5), "duplicate_every must be 0 (off)"),
        (dict(reorder_every=1), "reorder_every must be 0 (off) or a whole number of at least 2"),
        (dict(jitter_ms=-0.5), "jitter_ms must be a number of at least 0"),
        (dict(pause_s=float("nan")), "pause_s must be a number of at least 0"),
        (dict(step_after_s=-1.0), "step_after_s must be a number of at least 0"),
        (dict(pause_after_s=float("inf")), "pause_after_s must be a number of at least 0"),
        (dict(drift_ppm=600_000.0), "drift_ppm must be a number from -500000 to 500000"),
        (dict(clock_offset_ms=float("-inf")), "clock_offset_ms must be a number from"),
        (dict(step_ms=2e12), "step_ms must be a number from"),
    ],
)
def test_values_out_of_range_are_refused_by_name(kwargs: Dict[str, Any], message: str) -> None:
    with pytest.raises(ValueError, match=re.escape(message)):
        Misbehaviour(**kwargs)
