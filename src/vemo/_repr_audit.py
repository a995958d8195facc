"""Which ``__repr__`` functions Vemo may reuse the text of.

The native recorder asks :func:`classify` once per code object of a
``__repr__``. The answer describes everything the function reads, so that the
recorder can guard that state on a live object without running the function:

- ``None``: the code cannot be certified (its reprs are always recomputed);
- ``(4, name)``: ``return self.<name>``, a property getter;
- ``(3, (guard_cell, function_cell))``: the standard library's recursion
  guard around a repr: the closure cells hold the set of reprs in progress
  and the wrapped function;
- ``(1, (globals, fields))``: the result is built only from constant strings
  and from *fields*, each ``(origin, names, conversion)``: the attributes
  ``names`` (indexes into ``co_names``) read in turn starting at ``self``
  (origin 0) or at ``type(self)`` (origin 1), and turned into text by
  ``conversion``: 0 ``format(value, "")``, 1 ``str(value)`` or formatting
  with a constant format, 2 ``repr(value)`` (or ``ascii``), 3 the value itself,
  which must be a str. ``globals`` names the globals it reads (only
  ``type``).

Only straight-line code is accepted: f-strings, ``+`` of texts, constant
strings, attribute chains from ``self`` and ``type(self)``. Anything else
(calls, branches, subscripts, method calls, loops) is refused.
"""

from __future__ import annotations

import dis
import sys
from types import CodeType
from typing import Any

SUPPORTED = (3, 12) <= sys.version_info[:2] < (3, 14)

# Code flags of generators, coroutines and functions with *args/**kwargs.
_REFUSED_FLAGS = 0x04 | 0x08 | 0x20 | 0x80 | 0x100 | 0x200

_SELF = ("self",)
_TYPE_GLOBAL = ("type-global",)
_NULL = ("null",)
_TYPE_OF_SELF = ("type-of-self",)

_IGNORED = frozenset({"RESUME", "NOP", "CACHE", "EXTENDED_ARG"})
_LOAD_FAST = frozenset({"LOAD_FAST", "LOAD_FAST_CHECK", "LOAD_FAST_BORROW"})


class _Refused(Exception):
    pass


# Code of the standard library's recursion-guarded repr wrappers
# (reprlib.recursive_repr, dataclasses' copy of it): they call the wrapped
# function unless a repr of the same object is in progress on this thread.
_WRAPPERS: list[CodeType] = []


def _plain(self: Any) -> str:
    return ""


def _shape(code: CodeType) -> tuple:
    return (
        code.co_code,
        code.co_consts,
        code.co_names,
        code.co_varnames,
        code.co_freevars,
        code.co_argcount,
        code.co_kwonlyargcount,
        code.co_flags,
    )


def _references() -> None:
    """Runs once at start-up: learns the wrappers' code."""
    import reprlib

    _WRAPPERS.append(reprlib.recursive_repr()(_plain).__code__)
    try:
        import dataclasses

        wrap = getattr(dataclasses, "_recursive_repr", None)
        if wrap is not None:
            _WRAPPERS.append(wrap(_plain).__code__)
    except Exception:
        pass
    classify(_references.__code__)


def _str_item(item: Any, fields: list) -> None:
    """Records an operand that ends up in the text unchanged (must be a str)."""
    kind = item[0]
    if kind in ("const", "text"):
        return
    if kind == "field":
        fields.append((item[1], tuple(item[2]), 3))
        return
    raise _Refused


def _constant_format(operand: tuple) -> None:
    """A format specifier must be a constant that does not follow the
    locale (the "n" presentation type does)."""
    if operand[0] != "const" or operand[1].endswith("n"):
        raise _Refused


def _getter_name(code: CodeType) -> str | None:
    """The attribute of ``return self.<name>`` (a property's getter)."""
    if code.co_argcount != 1 or code.co_kwonlyargcount or code.co_flags & _REFUSED_FLAGS:
        return None
    if code.co_cellvars or code.co_freevars:
        return None
    ops = [ins for ins in dis.get_instructions(code) if ins.opname not in _IGNORED]
    if (
        len(ops) == 3
        and ops[0].opname in _LOAD_FAST
        and ops[0].arg == 0
        and ops[1].opname == "LOAD_ATTR"
        and ops[1].arg is not None
        and not ops[1].arg & 1
        and ops[2].opname == "RETURN_VALUE"
    ):
        return ops[1].argval
    return None


def classify(code: CodeType) -> Any:
    """The verdict description of ``code`` as a ``__repr__``, or None."""
    try:
        return _classify(code)
    except _Refused:
        return None


def _classify(code: CodeType) -> Any:
    if not isinstance(code, CodeType):
        raise _Refused
    getter = _getter_name(code)
    if getter is not None:
        return (4, getter)
    shape = _shape(code)
    for wrapper in _WRAPPERS:
        if shape == _shape(wrapper):
            # (closure index of the set of reprs in progress, of the wrapped function)
            return (3, (code.co_freevars.index("repr_running"), code.co_freevars.index("user_function")))
    if code.co_argcount != 1 or code.co_kwonlyargcount or code.co_flags & _REFUSED_FLAGS:
        raise _Refused
    if code.co_cellvars or code.co_freevars:
        raise _Refused
    names = code.co_names
    stack: list[tuple] = []
    fields: list[tuple[int, tuple[int, ...], int]] = []
    uses_type = False
    done = False

    def pop() -> tuple:
        if not stack:
            raise _Refused
        return stack.pop()

    def formatted(item: tuple, conversion: int) -> tuple:
        """An item turned into text by a format conversion."""
        kind = item[0]
        if kind == "field":
            fields.append((item[1], tuple(item[2]), conversion))
            return ("text",)
        if kind in ("const", "text"):
            return ("text",)
        raise _Refused

    for ins in dis.get_instructions(code):
        op = ins.opname
        if done:
            raise _Refused
        if op in _IGNORED:
            continue
        if op in _LOAD_FAST:
            if ins.arg != 0:
                raise _Refused
            stack.append(_SELF)
        elif op == "LOAD_GLOBAL":
            if ins.argval != "type":
                raise _Refused
            uses_type = True
            # The low bit asks for a NULL beside the callable.
            if ins.arg is not None and ins.arg & 1:
                stack.append(_NULL)
            stack.append(_TYPE_GLOBAL)
        elif op == "PUSH_NULL":
            stack.append(_NULL)
        elif op == "CALL":
            if ins.arg != 1:
                raise _Refused
            arg = pop()
            callee = [pop(), pop()]
            if arg is not _SELF or _TYPE_GLOBAL not in callee or _NULL not in callee:
                raise _Refused
            stack.append(_TYPE_OF_SELF)
        elif op == "LOAD_ATTR":
            # The low bit marks a method load (a call follows).
            if ins.arg is None or ins.arg & 1:
                raise _Refused
            name = ins.argval
            if not isinstance(name, str) or name not in names:
                raise _Refused
            index = names.index(name)
            base = pop()
            if base is _SELF:
                stack.append(("field", 0, [index]))
            elif base is _TYPE_OF_SELF:
                stack.append(("field", 1, [index]))
            elif base[0] == "field":
                stack.append(("field", base[1], [*base[2], index]))
            else:
                raise _Refused
        elif op == "LOAD_CONST":
            if type(ins.argval) is not str:
                raise _Refused
            stack.append(("const", ins.argval))
        elif op == "FORMAT_VALUE":  # 3.12
            arg = ins.arg or 0
            if arg & 0x04:
                _constant_format(pop())
                item = pop()
                conversion = 2 if arg & 0x03 in (2, 3) else 1
            else:
                item = pop()
                conversion = {0: 0, 1: 1, 2: 2, 3: 2}[arg & 0x03]
            if item[0] == "converted":
                raise _Refused
            stack.append(formatted(item, conversion))
        elif op == "CONVERT_VALUE":  # 3.13
            item = pop()
            if item[0] != "field":
                raise _Refused
            conversion = 1 if ins.arg == 1 else 2
            stack.append(("converted", item, conversion))
        elif op in ("FORMAT_SIMPLE", "FORMAT_WITH_SPEC"):
            if op == "FORMAT_WITH_SPEC":
                _constant_format(pop())
            item = pop()
            if item[0] == "converted":
                stack.append(formatted(item[1], item[2]))
            else:
                stack.append(formatted(item, 1 if op == "FORMAT_WITH_SPEC" else 0))
        elif op == "BUILD_STRING":
            for _ in range(ins.arg or 0):
                part = pop()
                if part[0] not in ("const", "text"):
                    raise _Refused
            stack.append(("text",))
        elif op == "BINARY_OP":
            if ins.argrepr not in ("+",):
                raise _Refused
            right = pop()
            left = pop()
            _str_item(left, fields)
            _str_item(right, fields)
            stack.append(("text",))
        elif op == "RETURN_VALUE":
            result = pop()
            if stack:
                raise _Refused
            _str_item(result, fields)
            done = True
        elif op == "RETURN_CONST":
            if type(ins.argval) is not str or stack:
                raise _Refused
            done = True
        else:
            raise _Refused
    if not done:
        raise _Refused
    return (1, (("type",) if uses_type else (), tuple(fields)))
