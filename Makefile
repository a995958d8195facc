# The commands of the README. Both find a Python >= 3.12 themselves
# (tools/find-python) and keep one virtual environment per version in .venv/.
.PHONY: test clean

test:
	tools/run-tests

clean:
	rm -rf build .venv
