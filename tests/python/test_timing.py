"""Timing against a simulator that misbehaves on purpose, on loopback: the capture clock's
offset, drift and steps, missing, duplicate and reordered frames, each frame's capture time,
all checked against what the simulator records it did."""

from __future__ import annotations

import os
import sys
import time
from typing import Dict, List, Tuple

import numpy as np
import pytest
from conftest import MONOTONIC_TICK_S, numbered, wall_minus_monotonic_s

from kavlith_ws_sdk import Client, Frame, Stats
from kavlith_ws_sdk.sim.misbehaviour import Misbehaviour
from kavlith_ws_sdk.sim.server import free_port
from kavlith_ws_sdk.sim.simulator import Simulator
from kavlith_ws_sdk.sim.truth import CapturedFrame, Fate

RATE = 100.0
EMULATED = bool(os.environ.get("KAVLITH_EMULATED"))
#: How close a mapped capture time (and the clock offset) must come to the truth: 2 ms, and two
#: ticks more where the monotonic clock ticks every 15.6 ms (Windows before Python 3.13: the
#: arrival times are that coarse, and the simulator's sends go out in bursts of one timer tick).
#: On Windows 1 ms more: its lanes run under Wine, two at a time on two cores, whose thread
#: wake-ups add arrival noise of their own (a mapping 2.04 ms off was seen with 3.13's clock).
#: The same for a lane whose interpreter is emulated (KAVLITH_EMULATED, set by the ARM64 lanes
#: under qemu: a mapping 2.26 ms off was seen there).
LIMIT_MS = 2.0 + 2 * MONOTONIC_TICK_S * 1e3 + (1.0 if sys.platform == "win32" or EMULATED else 0.0)
#: The clock offset's limit: the mapping's, and 2 ms more for the readings behind the figure and
#: behind its expectation, each a wall-clock and a monotonic reading that a loaded machine can
#: preempt between (under Wine an offset read 2.3 ms off while every frame mapped within 2 ms).
OFFSET_LIMIT_S = (LIMIT_MS + 2.0) / 1e3


def stream(n: int, misbehaviour: Misbehaviour) -> Tuple[List[Frame], Stats, List[CapturedFrame]]:
    """Streams n numbered frames through a misbehaving simulator to one client (a replay starts
    at the client's hello, so it sees every frame sent); returns the frames in arrival order,
    the client's stats after the last and the simulator's record of every captured frame.

    A stream whose frame clock stalled for over a second (an overloaded machine: its later
    stamps move on as after a pause) runs once more; the test is skipped if that one stalls
    too."""
    for _ in range(2):
        sim = Simulator(numbered(n, RATE), port=0, misbehaviour=misbehaviour).start()
        try:
            frames: List[Frame] = []
            with Client(sim.port, queue_size=n * 2) as c:
                deadline = time.monotonic() + n / RATE + misbehaviour.pause_s + 30.0
                while not sim.finished.is_set() and time.monotonic() < deadline:
                    frames.extend(c.read(timeout=0.2))
                frames.extend(c.read(timeout=0.5))  # the last ones in flight
                stats = c.stats
            assert sim.finished.is_set(), "the replay did not finish"
            if sim.counts().stalls == 0:
                return frames, stats, sim.captured()
        finally:
            sim.stop()
    pytest.skip("the frame clock stalled twice for over a second: the machine is overloaded")


def index_of(frame: Frame) -> int:
    return int(abs(frame.translation[0]))  # the conventions turn x to -x or keep it


def true_capture(records: List[CapturedFrame]) -> Dict[int, int]:
    return {r.index: r.capture_ns for r in records}


def mapping_errors_ms(
    frames: List[Frame], records: List[CapturedFrame], after_s: float
) -> np.ndarray:
    """|capture_ns - true capture| in ms of every frame captured after_s or later into the stream."""
    truth = true_capture(records)
    start = min(truth.values())
    return np.array(
        [
            abs(f.capture_ns - truth[index_of(f)]) / 1e6
            for f in frames
            if truth[index_of(f)] - start >= after_s * 1e9
        ]
    )


@pytest.mark.slow
def test_drift_offset_drops_and_swaps_of_half_a_minute_are_estimated_and_counted_exactly() -> None:
    # 200 ppm fast, 250 ms ahead; every hundredth frame dropped (1 %, the last followed by
    # frames, so all 31 show), ten swaps whose frames are never dropped.
    m = Misbehaviour(drift_ppm=200.0, clock_offset_ms=250.0, drop_every=100, reorder_every=307)
    n = 3110
    started_wall_minus_mono = wall_minus_monotonic_s()
    frames, stats, records = stream(n, m)
    swaps = [k for k in range(n - 1) if k % 307 == 306]
    assert len(swaps) == 10 and not any(k % 100 == 99 or (k + 1) % 100 == 99 for k in swaps)
    fates = [r.fate for r in records]
    assert fates.count(Fate.DROPPED) == 31

    assert stats.missing_frames == 31
    assert stats.reordered == 10
    assert stats.duplicates == 0 and stats.clock_steps == 0
    assert stats.clock_drift_ppm is not None
    assert stats.clock_drift_ppm == pytest.approx(200.0, abs=20.0)
    assert stats.nominal_rate_hz == pytest.approx(RATE / (1 + 200e-6), rel=2e-3)
    # The capture clock minus the wall clock when the stats were read: the offset plus what
    # 200 ppm added since the first frame. The client takes its fastest frames as on time, so
    # its estimate is their delivery delay (well under a millisecond here) behind.
    # The simulator's stamps follow the wall clock as it was at the start: whatever the wall clock
    # has moved against the monotonic one since (time synchronisation slews it) shows in the
    # offset too.
    first = min(r.capture_ns for r in records)
    elapsed_s = time.monotonic() - first / 1e9
    slewed_s = wall_minus_monotonic_s() - started_wall_minus_mono
    expected = 0.250 + elapsed_s * 200e-6 - slewed_s
    assert stats.clock_offset_s == pytest.approx(expected, abs=OFFSET_LIMIT_S)
    # Every frame after the first five seconds maps to its true capture time within 2 ms.
    errors = mapping_errors_ms(frames, records, after_s=5.0)
    assert errors.size > 2500 and errors.max() < LIMIT_MS, errors.max()


@pytest.mark.parametrize("step_ms", [3_600_000.0, -3_600_000.0], ids=["hour_forward", "hour_back"])
def test_an_hour_step_of_the_capture_clock_is_counted_once_and_mapped_again_within_seconds(
    step_ms: float,
) -> None:
    m = Misbehaviour(step_ms=step_ms, step_after_s=2.0)
    started_wall_minus_mono = wall_minus_monotonic_s()
    frames, stats, records = stream(700, m)
    # The offset is read against the wall clock, which may have been set or slewed against the
    # monotonic one since the simulator read it (CI machines do, tens of ms at a time).
    slewed_s = wall_minus_monotonic_s() - started_wall_minus_mono
    assert stats.clock_steps == 1
    assert stats.missing_frames == 0 and stats.duplicates == 0 and stats.reordered == 0
    # From three seconds after the step (at 2 s) on, every frame maps within 2 ms again.
    errors = mapping_errors_ms(frames, records, after_s=5.0)
    assert errors.size >= 150 and errors.max() < LIMIT_MS, errors.max()
    # The offset is the step's: an hour ahead or behind.
    assert stats.clock_offset_s == pytest.approx(step_ms / 1e3 - slewed_s, abs=OFFSET_LIMIT_S)


def test_duplicates_and_a_pause_are_counted_and_survived() -> None:
    m = Misbehaviour(duplicate_every=50, pause_s=2.0, pause_after_s=1.5)
    frames, stats, records = stream(400, m)
    sent_twice = sum(r.fate is Fate.DUPLICATED for r in records)
    assert sent_twice == 8
    assert len(frames) == 400 + 8
    assert stats.duplicates == 8
    # The pause is no loss and no step: stamps and arrivals moved on together.
    assert stats.missing_frames == 0 and stats.reordered == 0 and stats.clock_steps == 0
    errors = mapping_errors_ms(frames, records, after_s=1.0)
    assert errors.max() < LIMIT_MS, errors.max()


def test_send_jitter_shows_in_jitter_and_latency_but_not_in_capture_times() -> None:
    m = Misbehaviour(jitter_ms=8.0, seed=3)
    frames, stats, records = stream(400, m)
    truth = true_capture(records)
    late_ms = np.array([(f.received_ns - truth[index_of(f)]) / 1e6 for f in frames[100:]])
    # Arrival times carry the jitter (uniform up to 8 ms)...
    assert np.percentile(late_ms, 90) > 5.0
    # ... capture times do not.
    errors = mapping_errors_ms(frames, records, after_s=1.0)
    assert errors.max() < LIMIT_MS, errors.max()
    assert stats.jitter_s is not None and stats.latency_p50_s is not None
    assert stats.latency_p99_s is not None
    # Four seconds of frames, all within the default window of 10 s.
    assert stats.latency_window_s == 10.0 and stats.latency_samples == len(frames)
    if MONOTONIC_TICK_S == 0.0:  # a clock that resolves the jitter's milliseconds
        # Uniform 0..8 ms sends: about 2.7 ms of jitter and a 4 ms median; a busy machine adds
        # its own delays on top, so only the floor is pinned.
        assert stats.jitter_s > 0.001
        assert 0.001 < stats.latency_p50_s <= stats.latency_p99_s


@pytest.mark.parametrize(
    "window, error",
    [
        ("10", TypeError),
        (None, TypeError),
        (True, TypeError),
        (0, ValueError),
        (-1.0, ValueError),
        (float("nan"), ValueError),
        (float("inf"), ValueError),
        (86400.5, ValueError),
    ],
)
def test_a_latency_window_that_is_no_positive_finite_number_is_refused(
    window: object, error: type
) -> None:
    with pytest.raises(error, match="latency_window_s"):
        Client(free_port(), latency_window_s=window)  # type: ignore[arg-type]


def test_before_the_first_frame_nothing_is_known() -> None:
    c = Client(free_port(), latency_window_s=2.5)  # never opened
    try:
        s = c.stats
    finally:
        c.release()
    assert (s.clock_offset_s, s.clock_drift_ppm, s.latency_p50_s, s.jitter_s) == (None,) * 4
    assert (s.clock_drift_uncertainty_ppm, s.clock_drift_settled) == (None, False)
    assert (s.latency_samples, s.latency_window_s) == (0, 2.5)
    assert (s.missing_frames, s.duplicates, s.reordered, s.clock_steps) == (0, 0, 0, 0)


def drift_readings(drift_ppm: float, seconds: float) -> List[Stats]:
    """The stats of a client of a 60 Hz simulator whose capture clock drifts by drift_ppm, read
    every half second for the given seconds of stream."""
    rate = 60.0
    n = int(seconds * rate)
    sim = Simulator(numbered(n, rate), port=0, misbehaviour=Misbehaviour(drift_ppm=drift_ppm))
    sim.start()
    readings: List[Stats] = []
    try:
        with Client(sim.port, queue_size=0) as c:
            deadline = time.monotonic() + seconds + 30.0
            while not sim.finished.is_set() and time.monotonic() < deadline:
                time.sleep(0.5)
                readings.append(c.stats)
        assert sim.finished.is_set(), "the replay did not finish"
        if sim.counts().stalls:
            pytest.skip("the frame clock stalled for over a second: the machine is overloaded")
    finally:
        sim.stop()
    return readings


#: Arrival jitter below which a 60 Hz stream counts as steady: four times what the simulator's
#: stream shows on an idle machine here (about 0.5 ms).
STEADY_JITTER_S = 0.002


@pytest.mark.slow
@pytest.mark.parametrize("drift_ppm", [0.0, 200.0, -200.0])
def test_drift_is_absent_until_known_then_its_interval_holds_the_truth(drift_ppm: float) -> None:
    readings = drift_readings(drift_ppm, 30.0)
    known = [s for s in readings if s.clock_drift_ppm is not None]
    # Nothing to say before five one-second minima: neither a drift nor an interval.
    early = [s for s in readings if s.received < 4 * 60]
    assert early and all(
        (s.clock_drift_ppm, s.clock_drift_uncertainty_ppm, s.clock_drift_settled)
        == (None, None, False)
        for s in early
    )
    assert len(known) >= 20
    for s in known:
        assert s.clock_drift_uncertainty_ppm is not None and s.clock_drift_uncertainty_ppm > 0
        assert s.clock_drift_settled == (s.clock_drift_uncertainty_ppm <= 20.0)
    last = known[-1]
    assert last.clock_drift_ppm is not None and last.clock_drift_uncertainty_ppm is not None
    if drift_ppm and last.jitter_s is not None and last.jitter_s < STEADY_JITTER_S:
        # Thirty seconds of a steady 60 Hz stream: settled, the interval +-20 ppm or narrower
        # (about +-20 after 20 s, +-11 after 30). Without drift the stamps' rounding never
        # slides, which leaves its worst case in the interval (about +-19 after 30 s), so the
        # claim is made with drift only. A machine too loaded to send steadily widens the
        # interval, rightly: the claim is then not the estimator's to keep.
        assert last.clock_drift_settled, last
    # The interval holds the truth while the delays' floor holds still. The simulator's sends
    # wake from a Python event loop on a shared machine, whose lateness wanders by a tenth of
    # a millisecond over such a run: that reads as a drift of a few ppm that no estimator can
    # tell from the clock's (measured here: 0 ppm read as +8 +-7). So the truth is held to
    # twice the half-width, which such a wander stays within; the 95 % claim itself is checked
    # on synthetic links in the C++ tests.
    error = abs(last.clock_drift_ppm - drift_ppm)
    assert error <= 2 * last.clock_drift_uncertainty_ppm, (error, last)
