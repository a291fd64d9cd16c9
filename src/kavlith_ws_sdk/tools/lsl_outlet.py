"""A Lab Streaming Layer outlet that republishes one client's frames.

Labs record motion next to EEG, eye tracking or force plates with LSL. Each client becomes one
outlet of type ``MoCap`` with 100 float32 channels per sample: the root translation x y z
(metres), then the 24 joints' quaternions, each x y z w (the library's order, joint 0 first),
then the contact index (-1 none, left foot 0..5, right foot 6..11). float32 carries the
library's values unchanged.

Time stamps are on the LSL clock (``pylsl.local_clock()``) and say when each frame was
captured: the client maps the capture application's timestamps onto this machine's monotonic
clock (``Frame.capture_ns``, see the Timing page of the documentation), and the outlet moves
that onto the LSL clock. An LSL recorder aligns streams by these stamps, so the motion lines up
with EEG or force plates at its capture time, without the delivery delay and its jitter. The
stream's metadata says so under desc/timestamps, with the median delay the stamps took out
(desc/clock_mapping/compensated_latency_s).

Discovery: by default LSL sends multicast and broadcast packets to find peers on the network.
``configure()`` keeps every discovery packet on this machine unless told otherwise; it must run
before the first outlet or inlet is made in the process.

The data port is another matter: liblsl binds each outlet's data sockets (a TCP listener for
inlets, a UDP socket for its time service, on one port from 16572 up) to every interface, and
no setting of its configuration changes that (its ``ListenAddress`` concerns the discovery
socket only). Kept to this machine, the stream cannot be found from the network, but its data
port can still be reached from there: ``EXPOSURE`` says so wherever the command reports the
outlet, and ``data_ports`` names the port.
"""

from __future__ import annotations

import re
from typing import Any, Callable, List, Optional

import numpy as np
import pylsl  # type: ignore[import-untyped]

from kavlith_ws_sdk import Client, Frame, FrameBatch
from kavlith_ws_sdk._clock import offset_ns
from kavlith_ws_sdk._deadline import Deadline

from .console import UserError
from .conventions import DESCRIPTIONS
from .options import LslOptions
from .runner import Run, Stopper
from .session import Session, batches
from .skeleton import SMPL_JOINT_NAMES

#: Discovery on this machine only: machine scope, loopback addresses, no IPv6, TTL 0.
LOOPBACK_CONFIG = """\
[ports]
IPv6 = disable
[multicast]
ResolveScope = machine
AddressesOverride = {127.0.0.1}
TTLOverride = 0
ListenAddress = 127.0.0.1
Interfaces = {127.0.0.1}
[lab]
KnownPeers = {127.0.0.1}
"""

#: Said wherever an outlet is reported.
EXPOSURE = (
    "liblsl binds the data port on all interfaces (no setting makes it 127.0.0.1): "
    "block it in a firewall on an untrusted network"
)

STREAM_TYPE = "MoCap"
CHANNELS = 3 + 24 * 4 + 1
QUATERNION_ORDER = "x y z w"
#: LSL's nominal rate for a stream without a regular rate.
IRREGULAR_RATE = 0.0
#: Seconds of samples the outlet holds for one inlet that has stopped reading (liblsl's own
#: default is 360: about 165 MiB per stuck inlet at 1,000 Hz). Once an inlet falls this far
#: behind, liblsl drops its oldest samples for that inlet alone; the others are served as
#: before. Without a nominal rate liblsl counts 100 samples a second. It reports no count of
#: the samples dropped.
MAX_BUFFERED_S = 10
#: What the stamps are, in the stream's metadata (desc/timestamps).
TIMESTAMPS = "LSL local_clock at the frame's capture (capture timestamp mapped onto this clock)"

_configured: Optional[bool] = None


def configure(lab_network: bool = False) -> None:
    """Chooses LSL's discovery scope for this process, once, before any other LSL use.
    ``lab_network`` leaves liblsl's own defaults (or the user's lsl_api.cfg) in force."""
    global _configured
    if _configured is not None:
        if _configured != lab_network:
            raise RuntimeError("the LSL discovery scope is fixed once the first stream exists")
        return
    if not lab_network:
        pylsl.set_config_content(LOOPBACK_CONFIG)
    _configured = lab_network


def source_id(port: int, name: str, uid: int) -> str:
    """The same for every run against the same capture server and hello, so LSL inlets and
    recorders pick the stream up again after a restart."""
    return f"kavlith_ws_sdk:127.0.0.1:{port}:{name}:{uid}"


def channel_labels() -> List[str]:
    labels = ["root_x", "root_y", "root_z"]
    for joint in SMPL_JOINT_NAMES:
        labels += [f"{joint}_q{c}" for c in "xyzw"]
    return labels + ["contact_index"]


def stream_info(
    stream_name: str,
    nominal_rate: float,
    sid: str,
    coordinate_type: int,
    global_rotation: bool,
    compensated_latency_s: Optional[float] = None,
) -> pylsl.StreamInfo:
    """The stream's declaration with per-channel metadata under desc/channels/channel, the
    conversion settings in desc and the clock mapping under desc/clock_mapping
    (``compensated_latency_s``: the median delay between capture and arrival the stamps take
    out, when known)."""
    configure_default()
    info = pylsl.StreamInfo(stream_name, STREAM_TYPE, CHANNELS, nominal_rate, pylsl.cf_float32, sid)
    desc = info.desc()
    channels = desc.append_child("channels")
    labels = channel_labels()
    for k, label in enumerate(labels):
        ch = channels.append_child("channel")
        ch.append_child_value("label", label)
        if k < 3:
            ch.append_child_value("type", "Position" + "XYZ"[k])
            ch.append_child_value("unit", "meters")
            ch.append_child_value("joint", SMPL_JOINT_NAMES[0])
        elif k < 3 + 96:
            joint, comp = divmod(k - 3, 4)
            ch.append_child_value("type", "Orientation" + "XYZW"[comp])
            ch.append_child_value("unit", "normalized")
            ch.append_child_value("joint", SMPL_JOINT_NAMES[joint])
        else:
            ch.append_child_value("type", "ContactIndex")
            ch.append_child_value("unit", "index")
    desc.append_child_value("coordinate_type", str(coordinate_type))
    desc.append_child_value("convention", DESCRIPTIONS[coordinate_type])
    desc.append_child_value("rotation_mode", "world" if global_rotation else "parent-relative")
    desc.append_child_value("quaternion_order", QUATERNION_ORDER)
    desc.append_child_value("timestamps", TIMESTAMPS)
    mapping = desc.append_child("clock_mapping")
    mapping.append_child_value("clock", "LSL local_clock")
    mapping.append_child_value("source", "capture timestamps mapped by their arrival times")
    if compensated_latency_s is not None:
        mapping.append_child_value("compensated_latency_s", f"{compensated_latency_s:.6f}")
    acq = desc.append_child("acquisition")
    acq.append_child_value("manufacturer", "kavlith_ws_sdk")
    acq.append_child_value("source", sid)
    return info


def configure_default() -> None:
    """Applies the loopback-only scope unless ``configure`` already chose one."""
    if _configured is None:
        configure(False)


def sample_of(frame: Frame) -> np.ndarray:
    """The 100 float32 channel values of a frame."""
    out = np.empty(CHANNELS, dtype=np.float32)
    out[:3] = frame.translation
    out[3:99] = frame.quaternions.reshape(96)
    out[99] = frame.contact_index
    return out


def measured_rate(frames: List[Frame]) -> float:
    """Frames per second of ``frames``: the least-squares slope of the capture timestamps
    (milliseconds, the source's own clock) over the frame number, or of the arrival times when
    the timestamps do not advance; 0 (LSL's irregular rate) for fewer than two frames.

    A fitted slope shrugs off whole-millisecond stamps and the odd late frame that a span from
    first to last would take at face value. Within 1 % of a whole number the rate is taken to
    be that number: capture applications run at whole rates."""
    if len(frames) < 2:
        return IRREGULAR_RATE
    k = np.arange(len(frames), dtype=np.float64)
    stamps = np.array([f.timestamp for f in frames], dtype=np.float64) / 1e3
    if stamps[-1] <= stamps[0]:
        stamps = np.array([f.received_ns for f in frames], dtype=np.float64) / 1e9
    slope = float(np.polyfit(k, stamps - stamps[0], 1)[0])
    if not slope > 0:
        return IRREGULAR_RATE
    rate = 1.0 / slope
    whole = round(rate)
    return float(whole) if whole and abs(rate - whole) < 0.01 * rate else round(rate, 2)


def compensated_latency(frames: List[Frame]) -> float:
    """The median of the frames' delays between capture and arrival, in seconds."""
    return float(np.median([(f.received_ns - f.capture_ns) / 1e9 for f in frames]))


class Republisher:
    """Pushes one client's frames into one outlet, batch by batch (``feed``).

    The outlet is made once the rate is known: without a ``nominal_rate`` the first
    ``measure_seconds`` of frames set it, and those frames are then pushed with their own
    stamps, so none is lost to the measurement. ``start`` and ``pump`` feed it from the
    client's queue on the calling thread."""

    def __init__(
        self,
        client: Client,
        stream_name: str,
        sid: str,
        coordinate_type: int,
        global_rotation: bool,
        nominal_rate: Optional[float] = None,
        measure_seconds: float = 1.0,
    ) -> None:
        self.client = client
        self.stream_name = stream_name
        self.source_id = sid
        self.coordinate_type = coordinate_type
        self.global_rotation = global_rotation
        self.nominal_rate = nominal_rate
        self.measure_seconds = measure_seconds
        self.outlet: Optional[pylsl.StreamOutlet] = None
        self.pushed = 0
        # The frames the rate is measured from, and when the measurement ends (from the first).
        self._first: List[Frame] = []
        self._measuring: Optional[Deadline] = None
        # Frame times are on time.monotonic_ns()'s clock; this moves them onto the LSL clock.
        self._clock_offset = offset_ns(lambda: round(pylsl.local_clock() * 1e9)) / 1e9

    def lsl_time(self, frame: Frame) -> float:
        """The frame's capture time on the LSL clock."""
        return frame.capture_ns / 1e9 + self._clock_offset

    def feed(self, batch: FrameBatch) -> None:
        """Pushes the batch's frames; before the outlet exists, keeps them for the measurement
        and makes the outlet once the rate is known."""
        if self.outlet is not None:
            for frame in batch:
                self.push(frame)
            return
        if batch:
            self._first.extend(batch)
            if self._measuring is None:
                self._measuring = Deadline(self.measure_seconds)
        if self.nominal_rate is not None or (
            self._measuring is not None and self._measuring.expired
        ):
            self.settle()

    def settle(self) -> bool:
        """Makes the outlet now, with the rate measured from the frames fed so far unless one
        was given, and pushes those frames. Returns False (and makes nothing) when neither a
        rate nor a frame is there."""
        if self.outlet is not None:
            return True
        first, self._first = self._first, []
        rate = self.nominal_rate
        if rate is None:
            if not first:
                return False
            rate = measured_rate(first)
        self.nominal_rate = rate
        info = stream_info(
            self.stream_name,
            rate,
            self.source_id,
            self.coordinate_type,
            self.global_rotation,
            compensated_latency(first) if first else self.client.stats.latency_p50_s,
        )
        self.outlet = pylsl.StreamOutlet(info, max_buffered=MAX_BUFFERED_S)
        for frame in first:
            self.push(frame)
        return True

    def start(self, stop: Stopper) -> bool:
        """Creates the outlet from the client's queue. Returns False when ``stop`` was set or
        the stream ended before the rate could be measured (nothing was created then)."""
        if self.nominal_rate is None:
            for batch in batches(self.client, stop):
                self.feed(batch)
                if self.outlet is not None:
                    return True
        return self.settle()

    def push(self, frame: Frame) -> None:
        assert self.outlet is not None
        self.outlet.push_sample(sample_of(frame), self.lsl_time(frame))
        self.pushed += 1

    def pump(self, stop: Stopper, tick: Callable[[], None] = lambda: None) -> None:
        """Pushes the client's frames until ``stop`` is set or the stream ends; calls ``tick``
        between batches."""
        for batch in batches(self.client, stop):
            self.feed(batch)
            tick()

    def close(self) -> None:
        # Dropping the outlet withdraws the stream from the network at once.
        self.outlet = None


def data_ports(outlet: pylsl.StreamOutlet) -> tuple[int, int]:
    """The outlet's IPv4 data port (TCP) and time-service port (UDP), from its stream info."""
    xml = outlet.get_info().as_xml()
    found = [re.search(rf"<{tag}>(\d+)</{tag}>", xml) for tag in ("v4data_port", "v4service_port")]
    tcp, udp = (int(m.group(1)) if m else 0 for m in found)
    return tcp, udp


class NoFrames(UserError, RuntimeError):
    """The stream ended (or was stopped) before its first frame; no outlet was made."""


def publish(opts: LslOptions, run: Run, say: Callable[[str], None], status: Any) -> int:
    """Connects, republishes until the run is over, and returns the number of samples pushed.
    ``status`` gets ``update(line)`` calls and a final ``finish()``. Raises ``ConnectError``
    when the first connection fails and ``NoFrames`` when no frame came."""
    configure(opts.lab_network)
    sid = source_id(opts.port, opts.name, opts.uid)
    session = Session(
        opts.name,
        opts.coordinate_type,
        opts.global_rotation,
        opts.port,
        host=opts.host,
        uid=opts.uid,
        auto_reconnect=True,  # the outlet outlives a restart of the capture application
        queue_size=4096,
    ).open_in(run)
    client = session.client
    say(f"connected to {client.url} (Ctrl-C stops)")
    pub = Republisher(
        client, opts.stream_name, sid, opts.coordinate_type, opts.global_rotation, opts.rate
    )

    def tick() -> None:
        outlet = pub.outlet
        consumers = outlet is not None and outlet.have_consumers()
        status.update(
            f"lsl: {pub.pushed:8d} samples  {client.stats.rate_hz:6.1f} Hz  "
            f"inlets {'connected' if consumers else 'none'}"
        )

    def announce() -> None:
        scope = "the network" if opts.lab_network else "this machine only"
        assert pub.outlet is not None
        tcp, udp = data_ports(pub.outlet)
        say(
            f"outlet '{opts.stream_name}' type {STREAM_TYPE}, {CHANNELS} channels, "
            f"{pub.nominal_rate:g} Hz, source_id {sid}, discoverable on {scope}; "
            f"data port {tcp} (TCP; UDP {udp}) open on all interfaces"
        )
        if not opts.lab_network:
            say(EXPOSURE)

    def feed(batch: FrameBatch) -> None:
        made = pub.outlet is not None
        pub.feed(batch)
        if not made and pub.outlet is not None:
            announce()

    session.follow(feed, tick)
    # The run ended while the rate was still being measured: the outlet is made from the
    # frames that came, if any.
    if pub.outlet is None:
        if not pub.settle():
            raise NoFrames("the capture server sent no frame; no stream was created")
        announce()
    status.finish()
    say(f"pushed {pub.pushed} samples")
    pub.close()
    return pub.pushed


__all__ = [
    "CHANNELS",
    "EXPOSURE",
    "LOOPBACK_CONFIG",
    "MAX_BUFFERED_S",
    "NoFrames",
    "Republisher",
    "channel_labels",
    "compensated_latency",
    "configure",
    "data_ports",
    "measured_rate",
    "publish",
    "sample_of",
    "source_id",
    "stream_info",
]
