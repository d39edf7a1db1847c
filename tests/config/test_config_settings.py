"""Server configuration: defaults, the YAML file, the ANPR_* environment, and saving."""
import os
import stat
import threading

import pytest
import yaml

from zentrova_anpr import zentrova_anpr_server_config as cfg

SECTIONS = ["server", "models", "storage", "health", "mmc", "logging"]
LOCAL_DEFAULTS = {
    "model_path": "", "mmproj_path": "", "server_url": "", "n_gpu_layers": 99, "ctx": 4096,
    "mmc_expand": 12.0, "target_long": 1280, "hf_endpoint": "", "allow_download": True,
}


def defaults_for(home):
    server_dir = home / "server"
    return {
        "server": {"host": "127.0.0.1", "port": 8000, "cors_origins": [], "threads": 4},
        "models": {
            "detector_version": "v17", "detector_model": "640p_fp32", "ocr_version": "v17",
            "ocr_model": "fp32", "region": "univ", "backend": "cpu", "confidence": 0.25,
        },
        "storage": {
            "save_images": True, "max_history": 1000, "max_logs": 500,
            "database": str(server_dir / "server_history.db"),
        },
        "health": {"enabled": True, "interval": 30, "max_failures": 3},
        "mmc": {
            "enabled": True, "backend": "cloud", "api_secret": "",
            "local": dict(LOCAL_DEFAULTS),
        },
        "logging": {"level": "info", "file": str(server_dir / "logs" / "server.log")},
    }


def key_order(mapping):
    """Keys of every nested mapping, in order, so comparisons also check ordering."""
    return [(k, key_order(v) if isinstance(v, dict) else None) for k, v in mapping.items()]


def leaf_types(mapping):
    return {k: leaf_types(v) if isinstance(v, dict) else type(v) for k, v in mapping.items()}


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


# --- defaults -------------------------------------------------------------------------------

def test_defaults_hold_every_key_in_order_with_exact_types(home):
    config = cfg.get_default_config()
    expected = defaults_for(home)
    assert config == expected
    assert key_order(config) == key_order(expected)
    assert leaf_types(config) == leaf_types(expected)  # 12.0 not 12, True not 1
    assert not home.exists()


def test_defaults_are_fresh_objects_on_every_call():
    first = cfg.get_default_config()
    first["server"]["cors_origins"].append("http://x")
    first["mmc"]["local"]["ctx"] = 1
    second = cfg.get_default_config()
    assert second["server"]["cors_origins"] == [] and second["mmc"]["local"]["ctx"] == 4096


# --- loading the file -----------------------------------------------------------------------

def test_no_file_gives_the_defaults_silently_and_creates_nothing(home, capsys):
    assert cfg.load_config() == defaults_for(home)
    assert capsys.readouterr().out == ""
    assert not home.exists()


def test_explicit_path_to_a_missing_file(home, tmp_path, capsys):
    assert cfg.load_config(tmp_path / "nope" / "c.yaml") == defaults_for(home)
    assert capsys.readouterr().out == "" and not (tmp_path / "nope").exists()


def test_explicit_path_is_read(home, tmp_path):
    path = tmp_path / "other.yaml"
    path.write_text("models:\n  region: eu\n")
    assert cfg.load_config(config_path=path)["models"]["region"] == "eu"


def test_text_path_fails_with_attribute_error(config_file):
    path = config_file("server: {port: 9000}\n")
    with pytest.raises(AttributeError):
        cfg.load_config(str(path))


def _changed(home, **sections):
    expected = defaults_for(home)
    for section, values in sections.items():
        if not isinstance(values, dict) or section not in expected:
            expected[section] = values
        else:
            expected[section].update(values)
    return expected


@pytest.mark.parametrize(
    "text, changes",
    [
        ("", {}),
        ("# only a comment\n", {}),
        ("{}\n", {}),
        ("server: {port: 9000}\n", {"server": {"port": 9000}}),
        ("server:\n  cors_origins: [http://a, http://b]\n",
         {"server": {"cors_origins": ["http://a", "http://b"]}}),
        ("server: {port: '9000'}\n", {"server": {"port": "9000"}}),  # no type conversion
        ("server: null\n", {"server": None}),
        ("mmc: {local: {ctx: 2048}}\n", {"mmc": {"local": {**LOCAL_DEFAULTS, "ctx": 2048}}}),
        ("models: [a, b]\n", {"models": ["a", "b"]}),  # a mapping replaced whole
    ],
)
def test_file_values_are_deep_merged_into_the_defaults(home, config_file, capsys, text, changes):
    config_file(text)
    config = cfg.load_config()
    assert config == _changed(home, **changes)
    assert key_order(config)[:6] == key_order(_changed(home, **changes))[:6]
    assert capsys.readouterr().out == ""


def test_unknown_sections_and_keys_are_kept_after_the_defaults(home, config_file):
    config_file("extra: {a: 1}\nserver: {zeta: z, port: 9001}\n")
    config = cfg.load_config()
    assert list(config) == SECTIONS + ["extra"]
    assert list(config["server"]) == ["host", "port", "cors_origins", "threads", "zeta"]
    assert config["server"]["port"] == 9001 and config["extra"] == {"a": 1}


@pytest.mark.parametrize(
    "text, message",
    [
        ("- a\n- b\n", "'list' object has no attribute 'items'"),
        ("just text\n", "'str' object has no attribute 'items'"),
        ("server: {port: 9000\n", "expected ',' or '}'"),
        ("a: !!python/object:os.system {}\n", "could not determine a constructor"),  # safe load
    ],
)
def test_unusable_file_gives_one_warning_and_the_defaults(
        monkeypatch, home, config_file, capsys, text, message):
    path = config_file(text)
    monkeypatch.setenv("ANPR_PORT", "8081")
    config = cfg.load_config()
    out = capsys.readouterr().out
    assert out.startswith(f"Warning: Could not load {path}: ") and message in out
    assert out.count("Warning") == 1 and out.endswith("\n")
    assert config == _changed(home, server={"port": 8081})  # the environment still applies


def test_directory_in_place_of_the_file_is_a_warning(home, capsys):
    (home / "server" / "server_config.yaml").mkdir(parents=True)
    assert cfg.load_config() == defaults_for(home)
    assert capsys.readouterr().out.startswith("Warning: Could not load ")


def test_file_that_is_not_text_is_a_warning(home, config_file, capsys):
    config_file("").write_bytes(b"server: {host: \xff\xfe}\n")
    assert cfg.load_config() == defaults_for(home)
    assert "Warning: Could not load " in capsys.readouterr().out


# --- environment ----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "variable, value, section, key, expected",
    [
        ("ANPR_HOST", "0.0.0.0", "server", "host", "0.0.0.0"),
        ("ANPR_HOST", "", "server", "host", ""),  # empty text is a value too
        ("ANPR_HOST", " h ", "server", "host", " h "),  # text is not stripped
        ("ANPR_PORT", "8080", "server", "port", 8080),
        ("ANPR_PORT", " 8080 ", "server", "port", 8080),
        ("ANPR_THREADS", "8", "server", "threads", 8),
        ("ANPR_DETECTOR_VERSION", "v18", "models", "detector_version", "v18"),
        ("ANPR_DETECTOR", "320p_fp32", "models", "detector_model", "320p_fp32"),
        ("ANPR_OCR_VERSION", "v18", "models", "ocr_version", "v18"),
        ("ANPR_OCR", "int8", "models", "ocr_model", "int8"),
        ("ANPR_REGION", "korea", "models", "region", "korea"),
        ("ANPR_BACKEND", "cuda", "models", "backend", "cuda"),
        ("ANPR_CONFIDENCE", "0.4", "models", "confidence", 0.4),
        ("ANPR_CONFIDENCE", "5e-1", "models", "confidence", 0.5),
        ("ANPR_CONFIDENCE", "1", "models", "confidence", 1.0),
        ("ANPR_MMC_ENABLED", "Yes", "mmc", "enabled", True),
        ("ANPR_MMC_ENABLED", "TRUE", "mmc", "enabled", True),
        ("ANPR_MMC_ENABLED", "1", "mmc", "enabled", True),
        ("ANPR_MMC_ENABLED", "on", "mmc", "enabled", False),
        ("ANPR_MMC_ENABLED", " yes", "mmc", "enabled", False),
        ("ANPR_MMC_ENABLED", "", "mmc", "enabled", False),
        ("ANPR_MMC_BACKEND", "local", "mmc", "backend", "local"),
        ("ANPR_MMC_SECRET", "s3cret", "mmc", "api_secret", "s3cret"),
    ],
)
def test_environment_overrides(monkeypatch, home, variable, value, section, key, expected):
    monkeypatch.setenv(variable, value)
    config = cfg.load_config()
    assert config[section][key] == expected
    assert type(config[section][key]) is type(expected)
    # Nothing else moved.
    config[section][key] = defaults_for(home)[section][key]
    assert config == defaults_for(home)


def test_environment_wins_over_the_file(monkeypatch, config_file):
    config_file("server: {port: '9000', host: file-host}\n")
    monkeypatch.setenv("ANPR_PORT", "8080")
    config = cfg.load_config()
    assert config["server"]["port"] == 8080 and config["server"]["host"] == "file-host"


@pytest.mark.parametrize(
    "variable, value",
    [("ANPR_PORT", ""), ("ANPR_PORT", "80.5"), ("ANPR_THREADS", "four"),
     ("ANPR_CONFIDENCE", "high"), ("ANPR_CONFIDENCE", "")],
)
def test_unconvertible_environment_value_raises(monkeypatch, variable, value):
    monkeypatch.setenv(variable, value)
    with pytest.raises(ValueError):
        cfg.load_config()


def test_variable_for_a_section_the_file_nulled_raises(monkeypatch, config_file):
    config_file("server: null\n")
    monkeypatch.setenv("ANPR_HOST", "0.0.0.0")
    with pytest.raises(TypeError):
        cfg.load_config()


# --- merge ----------------------------------------------------------------------------------

def test_merge_changes_nested_mappings_in_place():
    inner = {"a": 1, "b": {"c": 2}}
    base = {"x": inner, "l": [1, 2], "s": "text"}
    cfg._deep_merge(base, {"x": {"b": {"d": 3}, "a": None}, "l": [9], "s": {"now": "map"}, "n": 0})
    assert base["x"] is inner
    assert base == {"x": {"a": None, "b": {"c": 2, "d": 3}}, "l": [9], "s": {"now": "map"}, "n": 0}
    assert list(base) == ["x", "l", "s", "n"]


@pytest.mark.parametrize("override", [["a"], "text", None, 3])
def test_merge_of_a_non_mapping_raises_attribute_error(override):
    with pytest.raises(AttributeError):
        cfg._deep_merge({"a": 1}, override)


def test_merge_of_a_self_referencing_mapping_ends_in_recursion_error():
    loop = {}
    loop["again"] = loop
    with pytest.raises(RecursionError):
        cfg._deep_merge(loop, loop)


# --- saving ---------------------------------------------------------------------------------

def test_save_creates_the_directory_and_returns_the_path(home):
    path = cfg.save_config({"a": 1})
    assert path == home / "server" / "server_config.yaml"
    assert path.read_text() == "a: 1\n"


def test_save_writes_block_style_in_key_order(tmp_path):
    config = {"zulu": {"b": [1, 2], "a": "x"}, "alpha": {"nested": {"y": 1, "x": 2}}}
    path = cfg.save_config(config, tmp_path / "c.yaml")
    assert path.read_text() == (
        "zulu:\n  b:\n  - 1\n  - 2\n  a: x\nalpha:\n  nested:\n    y: 1\n    x: 2\n")


def test_save_then_load_round_trips_with_key_order(monkeypatch, home, config_file):
    config_file("server: {port: 9000}\nextra: {z: 1, a: [x, 'é']}\n")
    monkeypatch.setenv("ANPR_MMC_SECRET", "from-env")
    loaded = cfg.load_config()
    cfg.save_config(loaded)
    monkeypatch.delenv("ANPR_MMC_SECRET")
    again = cfg.load_config()
    assert again == loaded and key_order(again) == key_order(loaded)
    assert again["mmc"]["api_secret"] == "from-env"  # the whole effective mapping is written


def test_saved_file_is_private_even_when_it_was_not(config_file):
    path = config_file("a: 1\n")
    os.chmod(path, 0o644)
    cfg.save_config(cfg.load_config())
    assert mode_of(path) == 0o600
    assert sorted(os.listdir(path.parent)) == ["server_config.yaml"]


def test_failed_save_keeps_the_old_file(config_file):
    path = config_file("server: {port: 9000}\n")
    with pytest.raises(TypeError):  # the dump fails half-way: a lock cannot be represented
        cfg.save_config({"server": {"host": "h", "port": threading.Lock()}})
    assert path.read_text() == "server: {port: 9000}\n"
    assert sorted(os.listdir(path.parent)) == ["server_config.yaml"]


def test_readers_during_a_save_see_the_old_file(monkeypatch, config_file):
    path = config_file("server: {port: 9000}\n")
    seen = []
    real_dump = yaml.dump

    def dump_and_look(data, stream, **kwargs):
        real_dump(data, stream, **kwargs)
        stream.flush()
        seen.append(cfg.load_config()["server"]["port"])

    config = cfg.load_config()
    config["server"]["port"] = 9100
    with monkeypatch.context() as patch:
        patch.setattr(yaml, "dump", dump_and_look)
        cfg.save_config(config)
    assert seen == [9000]
    assert cfg.load_config()["server"]["port"] == 9100


def test_save_through_a_link_updates_the_linked_file(home, tmp_path):
    real = tmp_path / "dotfiles" / "anpr.yaml"
    real.parent.mkdir()
    real.write_text("a: 1\n")
    link = home / "server" / "server_config.yaml"
    link.parent.mkdir(parents=True)
    link.symlink_to(real)
    assert cfg.save_config({"a": 2}) == link
    assert link.is_symlink() and real.read_text() == "a: 2\n"


def test_save_with_text_path_fails_before_writing(tmp_path):
    with pytest.raises(AttributeError):
        cfg.save_config({"a": 1}, str(tmp_path / "c.yaml"))
    assert list(tmp_path.iterdir()) == []


def test_save_into_an_unwritable_place_raises(monkeypatch, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(OSError):
        cfg.save_config({"a": 1}, blocker / "sub" / "c.yaml")


def test_save_default_config_writes_the_bare_defaults_once(monkeypatch, home):
    monkeypatch.setenv("ANPR_PORT", "8080")
    path = cfg.save_default_config()
    assert path == home / "server" / "server_config.yaml"
    assert yaml.safe_load(path.read_text()) == defaults_for(home)  # no environment values
    assert mode_of(path) == 0o600
    path.write_text("# edited by hand\nserver: {port: 1}\n")
    assert cfg.save_default_config() == path
    assert path.read_text() == "# edited by hand\nserver: {port: 1}\n"
