"""Times on the monotonic clock moved onto another clock by one offset read in bracketed
pairs: the offset found is the other clock's, within the spread of one pair."""

from __future__ import annotations

import time

import pytest

from kavlith_ws_sdk._clock import offset_ns, wall_minus_monotonic_ns


@pytest.mark.parametrize("ahead_ns", [-5_000_000_000, 0, 123_456_789])
def test_the_offset_of_a_clock_ahead_or_behind_is_found(ahead_ns: int) -> None:
    found = offset_ns(lambda: time.monotonic_ns() + ahead_ns)
    # Within half the tightest of five brackets: far below a millisecond unless all five
    # readings were cut by a thread switch.
    assert abs(found - ahead_ns) < 1_000_000


def test_the_wall_offset_turns_a_monotonic_reading_into_the_wall_clock() -> None:
    offset = wall_minus_monotonic_ns()
    wall = time.time_ns()
    mapped = time.monotonic_ns() + offset
    # (The wall clock may be slewed meanwhile; a CI machine's moves tens of ms in seconds.)
    assert abs(mapped - wall) < 50_000_000
