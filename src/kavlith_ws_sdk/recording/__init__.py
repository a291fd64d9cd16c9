"""Takes recorded as the frames arrive (``Recorder``) and read back (``load``), as .npz or
MCAP files."""

from .loading import Recording, RecordingError, load, recover
from .mcap_take import ExtraChannel, McapExtras
from .recorder import Recorder

__all__ = [
    "ExtraChannel",
    "McapExtras",
    "Recorder",
    "Recording",
    "RecordingError",
    "load",
    "recover",
]
