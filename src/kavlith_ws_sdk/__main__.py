"""``python -m kavlith_ws_sdk`` runs the ``kavlith`` command."""

import sys


def _main() -> int:
    # Imported here so that importing the package (or this module) loads no tool.
    from kavlith_ws_sdk.tools.cli import main

    return main()


if __name__ == "__main__":
    sys.exit(_main())
