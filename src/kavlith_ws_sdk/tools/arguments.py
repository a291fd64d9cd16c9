"""The command line's argument types and the options several commands share."""

from __future__ import annotations

import argparse
import inspect
import math
from typing import Callable

from kavlith_ws_sdk import Client, Convention
from kavlith_ws_sdk.client import DEFAULT_HOST, check_host
from kavlith_ws_sdk.sim import DEFAULT_PORT

#: The help of ``--port`` for a command that also serves a port of its own.
CAPTURE_SERVER_PORT = f"capture server, default {DEFAULT_PORT}"

#: The library's default convention, which the commands share.
DEFAULT_CONVENTION = Convention(inspect.signature(Client).parameters["convention"].default)


def port_number(allow_zero: bool) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a port number") from None
        low = 0 if allow_zero else 1
        if not low <= value <= 65535:
            raise argparse.ArgumentTypeError(f"port {value} is outside {low}..65535")
        return value

    return parse


def positive(what: str, maximum: float) -> Callable[[str], float]:
    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
        if not (math.isfinite(value) and 0 < value <= maximum):
            raise argparse.ArgumentTypeError(
                f"{what} must be greater than 0 and at most {maximum:g}, not {text}"
            )
        return value

    return parse


def number(what: str, low: float, high: float) -> Callable[[str], float]:
    """A finite number from ``low`` to ``high``."""

    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
        if not (math.isfinite(value) and low <= value <= high):
            raise argparse.ArgumentTypeError(
                f"{what} must be from {low:.15g} to {high:.15g}, not {text}"
            )
        return value

    return parse


def every_nth(what: str, least: int, maximum: int = 1_000_000_000) -> Callable[[str], int]:
    """N of "every Nth": 0 (never) or a whole number from ``least`` to ``maximum``."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
        if not (value == 0 or least <= value <= maximum):
            raise argparse.ArgumentTypeError(
                f"{what} must be 0 (never) or from {least} to {maximum}, not {text}"
            )
        return value

    return parse


def host_name(text: str) -> str:
    """A host to connect to: a name, an IPv4 address or an IPv6 one (brackets optional)."""
    try:
        return check_host(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def add_capture_port(
    p: argparse.ArgumentParser, help_text: str = f"default {DEFAULT_PORT}"
) -> None:
    """``--host`` and ``--port``: where the capture server listens."""
    p.add_argument(
        "--host",
        type=host_name,
        default=DEFAULT_HOST,
        help=f"capture server's host: a name, IPv4 or IPv6 address (default {DEFAULT_HOST}); "
        "the stream is neither encrypted nor authenticated: a trusted network only",
    )
    p.add_argument("--port", type=port_number(False), default=DEFAULT_PORT, help=help_text)


def whole_number(what: str, low: int, high: int) -> Callable[[str], int]:
    """A whole number from ``low`` to ``high``."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{what} must be from {low} to {high}, not {text}")
        return value

    return parse


def add_seconds(
    p: argparse.ArgumentParser, help_text: str = "stop after this many seconds"
) -> None:
    p.add_argument("--seconds", type=positive("seconds", 1e9), help=help_text)


def add_serving_options(
    p: argparse.ArgumentParser, port_option: str, default: int, served: str, listener: str
) -> None:
    """A command that serves what it shows: a recording to play instead of the live stream,
    the capture server's ``--host`` and ``--port``, the port it serves on (``port_option``) and
    the address it listens on (the same option ending in ``-host``)."""
    p.add_argument(
        "recording", nargs="?", metavar="IN", help="play this recording (.npz or .mcap) instead"
    )
    add_capture_port(p, CAPTURE_SERVER_PORT)
    p.add_argument(
        port_option,
        type=port_number(True),
        default=default,
        help=f"port of {served} (default {default}; 0 picks a free one)",
    )
    p.add_argument(
        port_option.replace("-port", "-host"),
        default="127.0.0.1",
        help=f"address {listener} listens on (default 127.0.0.1; 0.0.0.0 shares it on the network)",
    )


def add_stream_options(p: argparse.ArgumentParser) -> None:
    """``--seconds`` and the conversion of a command that follows the stream."""
    add_seconds(p, "stop after this many seconds (default: until Ctrl-C)")
    p.add_argument(
        "--coordinate-type",
        type=int,
        choices=range(len(Convention)),
        default=int(DEFAULT_CONVENTION),
        metavar="N",
        help="coordinate convention 0..6, 6 being SMPL's own axes "
        f"(default {int(DEFAULT_CONVENTION)}: {DEFAULT_CONVENTION.name}, as the library's)",
    )
    p.add_argument(
        "--global-rotation",
        action="store_true",
        help="rotations relative to the world instead of the parent joint",
    )


__all__ = [
    "CAPTURE_SERVER_PORT",
    "DEFAULT_CONVENTION",
    "add_capture_port",
    "add_seconds",
    "add_serving_options",
    "add_stream_options",
    "every_nth",
    "host_name",
    "number",
    "port_number",
    "positive",
    "whole_number",
]
