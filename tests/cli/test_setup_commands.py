"""The set-up commands reached through the command line: the parsed options arrive under the
names the commands read, and the results become the exit statuses."""
from __future__ import annotations

import platform
import sys

import pytest
import yaml

from fakes.cli_harness import run_cli
from fakes.server_cmd_http import closed_port
from fakes.setup_interp import interp  # noqa: F401  (autouse fixture)
from zentrova_anpr import zentrova_anpr_cli as cli
from zentrova_anpr import zentrova_anpr_mmc_local as local


@pytest.fixture
def zv(monkeypatch, capsys):
    """Runs `zv-anpr <words>` in this process; returns (exit status, standard output)."""
    return lambda *words: run_cli(monkeypatch, capsys, *words)[:2]


@pytest.mark.parametrize("words, shown", [
    ([], "cuda"), (["gpu"], "gpu"), (["cuda"], "cuda"),
])
def test_gpu_setup_refused_exits_1(zv, monkeypatch, interp, words, shown):
    monkeypatch.setattr(platform, "system", lambda: "Darwin")
    monkeypatch.setattr(platform, "machine", lambda: "arm64")
    status, out = zv("gpu-setup", *words)
    assert status == 1
    assert f"GPU Setup ({shown})" in out
    assert out.rstrip().endswith("Run: zv-anpr gpu-setup cpu")
    assert interp.calls() == []


def test_gpu_setup_success_exits_0(zv, monkeypatch):
    monkeypatch.setattr(cli, "_gpu_target_supported", lambda target: (True, ""))
    monkeypatch.setattr(cli, "_detect_ort_conflict", lambda: ("", ""))
    monkeypatch.setattr(cli, "_verify_provider", lambda target: None)
    import importlib.metadata
    monkeypatch.setattr(importlib.metadata, "distributions", lambda **kw: iter(()))
    status, out = zv("gpu-setup", "cpu")
    assert status == 0
    assert "  Step 1: Installing onnxruntime..." in out


def test_mmc_backend_through_the_command_line(zv, tmp_path, monkeypatch):
    monkeypatch.setenv("ZENTROVA_ANPR_HOME", str(tmp_path / "home"))
    monkeypatch.delenv("ANPR_MMC_BACKEND", raising=False)
    port = closed_port()
    status, out = zv("mmc-backend", "local", "--host", "127.0.0.1", "--port", str(port))
    assert status == 0
    assert out.splitlines()[-1].startswith(f"   (No running server on 127.0.0.1:{port} ")
    data = yaml.safe_load((tmp_path / "home" / "server" / "server_config.yaml").read_text())
    assert data["mmc"]["backend"] == "local"


def test_mmc_setup_options_reach_the_installer(zv, monkeypatch):
    seen = {}

    def ensure_models(**kw):
        seen["models"] = kw
        return {"llm": "/m/a", "mmproj": "/m/b"}

    def find_server_bin(path=None):
        seen["find"] = path
        return "llama-server"

    monkeypatch.setattr(local, "ensure_models", ensure_models)
    monkeypatch.setattr(local, "find_server_bin", find_server_bin)
    status, out = zv("mmc-setup", "--hf-endpoint", "https://mirror.example", "--no-download",
                     "--skip-llama", "--server-bin", "/opt/llama-server")
    assert status == 0
    assert seen == {"models": {"hf_endpoint": "https://mirror.example", "allow_download": False},
                    "find": "/opt/llama-server"}
    assert "   \u2717 not installed (skipped by --skip-llama)" in out.splitlines()


def test_mmc_setup_variant_and_tag_reach_the_installer(zv, monkeypatch):
    seen = {}
    monkeypatch.setattr(local, "ensure_models", lambda **kw: {"llm": "a", "mmproj": "b"})

    def download_server_bin(**kw):
        seen.update(kw)
        return {"path": "/b/llama-server", "variant": kw["variant"], "tag": kw["tag"], "note": ""}

    monkeypatch.setattr(local, "download_server_bin", download_server_bin)
    status, _ = zv("mmc-setup", "--llama-variant", "vulkan", "--llama-tag", "b6000")
    assert status == 0
    assert seen == {"variant": "vulkan", "tag": "b6000"}


@pytest.mark.parametrize("words, bin_left, model_left", [
    (["-y"], False, True),
    (["--all", "--yes"], False, False),
    (["--models-only", "-y"], True, False),
])
def test_mmc_uninstall_flags(zv, tmp_path, monkeypatch, words, bin_left, model_left):
    bin_dir, model_dir = tmp_path / "bin", tmp_path / "vlm"
    for d in (bin_dir, model_dir):
        d.mkdir()
        (d / "f").write_bytes(b"12345")
    monkeypatch.setattr(local, "_BIN_DIR", str(bin_dir))
    monkeypatch.setattr(local, "_MODEL_DIR", str(model_dir))
    status, out = zv("mmc-uninstall", *words)
    assert status == 0
    assert bin_dir.exists() is bin_left
    assert model_dir.exists() is model_left
    assert "Proceed?" not in out


def test_mmc_uninstall_interrupted_prompt_exits_0(zv, tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    monkeypatch.setattr(local, "_BIN_DIR", str(bin_dir))

    def interrupted(prompt=""):
        raise KeyboardInterrupt

    monkeypatch.setattr("builtins.input", interrupted)
    status, out = zv("mmc-uninstall")
    assert status == 0
    assert out.splitlines()[-1] == "Aborted. Nothing was removed."
    assert bin_dir.exists()


def test_gpu_info_exits_0(zv, monkeypatch):
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    monkeypatch.setattr(cli, "_detect_ort_conflict", lambda: ("", ""))
    status, out = zv("gpu-info")
    assert status == 0
    assert "\u274c CPU (ONNX Runtime not installed)" in out.splitlines()
