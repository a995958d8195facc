"""Which objects are still inside their constructor.

A recorded ``__init__`` has ``self`` among its locals, and so has every call
made from inside it. Asking such an object for its repr often fails or shows
a half-built object, so the encoders write a placeholder text instead.

:func:`objects_under_construction` answers for a stack of frames, as a list
of integers:

- a count ``n``, then ``n`` object ids: these objects are under construction
  (the first argument of each ``__init__``, ``__post_init__`` or
  ``__setstate__`` frame that has not reached its return instruction);
- then groups of a class id, a flag, a count ``m`` and ``m`` ids, one for
  each ``__new__`` frame: an object not among the ``m`` ids (the arguments
  that already existed) is under construction when its type is a subclass
  of the class and the flag is 0, or the flag is 1 (``__new__`` is
  returning it) and its type has an ``__init__`` of its own still to run.

The native encoder answers the first part with a walk over the
interpreter's frames; :func:`probe_native_walk` checks once per process that
the walk agrees with this module before the walk is used. The code objects
of :func:`objects_under_construction` and :func:`under_construction_repr`
serve the native side as references for the layout of code objects.
"""

from __future__ import annotations

import dis
import sys

from vemo._vemo import _frame_local

__all__ = [
    "method_name",
    "method_under_construction_repr",
    "objects_under_construction",
    "probe_native_walk",
    "under_construction_repr",
]

# The instructions of a frame that is returning: its object is complete.
_RETURN_OPCODES = frozenset(dis.opmap[name] for name in ("RETURN_VALUE", "RETURN_CONST") if name in dis.opmap)

_CONSTRUCTORS = frozenset({"__init__", "__post_init__", "__setstate__"})
_NOTHING = object()

_HEAPTYPE = 1 << 9
_OBJECT_INIT = object.__dict__["__init__"]
_type_mro = type.__dict__["__mro__"].__get__
_type_dict = type.__dict__["__dict__"].__get__
_type_qualname = type.__dict__["__qualname__"].__get__
_type_module = type.__dict__["__module__"].__get__


def _returning(frame):
    lasti = frame.f_lasti
    code = frame.f_code.co_code
    return 0 <= lasti < len(code) and code[lasti] in _RETURN_OPCODES


def _first_local(frame):
    """The first local of the frame (the first item of an ``*args`` tuple),
    or _NOTHING when it is unbound."""
    names = frame.f_code.co_varnames
    if not names:
        return _NOTHING
    found = _frame_local(frame, names[0])
    if found is None:
        return _NOTHING
    value = found[0]
    if type(value) is tuple:
        return value[0] if value else _NOTHING
    return value


def _arguments(frame):
    code = frame.f_code
    count = code.co_argcount + code.co_kwonlyargcount
    count += bool(code.co_flags & 0x04) + bool(code.co_flags & 0x08)
    values = []
    for name in code.co_varnames[:count]:
        found = _frame_local(frame, name)
        if found is not None:
            value = found[0]
            values.extend(value if type(value) is tuple else (value,))
    return values


def objects_under_construction(frame=None):
    """The objects under construction for the stack from `frame` outwards
    (default: the caller's frame), in the format described above."""
    if frame is None:
        frame = sys._getframe(1)
    ids = []
    groups = []
    while frame is not None:
        name = frame.f_code.co_name
        if name in _CONSTRUCTORS:
            if not _returning(frame):
                value = _first_local(frame)
                if value is not _NOTHING:
                    ids.append(id(value))
        elif name == "__new__":
            cls = _first_local(frame)
            if isinstance(cls, type):
                existing = [id(value) for value in _arguments(frame)[1:] if isinstance(value, cls)]
                groups += [id(cls), 1 if _returning(frame) else 0, len(existing), *existing]
        frame = frame.f_back
    return [len(ids), *ids, *groups]


def _has_own_init(cls):
    for base in _type_mro(cls):
        namespace = _type_dict(base)
        if "__init__" in namespace:
            return namespace["__init__"] is not _OBJECT_INIT
    return False


def is_under_construction(value, answer):
    """Whether `value` is under construction according to `answer`; runs
    no code of the value."""
    if len(answer) < 2:
        return False
    key = id(value)
    n = answer[0]
    if key in answer[1 : 1 + n]:
        return True
    cls = type(value)
    mro = [id(base) for base in _type_mro(cls)]
    at = 1 + n
    while at + 2 < len(answer):
        class_id, flag, m = answer[at : at + 3]
        ids = answer[at + 3 : at + 3 + m]
        at += 3 + m
        if class_id in mro and key not in ids and (flag == 0 or _has_own_init(cls)):
            return True
    return False


def under_construction_repr(value, check=False, lightweight=False):
    """The placeholder text that stands in for the repr of `value` while it
    is under construction; with `check`, None when it is not (for the
    caller's stack). The text depends only on the value's type."""
    if check and not is_under_construction(value, objects_under_construction(sys._getframe(1))):
        return None
    cls = type(value)
    name = _type_qualname(cls)
    if not lightweight:
        module = _type_module(cls)
        if type(module) is str and module != "builtins":
            name = module + "." + name
    return "<" + name + " object under construction>"


def method_name(method):
    """The name a bound method's text gives its function: its qualified
    name, else its name, else "?"."""
    function = method.__func__
    try:
        name = function.__qualname__
    except AttributeError:
        try:
            name = function.__name__
        except AttributeError:
            name = None
    return name if isinstance(name, str) else "?"


def method_under_construction_repr(method):
    """The text of a bound method whose ``__self__`` is under construction."""
    return "<bound method " + method_name(method) + " of " + under_construction_repr(method.__self__) + ">"


# -- the probe: the same questions to the native walk and to this module


class _Plain:
    def __init__(self, check, inner=False):
        self.seen = check()
        if inner:
            self.inner = _Plain(check)
            self.after = check()


class _Captured:
    def __init__(self, check):
        self.seen = check()
        self.reader = lambda: self


class _Starred:
    def __init__(*args):
        args[0].seen = args[1]()


class _Restored:
    def __setstate__(self, check):
        self.seen = check()


class _Posted:
    def __post_init__(self, check):
        self.seen = check()


def _deep(check, levels):
    return check() if levels == 0 else _deep(check, levels - 1)


def probe_native_walk(fn):
    """Whether `fn` (the native walk) gives the answer of
    :func:`objects_under_construction` in the situations it has to handle:
    True, False, or None when it left some answer to this module (such as
    with a ``__new__`` frame on the stack) or the probe could not run."""
    answers = []

    def check():
        answers.append((fn(), objects_under_construction(sys._getframe())))
        return None

    try:
        _Plain(check)
        _Plain(check, inner=True)
        _Captured(check)
        _Starred(check)
        _Restored().__setstate__(check)
        _Posted().__post_init__(check)
        _deep(check, 8)
        check()
    except RecursionError:
        return None
    for native, host in answers:
        if native is None:
            return None
        if list(native) != list(host):
            return False
    return True
