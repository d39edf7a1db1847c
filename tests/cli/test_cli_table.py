"""The command table: what each command line parses to, what the parser refuses, the help."""
from __future__ import annotations

import pytest

import zentrova_anpr.zentrova_anpr_cli as cli
from fakes.cli_harness import CommandRecorder, run_cli


@pytest.mark.parametrize(
    "words, command, expected",
    [
        (["gpu-setup"], "cmd_gpu_setup", {"gpu_target": "cuda"}),
        (["gpu-setup", "directml"], "cmd_gpu_setup", {"gpu_target": "directml"}),
        (
            ["mmc-setup"],
            "cmd_mmc_setup",
            {
                "hf_endpoint": None,
                "server_bin": None,
                "llama_variant": "auto",
                "llama_tag": None,
                "skip_llama": False,
                "no_download": False,
            },
        ),
        (
            ["mmc-setup", "--llama-variant", "vulkan", "--skip-llama", "--no-download"],
            "cmd_mmc_setup",
            {"llama_variant": "vulkan", "skip_llama": True, "no_download": True},
        ),
        (["mmc-backend"], "cmd_mmc_backend", {"backend": None, "host": None, "port": None}),
        (
            ["mmc-backend", "local", "--host", "10.0.0.2", "--port", "8001"],
            "cmd_mmc_backend",
            {"backend": "local", "host": "10.0.0.2", "port": 8001},
        ),
        (
            ["mmc-uninstall", "-y", "--models-only"],
            "cmd_mmc_uninstall",
            {"all": False, "models_only": True, "yes": True},
        ),
        (
            ["read", "car.jpg"],
            "cmd_read",
            {
                "input": ["car.jpg"],
                "detector_model": "640p_fp32",
                "ocr_model": "fp32",
                "region": "univ",
                "detector_version": "v17",
                "ocr_version": "v17",
                "backend": "cpu",
                "confidence": 0.5,
                "output": None,
                "json": None,
            },
        ),
        (
            ["read", "a.jpg", "b.jpg", "--confidence", "0.75", "--detector-model", "mystery",
             "--output", "out.png", "--json", "r.json", "--backend", "cuda"],
            "cmd_read",
            {
                "input": ["a.jpg", "b.jpg"],
                "confidence": 0.75,
                "detector_model": "mystery",  # any name passes; the engine judges it
                "output": "out.png",
                "json": "r.json",
                "backend": "cuda",
            },
        ),
        # A threshold above 1 is a percentage; the command receives the fraction.
        (["read", "a.jpg", "--confidence", "75"], "cmd_read", {"confidence": 0.75}),
        (["read", "a.jpg", "--confidence", "1"], "cmd_read", {"confidence": 1.0}),
        (
            ["server", "start", "-d", "--threads", "8", "--port", "9000"],
            "cmd_server",
            {"server_command": "start", "daemon": True, "threads": 8, "port": 9000,
             "host": None, "config": None},
        ),
        (["server", "start", "--workers", "8"], "cmd_server", {"threads": 8}),
        (
            ["server", "stop", "--port", "8001", "-f"],
            "cmd_server",
            {"server_command": "stop", "target_port": 8001, "force": True,
             "target_pid": None, "stop_all": False},
        ),
        (["server", "stop", "--all", "--pid", "42"], "cmd_server",
         {"stop_all": True, "target_pid": 42}),
        (["server", "restart", "--workers", "2"], "cmd_server",
         {"server_command": "restart", "threads": 2, "host": None, "port": None}),
        (["server", "status"], "cmd_server", {"server_command": "status"}),
        (["server", "token", "--rotate"], "cmd_server", {"server_command": "token", "rotate": True}),
        (["server", "list"], "cmd_server", {"server_command": "list"}),
        (["server", "upgrade", "--pip-args=--pre"], "cmd_server",
         {"server_command": "upgrade", "pip_args": "--pre", "host": None, "port": None}),
        (["server", "logs"], "cmd_server", {"server_command": "logs", "lines": 50, "follow": False}),
        (["server", "logs", "-n", "200", "-f"], "cmd_server", {"lines": 200, "follow": True}),
        (
            ["server", "detect", "a.jpg", "b.jpg", "--mmc", "--region", "kr"],
            "cmd_server",
            {"server_command": "detect", "images": ["a.jpg", "b.jpg"], "mmc": True,
             "region": "kr", "host": None, "port": None},
        ),
        (["server", "health", "--port", "8002"], "cmd_server",
         {"server_command": "health", "host": None, "port": 8002}),
        (["server", "mmc", "--host", "h"], "cmd_server", {"server_command": "mmc", "host": "h"}),
        (["server", "region"], "cmd_server", {"server_command": "region", "name": None}),
        (["server", "region", "korea"], "cmd_server", {"name": "korea"}),
    ],
)
def test_command_line_parses_to_these_attributes(monkeypatch, capsys, words, command, expected):
    recorder = CommandRecorder(monkeypatch)
    status, _, err = run_cli(monkeypatch, capsys, *words)
    assert (status, err) == (0, "")
    name, args = recorder.only
    assert name == command
    assert {key: getattr(args, key) for key in expected} == expected


def test_stop_fills_target_port_and_leaves_no_port(monkeypatch, capsys):
    recorder = CommandRecorder(monkeypatch)
    run_cli(monkeypatch, capsys, "server", "stop", "--port", "8001")
    assert not hasattr(recorder.only[1], "port")


@pytest.mark.parametrize(
    "words",
    [
        ["gpu-setup", "tensorrt"],
        ["mmc-backend", "gpu"],
        ["mmc-setup", "--llama-variant", "rocm"],
        ["read"],
        ["read", "car.jpg", "--json"],
        ["read", "car.jpg", "--confidence", "high"],
        ["read", "car.jpg", "--confidence", "150"],
        ["read", "car.jpg", "--confidence", "-0.1"],
        ["read", "car.jpg", "--confidence", "nan"],
        ["read", "car.jpg", "--backend", "trt"],
        ["read", "car.jpg", "--detector-version", "v16"],
        ["server", "start", "--port", "eighty"],
        ["server", "logs", "-n", "1.5"],
        ["server", "detect"],
        ["server", "nosuch"],
    ],
)
def test_parser_refuses_with_status_two_before_any_command(monkeypatch, capsys, words):
    recorder = CommandRecorder(monkeypatch)
    status, out, err = run_cli(monkeypatch, capsys, *words)
    assert status == 2
    assert out == ""
    assert "usage: zv-anpr" in err and "error:" in err
    assert recorder.calls == []


@pytest.mark.parametrize("words", [["-h"], ["read", "-h"], ["server", "-h"], ["server", "stop", "--help"]])
def test_help_goes_to_standard_output_with_status_zero(monkeypatch, capsys, words):
    recorder = CommandRecorder(monkeypatch)
    status, out, err = run_cli(monkeypatch, capsys, *words)
    assert (status, err) == (0, "")
    assert out.startswith("usage: zv-anpr")
    assert recorder.calls == []


def test_top_level_help_lists_every_command_but_read(monkeypatch, capsys):
    _, out, _ = run_cli(monkeypatch, capsys, "-h")
    listed = {
        "gpu-info": "Display GPU/CUDA information",
        "gpu-setup": "Install/switch GPU backend (cuda, directml, cpu)",
        "model-info": "Show available models, regions, and backends",
        "version": "Show version information",
        "mmc-backend": "View/switch MMC backend (cloud | local)",
        "server": "Manage ANPR REST API server",
    }
    lines = out.splitlines()
    for name, help_text in listed.items():
        assert any(line.split() and line.split()[0] == name and help_text in line
                   for line in lines), name
    # `read` is a choice of the usage line but has no line of its own.
    assert "{gpu-info,gpu-setup,model-info,version,mmc-setup,mmc-backend,mmc-uninstall,read,server}" in out
    assert not any(line.split()[:1] == ["read"] for line in lines)


def test_server_help_ends_with_the_group_text_after_its_usage_line(monkeypatch, capsys):
    _, out, _ = run_cli(monkeypatch, capsys, "server", "-h")
    epilog = cli._SERVER_HELP.split("\n", 1)[1].strip("\n")
    assert out.rstrip("\n").endswith(epilog)
    assert "Usage: zv-anpr server <command>" not in out
    # Line breaks and indentation survive the help formatter.
    assert "\nServer lifecycle:\n  start    Start the ANPR REST API server\n" in out
    for sub in ("start", "stop", "restart", "status", "token", "list", "upgrade", "logs",
                "detect", "health", "mmc", "region"):
        assert f"    {sub} " in out


def test_server_help_text_has_its_fixed_shape():
    text = cli._SERVER_HELP
    lines = text.split("\n")
    assert len(lines) == 42
    assert lines[0] == "Usage: zv-anpr server <command>"
    assert [n for n, line in enumerate(lines, 1) if line == ""] == [2, 12, 18, 31, 37, 41]
    assert lines[-1] == "Run 'zv-anpr server <command> -h' for command options."
    assert not text.endswith("\n")
    quick = [line for line in lines if line.startswith("  zv-anpr server ")]
    addresses = [line for line in lines if line.startswith("  http://")]
    assert len(quick) == 11 and len(addresses) == 2
    assert {line.index("#") + 1 for line in quick} == {44}
    assert {line.index("#") + 1 for line in addresses} == {45}
    assert all(line.startswith("  ") for line in lines if line[:1] == " ")


def test_read_help_says_which_confidence_scales_it_takes(monkeypatch, capsys):
    _, out, _ = run_cli(monkeypatch, capsys, "read", "-h")
    text = " ".join(out.split())
    assert "a fraction (0-1, e.g. 0.5) or a percentage (above 1, up to 100, e.g. 50)" in text
