"""The package's version: the one place it is written. The build reads it for the wheel's
metadata and CMake for the C library's version and soname."""

__version__ = "0.2.0"
