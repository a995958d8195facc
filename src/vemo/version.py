"""The version of Vemo.

This is the one place the version is written down: the package metadata
(``pyproject.toml`` declares the version dynamic) is read from this file at
build time, and every trace records it.
"""

__version__ = "0.1.0"
