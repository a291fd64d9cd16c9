"""Loads the native frame path ``kavlith_ws_sdk._core`` (see ``_core.pyi``).

It lives in the shared object of ``kavlith_ws_sdk_ext`` (python/CMakeLists.txt says why one
object): the object is loaded once (the dynamic loader returns the same handle for the same
file) and entered a second time through its ``PyInit__core``.
"""

import importlib.machinery
import importlib.util
import sys

import kavlith_ws_sdk_ext

_loader = importlib.machinery.ExtensionFileLoader(__name__, kavlith_ws_sdk_ext.__file__)
_spec = importlib.util.spec_from_file_location(
    __name__, kavlith_ws_sdk_ext.__file__, loader=_loader
)
assert _spec is not None
_module = importlib.util.module_from_spec(_spec)
_loader.exec_module(_module)
sys.modules[__name__] = _module
