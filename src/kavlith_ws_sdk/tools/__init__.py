"""The ``kavlith`` command and what its subcommands use: the console bits, the sessions that
follow a ``Client``, recordings and their formats (npz, MCAP, BVH), the skeleton and the
integrations (Lab Streaming Layer, the 3D view). Built on the library and the simulator."""
