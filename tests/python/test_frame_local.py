"""`_frame_local`: one local of a frame without building its locals dict."""

import sys

import pytest

import vemo._vemo as _vemo


def test_bound_unbound_and_cells():
    frames = []

    def body():
        frames.append(sys._getframe())
        before = _vemo._frame_local(sys._getframe(), "x")
        x = 1
        late = None

        def inner():
            return x, late

        return before, _vemo._frame_local(sys._getframe(), "x"), inner

    before, after, _ = body()
    assert before is None
    assert after == (1,)
    # The frame has returned: its locals stay readable, a cell gives its
    # contents, and a name that is no local at all is unbound.
    assert _vemo._frame_local(frames[0], "late") == (None,)
    assert _vemo._frame_local(frames[0], "nothing") is None


def test_keyword_arguments_and_errors():
    frame = sys._getframe()
    assert _vemo._frame_local(frame=frame, name="frame") == (frame,)
    with pytest.raises(TypeError, match="expected a frame"):
        _vemo._frame_local(42, "x")
    with pytest.raises(TypeError):
        _vemo._frame_local(frame, 1)
