"""The ``kavlith`` command: a capture simulator, a live watcher, a recorder and a demo, and the
integrations; each subcommand is a module of ``commands``.

Every failure the user can cause (a busy port, a bad file, a refused connection) ends with one
``kavlith <command>: error: ...`` line on standard error and a non-zero exit status, never a
traceback. Exit status: 0 success, 1 runtime failure, 2 bad command line.
"""

from __future__ import annotations

import argparse
import sys
from typing import List, Optional

from kavlith_ws_sdk import __version__

from .commands import demo, export, foxglove, lsl, record, recover, sim, view, vmc, watch
from .console import UserError
from .options import options_of

#: The subcommands, in the order the help lists them.
COMMANDS = (sim, watch, record, recover, lsl, view, foxglove, vmc, export, demo)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kavlith",
        description="Live SMPL motion-capture frames: simulate a capture server, watch or "
        "record its stream through the library, republish it (LSL, Foxglove, VMC), view it, "
        "export a recording, or run the demo.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    # The title lists every command with its one-line help.
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", title="commands")
    sub.required = True
    for command in COMMANDS:
        command.register(sub)
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        code: int = args.main(options_of(args.options, args))
        return code
    except UserError as exc:
        print(f"kavlith {args.command}: error: {exc}", file=sys.stderr, flush=True)
        return 1
    except KeyboardInterrupt:
        # Ctrl-C before a command had set up its own handling: nothing to save.
        print(f"kavlith {args.command}: interrupted", file=sys.stderr, flush=True)
        return 130


if __name__ == "__main__":
    sys.exit(main())
