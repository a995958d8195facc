"""Vemo records what a Python program did.

Every call, return, exception, yield and resume of the recorded program is
captured with its arguments, locals and return values, and stored as a trace
that can be listed and shown later. The recording core is the native
extension :mod:`vemo._vemo`; ``with vemo.enabled(): ...`` records a block.
"""

from .monitoring import enabled

__all__ = ["enabled"]
