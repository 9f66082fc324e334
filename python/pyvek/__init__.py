"""Python interface of the vek library.

The extension module `_pyvek` is flat: one entry per library function, per record constructor,
destructor and member accessor. This package assembles those entries into classes (`IntArray`,
`Set`, ...) and re-exports the functions and constants under their own names. Records that a call
makes come back as proxies that own them and release them when collected; members read from a
record come back as proxies that borrow them and keep their owner alive.
"""
from . import _generated
from ._generated import *  # noqa: F401,F403  (the classes)
from ._proxy import RecordProxy  # noqa: F401

__all__ = _generated.CLASSES + _generated.FUNCTIONS + _generated.CONSTANTS + ["RecordProxy"]
for _name in _generated.FUNCTIONS + _generated.CONSTANTS:
    globals()[_name] = getattr(_generated, _name)
del _name
