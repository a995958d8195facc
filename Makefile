# The commands of the README. Both find a Python >= 3.12 themselves
# (tools/find-python) and keep one virtual environment per version in .venv/.
.PHONY: demo test check-deep tsan fuzz stress real-suites bench clean

# Set up, record examples/bookshop.py in build/demo and show its trace.
demo:
	tools/demo

test:
	tools/run-tests

# The native and Python tests under AddressSanitizer + UBSan + LeakSanitizer.
check-deep:
	tools/check-deep

# The interpreter-free native tests under ThreadSanitizer.
tsan:
	tools/run-tsan

# Threads, pools, forks and a long recording, under deadlines.
stress:
	tools/stress

# CPython's regression tests and packages' test suites, plain and recorded.
real-suites:
	tools/real-suites

# The trace reader and the value encoder under atheris, ten minutes each.
fuzz:
	tools/fuzz

# Recording cost next to a plain run, cProfile and VizTracer (bench/).
bench:
	tools/bench

clean:
	rm -rf build .venv
