"""What every trace's metadata reads from the host package: the version,
the project's commit and the environment."""

import importlib.metadata
import os
import shutil
import subprocess
import sys

import pytest

import vemo._platform_info
import vemo.git
import vemo.version
from vemo.git import find_commit_sha

SHA1 = "0123456789abcdef0123456789abcdef01234567"
SHA2 = "89abcdef0123456789abcdef0123456789abcdef"


def test_version_is_the_installed_distribution_version():
    assert isinstance(vemo.version.__version__, str)
    assert vemo.version.__version__ == importlib.metadata.version("vemo")


def test_environment_is_str_to_str():
    env = vemo._platform_info.environment()
    assert all(isinstance(k, str) and isinstance(v, str) for k, v in env.items())
    assert env["python_version"] == ".".join(map(str, sys.version_info[:3]))
    assert env["python_implementation"] == "CPython"
    assert env["pid"] == str(os.getpid())
    assert {"platform", "machine", "hostname", "system"} <= env.keys()
    env["python_version"] = "changed"
    assert vemo._platform_info.environment()["python_version"] != "changed"


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def layout_loose(root):
    write(root / ".git/HEAD", "ref: refs/heads/main\n")
    write(root / ".git/refs/heads/main", SHA1 + "\n")


def layout_packed(root):
    write(root / ".git/HEAD", "ref: refs/heads/feature/x\n")
    write(root / ".git/packed-refs", f"# pack-refs with: peeled\n{SHA2} refs/heads/other\n^{SHA2}\n{SHA1} refs/heads/feature/x\n")


def layout_loose_wins_over_packed(root):
    layout_packed(root)
    write(root / ".git/refs/heads/feature/x", SHA1 + "\n")
    write(root / ".git/packed-refs", f"{SHA2} refs/heads/feature/x\n")


def layout_detached(root):
    write(root / ".git/HEAD", SHA1.upper() + "\n")


def layout_worktree(root):
    # `.git` is a file naming the worktree's git dir; refs live in the common dir.
    common = root.parent / f"{root.name}-main.git"
    write(common / "refs/heads/wt", SHA1 + "\n")
    write(common / "worktrees/wt/HEAD", "ref: refs/heads/wt\n")
    write(common / "worktrees/wt/commondir", "../..\n")
    write(root / ".git", f"gitdir: {common}/worktrees/wt\n")


def layout_unborn(root):
    write(root / ".git/HEAD", "ref: refs/heads/main\n")
    (root / ".git/refs/heads").mkdir(parents=True)


def layout_garbage(root):
    write(root / ".git/HEAD", "ref: refs/heads/main\n")
    write(root / ".git/refs/heads/main", "not a sha\n")


def layout_escape(root):
    # A ref naming a file outside the git directory is not followed.
    write(root.parent / "outside", SHA1 + "\n")
    write(root / ".git/HEAD", "ref: ../../outside\n")


def layout_none(root):
    pass


@pytest.mark.parametrize(
    "layout,expected",
    [
        (layout_loose, SHA1),
        (layout_packed, SHA1),
        (layout_loose_wins_over_packed, SHA1),
        (layout_detached, SHA1),
        (layout_worktree, SHA1),
        (layout_unborn, None),
        (layout_garbage, None),
        (layout_escape, None),
        (layout_none, None),
    ],
)
def test_commit_sha_from_hand_made_repositories(tmp_path, monkeypatch, layout, expected):
    monkeypatch.delenv("GIT_DIR", raising=False)
    root = tmp_path / "project"
    root.mkdir()
    layout(root)
    nested = root / "src/pkg"
    nested.mkdir(parents=True)
    assert find_commit_sha(nested) == expected


@pytest.mark.skipif(shutil.which("git") is None, reason="needs git")
def test_commit_sha_agrees_with_git_in_a_worktree_and_after_gc(tmp_path, monkeypatch):
    for name in ("GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"):
        monkeypatch.delenv(name, raising=False)
    repo, tree = tmp_path / "repo", tmp_path / "tree"

    def git(*args, cwd=repo):
        env = {**os.environ, "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@t", "GIT_COMMITTER_NAME": "t",
               "GIT_COMMITTER_EMAIL": "t@t"}
        return subprocess.run(["git", *args], cwd=cwd, env=env, check=True, capture_output=True, text=True).stdout.strip()

    repo.mkdir()
    git("init", "-q", "-b", "main")
    git("commit", "-q", "--allow-empty", "-m", "one")
    assert find_commit_sha(repo) == git("rev-parse", "HEAD")
    git("worktree", "add", "-q", "-b", "side", str(tree))
    git("commit", "-q", "--allow-empty", "-m", "two", cwd=tree)
    git("pack-refs", "--all")
    assert find_commit_sha(tree) == git("rev-parse", "HEAD", cwd=tree)
    assert find_commit_sha(repo) == git("rev-parse", "HEAD")
    assert find_commit_sha(tree) != find_commit_sha(repo)


def test_commit_sha_is_read_at_import_without_running_git(tmp_path):
    layout_loose(tmp_path)
    code = (
        "import subprocess, os\n"
        "def refuse(*a, **k): raise AssertionError('spawned a process')\n"
        "subprocess.Popen = refuse; os.posix_spawn = refuse; os.fork = refuse\n"
        "import vemo.git; print(vemo.git.COMMIT_SHA)\n"
    )
    env = {k: v for k, v in os.environ.items() if k != "GIT_DIR"}
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == SHA1


def test_commit_sha_attribute_type():
    assert vemo.git.COMMIT_SHA is None or len(vemo.git.COMMIT_SHA) in (40, 64)
