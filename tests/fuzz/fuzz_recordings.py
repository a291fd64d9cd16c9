"""Fuzzes ``kavlith_ws_sdk.recording.load()`` with atheris: every input is a file on disk.

Usage: python3 tests/fuzz/fuzz_recordings.py [libFuzzer flags] CORPUS_DIR...
(scripts/fuzz-recordings.sh runs it with its seeds from tests/fuzz/make_recording_corpus.py).

An input that starts like a journal is written as ``take.npz.journal`` with no ``take.npz``
beside it (what a killed .npz take leaves) or, for inputs of odd length, as a file of its own;
anything else is written as ``take.mcap`` or ``take.npz`` by its first bytes, and loaded. An
input starting with ``Z`` holds an .npz take's members (``make_recording_corpus.members_of``),
zipped here with correct checksums so that mutations get past the zip's CRC check to the
arrays; one starting with ``J`` holds a clean end's fit and body messages as lines
(``messages_of``), written here as an MCAP take so that mutations reach the frames' JSON. A
failing input leaves the take as written beside the work folder (``failing-*``). A journal is
also recovered (``kavlith recover``'s path): ``recover()`` must refuse what ``load()`` refused,
and write what it read as an incomplete .npz take with the same frames.
``load()`` must end in a ``Recording`` whose frames have the shapes and types a client hands
out, or in ``RecordingError`` naming the file. Any other exception or any warning is a
finding, and so is a hang or a memory blow-up (libFuzzer's -timeout and -rss_limit_mb) and any unpickling
(an audit hook sees every class a pickle would load: object arrays must be refused).
"""

from __future__ import annotations

import os
import shutil
import sys
import tempfile
import warnings

import atheris

with atheris.instrument_imports(include=["kavlith_ws_sdk", "mcap", "zipfile", "json"]):
    import numpy as np

    from kavlith_ws_sdk import Convention
    from kavlith_ws_sdk.recording import Recording, RecordingError, load, recover
    from kavlith_ws_sdk.recording.layout import JOURNAL_MAGIC, MCAP_MAGIC

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_recording_corpus import (  # noqa: E402
    MEMBERS_MAGIC,
    MESSAGES_MAGIC,
    mcap_of_messages,
    npz_of_members,
)

#: Each column of a loaded take: its dtype and the shape after the frame count.
COLUMNS = {
    "translation": ("<f4", (3,)),
    "quaternions": ("<f4", (24, 4)),
    "contact_index": ("i1", ()),
    "timestamp": ("<u8", ()),
    "received_ns": ("<i8", ()),
    "sequence": ("<u8", ()),
    "capture_ns": ("<i8", ()),
}

#: Where each input is written (scripts/fuzz-recordings.sh gives a folder under build/).
FOLDER = os.environ.get("KAVLITH_FUZZ_WORKDIR") or tempfile.mkdtemp(prefix="fuzz-recordings-")


class Unpickled(AssertionError):
    pass


def _no_unpickling(event: str, args: object) -> None:
    if event == "pickle.find_class":
        raise Unpickled(f"load() unpickled {args!r}")


def check_recording(rec: Recording, name: str) -> None:
    """What every take ``load()`` returns holds, whatever the file was."""
    assert isinstance(rec, Recording), type(rec)
    assert rec.path == name, (rec.path, name)
    assert rec.format in ("npz", "mcap"), rec.format
    assert rec.capture_mapping in ("live", "final"), rec.capture_mapping
    assert isinstance(rec.complete, bool) and isinstance(rec.global_rotation, bool)
    assert isinstance(rec.convention, Convention)  # one of its members, so in range
    n = len(rec.frames)
    assert len(rec) == n >= 0
    for column, (dtype, tail) in COLUMNS.items():
        values = getattr(rec.frames, column)
        assert isinstance(values, np.ndarray), column
        assert values.dtype == np.dtype(dtype), (column, values.dtype)
        assert values.shape == (n, *tail), (column, values.shape)
    contacts = rec.frames.contact_index
    assert ((contacts >= -1) & (contacts <= 11)).all(), "contact index outside -1..11"


def place(data: bytes) -> str:
    """Writes the input where ``load()`` finds it and returns the name to load."""
    for leftover in os.listdir(FOLDER):
        os.unlink(os.path.join(FOLDER, leftover))
    take = os.path.join(FOLDER, "take.npz")
    if data.startswith(MEMBERS_MAGIC):
        data = npz_of_members(data)
    elif data.startswith(MESSAGES_MAGIC):
        data = mcap_of_messages(data)
    if data.startswith(JOURNAL_MAGIC) and len(data) % 2 == 0:
        file = take + ".journal"
    elif data.startswith(MCAP_MAGIC):
        file = take = os.path.join(FOLDER, "take.mcap")
    else:
        file = take
    with open(file, "wb") as f:
        f.write(data)
    return take


def check_recovered(rec: Recording, name: str) -> None:
    """``recover()`` of a journal that ``load()`` read writes the same frames as an incomplete
    .npz take, which loads, and removes the journal."""
    count = recover(name)
    assert count == len(rec.frames), (count, len(rec.frames))
    assert not os.path.exists(name + ".journal"), "recover() left the journal"
    again = load(name)
    check_recording(again, name)
    assert again.format == "npz" and not again.complete
    assert (again.convention, again.global_rotation) == (rec.convention, rec.global_rotation)
    for column in COLUMNS:
        got, want = getattr(again.frames, column), getattr(rec.frames, column)
        if column in ("received_ns", "capture_ns") and len(want):
            # The .npz keeps times as float64 seconds from the first arrival: exact to the
            # nanosecond within 2**53 ns (104 days) of it, to float64's precision beyond.
            since = np.abs(want.astype(np.float64) - float(rec.frames.received_ns[0]))
            off = np.abs(got - want)  # exactly, in int64: as float64 it rounds to 512 ns here
            assert (off <= 1 + since * 2.0**-51).all(), column
        else:  # bit for bit: a NaN or a negative zero is kept as it was
            assert got.tobytes() == want.tobytes(), column


def test_one_input(data: bytes) -> None:
    name = place(data)
    journal = os.path.exists(name + ".journal")
    try:
        try:
            rec = load(name)
        except RecordingError as exc:
            assert str(exc).startswith(name), f"the message names no file: {exc}"
            if journal:
                # A journal load() refuses is refused by recover() too, and left in place.
                try:
                    recover(name)
                except RecordingError as again:
                    assert str(again).startswith(name), f"the message names no file: {again}"
                else:
                    raise AssertionError(f"recover() wrote a take load() refused: {exc}")
            return
        check_recording(rec, name)
        if journal:
            check_recovered(rec, name)
    except BaseException:
        # The take as load() saw it (member records zipped), for the regression tests.
        for file in os.listdir(FOLDER):
            shutil.copyfile(
                os.path.join(FOLDER, file), os.path.join(FOLDER, "..", "failing-" + file)
            )
        raise


def main() -> None:
    sys.addaudithook(_no_unpickling)
    # A warning is a finding too: load() is quiet, and numpy warns of values it casts wrongly.
    warnings.simplefilter("error")
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
