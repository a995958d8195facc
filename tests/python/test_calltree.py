"""Call trees built from decoded frame records, and how values read."""

import msgpack
import pytest

from tracebuild import frame, new_id
from vemo.calltree import CallNode, Note, build_call_tree, count_calls, render_thread, render_tree
from vemo.values import format_value


def ids(n):
    return [new_id("frm_") for _ in range(n)]


def shape(nodes):
    """(name, enter event, leave event, children) for comparing trees."""
    out = []
    for node in nodes:
        if isinstance(node, Note):
            out.append(("note", node.record.get("type")))
        else:
            enter = node.enter["event"] if node.enter else None
            leave = node.leave["event"] if node.leave else None
            out.append((node.name, enter, leave, shape(node.children)))
    return out


def test_nested_calls_generator_and_exception():
    main, gen, fail, helper = ids(4)
    records = [
        frame("call", main, "m.main", locals_={}),
        frame("call", gen, "m.count", locals_={"n": 2}),
        frame("yield", gen, "m.count", arg=0),
        frame("resume", gen, "m.count"),
        frame("call", helper, "m.helper", locals_={}),
        frame("return", helper, "m.helper", arg="h"),
        frame("yield", gen, "m.count", arg=1),
        frame("call", fail, "m.fail", locals_={"x": 1}),
        frame("unwind", fail, "m.fail", exception=msgpack.ExtType(0, b"ValueError('bad')")),
        frame("throw", gen, "m.count", exception=msgpack.ExtType(0, b"GeneratorExit()")),
        frame("unwind", gen, "m.count", exception=msgpack.ExtType(0, b"GeneratorExit()")),
        frame("return", main, "m.main", arg=None),
    ]
    tree = build_call_tree(records)
    assert shape(tree) == [
        (
            "m.main",
            "call",
            "return",
            [
                ("m.count", "call", "yield", []),
                ("m.count", "resume", "yield", [("m.helper", "call", "return", [])]),
                ("m.fail", "call", "unwind", []),
                ("m.count", "throw", "unwind", []),
            ],
        )
    ]
    assert count_calls(tree) == 6
    lines = list(render_tree(tree))
    assert lines[0].startswith("m.main() -> None  (app.py:1")
    assert lines[1].startswith("  m.count(n=2) => yield 0")
    assert lines[2].startswith("  m.count resumed => yield 1")
    assert lines[3].startswith("    m.helper() -> 'h'")
    assert lines[4].startswith("  m.fail(x=1) !! raised ValueError('bad')")
    assert lines[5].startswith("  m.count resumed by throwing GeneratorExit() !! raised GeneratorExit()")


def test_missing_and_unmatched_events():
    outer, inner, late, lost = ids(4)
    records = [
        # A frame that was running when recording started: only its return.
        frame("return", outer, "m.started_before", arg=5),
        frame("call", inner, "m.inner", locals_={}),
        frame("call", lost, "m.lost", locals_={}),  # its return was never recorded
        {"type": "plugin", "kind": "request", "path": "/x"},
        frame("return", inner, "m.inner", arg=1),
        frame("call", late, "m.still_running", locals_={}),
    ]
    tree = build_call_tree(records)
    assert shape(tree) == [
        ("m.started_before", None, "return", []),
        ("m.inner", "call", "return", [("m.lost", "call", None, [("note", "plugin")])]),
        ("m.still_running", "call", None, []),
    ]
    text = "\n".join(render_tree(tree))
    assert "m.started_before(...) -> 5  (app.py:1, entered before recording)" in text
    assert "m.lost() ... (still running when saved)" in text
    assert "[plugin] kind='request', path='/x'" in text


def test_values_omitted_and_locals_option():
    f = new_id("frm_")
    records = [
        frame("call", f, "m.deep", locals_={"a": 1}),
        frame("return", f, "m.deep", arg=None, values_omitted=True),
    ]
    lines = list(render_tree(build_call_tree(records), locals_=True))
    assert "values omitted near the stack limit" in lines[0]
    g = new_id("frm_")
    records = [frame("call", g, "m.f", locals_={}), frame("return", g, "m.f", arg=2, locals_={"y": [1, 2]})]
    assert list(render_tree(build_call_tree(records), locals_=True))[1] == "  | locals: y=[1, 2]"


def test_module_frames_do_not_list_their_globals_as_arguments():
    module, main = ids(2)
    records = [
        frame("call", module, "app.<module>", path="app.py:0", locals_={"__name__": "__main__", "x": 1}),
        frame("call", main, "app.main", locals_={"argv": []}),
        frame("return", main, "app.main", arg=0),
        frame("return", module, "app.<module>", arg=None),
    ]
    lines = list(render_tree(build_call_tree(records)))
    assert lines[0].startswith("app.<module> -> None  (app.py:0")
    assert lines[1].startswith("  app.main(argv=[]) -> 0")


def test_render_thread_heading_and_empty_thread():
    lines = list(render_thread({"name": "worker", "thread_id": "native_7", "daemon": True}, []))
    assert lines == ["Thread worker [native_7] (daemon): 0 calls", "  (no calls recorded)"]


def test_leave_matches_innermost_open_frame_of_same_id():
    # Recursion reuses no frame ids, but a damaged trace might: the leave
    # closes the innermost open node, never an outer one.
    f = new_id("frm_")
    records = [frame("call", f, "m.r", locals_={}), frame("call", f, "m.r", locals_={}), frame("return", f, "m.r", arg=1)]
    tree = build_call_tree(records)
    assert isinstance(tree[0], CallNode)
    assert tree[0].leave is None and tree[0].children[0].leave["arg"] == 1


def ext(code, payload):
    return msgpack.ExtType(code, payload)


@pytest.mark.parametrize(
    "value,text",
    [
        (None, "None"),
        (True, "True"),
        (-3, "-3"),
        (1.5, "1.5"),
        ("it's", '"it\'s"'),
        (b"\x00a", "b'\\x00a'"),
        ([1, [2, "x"]], "[1, [2, 'x']]"),
        ({"a": {"b": None}}, "{'a': {'b': None}}"),
        (ext(0, b"<Cart 2 items>"), "<Cart 2 items>"),
        (ext(1, b"2024-05-01T10:00:00"), "datetime(2024-05-01T10:00:00)"),
        (ext(4, (2**70).to_bytes(10, "big", signed=True)), str(2**70)),
        (ext(4, (-(2**70)).to_bytes(10, "big", signed=True)), str(-(2**70))),
        (ext(5, b"1.10"), "Decimal('1.10')"),
        (ext(6, msgpack.packb([1, "a"])), "(1, 'a')"),
        (ext(6, msgpack.packb([1])), "(1,)"),
        (ext(6, msgpack.packb([])), "()"),
        (ext(7, msgpack.packb([])), "set()"),
        (ext(7, msgpack.packb([3])), "{3}"),
        (ext(8, msgpack.packb([3])), "frozenset({3})"),
        (ext(6, msgpack.packb([ext(6, msgpack.packb([1, 2]))])), "((1, 2),)"),
        (ext(9, (7).to_bytes(4, "big")), "<shared value #7>"),
        (ext(10, "a\ud800".encode("utf-8", "surrogatepass")), "'a\\ud800'"),
        (
            ext(12, b"list exceeded max_value_mb (10 bytes); raise max_value_mb in .vemo/config.toml or set it to false"),
            "<list exceeded max_value_mb (10 bytes)>",
        ),
        (ext(127, b"app.Broken"), "<app.Broken object (repr failed)>"),
        (ext(6, b"\xc1"), "<bad tuple payload>"),
        (ext(42, b"xy"), "<extension 42: 2 bytes>"),
    ],
)
def test_format_value(value, text):
    assert format_value(value) == text.replace('"it\'s"', repr("it's"))


def test_format_value_cuts_long_values_without_building_them():
    huge = list(range(10**6))
    text = format_value(huge, 20)
    assert text.endswith("...") and len(text) <= 20
    assert format_value("x" * 100, 10) == "'xxxxxx..."
    assert format_value([1, 2], 20) == "[1, 2]"
