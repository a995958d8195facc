"""The configuration file: what is accepted, and errors naming file and key."""

import logging

import pytest

from vemo.config import ConfigError, load_config, parse_config


def test_missing_file_is_empty_configuration(tmp_path):
    assert load_config(tmp_path / ".vemo" / "config.toml") == {}


def test_good_file_keeps_every_key(tmp_path):
    path = tmp_path / "config.toml"
    path.write_text(
        """
        max_value_mb = 0.5
        flush_subtree_mb = false
        sqlite_busy_timeout = 0
        omit_return_locals = true
        my_plugin_option = [1, 2]

        [filters]
        include_frames = ["app/"]
        ignore_frames = []

        [trace_points]
        on_return = ["handle"]
        """
    )
    assert load_config(path) == {
        "max_value_mb": 0.5,
        "flush_subtree_mb": False,
        "sqlite_busy_timeout": 0,
        "omit_return_locals": True,
        "my_plugin_option": [1, 2],
        "filters": {"include_frames": ["app/"], "ignore_frames": []},
        "trace_points": {"on_return": ["handle"]},
    }


@pytest.mark.parametrize(
    "text,key,problem",
    [
        ('max_value_mb = "64"', "max_value_mb", 'must be a non-negative number (mebibytes) or false (got "64")'),
        ("max_value_mb = true", "max_value_mb", "or false (got true)"),
        ("max_value_mb = -1", "max_value_mb", "(got -1)"),
        ("max_value_mb = inf", "max_value_mb", "(got inf)"),
        ("flush_subtree_mb = nan", "flush_subtree_mb", "must be a non-negative number"),
        ("sqlite_busy_timeout = 1.5", "sqlite_busy_timeout", "must be a whole number of seconds"),
        ("sqlite_busy_timeout = -1", "sqlite_busy_timeout", "(got -1)"),
        ("sqlite_busy_timeout = false", "sqlite_busy_timeout", "(got false)"),
        ('omit_return_locals = "yes"', "omit_return_locals", 'must be true or false (got "yes")'),
        ("line_events = 1", "line_events", "must be true or false (got 1)"),
        ("lightweight_repr = []", "lightweight_repr", "must be true or false"),
        ("threading = 0", "threading", "must be true or false"),
        ('backend = "profiler"', "backend", 'must be "monitor" (sys.monitoring) or "profile" (the profile hook)'),
        ('filters = "app"', "filters", 'must be a table (got "app")'),
        ('filters = {include_frames = "app"}', "filters.include_frames", 'must be a list of strings (got "app")'),
        ("filters = {ignore_frames = [1]}", "filters.ignore_frames", "must be a list of strings (got an array)"),
        ("trace_points = []", "trace_points", "must be a table"),
        ('trace_points = {on_return = "f"}', "trace_points.on_return", "must be a list of function names"),
        ('trace_points = {on_return = ["f", 3]}', "trace_points.on_return", "must be a list of function names"),
    ],
)
def test_bad_values_name_file_and_key(tmp_path, text, key, problem):
    path = tmp_path / ".vemo" / "config.toml"
    path.parent.mkdir()
    path.write_text(text + "\n")
    with pytest.raises(ConfigError) as raised:
        load_config(path)
    assert (raised.value.path, raised.value.key) == (path, key)
    assert str(raised.value).startswith(f"{path}: {key}: ")
    assert problem in str(raised.value)


@pytest.mark.parametrize(
    "data,problem",
    [
        (b"max_value_mb = ", "not valid TOML: "),
        (b"a = 1\na = 2\n", "not valid TOML: "),
        (b"[filters\n", "(at line 1"),
        (b"name = '\xff'\n", "not valid UTF-8 text (byte 8)"),
    ],
)
def test_malformed_files_name_the_file(tmp_path, data, problem):
    path = tmp_path / "config.toml"
    path.write_bytes(data)
    with pytest.raises(ConfigError) as raised:
        load_config(path)
    assert raised.value.key is None
    assert str(raised.value).startswith(f"{path}: ")
    assert problem in str(raised.value)


def test_unreadable_file(tmp_path):
    path = tmp_path / "config.toml"
    path.mkdir()
    with pytest.raises(ConfigError, match="cannot read the file"):
        load_config(path)


def test_first_bad_key_in_file_order_is_reported():
    with pytest.raises(ConfigError) as raised:
        parse_config("line_events = 2\nmax_value_mb = 'x'\n", "c.toml")
    assert raised.value.key == "line_events"


@pytest.mark.parametrize(
    "text,warnings",
    [
        ("max_valu_mb = 8", ["unknown key max_valu_mb is ignored (did you mean max_value_mb?)"]),
        ("omit_locals = true\nprocessors = []", ["unknown key omit_locals is ignored (did you mean omit_return_locals?)"]),
        ("[filters]\nignore_frame = []", ["unknown key filters.ignore_frame is ignored (did you mean filters.ignore_frames?)"]),
        ("[trace_points]\non_retrun = ['f']", ["unknown key trace_points.on_retrun is ignored (did you mean trace_points.on_return?)"]),
        ("zebra = 1\nthreading = true", ["unknown key zebra is ignored"]),
        ("line_events = true\n[filters]\ninclude_frames = []", []),
        ('backend = "profile"', []),
    ],
)
def test_unknown_keys_are_kept_with_a_warning_naming_the_nearest_key(text, warnings):
    seen = []
    config = parse_config(text, "c.toml", warn=seen.append)
    assert seen == [f"c.toml: {w}" for w in warnings]
    assert config == parse_config(text, "c.toml", warn=lambda _text: None)


def test_unknown_key_warning_goes_to_the_vemo_logger_by_default(tmp_path, caplog):
    path = tmp_path / "config.toml"
    path.write_text("max_valu_mb = 8\n")
    with caplog.at_level(logging.WARNING, logger="vemo"):
        assert load_config(path) == {"max_valu_mb": 8}
    assert [r.getMessage() for r in caplog.records] == [
        f"{path}: unknown key max_valu_mb is ignored (did you mean max_value_mb?)"
    ]
