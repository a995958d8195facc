"""Which __repr__ code the audit certifies, and what it says the code reads."""

from __future__ import annotations

import pytest

from vemo import _repr_audit

G = 1


class Shapes:
    def fstring(self):
        return f"P({self.x}, {self.y!r})"

    def type_name(self):
        return f"{type(self).__name__}(x={self.x:.2f})"

    def concatenation(self):
        return "P<" + self.name + ">"

    def class_name(self):
        return self.__class__.__name__ + "()"

    def chain(self):
        return f"{self.a.b!s}"

    def constant(self):
        return "constant"

    def getter(self):
        return self._x

    def method_call(self):
        return f"{self.f()}"

    def builtin_call(self):
        return f"{len(self.x)}"

    def branch(self):
        if self.x:
            return "a"
        return "b"

    def subscript(self):
        return f"{self.x[0]}"

    def global_read(self):
        return f"{G}"

    def locale_format(self):
        return f"{self.x:n}"

    def computed_spec(self):
        return f"{self.x:{self.width}}"

    def other_argument(self, other=None):
        return f"{other}"

    def generator(self):
        yield f"{self.x}"


def names(code, fields):
    return [(origin, tuple(code.co_names[i] for i in path), conversion) for origin, path, conversion in fields]


@pytest.mark.parametrize(
    "method,globals_,fields",
    [
        ("fstring", (), [(0, ("x",), 0), (0, ("y",), 2)]),
        ("type_name", ("type",), [(1, ("__name__",), 0), (0, ("x",), 1)]),
        ("concatenation", (), [(0, ("name",), 3)]),
        ("class_name", (), [(0, ("__class__", "__name__"), 3)]),
        ("chain", (), [(0, ("a", "b"), 1)]),
        ("constant", (), []),
    ],
)
def test_certified_shapes(method, globals_, fields):
    code = getattr(Shapes, method).__code__
    kind, (got_globals, got_fields) = _repr_audit.classify(code)
    assert kind == 1
    assert tuple(got_globals) == globals_
    assert names(code, got_fields) == fields


@pytest.mark.parametrize(
    "method",
    [
        "method_call",
        "builtin_call",
        "branch",
        "subscript",
        "global_read",
        "locale_format",
        "computed_spec",
        "other_argument",
        "generator",
    ],
)
def test_refused_shapes(method):
    assert _repr_audit.classify(getattr(Shapes, method).__code__) is None


def test_a_getter_names_its_attribute():
    assert _repr_audit.classify(Shapes.getter.__code__) == (4, "_x")


def test_not_a_code_object():
    assert _repr_audit.classify("code") is None
