"""The git commit of the project being recorded.

:data:`COMMIT_SHA` is the commit that ``HEAD`` points at in the git checkout
holding the current directory (looked up once, when this module is first
imported), or ``None`` outside a checkout, on an unborn branch, or when the
repository cannot be read. It is found by reading ``.git/HEAD`` and the refs
directly instead of running ``git``, so importing this module costs a few
file reads. Linked worktrees (where ``.git`` is a file naming the real git
directory) and packed refs are understood; repositories using the
``reftable`` ref storage give ``None``.
"""

from __future__ import annotations

import os
from pathlib import Path

__all__ = ["COMMIT_SHA", "find_commit_sha"]

# Refs that belong to one worktree; every other ref lives in the common dir.
_PER_WORKTREE_PREFIXES = ("refs/bisect/", "refs/worktree/", "refs/rewritten/")
_MAX_SYMREF_DEPTH = 5
_HEX = frozenset("0123456789abcdef")


def find_commit_sha(start: str | os.PathLike[str] | None = None) -> str | None:
    """Return the commit ``HEAD`` points at for the checkout holding ``start``.

    ``start`` defaults to the current directory. ``$GIT_DIR``, when set,
    names the git directory directly, as it does for git itself.
    """
    try:
        dirs = _git_dirs(Path(start) if start is not None else Path.cwd())
        if dirs is None:
            return None
        git_dir, common_dir = dirs
        return _resolve_ref(git_dir, common_dir, "HEAD", 0)
    except (OSError, UnicodeError, ValueError):
        return None


def _git_dirs(start: Path) -> tuple[Path, Path] | None:
    """The checkout's git directory and its common directory (the same one
    except in a linked worktree)."""
    env_git_dir = os.environ.get("GIT_DIR")
    if env_git_dir:
        git_dir: Path | None = Path(env_git_dir)
    else:
        git_dir = None
        for directory in (start, *start.parents):
            dot_git = directory / ".git"
            if dot_git.is_dir():
                git_dir = dot_git
                break
            if dot_git.is_file():
                git_dir = _read_gitdir_file(dot_git)
                break
        if git_dir is None:
            return None
    common_dir = git_dir
    commondir_file = git_dir / "commondir"
    if commondir_file.is_file():
        common_dir = git_dir / commondir_file.read_text(encoding="utf-8").strip()
    return git_dir, common_dir


def _read_gitdir_file(dot_git: Path) -> Path | None:
    # A linked worktree or submodule: ".git" holds "gitdir: <path>", where
    # the path may be relative to the directory holding the file.
    text = dot_git.read_text(encoding="utf-8").strip()
    if not text.startswith("gitdir:"):
        return None
    return dot_git.parent / text[len("gitdir:") :].strip()


def _resolve_ref(git_dir: Path, common_dir: Path, ref: str, depth: int) -> str | None:
    if depth > _MAX_SYMREF_DEPTH or ".." in ref.split("/"):
        return None
    per_worktree = ref == "HEAD" or ref.startswith(_PER_WORKTREE_PREFIXES)
    loose = (git_dir if per_worktree else common_dir) / ref
    try:
        content = loose.read_text(encoding="utf-8").strip()
    except (FileNotFoundError, NotADirectoryError, IsADirectoryError):
        content = None
    if content is not None:
        if content.startswith("ref:"):
            return _resolve_ref(git_dir, common_dir, content[len("ref:") :].strip(), depth + 1)
        return _as_sha(content)
    if per_worktree:
        return None
    return _packed_ref(common_dir, ref)


def _packed_ref(common_dir: Path, ref: str) -> str | None:
    try:
        text = (common_dir / "packed-refs").read_text(encoding="utf-8")
    except FileNotFoundError:
        return None
    for line in text.splitlines():
        if not line or line[0] in "#^":
            continue
        sha, _, name = line.partition(" ")
        if name == ref:
            return _as_sha(sha)
    return None


def _as_sha(text: str) -> str | None:
    text = text.lower()
    if len(text) in (40, 64) and _HEX.issuperset(text):
        return text
    return None


COMMIT_SHA: str | None = find_commit_sha()
