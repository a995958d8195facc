"""The progress line: silent off a terminal and during the first second,
then one line rewritten in place and wiped at the end."""

import io

from vemo.progress import Progress


class Terminal(io.StringIO):
    def __init__(self, tty=True):
        super().__init__()
        self.tty = tty

    def isatty(self):
        return self.tty


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


def test_progress_appears_after_the_delay_and_is_wiped():
    clock, out = Clock(), Terminal()
    with Progress("saving the trace", stream=out, clock=clock) as progress:
        clock.now += 0.5
        progress.update()
        assert out.getvalue() == "" and not progress.shown
        clock.now += 1.0
        progress.update("saving the trace (writing)")
        assert out.getvalue() == "\r\x1b[Kvemo: saving the trace (writing) / 2 s" and progress.shown
        progress.restart()  # output was printed: quiet again for a second
        assert out.getvalue().endswith("\r\x1b[K") and not progress.shown
        clock.now += 0.5
        progress.update()
        assert not progress.shown
        clock.now += 0.6
        progress.update()
        assert progress.shown
    assert out.getvalue().endswith("\r\x1b[K") and not progress.shown


def test_no_progress_when_not_a_terminal():
    clock, out = Clock(), Terminal(tty=False)
    with Progress("saving", stream=out, clock=clock, background=True) as progress:
        clock.now += 10
        progress.update()
    assert out.getvalue() == "" and progress._thread is None
    # Nor when the command's own output is not a terminal.
    quiet = Progress("showing", stream=Terminal(), clock=clock, also_terminal=Terminal(tty=False))
    assert not quiet.enabled
