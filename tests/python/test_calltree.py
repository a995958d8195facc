"""Call trees built from decoded frame records, and how values read."""

import re

import msgpack
import pytest

from tracebuild import frame, new_id
from vemo.calltree import (
    CallNode,
    Note,
    ShowOptions,
    build_call_tree,
    count_calls,
    render_thread,
    render_tree,
    stream_thread,
)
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


# ---------------------------------------------------------------------------
# Printing while reading (stream_thread)


def stream(records, **options):
    """The call lines of ``stream_thread`` (without heading and count)."""
    out = list(stream_thread({"name": "MainThread"}, records, ShowOptions(**options)))
    assert out[0] == "Thread MainThread"
    return out[1:-1], out[-1]


def call(name, f, args=None, result=None, children=(), *, t0=1.0, t1=1.001, path="app.py:1", leave_locals=None):
    return [
        frame("call", f, name, locals_=args or {}, timestamp=t0, path=path),
        *[r for child in children for r in child],
        frame("return", f, name, arg=result, locals_=leave_locals, timestamp=t1, path=path),
    ]


def fib_records(n):
    def fib(k):
        f = new_id("frm_")
        kids = [] if k < 2 else [fib(k - 1), fib(k - 2)]
        return call("m.fib", f, {"n": k}, k if k < 2 else _fib(k), kids)

    return fib(n)


def _fib(k):
    return k if k < 2 else _fib(k - 1) + _fib(k - 2)


def test_stream_prints_the_same_tree_as_the_whole_tree_renderer():
    records = call("m.main", new_id("frm_"), {"argv": ["x"]}, 0, [fib_records(4)])
    streamed, count = stream(records, collapse=False)
    whole = list(render_tree(build_call_tree(records)))
    assert streamed == ["  " + line for line in whole]
    assert count == f"  ({count_calls(build_call_tree(records))} calls)"


def test_repeated_siblings_collapse_with_a_count_and_all_expands_them():
    leaves = [call("m.one", new_id("frm_"), {"x": 1}, 1, t0=1.0, t1=1.002) for _ in range(4181)]
    parents = [call("m.pair", new_id("frm_"), {}, 2, [call("m.one", new_id("frm_"), {"x": 1}, 1)]) for _ in range(2)]
    other = call("m.one", new_id("frm_"), {"x": 2}, 2)
    records = call("m.main", new_id("frm_"), {}, None, [*leaves, *parents, other])
    lines, _ = stream(records)
    assert lines[1] == "    m.one(x=1) -> 1  ×4,181  (app.py:1, 8.36 s in all)"
    # A repeated subtree is printed once, its count on its first line.
    assert lines[2].startswith("    m.pair() -> 2  ×2  (") and lines[3].startswith("      m.one(x=1) -> 1  (")
    assert lines[4].startswith("    m.one(x=2) -> 2  (") and len(lines) == 5
    expanded, _ = stream(records, collapse=False)
    assert sum(line.startswith("    m.one(x=1) -> 1  (") for line in expanded) == 4181
    assert sum(line.startswith("    m.pair() -> 2  (") for line in expanded) == 2


def test_waiting_lines_are_bounded_and_open_calls_print_their_result_after_their_subtree():
    records = call("m.main", new_id("frm_"), {}, "done", [fib_records(10)])
    small, _ = stream(records, collapse=False, buffer_lines=50)
    whole, _ = stream(records, collapse=False)
    # The same calls in the same order; the outer calls whose subtrees did not
    # fit were printed before their subtree, and their results follow it.
    assert small[0] == "  m.main()  (app.py:1)" and small[-1] == "    └ -> 'done'  (m.main, 1.00 ms)"
    assert len(small) == len(whole) + sum(1 for line in small if "└" in line)
    assert [l.split("(")[0].strip() for l in small if "└" not in l] == [l.split("(")[0].strip() for l in whole]


def test_depth_limit_counts_what_it_hides():
    records = call("m.main", new_id("frm_"), {}, None, [fib_records(4)])
    lines, count = stream(records, depth=2)
    assert lines == [
        lines[0],
        "    m.fib(n=4) -> 3  (app.py:1, 8 calls below not shown, 1.00 ms)",
    ]
    assert count == "  (10 calls)"


def test_function_pattern_shows_matches_with_subtree_and_the_way_to_them():
    target = call("m.Cart.total", new_id("frm_"), {"n": 1}, 5, [call("m.helper", new_id("frm_"), {}, 1)])
    records = call("m.main", new_id("frm_"), {}, None, [
        call("m.noise", new_id("frm_"), {}, 0),
        call("m.outer", new_id("frm_"), {}, 7, [target]),
        call("m.noise2", new_id("frm_"), {}, 0),
    ])
    lines, count = stream(records, function=re.compile(r"Cart\.tot"))
    assert [line.split("  (")[0] for line in lines] == [
        "  m.main() -> None",
        "    m.outer() -> 7",
        "      m.Cart.total(n=1) -> 5",
        "        m.helper() -> 1",
    ]
    assert count == "  (6 calls, 4 shown)"


@pytest.mark.parametrize(
    "needle,shown",
    [
        ("needle-arg", ["m.main", "m.a"]),           # an argument
        ("needle-ret", ["m.main", "m.b"]),           # a return value
        ("needle-local", ["m.main", "m.b"]),         # a local at the return
        ("ValueError", ["m.main", "m.c"]),           # an exception
        ("absent", []),
    ],
)
def test_grep_finds_calls_by_their_value_texts(needle, shown):
    c = new_id("frm_")
    records = call("m.main", new_id("frm_"), {}, None, [
        call("m.a", new_id("frm_"), {"s": "x needle-arg y"}, 1),
        call("m.b", new_id("frm_"), {}, "needle-ret", leave_locals={"v": "needle-local"}),
        [frame("call", c, "m.c", locals_={}), frame("unwind", c, "m.c", exception=msgpack.ExtType(0, b"ValueError('x')"))],
    ])
    lines, _ = stream(records, grep=needle)
    assert [line.split("(")[0].strip() for line in lines] == shown


def test_deep_nesting_stops_indenting_and_shows_the_depth():
    ids_ = [new_id("frm_") for _ in range(300)]
    records = [frame("call", f, "m.down", locals_={"n": i}) for i, f in enumerate(ids_)]
    records += [frame("return", f, "m.down", arg=i) for i, f in reversed(list(enumerate(ids_)))]
    lines, _ = stream(records, max_indent=8, buffer_lines=100)
    assert max(len(line) for line in lines) < 80
    assert any(line.startswith("  " * 9 + "[299] m.down(n=299) -> 299") for line in lines)
    assert lines[0].startswith("  m.down(n=0)")


def test_class_bodies_modules_implicit_class_cell_and_test_records():
    module, body, init, test = ids(4)
    records = [
        frame("call", module, "app.<module>", path="app.py:0", locals_={"__name__": "__main__"}),
        {"type": "start_test", "frame_id": test, "timestamp": 10.0, "user_code_call_site": None,
         "test_name": "test_total", "test_class": None, "test_id": "test_app.py::test_total"},
        frame("call", body, "app.Cart", path="app.py:3", locals_={"__module__": "app"}),
        frame("return", body, "app.Cart", path="app.py:9", arg=msgpack.ExtType(0, b"<cell at 0x7f: empty>"),
              locals_={"__module__": "app", "__qualname__": "Cart", "__classcell__": msgpack.ExtType(0, b"<cell>")}),
        frame("call", init, "app.Cart.__init__", locals_={"self": msgpack.ExtType(0, b"<Cart>"),
                                                          "__class__": msgpack.ExtType(0, b"<class 'app.Cart'>")}),
        frame("return", init, "app.Cart.__init__", arg=None),
        {"type": "end_test", "frame_id": test, "timestamp": 10.003, "user_code_call_site": None,
         "test_name": "test_total", "outcome": "failed", "exception": "AssertionError"},
        frame("return", module, "app.<module>", path="app.py:12", arg=None),
    ]
    lines, _ = stream(records)
    assert lines[0].startswith("  app.<module> -> None  (app.py:1,")
    assert lines[1] == "    ▶ test_app.py::test_total"
    assert lines[2].startswith("    class app.Cart  (app.py:3,") and "cell" not in lines[2]
    assert lines[3].startswith("    app.Cart.__init__(self=<Cart>) -> None  (")
    assert lines[4] == "    ■ failed (AssertionError) in 3.00 ms"


def test_no_values_leaves_every_value_text_out():
    c = new_id("frm_")
    records = call("m.main", new_id("frm_"), {"secret": "s3cret"}, "s3cret-result", [
        [frame("call", c, "m.c", locals_={"token": "s3cret"}),
         frame("unwind", c, "m.c", exception=msgpack.ExtType(0, b"KeyError('s3cret')"))],
    ], leave_locals={"x": "s3cret"})
    lines, _ = stream(records, values=False, locals_=True)
    assert "s3cret" not in "\n".join(lines)
    assert lines[0].startswith("  m.main(secret)  (") and lines[1].startswith("    m.c(token) !! raised KeyError  (")


def assigned(f, name, value, line):
    return {"path": f"app.py:{line}", "co_name": "main", "qualname": "main", "event": "line", "frame_id": f,
            "timestamp": 1.0005, "type": "frame", "assign": [name, value]}


def test_assignments_print_under_their_call_in_both_renderers():
    f = new_id("frm_")
    records = call("m.main", f, {}, 3, [[assigned(f, "total", 3, 2)], [assigned(f, "word", "x" * 100, 3)]])
    whole = list(render_tree(build_call_tree(records)))
    assert whole[1:] == ["  total = 3  (app.py:2)", f"  word = {format_value('x' * 100, 60)}  (app.py:3)"]
    streamed, _ = stream(records, collapse=False)
    assert streamed == ["  " + line for line in whole]
    assert stream(records, values=False)[0][1:] == ["    total = ...  (app.py:2)", "    word = ...  (app.py:3)"]
    found, count = stream(records, grep="total = 3")
    assert found[1:] == ["    total = 3  (app.py:2)"] and "1 shown" in count
