"""Local vehicle-attribute removal: selection, listing, confirmation and the removal report,
run against the real removal operations on directories under a temporary folder."""
from __future__ import annotations

import builtins
import sys
import types

import pytest

from zentrova_anpr import zentrova_anpr_cli as cli
from zentrova_anpr import zentrova_anpr_mmc_local as local

HEADER = ["", "Zentrova ANPR \u2014 Local MMC Uninstall", "=" * 50]
HINT = ("(Use --all to also remove the downloaded model, or --models-only to remove just the "
        "model.)")
KEPT = "   (Model kept in ~/.zentrova/models/vlm \u2014 use --all to remove it too.)"
TAIL = ["   Python deps (e.g. huggingface_hub) were left intact.",
        "   Reinstall anytime with: zv-anpr mmc-setup"]


@pytest.mark.parametrize("n, text", [
    (0, "0 B"), (512, "512 B"), (1023, "1023 B"), (1024, "1.0 KB"), (1536, "1.5 KB"),
    (1048575, "1024.0 KB"), (1048576, "1.0 MB"), (1073741823, "1024.0 MB"),
    (1073741824, "1.0 GB"), (2199023255552, "2048.0 GB"), (1099511627776 * 1024, "1048576.0 GB"),
    (1023.5, "1023.5 B"), (1024.0, "1.0 KB"), (1075, "1.0 KB"), (1126, "1.1 KB"),
])
def test_fmt_size(n, text):
    assert cli._fmt_size(n) == text


@pytest.fixture
def dirs(tmp_path, monkeypatch):
    """The program and model directories of the local runner, under tmp_path (not created)."""
    bin_dir = tmp_path / "zentrova" / "bin"
    model_dir = tmp_path / "zentrova" / "models" / "vlm"
    monkeypatch.setattr(local, "_BIN_DIR", str(bin_dir))
    monkeypatch.setattr(local, "_MODEL_DIR", str(model_dir))
    return types.SimpleNamespace(bin=bin_dir, model=model_dir)


def fill(directory, sizes):
    directory.mkdir(parents=True, exist_ok=True)
    for i, size in enumerate(sizes):
        sub = directory / f"part{i}"
        sub.mkdir(exist_ok=True)
        (sub / "data").write_bytes(b"x" * size)


@pytest.fixture
def answers(monkeypatch):
    """Scripted answers for the prompt; a BaseException instance is raised instead."""
    prompts = []
    queue = []

    def fake_input(prompt=""):
        prompts.append(prompt)
        if not queue:
            raise AssertionError("unexpected prompt")
        answer = queue.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    monkeypatch.setattr(builtins, "input", fake_input)
    return types.SimpleNamespace(prompts=prompts, queue=queue)


def args(**kw):
    base = dict(all=False, models_only=False, yes=False)
    base.update(kw)
    return types.SimpleNamespace(**base)


def run(capsys, a):
    assert cli.cmd_mmc_uninstall(a) is None
    return capsys.readouterr().out.splitlines()


# --- nothing there ---------------------------------------------------------------------------

@pytest.mark.parametrize("flags, listed, hint", [
    ({}, ["llama-server binary"], True),
    ({"models_only": True}, ["on-device VLM model"], False),
    ({"all": True}, ["llama-server binary", "on-device VLM model"], False),
    ({"all": True, "models_only": True}, ["on-device VLM model"], False),
])
def test_nothing_to_remove(dirs, answers, capsys, flags, listed, hint):
    if not flags:
        fill(dirs.model, [10])  # a model that is kept does not count
    lines = run(capsys, args(**flags))
    where = {"llama-server binary": dirs.bin, "on-device VLM model": dirs.model}
    assert lines == HEADER + ["", "Nothing to remove \u2014 targets do not exist:"] + [
        f"   \u2022 {label}: {where[label]}" for label in listed] + (["", HINT] if hint else [])
    assert answers.prompts == []


# --- what is selected ------------------------------------------------------------------------

@pytest.mark.parametrize("flags, bin_gone, model_gone", [
    ({}, True, False),
    ({"all": True}, True, True),
    ({"models_only": True}, False, True),
    ({"all": True, "models_only": True}, False, True),
])
def test_selection(dirs, capsys, flags, bin_gone, model_gone):
    fill(dirs.bin, [100])
    fill(dirs.model, [200])
    lines = run(capsys, args(yes=True, **flags))
    assert dirs.bin.exists() is not bin_gone
    assert dirs.model.exists() is not model_gone
    assert (KEPT in lines) is (not model_gone)
    assert ("   \u2713 Removed llama-server binary (100 B freed)" in lines) is bin_gone
    assert ("   \u2713 Removed VLM model (200 B freed)" in lines) is model_gone
    assert lines[-2:] == TAIL


def test_full_report(dirs, capsys):
    fill(dirs.bin, [1024, 512])
    fill(dirs.model, [1048576, 1048576])
    lines = run(capsys, args(all=True, yes=True))
    assert lines == HEADER + [
        "", "Will remove:",
        f"   \u2022 llama-server binary: {dirs.bin}  (1.5 KB)",
        f"   \u2022 on-device VLM model: {dirs.model}  (2.0 MB)",
        "   Total to free: 2.0 MB",
        "",
        "   \u2713 Removed llama-server binary (1.5 KB freed)",
        "   \u2713 Removed VLM model (2.0 MB freed)",
        "", "\u2705 Done."] + TAIL


def test_only_the_model_exists(dirs, answers, capsys):
    fill(dirs.model, [2048])
    answers.queue.append("y")
    lines = run(capsys, args(all=True))
    assert lines == HEADER + [
        "", "Will remove:", f"   \u2022 on-device VLM model: {dirs.model}  (2.0 KB)",
        "   Total to free: 2.0 KB",
        "",
        "   \u2022 llama-server binary: nothing to remove",
        "   \u2713 Removed VLM model (2.0 KB freed)",
        "", "\u2705 Done."] + TAIL
    assert answers.prompts == ["\nProceed? [y/N] "]
    assert not dirs.model.exists()


def test_empty_directories(dirs, capsys):
    dirs.bin.mkdir(parents=True)
    dirs.model.mkdir(parents=True)
    lines = run(capsys, args(all=True, yes=True))
    assert f"   \u2022 llama-server binary: {dirs.bin}  (0 B)" in lines
    assert f"   \u2022 on-device VLM model: {dirs.model}  (0 B)" in lines
    assert "   Total to free: 0 B" in lines
    assert "   \u2713 Removed llama-server binary (0 B freed)" in lines
    assert "   \u2713 Removed VLM model (0 B freed)" in lines
    assert not dirs.bin.exists() and not dirs.model.exists()


# --- the confirmation ------------------------------------------------------------------------

@pytest.mark.parametrize("answer, removes", [
    ("y", True), ("Y", True), ("yes", True), ("YES", True), ("  yes \t", True),
    ("", False), ("n", False), ("no", False), ("yep", False), ("y es", False),
    (EOFError(), False), (KeyboardInterrupt(), False),
])
def test_confirmation(dirs, answers, capsys, answer, removes):
    fill(dirs.bin, [64])
    answers.queue.append(answer)
    lines = run(capsys, args())
    assert answers.prompts == ["\nProceed? [y/N] "]
    assert dirs.bin.exists() is not removes
    if removes:
        assert "   \u2713 Removed llama-server binary (64 B freed)" in lines
    else:
        assert lines[-1] == "Aborted. Nothing was removed."


# --- failures --------------------------------------------------------------------------------

def test_runner_module_missing(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "zentrova_anpr.zentrova_anpr_mmc_local", None)
    lines = run(capsys, args(all=True, yes=True))
    assert lines[:4] == HEADER + [""]
    assert lines[4].startswith("\u2717 Local MMC module unavailable: ")
    assert len(lines) == 5


def test_runner_constant_missing(dirs, monkeypatch, capsys):
    monkeypatch.delattr(local, "_MODEL_DIR")
    lines = run(capsys, args())
    assert lines[4] == (
        "\u2717 Local MMC module unavailable: cannot import name '_MODEL_DIR' from "
        f"'zentrova_anpr.zentrova_anpr_mmc_local' ({local.__file__})")


def test_removal_error_is_not_caught(dirs, monkeypatch):
    fill(dirs.bin, [1])

    def refuse():
        raise PermissionError(13, "Permission denied", str(dirs.bin))

    monkeypatch.setattr(local, "remove_server_bin", refuse)
    with pytest.raises(PermissionError):
        cli.cmd_mmc_uninstall(args(yes=True))
