"""What each command was asked to do: one frozen dataclass per command, filled from its command
line (``options_of``) and handed whole to the code that does the work. The field names are the
options' names (``--http-port`` is ``http_port``)."""

from __future__ import annotations

import argparse
import dataclasses
from dataclasses import dataclass
from typing import Optional, Type, TypeVar

T = TypeVar("T")


def options_of(cls: Type[T], args: argparse.Namespace) -> T:
    """The ``cls`` of a parsed command line: each field from the option of its name."""
    names = [f.name for f in dataclasses.fields(cls)]  # type: ignore[arg-type]
    return cls(**{name: getattr(args, name) for name in names})


@dataclass(frozen=True)
class SimOptions:
    host: str
    port: int
    rate: Optional[float]
    motion: str
    replay: Optional[str]
    loop: bool
    # The misbehaviours; each one's default behaves.
    clock_offset_ms: float
    drift_ppm: float
    step_ms: float
    jitter_ms: float
    drop_every: int
    duplicate_every: int
    reorder_every: int
    pause_s: float


@dataclass(frozen=True)
class StreamOptions:
    """A command that follows the capture server's stream through the library."""

    host: str
    port: int
    seconds: Optional[float]
    coordinate_type: int
    global_rotation: bool


@dataclass(frozen=True)
class WatchOptions(StreamOptions):
    pass


@dataclass(frozen=True)
class RecordOptions(StreamOptions):
    out: str
    format: Optional[str]
    body_only: bool


@dataclass(frozen=True)
class LslOptions(StreamOptions):
    name: str
    uid: int
    stream_name: str
    rate: Optional[float]
    lab_network: bool


@dataclass(frozen=True)
class ViewOptions(StreamOptions):
    recording: Optional[str]
    http_port: int
    http_host: str


@dataclass(frozen=True)
class FoxgloveOptions:
    host: str
    port: int
    seconds: Optional[float]
    recording: Optional[str]
    ws_port: int
    ws_host: str


@dataclass(frozen=True)
class VmcOptions:
    host: str
    port: int
    seconds: Optional[float]
    osc_host: str
    osc_port: int
    rate: Optional[float]


@dataclass(frozen=True)
class ExportOptions:
    recording: str
    out: str
    format: Optional[str]


@dataclass(frozen=True)
class RecoverOptions:
    out: str


@dataclass(frozen=True)
class DemoOptions:
    seconds: float
    out: str


__all__ = [
    "DemoOptions",
    "ExportOptions",
    "FoxgloveOptions",
    "LslOptions",
    "RecordOptions",
    "RecoverOptions",
    "SimOptions",
    "StreamOptions",
    "ViewOptions",
    "VmcOptions",
    "WatchOptions",
    "options_of",
]
