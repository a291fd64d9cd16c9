"""The MCAP format of a take, written as the frames arrive, with the plain ``mcap`` package.

Frames go into zstd-compressed chunks; the recorder finishes a chunk at every flush, so the
file on disk always ends with whole chunks (an interrupted file is read up to its last one by
any MCAP reader that streams, ``mcap``'s ``StreamReader`` among them). A clean end writes the
summary and index, and a ``kavlith.take`` metadata record that says which capture times the
file holds.

Channels: ``/kavlith/body`` (``kavlith.BodyFrame``, JSON), one message per frame, the frame as
the library handed it out, float32 values exact; its JSON schema and the channel's metadata
state the joint order, the quaternion component order, the units, the convention and the
rotation mode. A message's log time is the frame's arrival, its publish time the capture time,
both on this machine's wall clock (ns since the epoch), and its sequence the client's frame
number. Derived channels (the ``kavlith`` command adds the skeleton in Foxglove's schemas) are
written beside it by a ``McapExtras``.
"""

from __future__ import annotations

import importlib.util
import json
import os
import struct
from dataclasses import dataclass
from typing import (
    Any,
    BinaryIO,
    Callable,
    Dict,
    List,
    Mapping,
    Optional,
    Sequence,
    Tuple,
    Type,
)

import numpy as np

from kavlith_ws_sdk._types import FrameBatch

from .layout import (
    DESCRIPTIONS,
    JOINT_NAMES,
    MAPPING_FINAL,
    MAPPING_LIVE,
    batch_of,
)

TOPIC = "/kavlith/body"
SCHEMA_NAME = "kavlith.BodyFrame"
QUATERNION_ORDER = "x y z w"
#: Name of the metadata record a clean end writes.
TAKE_METADATA = "kavlith.take"
#: Uncompressed bytes after which a chunk is finished even between two flushes.
CHUNK_SIZE = 4 << 20


def rotation_mode(global_rotation: bool) -> str:
    return "world" if global_rotation else "parent-relative"


def schema(coordinate_type: int, global_rotation: bool) -> Dict[str, Any]:
    """The JSON schema of one recording's body messages."""
    return {
        "$schema": "https://json-schema.org/draft/2020-12/schema",
        "title": SCHEMA_NAME,
        "description": (
            "One SMPL body frame: root translation in metres and one unit quaternion per joint "
            f"({QUATERNION_ORDER}), joint order as in joint_order, coordinate convention "
            f"{DESCRIPTIONS[coordinate_type]}, rotations {rotation_mode(global_rotation)}."
        ),
        "type": "object",
        "properties": {
            "capture_timestamp": {
                "type": "integer",
                "description": "the capture application's timestamp of the frame (ms)",
            },
            "receive_time_ns": {
                "type": "integer",
                "description": "wall-clock arrival time, ns since the Unix epoch",
            },
            "capture_time_ns": {
                "type": "integer",
                "description": (
                    "capture time on the same clock as receive_time_ns: the capture "
                    "timestamp mapped onto this machine's clock as the frame arrived (a clean "
                    "end's kavlith.take metadata may map it again)"
                ),
            },
            "translation": {
                "type": "array",
                "items": {"type": "number"},
                "minItems": 3,
                "maxItems": 3,
                "description": "root translation x y z in metres",
            },
            "quaternions": {
                "type": "array",
                "minItems": 24,
                "maxItems": 24,
                "items": {
                    "type": "array",
                    "items": {"type": "number"},
                    "minItems": 4,
                    "maxItems": 4,
                },
                "description": f"one unit quaternion per joint, components {QUATERNION_ORDER}",
            },
            "contact_index": {
                "type": "integer",
                "description": "-1 no foot contact; left foot 0..5, right foot 6..11",
            },
        },
        "required": [
            "capture_timestamp",
            "receive_time_ns",
            "translation",
            "quaternions",
            "contact_index",
        ],
        "joint_order": list(JOINT_NAMES),
        "quaternion_order": QUATERNION_ORDER,
        "units": {"translation": "m", "quaternions": "unit quaternion", "times": "see fields"},
        "coordinate_type": coordinate_type,
        "convention": DESCRIPTIONS[coordinate_type],
        "rotation_mode": rotation_mode(global_rotation),
    }


def channel_metadata(coordinate_type: int, global_rotation: bool) -> Dict[str, str]:
    return {
        "joint_order": " ".join(JOINT_NAMES),
        "quaternion_order": QUATERNION_ORDER,
        "translation_unit": "m",
        "coordinate_type": str(coordinate_type),
        "convention": DESCRIPTIONS[coordinate_type],
        "rotation_mode": rotation_mode(global_rotation),
    }


@dataclass(frozen=True)
class ExtraChannel:
    """A channel written beside the body channel: its topic, JSON schema and metadata."""

    #: The channel's topic.
    topic: str
    #: The name of its JSON schema.
    schema_name: str
    #: The JSON schema, encoded.
    schema: bytes
    #: The channel's metadata.
    metadata: Mapping[str, str]


@dataclass(frozen=True)
class McapExtras:
    """Derived channels of an MCAP take. ``derive(batch, capture_wall_ns)`` returns, for each
    channel in ``channels`` order, one JSON message per frame of the batch; it runs on the
    recorder's writer thread."""

    #: The channels, in the order ``derive`` returns their messages.
    channels: Sequence[ExtraChannel]
    #: ``derive(batch, capture_wall_ns)``: one message per frame for each channel.
    derive: Callable[[FrameBatch, np.ndarray], Sequence[Sequence[bytes]]]


def _body_template(capture_known: bool) -> str:
    # Nine significant digits give back every float32 exactly (the library's values), and
    # are a third shorter than a double's shortest text.
    number = "%.9g"
    quats = ",".join(["[" + ",".join([number] * 4) + "]"] * 24)
    capture = '"capture_time_ns":%d,' if capture_known else ""
    return (
        '{"capture_timestamp":%d,"receive_time_ns":%d,'
        + capture
        + '"translation":['
        + ",".join([number] * 3)
        + '],"quaternions":['
        + quats
        + '],"contact_index":%d}'
    )


_BODY = _body_template(True)
_BODY_WITHOUT_CAPTURE = _body_template(False)


def _body_json(times: Sequence[int], values: List[float], contact: int) -> bytes:
    names = ("capture_timestamp", "receive_time_ns", "capture_time_ns")
    body: Dict[str, Any] = dict(zip(names, times))
    body["translation"] = values[:3]
    body["quaternions"] = [values[3 + 4 * j : 7 + 4 * j] for j in range(24)]
    body["contact_index"] = contact
    return json.dumps(body, separators=(",", ":")).encode()


def _close_quietly(stream: BinaryIO) -> None:
    """Closes a file whose buffered rest may not fit on the disk either."""
    try:
        stream.close()
    except OSError:
        pass


class McapTakeWriter:
    """Writes a take's frames to ``path``; the recorder's writer thread is its only user."""

    def __init__(
        self,
        path: str,
        convention: int,
        global_rotation: bool,
        wall_minus_monotonic_ns: int,
        extras: Optional[McapExtras] = None,
        capture_known: bool = True,
    ) -> None:
        from mcap.writer import CompressionType, Writer

        self.path = path
        # False for frames from a file made before capture times were kept: their publish
        # time is then the capture application's timestamp (ms) in ns.
        self._capture_known = capture_known
        self._offset = int(wall_minus_monotonic_ns)
        self._extras = extras
        self._stream: Optional[BinaryIO] = open(path, "wb")  # noqa: SIM115
        self._good = 0
        self.frames = 0
        #: Frames handed to the operating system by the last flush.
        self.flushed = 0
        try:
            self._writer = Writer(
                self._stream, chunk_size=CHUNK_SIZE, compression=CompressionType.ZSTD
            )
            self._writer.start(profile="", library="kavlith_ws_sdk")
            self._register(convention, global_rotation)
            # The header, schemas and channels on disk before the first frame: a file killed
            # at any moment from here on is a readable take.
            self.flush()
        except BaseException:
            _close_quietly(self._stream)
            os.unlink(path)
            raise

    def _register(self, convention: int, global_rotation: bool) -> None:
        sid = self._writer.register_schema(
            name=SCHEMA_NAME,
            encoding="jsonschema",
            data=json.dumps(schema(convention, global_rotation)).encode(),
        )
        self._body = self._writer.register_channel(
            topic=TOPIC,
            message_encoding="json",
            schema_id=sid,
            metadata=channel_metadata(convention, global_rotation),
        )
        self._extra_ids: List[int] = []
        for extra in self._extras.channels if self._extras else ():
            esid = self._writer.register_schema(
                name=extra.schema_name, encoding="jsonschema", data=extra.schema
            )
            self._extra_ids.append(
                self._writer.register_channel(
                    topic=extra.topic,
                    message_encoding="json",
                    schema_id=esid,
                    metadata=dict(extra.metadata),
                )
            )

    def write(self, batch: FrameBatch) -> None:
        if not batch:
            return
        arrival = (batch.received_ns + self._offset).tolist()
        if self._capture_known:
            captured_ns = np.maximum(batch.capture_ns + self._offset, 0)
            publish: List[int] = captured_ns.tolist()
        else:
            captured_ns = batch.received_ns + self._offset
            stamps_ns = np.minimum(batch.timestamp, (2**64 - 1) // 1_000_000) * 1_000_000
            publish = stamps_ns.tolist()
        captured = captured_ns.tolist()
        derived = self._extras.derive(batch, captured_ns) if self._extras else ()
        flat = np.concatenate([batch.translation, batch.quaternions.reshape(len(batch), 96)], 1)
        finite = np.isfinite(flat).all(axis=1).tolist()
        values = flat.tolist()
        contacts = batch.contact_index.tolist()
        stamps = batch.timestamp.tolist()
        sequences = (batch.sequence & 0xFFFFFFFF).tolist()  # an MCAP sequence has 32 bits
        body_format = _BODY if self._capture_known else _BODY_WITHOUT_CAPTURE
        add = self._writer.add_message
        for k, ts in enumerate(stamps):
            times = (ts, arrival[k], captured[k]) if self._capture_known else (ts, arrival[k])
            if finite[k]:
                data = (body_format % (*times, *values[k], contacts[k])).encode()
            else:  # NaN and infinity, which JSON has no numbers for, as Python's json writes them
                data = _body_json(times, values[k], contacts[k])
            for channel, message in (
                (self._body, data),
                *((cid, messages[k]) for cid, messages in zip(self._extra_ids, derived)),
            ):
                add(
                    channel_id=channel,
                    log_time=arrival[k],
                    publish_time=publish[k],
                    sequence=sequences[k],
                    data=message,
                )
        self.frames += len(batch)

    def flush(self) -> None:
        """Finishes the chunk in progress and hands the file what was written."""
        assert self._stream is not None
        self._writer.flush()  # type: ignore[no-untyped-call]
        self._good = self._stream.tell()
        self.flushed = self.frames

    def abandon(self) -> None:
        """After a write error: cuts the file back to its last whole chunk and closes it
        (truncating needs no free space), so that it reads as an interrupted take."""
        if self._stream is None:
            return
        stream, self._stream = self._stream, None
        _close_quietly(stream)
        try:
            os.truncate(self.path, self._good)
        except OSError:
            pass

    def finish(self, fit: Optional[Dict[str, Any]]) -> None:
        """Writes the take's metadata, summary and index: the file is complete."""
        assert self._stream is not None
        meta = {"complete": "true", "capture_mapping": MAPPING_FINAL if fit else MAPPING_LIVE}
        if fit:
            meta["capture_fit"] = json.dumps(
                {**fit, "capture_ns": fit["capture_ns"] + self._offset}
            )
        self._writer.add_metadata(TAKE_METADATA, meta)
        self._writer.finish()  # type: ignore[no-untyped-call]
        self._stream.flush()
        os.fsync(self._stream.fileno())
        stream, self._stream = self._stream, None
        stream.close()


#: Body messages decoded into arrays at once when a take is read.
_BLOCK = 4096


#: The integer fields of a body message, the column each fills and the range it must lie in.
_INTEGERS = {
    "capture_timestamp": ("timestamp", np.uint64, 0, 2**64 - 1),
    "receive_time_ns": ("received_ns", np.int64, -(2**63), 2**63 - 1),
    "capture_time_ns": ("capture_ns", np.int64, -(2**63), 2**63 - 1),
    "contact_index": ("contact_index", np.int64, -1, 11),
}
_FLOAT32_MAX = float(np.finfo(np.float32).max)


def _not_a_frame(why: str) -> McapTakeError:
    return McapTakeError(f"a {TOPIC} message is not a body frame ({why})")


def _integers(field: str, values: List[Any]) -> np.ndarray:
    """A block's values of one integer field, each an integer within the field's range (not a
    string, a bool or a float that would be cast to one)."""
    _, dtype, low, high = _INTEGERS[field]
    if not values:
        return np.empty(0, dtype)
    found = np.array(values)  # int64 or uint64 when all are integers numpy holds; else not
    if found.ndim != 1 or found.dtype.kind not in "iu":
        raise _not_a_frame(f"{field} is no integer")
    if int(found.min()) < low or int(found.max()) > high:
        if field == "contact_index":
            raise McapTakeError(f"a {TOPIC} message has a contact index outside -1..11")
        raise _not_a_frame(f"{field} outside {low}..{high}")
    return found.astype(dtype)


def _numbers(field: str, values: List[Any]) -> np.ndarray:
    """A block's values of one array field as float32: numbers only (NaN and infinity as the
    writer writes them), none finite beyond float32's range."""
    found = np.array(values)
    if found.dtype.kind not in "fiu":
        raise _not_a_frame(f"{field} holds other values than numbers")
    if (np.isfinite(found) & (np.abs(found) > _FLOAT32_MAX)).any():
        raise _not_a_frame(f"{field} holds a number past float32")
    return found.astype(np.float32)


def _columns_of(rows: List[bytes], sequences: List[int]) -> Dict[str, np.ndarray]:
    """The columns of a block of body messages."""
    try:
        frames = [json.loads(r) for r in rows]
        n = len(frames)
        columns: Dict[str, np.ndarray] = {
            "translation": _numbers("translation", [m["translation"] for m in frames]),
            "quaternions": _numbers("quaternions", [m["quaternions"] for m in frames]),
            "sequence": np.array(sequences, np.uint64),
        }
        for field in _INTEGERS:
            if field == "capture_time_ns":
                values = [m.get(field, m["receive_time_ns"]) for m in frames]
            else:
                values = [m[field] for m in frames]
            columns[_INTEGERS[field][0]] = _integers(field, values)
    except McapTakeError:
        raise
    except (KeyError, ValueError, TypeError, OverflowError, RecursionError) as exc:
        # ValueError: frames of different shapes (numpy makes no array of them);
        # RecursionError: JSON nested deeper than Python decodes.
        raise _not_a_frame(repr(exc)) from None
    shapes = {"translation": (n, 3), "quaternions": (n, 24, 4)}
    if n and any(columns[k].shape != shape for k, shape in shapes.items()):
        raise McapTakeError(f"{TOPIC} holds frames of another shape")
    if not n:  # shaped for joining with other blocks
        columns["translation"] = columns["translation"].reshape(0, 3)
        columns["quaternions"] = columns["quaternions"].reshape(0, 24, 4)
    return columns


class McapTakeError(ValueError):
    """An MCAP file that holds no take of this package's."""


class _Bounded:
    """A file read no further than its end: ``mcap`` reads a record's fields with the lengths
    they state, and a buffered read of a damaged length would allocate all of it first."""

    def __init__(self, f: BinaryIO) -> None:
        self._f = f
        self._size = os.fstat(f.fileno()).st_size

    def read(self, length: int = -1) -> bytes:
        left = max(0, self._size - self._f.tell())
        return self._f.read(left if length < 0 else min(length, left))


def _decompression_errors() -> Tuple[Type[BaseException], ...]:
    """What the chunk decompressors the ``mcap`` package uses raise for damaged data."""
    errors: List[Type[BaseException]] = []
    try:
        import zstandard

        errors.append(zstandard.ZstdError)
    except ImportError:
        pass
    if importlib.util.find_spec("lz4") is not None:
        errors.append(RuntimeError)  # lz4.frame reports a damaged frame as RuntimeError
    return tuple(errors)


_DECOMPRESSION_ERRORS = _decompression_errors()

#: The fields of a clean end's clock fit (``apply_fit``) and the types each may have.
_FIT_FIELDS: Dict[str, Tuple[type, ...]] = {
    "at_timestamp": (int,),
    "capture_ns": (int,),
    "ns_per_ms": (int, float),
    "tolerance_ns": (int,),
}


def _fit_of(text: str) -> Dict[str, Any]:
    """The clock fit a ``kavlith.take`` record states, checked so that applying it cannot fail:
    integers within int64 where it computes in int64, a finite rate."""
    try:
        fit = json.loads(text)
    except (ValueError, RecursionError):
        raise McapTakeError("damaged kavlith.take metadata (capture_fit is no JSON)") from None
    if not isinstance(fit, dict):
        raise McapTakeError("damaged kavlith.take metadata (capture_fit is no object)")
    for key, kinds in _FIT_FIELDS.items():
        value: Any = fit.get(key)
        if type(value) not in kinds or not abs(value) < 1 << 62:
            raise McapTakeError(f"damaged kavlith.take metadata (capture_fit {key}: {value!r})")
    if not 0 < fit["ns_per_ms"] < 1e9:
        raise McapTakeError("damaged kavlith.take metadata (capture_fit rate out of range)")
    return fit


def read_mcap(path: str) -> Tuple[FrameBatch, int, bool, bool, Optional[Dict[str, Any]]]:
    """The frames of an MCAP take (every whole chunk of an interrupted one): the batch (times
    on the wall clock), convention, rotation mode, whether the file was finished, and the
    capture-time fit of a clean end."""
    from mcap.exceptions import McapError
    from mcap.records import Channel, Footer, Header, Message, Metadata
    from mcap.stream_reader import StreamReader

    topics: List[str] = []
    body: Optional[Channel] = None
    rows: List[bytes] = []
    sequences: List[int] = []
    # Decoded a block at a time: a frame's JSON as Python objects is some 10 KB.
    blocks: List[Dict[str, np.ndarray]] = []
    complete = header = False
    fit: Optional[Dict[str, Any]] = None
    with open(path, "rb") as f:
        try:
            reader = StreamReader(_Bounded(f), record_size_limit=1 << 30)  # type: ignore[arg-type]
            for record in reader.records:
                if isinstance(record, Message):
                    if body is not None and record.channel_id == body.id:
                        rows.append(record.data)
                        sequences.append(record.sequence)
                        if len(rows) == _BLOCK:
                            blocks.append(_columns_of(rows, sequences))
                            rows, sequences = [], []
                elif isinstance(record, Channel):
                    topics.append(record.topic)
                    if record.topic == TOPIC and body is None:
                        body = record
                elif isinstance(record, Metadata) and record.name == TAKE_METADATA:
                    if "capture_fit" in record.metadata:
                        fit = _fit_of(record.metadata["capture_fit"])
                elif isinstance(record, Header):
                    header = True
                elif isinstance(record, Footer):
                    complete = True
        except (McapError, struct.error) as exc:
            # mcap reads a cut-off number as struct.error, a cut-off record as EndOfFile.
            # Past the header this is the end of an interrupted file: no footer, or a chunk
            # cut short; what came before it is the take.
            if not header:
                what = type(exc).__name__
                raise McapTakeError(f"truncated or damaged MCAP header ({what})") from None
        except McapTakeError:
            raise
        except MemoryError:
            # A chunk stating an uncompressed size beyond this machine's memory: the
            # decompressor asks for all of it at once.
            raise McapTakeError("damaged MCAP file (a chunk larger than memory)") from None
        except _DECOMPRESSION_ERRORS as exc:
            raise McapTakeError(f"damaged MCAP file: a chunk does not decompress ({exc})") from None
        except (ValueError, KeyError, UnicodeDecodeError, OverflowError) as exc:
            # OverflowError: a record in a chunk whose length is past any index.
            raise McapTakeError(f"damaged MCAP file ({exc})") from None
    if body is None and not topics and not complete:
        raise McapTakeError("interrupted before its first frames were written; it holds none")
    if body is None:
        found = ", ".join(sorted(set(topics))) or "none"
        raise McapTakeError(f"no {TOPIC} channel (channels: {found}); not a kavlith take")
    try:
        convention = int(body.metadata["coordinate_type"])
        global_rotation = body.metadata["rotation_mode"] == "world"
    except (KeyError, ValueError) as exc:
        raise McapTakeError(f"{TOPIC} does not name its convention ({exc!r})") from None
    blocks.append(_columns_of(rows, sequences))
    batch = batch_of({k: np.concatenate([b[k] for b in blocks]) for k in blocks[0]})
    if convention not in range(len(DESCRIPTIONS)):
        raise McapTakeError(f"{TOPIC} names convention {convention}, not one of 0..6")
    return batch, convention, global_rotation, complete, fit


__all__ = [
    "CHUNK_SIZE",
    "ExtraChannel",
    "McapExtras",
    "McapTakeError",
    "McapTakeWriter",
    "QUATERNION_ORDER",
    "SCHEMA_NAME",
    "TAKE_METADATA",
    "TOPIC",
    "channel_metadata",
    "read_mcap",
    "rotation_mode",
    "schema",
]
