"""Writes the seed corpus of the recording fuzzer: small takes in every form ``load()`` reads.

Usage: python3 tests/fuzz/make_recording_corpus.py OUT_DIR

The takes are written by the package's own writers (the journal and MCAP writers the
``Recorder`` drives), so the seeds follow the formats as they are written today: a complete
.npz, the journal of an interrupted .npz take, a complete MCAP take with its final clock fit,
the same without compression (so that mutations reach the JSON of the frames), and MCAP takes
cut after their first chunk and in the middle of the second. Each seed is one file named after the case.
"""

from __future__ import annotations

import os
import sys
import tempfile
from pathlib import Path
from typing import Dict

import numpy as np

from kavlith_ws_sdk._types import FrameBatch
from kavlith_ws_sdk.recording.journal import JournalWriter
from kavlith_ws_sdk.recording.layout import batch_of
from kavlith_ws_sdk.recording.mcap_take import McapTakeWriter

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


def seeds() -> Dict[str, bytes]:
    with tempfile.TemporaryDirectory() as folder:
        return {**npz_takes(folder), **mcap_takes(folder)}


def main() -> None:
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, data in seeds().items():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
