"""Writes the seed corpus of the recording fuzzer: small takes in every form ``load()`` reads.

Usage: python3 tests/fuzz/make_recording_corpus.py OUT_DIR

The takes are written by the package's own writers (the journal and MCAP writers the
``Recorder`` drives), so the seeds follow the formats as they are written today: a complete
.npz, the journal of an interrupted .npz take, a complete MCAP take with its final clock fit,
the same without compression (so that mutations reach the JSON of the frames), MCAP takes
cut after their first chunk and in the middle of the second, the complete .npz as member
records (``members_of``), which the fuzzer zips again with correct checksums, and a clean
end's fit with two frames as message lines (``messages_of``), which it writes as an MCAP take. Each seed is one file named after the case.
"""

from __future__ import annotations

import json
import os
import sys
import tempfile
from pathlib import Path
from typing import Any, Dict

import numpy as np

from kavlith_ws_sdk._types import FrameBatch
from kavlith_ws_sdk.recording.journal import JournalWriter
from kavlith_ws_sdk.recording.layout import batch_of
from kavlith_ws_sdk.recording.mcap_take import McapTakeWriter, _body_json

WALL_MINUS_MONOTONIC_NS = 1_765_000_000_000_000_000
FIT = {
    "at_timestamp": 1003,
    "capture_ns": 5_003_000_000,
    "ns_per_ms": 1e6,
    "tolerance_ns": 50_000_000,
}


def frames(n: int) -> FrameBatch:
    """``n`` frames as a client hands them out: unit quaternions, a few contacts, 1 ms apart."""
    rng = np.random.default_rng(7)
    quat = rng.normal(size=(n, 24, 4)).astype(np.float32)
    quat /= np.linalg.norm(quat, axis=2, keepdims=True)
    k = np.arange(n)
    return batch_of(
        {
            "translation": rng.uniform(-2, 2, size=(n, 3)),
            "quaternions": quat,
            "contact_index": (k % 13) - 1,
            "timestamp": 1000 + k,
            "received_ns": 5_000_000_000 + k * 1_000_000 + 400_000,
            "sequence": k + 1,
            "capture_ns": 5_000_000_000 + k * 1_000_000,
        }
    )


def npz_takes(folder: str) -> Dict[str, bytes]:
    out: Dict[str, bytes] = {}
    done = os.path.join(folder, "done.npz")
    writer = JournalWriter(done, 3, True, WALL_MINUS_MONOTONIC_NS)
    writer.write(frames(2))
    writer.finish(FIT)
    out["npz_complete"] = Path(done).read_bytes()

    cut = os.path.join(folder, "cut.npz")
    writer = JournalWriter(cut, 0, False, WALL_MINUS_MONOTONIC_NS)
    writer.write(frames(3))
    writer.flush()
    journal = Path(writer.journal).read_bytes()
    writer.abandon()
    out["journal_interrupted"] = journal
    out["journal_half_record"] = journal[:-200]
    return out


def mcap_takes(folder: str) -> Dict[str, bytes]:
    out: Dict[str, bytes] = {}
    done = os.path.join(folder, "done.mcap")
    writer = McapTakeWriter(done, 5, False, WALL_MINUS_MONOTONIC_NS)
    batch = frames(4)
    writer.write(batch[:2])
    writer.flush()
    first_chunk = os.path.getsize(done)
    writer.write(batch[2:])
    writer.flush()
    second_chunk = os.path.getsize(done)
    writer.finish(FIT)
    data = Path(done).read_bytes()
    out["mcap_complete"] = data
    out["mcap_cut_after_chunk"] = data[:first_chunk]
    out["mcap_cut_mid_chunk"] = data[: (first_chunk + second_chunk) // 2]
    out["mcap_plain"] = uncompressed(done, os.path.join(folder, "plain.mcap"))
    return out


def uncompressed(source: str, target: str) -> bytes:
    """The records of an MCAP take written again without compression."""
    from mcap.reader import make_reader
    from mcap.writer import CompressionType, Writer

    with open(source, "rb") as f, open(target, "wb") as out:
        reader = make_reader(f)
        writer = Writer(out, compression=CompressionType.NONE)
        writer.start(profile="", library="kavlith_ws_sdk")
        summary = reader.get_summary()
        assert summary is not None
        for schema in summary.schemas.values():
            writer.register_schema(schema.name, schema.encoding, schema.data)
        for channel in summary.channels.values():
            writer.register_channel(
                channel.topic, channel.message_encoding, channel.schema_id, channel.metadata
            )
        for _, channel, message in reader.iter_messages():
            writer.add_message(
                channel.id, message.log_time, message.data, message.publish_time, message.sequence
            )
        for meta in reader.iter_metadata():
            writer.add_metadata(meta.name, meta.metadata)
        writer.finish()  # type: ignore[no-untyped-call]
    return Path(target).read_bytes()


#: The arrays of an .npz take, by the index a member record names them with.
MEMBER_NAMES = (
    "timestamp",
    "trans",
    "quat",
    "contact_index",
    "received",
    "capture",
    "sequence",
    "coordinate_type",
    "global_rotation",
    "start_ns",
    "capture_mapping",
    "complete",
    "other",
)
#: First byte of an input that is an .npz take's members rather than a file: the fuzzer zips
#: them itself, with correct checksums, so that mutations reach the arrays and not only the
#: zip's CRC check.
MEMBERS_MAGIC = b"Z"


def members_of(npz: bytes) -> bytes:
    """An .npz as member records: the name's index (1 byte), the length (2 bytes, little
    endian), the .npy bytes."""
    import io
    import zipfile

    out = bytearray(MEMBERS_MAGIC)
    with zipfile.ZipFile(io.BytesIO(npz)) as zf:
        for info in zf.infolist():
            data = zf.read(info)
            out += bytes([MEMBER_NAMES.index(info.filename[: -len(".npy")])])
            out += len(data).to_bytes(2, "little") + data
    return bytes(out)


def npz_of_members(data: bytes) -> bytes:
    """The .npz that member records describe (a record cut short is cut short here too; a
    name given twice is kept once)."""
    import io
    import zipfile

    buf = io.BytesIO()
    seen = set()
    with zipfile.ZipFile(buf, "w") as zf:
        i = len(MEMBERS_MAGIC)
        while i + 3 <= len(data):
            name = MEMBER_NAMES[data[i] % len(MEMBER_NAMES)]
            length = int.from_bytes(data[i + 1 : i + 3], "little")
            if name not in seen:
                zf.writestr(name + ".npy", data[i + 3 : i + 3 + length])
                seen.add(name)
            i += 3 + length
    return buf.getvalue()


#: First byte of an input that is an MCAP take's text rather than a file: its first line the
#: clean end's capture_fit, each further line one body message. The fuzzer writes the take
#: itself, so that mutations reach the frames' JSON and the fit without breaking the records.
MESSAGES_MAGIC = b"J"


def messages_of(fit: Dict[str, Any], batch: FrameBatch) -> bytes:
    """A clean end's fit and a batch's body messages as lines."""
    lines = [json.dumps(fit)]
    for k in range(len(batch)):
        times = (int(batch.timestamp[k]), int(batch.received_ns[k]), int(batch.capture_ns[k]))
        values = [*batch.translation[k].tolist(), *batch.quaternions[k].ravel().tolist()]
        lines.append(_body_json(times, values, int(batch.contact_index[k])).decode())
    return MESSAGES_MAGIC + "\n".join(lines).encode()


def mcap_of_messages(data: bytes) -> bytes:
    """The complete MCAP take (convention 2, world rotations) that message lines describe."""
    import io

    from mcap.writer import CompressionType, Writer

    from kavlith_ws_sdk.recording.mcap_take import (
        SCHEMA_NAME,
        TAKE_METADATA,
        TOPIC,
        channel_metadata,
        schema,
    )

    fit, *messages = data[len(MESSAGES_MAGIC) :].split(b"\n")
    buf = io.BytesIO()
    writer = Writer(buf, compression=CompressionType.NONE)
    writer.start(profile="", library="kavlith_ws_sdk")
    sid = writer.register_schema(SCHEMA_NAME, "jsonschema", json.dumps(schema(2, True)).encode())
    cid = writer.register_channel(TOPIC, "json", sid, channel_metadata(2, True))
    for k, message in enumerate(messages):
        writer.add_message(cid, k, message, k, k + 1)
    meta = {"complete": "true", "capture_mapping": "final"}
    writer.add_metadata(TAKE_METADATA, {**meta, "capture_fit": fit.decode("utf-8", "replace")})
    writer.finish()  # type: ignore[no-untyped-call]
    return buf.getvalue()


def seeds() -> Dict[str, bytes]:
    with tempfile.TemporaryDirectory() as folder:
        out = {**npz_takes(folder), **mcap_takes(folder)}
    out["npz_members"] = members_of(out["npz_complete"])
    out["mcap_messages"] = messages_of(FIT, frames(2))
    return out


def main() -> None:
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, data in seeds().items():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
