"""Python values as MessagePack, the way Vemo traces store them.

:func:`dump_msgpack` is the host side of the value encoding: it produces
exactly the bytes the native encoder of :mod:`vemo._vemo` writes into a
trace, using :func:`msgpack.packb` with a default hook for everything
MessagePack has no form for. The native encoder reads this module's globals
(the date and decimal classes, the Django queryset class, the exception a
blocked database query raises) and calls some of its functions, so their
names are part of the interface.

Encoded values use these extension type codes:

=====  ===============================================================
code   payload
=====  ===============================================================
0      UTF-8 repr text, or a marker text such as a cycle ``"[...]"``
1/2/3  ``isoformat()`` of a ``datetime`` / ``date`` / ``time``
4      an int outside 64 bits, or an int subclass: signed big-endian bytes
5      ``str()`` of a ``Decimal``
6/7/8  tuple / set / frozenset: one MessagePack array of the items
9      a published value of the trace (4-byte id), written by the recorder
10     a str with lone surrogates, encoded with ``"surrogatepass"``
11     a shared list or dict: 4-byte distance back in completion order
12     truncation marker text (the value exceeded ``max_value_mb``)
127    ``"<module>.<qualname>"`` of a value whose repr raised
=====  ===============================================================

An object still inside its constructor (its ``__init__``, ``__post_init__``
or ``__setstate__`` is on the stack of the caller and has not returned) is
not asked for its repr: a placeholder text such as
``"<app.Order object under construction>"`` stands in for it (code 0).
``VEMO_CONSTRUCTION_CHECK=0`` in the environment switches that off.

A value is encoded twice at most: when the first attempt fails on deep
nesting, a cycle through a dict subclass or a tuple, a str with lone
surrogates or a released memoryview, a second, careful attempt writes
cycles as markers and surrogates as code 10.
"""

from __future__ import annotations

import datetime as _datetime
import importlib.util
import os
import sys
import types
from decimal import Decimal

import msgpack
from msgpack import ExtType, Timestamp, packb

from vemo import _construction
from vemo._vemo import _count_plain_containers

__all__ = ["DatabaseAccessBlocked", "dump_msgpack"]

datetime = _datetime.datetime
date = _datetime.date
time = _datetime.time

# True while an encode runs host code (reprs, isoformat, the default hook),
# so that code can tell it is being described rather than run by the program.
IN_VEMO_PROFILER = False

# The Django QuerySet class once known. When Django is not installed at all
# no queryset can ever exist, which is known at once and cheaply.
_QuerySet = None
_QuerySet_checked = importlib.util.find_spec("django") is None


class DatabaseAccessBlocked(Exception):
    """Raised by a database query that Vemo blocked while describing a value."""


def _get_queryset_class():
    """The Django QuerySet class, or None while Django's query module is not loaded."""
    global _QuerySet, _QuerySet_checked
    if _QuerySet_checked:
        return _QuerySet
    module = sys.modules.get("django.db.models.query")
    if module is None:
        return None
    _QuerySet = getattr(module, "QuerySet", None)
    _QuerySet_checked = True
    return _QuerySet


def _query_free_repr(value):
    """A description of `value` that runs no database query."""
    cls = type(value)
    try:
        pk = object.__getattribute__(value, "pk")
    except Exception:
        return f"<{cls.__qualname__} object at {id(value):#x}>"
    return f"<{cls.__qualname__}: pk={pk!r}>"


def _objects_under_construction():
    """The objects under construction for the caller's stack (the format of
    :func:`vemo._construction.objects_under_construction`)."""
    return _construction.objects_under_construction(sys._getframe(1))


def _under_construction_repr(value, check, lightweight):
    """The placeholder text for `value` under construction, or None."""
    if check:
        answer = _construction.objects_under_construction(sys._getframe(1))
        if not _construction.is_under_construction(value, answer):
            return None
    return _construction.under_construction_repr(value, False, lightweight)


def _method_under_construction_repr(method):
    """The text of a bound method whose object is under construction."""
    return _construction.method_under_construction_repr(method)


def dump_msgpack(value, lightweight_repr=False):
    """Encode `value` as the bytes a Vemo trace stores for it.

    With `lightweight_repr`, objects without a structural encoding are shown
    as ``<QualifiedName object ADDRESS>`` and no ``__repr__`` runs.
    """
    if type(lightweight_repr) is not bool:
        raise TypeError(
            "dump_msgpack() argument 'lightweight_repr' must be bool, "
            f"not {type(lightweight_repr).__name__}"
        )
    return _Encoder(lightweight_repr, sys._getframe(1)).dump(value)


# ---------------------------------------------------------------------------
# The encoder. Everything below mirrors the native encoder step by step;
# the two must agree byte for byte.

# The nesting msgpack.packb allows: 511 before msgpack 1.2, 1024 since.
_DEPTH_LIMIT = 1024 if tuple(msgpack.version[:2]) >= (1, 2) else 511
# A value starts tracking shared lists and dicts at its 1,024th one.
_TRACKING_STARTS_AT = 1024
_MAX_SHARED = 1 << 18
_MAX_MEMO = 1024
_TOO_LARGE = 1 << 32

_CAREFUL_VALUE_ERRORS = (
    "recursion limit exceeded.",
    "recursion limit exceeded",
    "operation forbidden on released memoryview object",
)
_RELEASED_MEMORYVIEW = _CAREFUL_VALUE_ERRORS[2]

_OBJECT_GETATTRIBUTE = object.__dict__["__getattribute__"]
_OBJECT_CLASS = object.__dict__["__class__"]
_OBJECT_REPR = object.__dict__["__repr__"]
_HEAPTYPE = 1 << 9
# Read once, as the native encoder reads it when it is imported.
_CONSTRUCTION_CHECK = os.environ.get("VEMO_CONSTRUCTION_CHECK") != "0"
_type_mro = type.__dict__["__mro__"].__get__
_type_dict = type.__dict__["__dict__"].__get__
_type_flags = type.__dict__["__flags__"].__get__
_type_base = type.__dict__["__base__"].__get__
_MethodType = types.MethodType

# What the instance tests found.
_TUPLE, _SET, _FROZENSET, _DICT = "tuple", "set", "frozenset", "dict"
_MARKERS = {_TUPLE: "(...)", _SET: "set(...)", _FROZENSET: "frozenset(...)", _DICT: "{...}"}
_CODES = {_TUPLE: 6, _SET: 7, _FROZENSET: 8}


class _NeedsWalk(BaseException):
    """The value needs the step-by-step walk: the packb pass cannot do it exactly."""


def _exact_value_error_is(error, text):
    if type(error) is not ValueError:
        return False
    args = error.args
    return type(args) is tuple and len(args) == 1 and type(args[0]) is str and args[0] == text


def _needs_careful(error):
    kind = type(error)
    if kind is RecursionError:
        return True
    if kind is ValueError:
        return any(_exact_value_error_is(error, text) for text in _CAREFUL_VALUE_ERRORS)
    if kind is UnicodeEncodeError:
        try:
            reason = error.reason
        except BaseException:
            return False
        return type(reason) is str and reason == "surrogates not allowed"
    return False


def _type_lookup(cls, name):
    for base in _type_mro(cls):
        namespace = _type_dict(base)
        if name in namespace:
            return namespace[name]
    return None


def _uses_base_descriptors(cls):
    return (
        _type_lookup(cls, "__getattribute__") is _OBJECT_GETATTRIBUTE
        and _type_lookup(cls, "__class__") is _OBJECT_CLASS
    )


class _InstanceTest:
    """isinstance() that runs no code of the value where that can be avoided."""

    __slots__ = ("value", "cls", "_base")

    def __init__(self, value):
        self.value = value
        self.cls = type(value)
        self._base = None

    def __call__(self, cls):
        if self.cls is cls:
            return True
        if type(cls) is type and cls in _type_mro(self.cls):
            return True
        if self._base is None:
            self._base = _uses_base_descriptors(self.cls)
        if self._base:
            return False
        return isinstance(self.value, cls)


def _utf8_payload(text):
    try:
        return str.encode(text, "utf-8")
    except BaseException:
        pass
    return _bytes_payload(text.encode("utf-8"))


def _escaped_utf8_payload(text):
    try:
        return str.encode(text, "utf-8")
    except BaseException:
        pass
    return _bytes_payload(text.encode("utf-8", "backslashreplace"))


def _bytes_payload(data):
    if not isinstance(data, bytes):
        raise TypeError("data must be bytes")
    if type(data) is not bytes:
        size = len(data)
        if size > bytes.__len__(data):
            raise ValueError("EXT data length exceeds its buffer")
        data = bytes.__getitem__(data, slice(0, size))
    return data


def _format_field(value):
    return value if type(value) is str else format(value, "")


def _str_header(n):
    if n < 32:
        return bytes((0xA0 | n,))
    if n <= 0xFF:
        return bytes((0xD9, n))
    if n <= 0xFFFF:
        return b"\xda" + n.to_bytes(2, "big")
    return b"\xdb" + n.to_bytes(4, "big")


def _array_header(n):
    if n < 16:
        return bytes((0x90 | n,))
    if n <= 0xFFFF:
        return b"\xdc" + n.to_bytes(2, "big")
    return b"\xdd" + n.to_bytes(4, "big")


def _map_header(n):
    if n < 16:
        return bytes((0x80 | n,))
    if n <= 0xFFFF:
        return b"\xde" + n.to_bytes(2, "big")
    return b"\xdf" + n.to_bytes(4, "big")


def _type_module(value):
    """The module of the value's type when it is a str, else None."""
    try:
        module = type(value).__module__
    except Exception:
        return None
    return module if isinstance(module, str) else None


def _ext(code, data):
    """One extension object, exactly as msgpack packs ExtType(code, data)."""
    if len(data) >= _TOO_LARGE:
        raise ValueError("EXT data is too large")
    return packb(ExtType(code, data))


class _SharedContainers:
    """Lists and dicts of more than one item, by completion index."""

    __slots__ = ("kept", "index", "completed")

    def __init__(self):
        self.kept = []
        self.index = {}
        self.completed = 0

    def record(self, container, eligible):
        index = self.completed
        self.completed += 1
        if not eligible or len(self.index) >= _MAX_SHARED:
            return
        key = id(container)
        if key not in self.index:
            self.kept.append(container)
        self.index[key] = index

    def reference(self, container):
        index = self.index.get(id(container))
        if index is None:
            return None
        distance = self.completed - index - 1
        if distance >= _TOO_LARGE:
            return None
        return b"\xd6\x0b" + distance.to_bytes(4, "big")


def _run(root):
    """Runs nested generators without nesting Python frames: a generator
    yields the generator of a nested value and is resumed when that one
    finishes (or thrown its exception)."""
    stack = [root]
    error = None
    while stack:
        current = stack[-1]
        try:
            if error is not None:
                pending, error = error, None
                child = current.throw(pending)
            else:
                child = next(current)
        except StopIteration:
            stack.pop()
            continue
        except BaseException as raised:
            stack.pop()
            if not stack:
                raise
            error = raised
            continue
        stack.append(child)


class _Encoder:
    """The state of one dump_msgpack call, kept across its two attempts."""

    def __init__(self, lightweight, frame=None):
        self.lightweight = lightweight
        self.frame = frame
        self.under_construction = None
        self.memo = {}
        self.careful = False
        self.in_progress = []
        self.cycle_markers = 0
        self.ext_depth = 0
        self.copy_depth = 0
        self.started = 0
        self.shared = None
        self.out = bytearray()
        self.flag_set = False
        self.flag_previous = False

    # -- the two attempts

    def dump(self, value):
        try:
            try:
                return self._attempt(value)
            except Exception as error:
                if not _needs_careful(error):
                    raise
            self.careful = True
            try:
                return self._attempt(value)
            finally:
                self.careful = False
                self.in_progress.clear()
        finally:
            self._reset_profiler_flag()

    def _attempt(self, value):
        self.started = 0
        self.shared = None
        self.ext_depth = 0
        self.copy_depth = 0
        if not self.careful and _count_plain_containers(value, _TRACKING_STARTS_AT) < _TRACKING_STARTS_AT:
            try:
                return packb(value, default=self._default, strict_types=True)
            except _NeedsWalk:
                self.ext_depth = 0
        self.out = bytearray()
        try:
            step = self._pack(value, _DEPTH_LIMIT)
            if step is not None:
                _run(step)
            return bytes(self.out)
        finally:
            self.shared = None

    def _set_profiler_flag(self):
        global IN_VEMO_PROFILER
        if self.flag_set or self.lightweight:
            return
        self.flag_previous = IN_VEMO_PROFILER
        IN_VEMO_PROFILER = True
        self.flag_set = True

    def _reset_profiler_flag(self):
        global IN_VEMO_PROFILER
        if self.flag_set:
            self.flag_set = False
            IN_VEMO_PROFILER = self.flag_previous

    # -- the packb pass: msgpack writes the structure, the hook the rest

    def _default(self, value):
        if type(value) is tuple:
            return ExtType(6, self._packed_payload(value, list(value), 6))
        self._set_profiler_flag()
        try:
            kind = self._leaf_kind(value)
        except BaseException as error:
            return ExtType(*self._default_error(value, error))
        if kind is _DICT:
            # The copy's cycle check and container count need the walk.
            raise _NeedsWalk
        if kind in _CODES:
            return ExtType(_CODES[kind], self._packed_payload(value, None, _CODES[kind]))
        return ExtType(*kind)

    def _packed_payload(self, value, items, code):
        pushed = self._enter_extension(value)
        self.ext_depth += 1
        try:
            if items is None:
                if code != 6:
                    len(value)
                items = list(value)
            return packb(items, default=self._default, strict_types=True)
        finally:
            self.ext_depth -= 1
            if pushed:
                self.in_progress.pop()

    def _enter_extension(self, value):
        """The host's nested payloads cost interpreter frames; the limit they
        meet, and the cycles found once payloads nest deeper than 7, are
        fixed here so that both encoders fail at the same depth."""
        if self.ext_depth >= 16:
            limit = sys.getrecursionlimit() // (3 + self.careful + self.lightweight)
            if self.ext_depth >= limit:
                raise RecursionError("maximum recursion depth exceeded")
        if self.ext_depth > 7 or self.careful:
            if not self.careful and id(value) in self.in_progress:
                raise RecursionError("maximum recursion depth exceeded")
            self.in_progress.append(id(value))
            return True
        return False

    # -- leaves

    def _leaf_kind(self, value):
        """A structural kind, or the (code, payload) of a typed leaf or repr."""
        if type(value) is _MethodType:
            placeholder = self._construction_placeholder(value, True)
            if placeholder is not None:
                return 0, placeholder
            return 0, self._unmatched_payload(value)
        test = _InstanceTest(value)
        if test(tuple):
            return _TUPLE
        if test(set):
            return _SET
        if test(frozenset):
            return _FROZENSET
        if test(dict):
            return _DICT
        return self._leaf_payload(value, test)

    def _leaf_payload(self, value, test):
        if test(datetime):
            return 1, _utf8_payload(value.isoformat())
        if test(date):
            return 2, _utf8_payload(value.isoformat())
        if test(time):
            return 3, _utf8_payload(value.isoformat())
        if test(int):
            n = value.bit_length()
            return 4, _bytes_payload(value.to_bytes((n + 7) // 8 + 1, "big", signed=True))
        if test(Decimal):
            return 5, _utf8_payload(str(value))
        if not self.lightweight:
            queryset = _QuerySet if _QuerySet_checked else _get_queryset_class()
            if queryset is not None and test(queryset) and value._result_cache is None:
                text = "Unevaluated queryset for: " + _format_field(value.model)
                return 0, _utf8_payload(text)
        if _type_lookup(type(value), "__repr__") is not _OBJECT_REPR:
            placeholder = self._construction_placeholder(value, False)
            if placeholder is not None:
                return 0, placeholder
        return 0, self._unmatched_payload(value)

    def _construction_placeholder(self, value, is_method):
        """The placeholder payload for a value (or a bound method's object)
        under construction, or None."""
        if not _CONSTRUCTION_CHECK:
            return None
        target = value
        if is_method:
            if self.lightweight:
                return None
            target = value.__self__
        cls = type(target)
        if not _type_flags(cls) & _HEAPTYPE:
            return None
        base = cls
        while base is not None and _type_flags(base) & _HEAPTYPE:
            base = _type_base(base)
        if (
            base is object
            and _type_lookup(cls, "__getattribute__") is _OBJECT_GETATTRIBUTE
            and _type_lookup(cls, "__getattr__") is None
            and (self.lightweight or _type_lookup(cls, "__repr__") is _OBJECT_REPR)
            and _type_lookup(cls, "__class__") is _OBJECT_CLASS
        ):
            return None
        if self.under_construction is None:
            self.under_construction = _construction.objects_under_construction(self.frame)
        if not _construction.is_under_construction(target, self.under_construction):
            return None
        if is_method:
            text = _method_under_construction_repr(value)
        else:
            text = _under_construction_repr(target, False, self.lightweight)
        return None if text is None else _escaped_utf8_payload(text)

    def _unmatched_payload(self, value):
        if self.lightweight:
            name = _format_field(value.__class__.__qualname__)
            return _utf8_payload("<" + name + " object " + str(id(value)) + ">")
        return str.encode(self._repr(value), "utf-8")

    def _repr(self, value):
        hit = self.memo.get(id(value))
        if hit is not None:
            return hit[1]
        if type(value) is _MethodType:
            text = self._bound_method_repr(value)
        else:
            text = repr(value)
        if len(self.memo) < _MAX_MEMO:
            self.memo[id(value)] = (value, text)
        return text

    def _bound_method_repr(self, method):
        name = _construction.method_name(method)
        return "<bound method " + name + " of " + self._repr(method.__self__) + ">"

    def _default_error(self, value, error):
        """(code, payload) standing in for a leaf whose payload raised, or
        the error raised again. Call from inside the handler of `error`."""
        if isinstance(error, DatabaseAccessBlocked):
            return 0, _utf8_payload(_query_free_repr(value))
        if not self.lightweight and isinstance(error, Exception) and (self.careful or not _needs_careful(error)):
            try:
                module = value.__module__
            except RecursionError:
                raise
            except Exception as module_error:
                # A value that cannot answer even this (a proxy whose
                # referent is gone) is named by its type's module.
                module = _type_module(value)
                if module is None:
                    raise module_error
            text = _format_field(module) + "." + _format_field(type(value).__qualname__)
            return 127, _escaped_utf8_payload(text)
        raise error

    # -- the walk: the same encoding, one value at a time, for careful
    # attempts, values that may hold shared containers, and dict subclasses

    def _pack(self, value, depth):
        """Writes `value`, or returns the generator that writes it."""
        if depth < 0:
            if not self.careful:
                raise ValueError("recursion limit exceeded.")
            # The careful attempt keeps the levels above and cuts the rest.
            name = type(value).__qualname__[:200].encode("utf-8", "backslashreplace")
            text = name + b" nested deeper than %d levels; only the levels above it were recorded" % _DEPTH_LIMIT
            self.out += _ext(12, text)
            return None
        out = self.out
        if value is None:
            out.append(0xC0)
            return None
        if value is True:
            out.append(0xC3)
            return None
        if value is False:
            out.append(0xC2)
            return None
        kind = type(value)
        if kind is int:
            if -(1 << 63) <= value < (1 << 64):
                out += packb(value)
                return None
            return self._leaf(value, depth)
        if kind is float:
            out += packb(value)
            return None
        if kind is str:
            try:
                data = str.encode(value, "utf-8")
            except UnicodeEncodeError as error:
                self._unencodable_str(value, error)
                return None
            if len(data) >= _TOO_LARGE:
                raise ValueError("unicode string is too large")
            out += _str_header(len(data))
            out += data
            return None
        if kind is bytes or kind is bytearray:
            out += packb(value)
            return None
        if kind is dict or kind is list:
            if self.copy_depth == 0 and self.ext_depth == 0 and self._reference_or_count(value):
                return None
            return self._container(value, depth)
        if kind is ExtType or kind is Timestamp or kind is memoryview:
            self._set_profiler_flag()
            try:
                out += packb(value, strict_types=True)
            except ValueError as error:
                if not (self.careful and kind is memoryview and _exact_value_error_is(error, _RELEASED_MEMORYVIEW)):
                    raise
                self._write_leaf(value, lambda: (0, self._unmatched_payload(value)))
            return None
        return self._leaf(value, depth)

    def _reference_or_count(self, container):
        if self.shared is not None:
            reference = self.shared.reference(container)
            if reference is None:
                return False
            self.out += reference
            return True
        self.started += 1
        if self.started >= _TRACKING_STARTS_AT:
            self.shared = _SharedContainers()
        return False

    def _container(self, container, depth):
        is_list = type(container) is list
        if self.careful:
            if id(container) in self.in_progress:
                self._write_marker("[...]" if is_list else "{...}")
                return
            self.in_progress.append(id(container))
        markers_before = self.cycle_markers
        n = len(container)
        try:
            if is_list:
                if n >= _TOO_LARGE:
                    raise ValueError("list is too large")
                self.out += _array_header(n)
                items = list(container)
            else:
                if n >= _TOO_LARGE:
                    raise ValueError("dict is too large")
                self.out += _map_header(n)
                items = [item for entry in container.items() for item in entry]
            for item in items:
                step = self._pack(item, depth - 1)
                if step is not None:
                    yield step
        finally:
            if self.careful:
                self.in_progress.pop()
        if self.ext_depth == 0 and self.shared is not None:
            eligible = n > 1 and self.copy_depth == 0
            if self.careful:
                eligible = eligible and self.cycle_markers == markers_before
            self.shared.record(container, eligible)

    def _leaf(self, value, depth):
        if type(value) is tuple:
            if self.careful and id(value) in self.in_progress:
                self._write_marker("(...)")
                return None
            return self._extension(value, 6, list(value))
        self._set_profiler_flag()
        try:
            kind = self._leaf_kind(value)
        except BaseException as error:
            code, payload = self._default_error(value, error)
            self.out += _ext(code, payload)
            return None
        if kind is _DICT:
            return self._dict_copy(value, depth)
        if kind in _CODES:
            if self.careful and id(value) in self.in_progress:
                self._write_marker(_MARKERS[kind])
                return None
            return self._extension(value, _CODES[kind], None)
        self.out += _ext(*kind)
        return None

    def _write_leaf(self, value, compute):
        try:
            code, payload = compute()
        except BaseException as error:
            code, payload = self._default_error(value, error)
        self.out += _ext(code, payload)

    def _extension(self, value, code, items):
        pushed = self._enter_extension(value)
        self.ext_depth += 1
        out = self.out
        start = len(out)
        try:
            if items is None:
                if code != 6:
                    len(value)
                items = list(value)
                step = self._pack(items, _DEPTH_LIMIT)
                if step is not None:
                    yield step
            else:
                out += _array_header(len(items))
                for item in items:
                    step = self._pack(item, _DEPTH_LIMIT - 1)
                    if step is not None:
                        yield step
        finally:
            self.ext_depth -= 1
            if pushed:
                self.in_progress.pop()
        payload = bytes(out[start:])
        del out[start:]
        out += _ext(code, payload)

    def _dict_copy(self, instance, depth):
        if id(instance) in self.in_progress:
            if self.careful:
                self._write_marker("{...}")
                return None
            raise ValueError("recursion limit exceeded.")
        copy = dict(instance)
        return self._dict_copy_steps(instance, copy, depth)

    def _dict_copy_steps(self, instance, copy, depth):
        self.in_progress.append(id(instance))
        try:
            if self.copy_depth == 0 and self.ext_depth == 0 and self._reference_or_count(copy):
                return
            self.copy_depth += 1
            try:
                yield self._container(copy, depth)
            finally:
                self.copy_depth -= 1
        finally:
            self.in_progress.pop()

    def _write_marker(self, text):
        self.cycle_markers += 1
        self.out += _ext(0, text.encode("utf-8"))

    def _unencodable_str(self, value, error):
        if not self.careful:
            raise error
        self.out += _ext(10, _bytes_payload(value.encode("utf-8", "surrogatepass")))
