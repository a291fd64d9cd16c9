"""Damaged and hostile take files: each ends in ``RecordingError`` naming the file, never in
another exception, unpickled data or values the file cannot hold. The inputs in
tests/fuzz/regressions_recordings/ are what the recording fuzzer (tests/fuzz/fuzz_recordings.py)
found; the rest are small takes written by the package's own writers and then altered."""

from __future__ import annotations

import json
import os
import re
import struct
import sys
import warnings
from pathlib import Path
from typing import Any, Dict, Iterator, List, Tuple, Union

import numpy as np
import pytest

from kavlith_ws_sdk import RecordingError, load
from kavlith_ws_sdk.recording import recover
from kavlith_ws_sdk.recording.layout import JOURNAL_MAGIC, MCAP_MAGIC

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fuzz"))

from make_recording_corpus import FIT, frames, seeds  # noqa: E402

FOUND = ROOT / "tests" / "fuzz" / "regressions_recordings"


def place(folder: Path, data: bytes) -> Path:
    """Where the fuzzer puts an input: a journal beside no take, else a file of its kind."""
    if data.startswith(JOURNAL_MAGIC):
        (folder / "take.npz.journal").write_bytes(data)
        return folder / "take.npz"
    path = folder / ("take.mcap" if data.startswith(MCAP_MAGIC) else "take.npz")
    path.write_bytes(data)
    return path


unpickled: List[Any] = []


def _audit(event: str, args: Any) -> None:
    if event == "pickle.find_class":
        unpickled.append(args)


sys.addaudithook(_audit)  # an audit hook cannot be removed: it only records


@pytest.fixture
def no_unpickling() -> Iterator[None]:
    del unpickled[:]
    yield
    assert unpickled == [], f"load() unpickled {unpickled}"


# -- what the fuzzer found -------------------------------------------------------------------

#: Each input the fuzzer found and what load() says of it.
FINDINGS: Dict[str, Union[str, Tuple[str, ...]]] = {
    "mcap_zstd_corrupt_chunk": "damaged MCAP file: a chunk does not decompress",
    # A record whose length runs past the file: mcap 1.6 raised OverflowError, 1.7 reads it as
    # the file's end, which is where an interrupted file ends.
    "mcap_record_length_past_index": (
        "damaged MCAP file",
        "interrupted before its first frames were written",
    ),
    # A chunk stating more bytes than the file holds is where an interrupted file ends.
    "mcap_chunk_length_past_file": "interrupted before its first frames were written",
    "npz_zip_version_unknown": "is not a readable recording (zip file version",
    # Its 'complete' member states more bytes than it stores; np.load handed it out as bytes
    # (taken as true).
    "npz_member_no_array": "'complete' states 129 bytes, more than its 0 stored bytes hold",
    "npz_array_header_unbalanced": "'global_rotation' is no readable .npy array (TokenError",
    # np.load's count of values overflowed int64.
    "npz_shape_past_int64": "'timestamp' states 19999999999999999999999999998 values of 8 bytes",
    # numpy's dtype parser raised SyntaxError for a repeat count of "01".
    "npz_dtype_repeat_leading_zero": "'contact_index' is no readable .npy array (SyntaxError",
}


def refused(path: Path) -> str:
    with pytest.raises(RecordingError) as caught:
        load(path)
    assert str(caught.value).startswith(str(path)), caught.value
    return str(caught.value)


@pytest.mark.parametrize("name", sorted(p.name for p in FOUND.iterdir()))
def test_a_fuzzer_finding_is_refused_with_an_error_naming_the_file(
    tmp_path: Path, no_unpickling: None, name: str
) -> None:
    expected = FINDINGS[name]
    message = refused(place(tmp_path, (FOUND / name).read_bytes()))
    assert any(text in message for text in ([expected] if isinstance(expected, str) else expected))


# -- the seeds: real takes --------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, frames_written, frames_read, complete, mapping",
    [
        ("npz_complete", 2, 2, True, "final"),
        ("journal_interrupted", 3, 3, False, "live"),
        ("journal_half_record", 3, 2, False, "live"),
        ("mcap_complete", 4, 4, True, "final"),
        ("mcap_plain", 4, 4, True, "final"),
        ("mcap_cut_after_chunk", 4, 2, False, "live"),
        ("mcap_cut_mid_chunk", 4, 2, False, "live"),
    ],
)
def test_each_seed_of_the_fuzzer_is_a_take_that_loads(
    tmp_path: Path, name: str, frames_written: int, frames_read: int, complete: bool, mapping: str
) -> None:
    take = load(place(tmp_path, SEEDS[name]))
    written = frames(frames_written)[:frames_read]
    assert (len(take), take.complete, take.capture_mapping) == (frames_read, complete, mapping)
    np.testing.assert_array_equal(take.frames.quaternions, written.quaternions)
    np.testing.assert_array_equal(take.frames.contact_index, written.contact_index)
    np.testing.assert_array_equal(take.frames.timestamp, written.timestamp)
    np.testing.assert_array_equal(take.frames.translation, written.translation)


SEEDS = seeds()


# -- journals ---------------------------------------------------------------------------------


def journal(header: Dict[str, Any], records: bytes = b"") -> bytes:
    raw = json.dumps(header).encode()
    return JOURNAL_MAGIC + struct.pack("<I", len(raw)) + raw + records


def journal_parts() -> "tuple[Dict[str, Any], bytes]":
    data = SEEDS["journal_interrupted"]
    (length,) = struct.unpack("<I", data[len(JOURNAL_MAGIC) : len(JOURNAL_MAGIC) + 4])
    start = len(JOURNAL_MAGIC) + 4
    return json.loads(data[start : start + length]), data[start + length :]


@pytest.mark.parametrize(
    "change, message",
    [
        ({"wall_minus_monotonic_ns": None}, "damaged journal header (no wall_minus_monotonic_ns)"),
        ({"global_rotation": "false"}, "damaged journal header (global_rotation is 'false')"),
        ({"coordinate_type": 9}, "journal header names convention 9"),
        ({"coordinate_type": True}, "damaged journal header (coordinate_type is True)"),
        ({"coordinate_type": "3"}, "damaged journal header (coordinate_type is '3')"),
        ({"wall_minus_monotonic_ns": 2**63}, "clock offset out of range"),
        ({"record_size": 12}, "journal from another version"),
    ],
)
def test_a_journal_header_with_a_wrong_field_is_refused(
    tmp_path: Path, change: Dict[str, Any], message: str
) -> None:
    header, records = journal_parts()
    header.update(change)
    header = {k: v for k, v in header.items() if v is not None}
    assert message in refused(place(tmp_path, journal(header, records)))


def test_a_journal_header_nested_past_the_json_decoder_is_refused(tmp_path: Path) -> None:
    raw = b"[" * 100_000
    data = JOURNAL_MAGIC + struct.pack("<I", len(raw)) + raw
    assert "truncated or damaged journal header" in refused(place(tmp_path, data))


def int64(value: int) -> bytes:
    return value.to_bytes(8, "little", signed=True)


@pytest.mark.parametrize(
    "changes, message",
    [
        ({428: (40).to_bytes(1, "little")}, "contact index outside -1..11"),  # contact index
        ({8: (2**63 - 5).to_bytes(8, "little")}, "a frame's times are out of range"),  # arrival
        ({16: (2**63).to_bytes(8, "little")}, "a frame's times are out of range"),  # capture
        # Each time in range, but the first arrival's wall-clock time (plus the header's offset
        # of some 2**60 ns) past what an .npz take can hold.
        ({8: int64(2**62 - 10)}, "a frame's times are out of range"),
        # A capture time 2**62 ns or more after the first arrival.
        ({8: int64(-(2**61)), 16: int64(2**62 - 1)}, "a frame's times are out of range"),
    ],
)
def test_a_journal_frame_with_a_value_no_client_gives_is_refused_and_not_recovered(
    tmp_path: Path, changes: Dict[int, bytes], message: str
) -> None:
    header, records = journal_parts()
    damaged = bytearray(records)
    for offset, value in changes.items():  # in the first record
        damaged[offset : offset + len(value)] = value
    take = place(tmp_path, journal(header, bytes(damaged)))
    assert message in refused(take)
    # kavlith recover's path: the same refusal, and the journal left as it was, no take written
    # (it used to write an .npz that load() refused, and remove the journal).
    with pytest.raises(RecordingError, match=re.escape(message)):
        recover(take)
    assert not take.exists()
    assert Path(f"{take}.journal").read_bytes() == journal(header, bytes(damaged))


def test_a_journal_is_recovered_into_the_frames_load_read_from_it(tmp_path: Path) -> None:
    take = place(tmp_path, SEEDS["journal_interrupted"])
    interrupted = load(take)
    assert recover(take) == len(interrupted) == 3
    recovered = load(take)
    assert (recovered.format, recovered.complete) == ("npz", False)
    assert not Path(f"{take}.journal").exists()
    for column in ("translation", "quaternions", "timestamp", "received_ns", "capture_ns"):
        np.testing.assert_array_equal(
            getattr(recovered.frames, column), getattr(interrupted.frames, column), column
        )


# -- .npz takes -------------------------------------------------------------------------------


def npz_arrays() -> Dict[str, np.ndarray]:
    import io

    with np.load(io.BytesIO(SEEDS["npz_complete"]), allow_pickle=False) as data:
        return {k: data[k] for k in data.files}


@pytest.mark.parametrize(
    "key, value, message",
    [
        ("capture_mapping", np.array("bogus"), "capture_mapping 'bogus' is neither live nor final"),
        ("capture_mapping", np.array(1, np.int64), "'capture_mapping' is int64 of shape ()"),
        ("complete", np.array([True, False]), "'complete' is bool of shape (2,)"),
        ("start_ns", np.array(2**62), "start_ns 4611686018427387904 out of range"),
        ("start_ns", np.array([1, 2], np.int64), "'start_ns' is int64 of shape (2,)"),
        ("received", np.array([0.0, np.nan]), "'received' holds times that are no offsets"),
        ("capture", np.array([0.0, 1e300]), "'capture' holds times that are no offsets"),
        ("contact_index", np.array([3, 40], np.int8), "contact index outside -1..11"),
        ("contact_index", np.array([3, 300]), "contact index outside -1..11"),
        ("coordinate_type", np.array(7), "coordinate_type 7 not in 0..6"),
        ("coordinate_type", np.array(2.5), "'coordinate_type' has shape () (float64)"),
        ("timestamp", np.array([5, -1]), "'timestamp' holds negative values"),
        ("sequence", np.array([-3, 1]), "'sequence' holds negative values"),
        ("timestamp", np.array([1.5, 2.5]), "'timestamp' has shape (2,) (float64)"),
        ("quat", np.ones((2, 24, 4), bool), "'quat' has shape (2, 24, 4) (bool)"),
    ],
)
def test_an_npz_take_with_a_wrong_array_is_refused(
    tmp_path: Path, key: str, value: np.ndarray, message: str
) -> None:
    arrays = npz_arrays()
    arrays[key] = value
    np.savez(tmp_path / "take.npz", **arrays)  # type: ignore[arg-type]
    assert message in refused(tmp_path / "take.npz")


@pytest.mark.parametrize("shape", [(10**12, 24, 4), (2**40, 2**40, 4)])
def test_an_npz_array_stating_more_values_than_it_holds_is_refused_before_any_allocation(
    tmp_path: Path, shape: "tuple[int, ...]"
) -> None:
    # The header of a real array, its shape made larger: np.load would ask for all of it.
    import io
    import zipfile

    arrays = npz_arrays()
    quat = arrays.pop("quat")
    np.savez(tmp_path / "take.npz", **arrays)  # type: ignore[arg-type]
    buf = io.BytesIO()
    np.save(buf, quat)
    real = buf.getvalue()
    damaged = real.replace(repr(quat.shape).encode(), repr(shape).encode())
    assert damaged != real
    with zipfile.ZipFile(tmp_path / "take.npz", "a") as zf:
        zf.writestr("quat.npy", damaged)
    message = refused(tmp_path / "take.npz")
    assert f"'quat' states {np.prod(shape, dtype=object)} values of 4 bytes" in message


@pytest.mark.parametrize("key", ["trans", "complete"])
def test_an_npz_member_that_is_no_array_is_refused(tmp_path: Path, key: str) -> None:
    # np.load handed such a member out as its bytes: 'trans' failed with AttributeError,
    # 'complete' was taken as true.
    import zipfile

    arrays = npz_arrays()
    del arrays[key]
    np.savez(tmp_path / "take.npz", **arrays)  # type: ignore[arg-type]
    with zipfile.ZipFile(tmp_path / "take.npz", "a") as zf:
        zf.writestr(f"{key}.npy", b"not an array")
    assert f"'{key}' is no readable .npy array" in refused(tmp_path / "take.npz")


def test_an_npz_take_with_an_object_array_is_refused_without_unpickling_it(
    tmp_path: Path, no_unpickling: None
) -> None:
    arrays: Dict[str, Any] = npz_arrays()
    arrays["quat"] = np.array([os.system, os.system], dtype=object)
    np.savez(tmp_path / "take.npz", **arrays)  # type: ignore[arg-type]
    assert "'quat' is an object array, which is never loaded" in refused(tmp_path / "take.npz")


def test_the_audit_hook_sees_an_object_array_being_unpickled(tmp_path: Path) -> None:
    # What makes the test above able to fail: unpickling an object array is an audited event.
    np.save(tmp_path / "object.npy", np.array([{"a": 1}], dtype=object))
    del unpickled[:]
    np.load(tmp_path / "object.npy", allow_pickle=True)
    assert unpickled, "the audit hook saw no unpickling"
    del unpickled[:]


# -- MCAP takes -------------------------------------------------------------------------------


def body(**change: Any) -> bytes:
    one = frames(1)
    message = {
        "capture_timestamp": int(one.timestamp[0]),
        "receive_time_ns": int(one.received_ns[0]),
        "capture_time_ns": int(one.capture_ns[0]),
        "translation": one.translation[0].tolist(),
        "quaternions": one.quaternions[0].tolist(),
        "contact_index": int(one.contact_index[0]),
        **change,
    }
    return json.dumps(message).encode()


def mcap_take(path: Path, data: bytes, take: Dict[str, str]) -> Path:
    """A complete MCAP take of one body message, with ``take`` as its kavlith.take record."""
    from mcap.writer import CompressionType, Writer

    from kavlith_ws_sdk.recording.mcap_take import (
        SCHEMA_NAME,
        TAKE_METADATA,
        TOPIC,
        channel_metadata,
        schema,
    )

    with open(path, "wb") as f:
        writer = Writer(f, compression=CompressionType.NONE)
        writer.start(profile="", library="kavlith_ws_sdk")
        sid = writer.register_schema(
            SCHEMA_NAME, "jsonschema", json.dumps(schema(2, True)).encode()
        )
        cid = writer.register_channel(TOPIC, "json", sid, channel_metadata(2, True))
        writer.add_message(cid, 1, data, 1, 1)
        writer.add_metadata(TAKE_METADATA, take)
        writer.finish()  # type: ignore[no-untyped-call]
    return path


FINAL = {"complete": "true", "capture_mapping": "final", "capture_fit": json.dumps(FIT)}


@pytest.mark.parametrize(
    "data, take, message",
    [
        (body(capture_timestamp=-1), FINAL, "(capture_timestamp outside 0..18446744073709551615)"),
        (body(receive_time_ns=2**70), FINAL, "not a body frame (receive_time_ns is no integer)"),
        (body(translation=[10**400, 0, 0]), FINAL, "(translation holds other values than numbers)"),
        (body(translation=[1e39, 0, 0]), FINAL, "(translation holds a number past float32)"),
        (body(translation=["1", 0, 0]), FINAL, "(translation holds other values than numbers)"),
        (body(capture_timestamp=1.5), FINAL, "(capture_timestamp is no integer)"),
        (body(capture_timestamp=True), FINAL, "(capture_timestamp is no integer)"),
        (body(contact_index=1.7), FINAL, "(contact_index is no integer)"),
        (body(capture_time_ns="5"), FINAL, "(capture_time_ns is no integer)"),
        (body(quaternions=[[0, 0, 1]] * 24), FINAL, "holds frames of another shape"),
        (body(contact_index=300), FINAL, "contact index outside -1..11"),
        (body(contact_index=12), FINAL, "contact index outside -1..11"),
        (b'{"translation":' + b"[" * 100_000, FINAL, "is not a body frame (RecursionError"),
        (body(), {"capture_fit": "{"}, "capture_fit is no JSON"),
        (body(), {"capture_fit": "[1]"}, "capture_fit is no object"),
        (body(), {"capture_fit": json.dumps({**FIT, "tolerance_ns": None})}, "tolerance_ns: None"),
        (body(), {"capture_fit": json.dumps({**FIT, "capture_ns": 2**63})}, "capture_ns: 9223"),
        (body(), {"capture_fit": json.dumps({**FIT, "ns_per_ms": float("nan")})}, "ns_per_ms: nan"),
        (body(), {"capture_fit": json.dumps({**FIT, "ns_per_ms": -1.0})}, "rate out of range"),
    ],
    ids=[
        "negative-timestamp",
        "arrival-past-int64",
        "translation-past-float",
        "translation-past-float32",
        "translation-string",
        "timestamp-fraction",
        "timestamp-bool",
        "contact-fraction",
        "capture-string",
        "quaternion-of-three",
        "contact-300",
        "contact-12",
        "nested-json",
        "fit-no-json",
        "fit-no-object",
        "fit-no-tolerance",
        "fit-capture-past-int64",
        "fit-rate-nan",
        "fit-rate-negative",
    ],
)
def test_an_mcap_take_with_a_wrong_message_or_fit_is_refused(
    tmp_path: Path, data: bytes, take: Dict[str, str], message: str
) -> None:
    assert message in refused(mcap_take(tmp_path / "take.mcap", data, take))


@pytest.mark.parametrize("timestamp", [2**63, 2**64 - 1, 0])
def test_a_frame_far_from_the_clean_end_fit_keeps_its_live_capture_time(
    tmp_path: Path, timestamp: int
) -> None:
    # Mapped with the fit, its time would lie past int64 (numpy cast it to garbage, warning).
    data = body(capture_timestamp=timestamp, capture_time_ns=123_456)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        take = load(mcap_take(tmp_path / "take.mcap", data, FINAL))
    assert take.frames.timestamp.tolist() == [timestamp]
    assert take.frames.capture_ns.tolist() == [123_456]


def test_the_mcap_take_the_cases_above_alter_loads(tmp_path: Path) -> None:
    take = load(mcap_take(tmp_path / "take.mcap", body(), FINAL))
    assert (len(take), take.convention, take.capture_mapping) == (1, 2, "final")
    np.testing.assert_array_equal(take.frames.quaternions, frames(1).quaternions)
