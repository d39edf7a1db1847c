"""The tool server object: the catalogue agents see, and how a call becomes one text answer
whatever the tool does (errors included)."""
import asyncio
import datetime
import json
import logging
import os
import subprocess
import sys
import textwrap

import pytest

from fakes.mcp_calls import EXPECTED_TOOLS, call, call_async, call_raw, list_tools
from fakes.pkgpath import child_pythonpath

MCP_LOGGER = "zentrova_anpr.zentrova_anpr_server_mcp"
def test_server_reports_the_package_version(tool_server):
    from zentrova_anpr._version import __version__

    assert (tool_server.name, tool_server.version) == ("zentrova-anpr", __version__)
    assert __version__


def test_tool_list_is_the_catalogue_character_for_character(tool_server):
    answer = list_tools(tool_server)
    tools = answer.model_dump(by_alias=True, exclude_none=True, mode="json")["tools"]
    # Compared as JSON text, so key order and number types count too.
    assert json.dumps(tools) == json.dumps(EXPECTED_TOOLS)


def test_tool_list_logs_at_debug_and_answers_the_same_catalogue_each_time(tool_server, caplog):
    with caplog.at_level(logging.DEBUG, logger=MCP_LOGGER):
        first = list_tools(tool_server)
        second = list_tools(tool_server)
    assert [t.name for t in first.tools] == [t.name for t in second.tools]
    assert [(r.levelno, r.getMessage()) for r in caplog.records if r.name == MCP_LOGGER] == \
        [(logging.DEBUG, "MCP: Tool list requested")] * 2


def test_server_objects_are_independent(mcp_mod, srv):
    a, b = mcp_mod.create_mcp_server(), mcp_mod.create_mcp_server()
    assert a is not b
    assert a.name == b.name == "zentrova-anpr"


def test_unknown_tool_is_an_error_answer_with_both_log_lines(tool_server, caplog):
    with caplog.at_level(logging.DEBUG, logger=MCP_LOGGER):
        result = call_raw(tool_server, "detect_plates", {})
    assert result.content[0].text == '{"error": "Unknown tool: detect_plates"}'
    assert result.is_error is True
    records = [r for r in caplog.records if r.name == MCP_LOGGER]
    assert [(r.levelno, r.getMessage()) for r in records] == [
        (logging.INFO, "MCP: Tool call: detect_plates"),
        (logging.ERROR, "MCP tool error: Unknown tool: detect_plates"),
    ]
    assert records[1].exc_info is not None  # the stack trace travels with the record


@pytest.mark.parametrize("name", ["DETECT_PLATE", "list_regions ", ""])
def test_tool_names_match_exactly(tool_server, name):
    assert call(tool_server, name, {}) == {"error": f"Unknown tool: {name}"}


def circular():
    d = {}
    d["self"] = d
    return d


@pytest.mark.parametrize("outcome, expected", [
    # A value without a JSON form is written as its text.
    ({"when": datetime.date(2026, 1, 2), "n": 1.5}, '{"when": "2026-01-02", "n": 1.5}'),
    # Non-ASCII text is escaped.
    ({"plate": "ÄÖ-ü 12"}, '{"plate": "\\u00c4\\u00d6-\\u00fc 12"}'),
    ([], "[]"),
    # An encoding failure is answered like a failure of the tool.
    (circular, '{"error": "Circular reference detected"}'),
    (KeyError("image_base64"), '{"error": "image_base64 is missing"}'),
    (RuntimeError("datenbank gesperrt: ü"), '{"error": "datenbank gesperrt: \\u00fc"}'),
])
def test_result_encoding(tool_server, mcp_mod, monkeypatch, outcome, expected):
    async def dispatch(name, arguments):
        value = outcome() if callable(outcome) else outcome
        if isinstance(value, BaseException):
            raise value
        return value

    monkeypatch.setattr(mcp_mod, "_dispatch_tool", dispatch)
    answer = call_raw(tool_server, "server_status", {})
    assert answer.content[0].text == expected
    assert answer.is_error is expected.startswith('{"error"')


def test_dispatcher_failing_before_it_awaits_is_still_an_answer(tool_server, mcp_mod, monkeypatch):
    def dispatch(name, arguments):  # fails when called, not when awaited
        raise ValueError("bad call")

    monkeypatch.setattr(mcp_mod, "_dispatch_tool", dispatch)
    assert call(tool_server, "list_regions", {}) == {"error": "bad call"}


def test_a_missing_argument_object_reads_as_empty(tool_server, mcp_mod, monkeypatch):
    seen = []

    async def dispatch(name, arguments):
        seen.append((name, arguments))
        return {"ok": True}

    monkeypatch.setattr(mcp_mod, "_dispatch_tool", dispatch)
    assert call(tool_server, "get_history", None) == {"ok": True}
    assert seen == [("get_history", {})]


def test_cancellation_passes_through_without_an_error_answer(tool_server, mcp_mod, monkeypatch, caplog):
    started = []

    async def dispatch(name, arguments):
        started.append(name)
        await asyncio.sleep(10)

    monkeypatch.setattr(mcp_mod, "_dispatch_tool", dispatch)

    async def scenario():
        task = asyncio.ensure_future(call_async(tool_server, "server_status", {}))
        while not started:
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    with caplog.at_level(logging.DEBUG, logger=MCP_LOGGER):
        asyncio.run(scenario())
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]


def test_calls_interleave_on_one_loop(tool_server, mcp_mod, monkeypatch):
    order = []

    async def dispatch(name, arguments):
        order.append(("start", name))
        await asyncio.sleep(0.05 if name == "slow" else 0)
        order.append(("end", name))
        return name

    monkeypatch.setattr(mcp_mod, "_dispatch_tool", dispatch)

    async def scenario():
        return await asyncio.gather(call_async(tool_server, "slow", {}),
                                    call_async(tool_server, "fast", {}))

    results = asyncio.run(scenario())
    assert [r.content[0].text for r in results] == ['"slow"', '"fast"']
    assert order == [("start", "slow"), ("start", "fast"), ("end", "fast"), ("end", "slow")]


# ---------------------------------------------------------------- without the MCP library

FAKE_MCP = {
    "import-error": "raise ImportError('mcp is not installed here')",
    "missing-dependency": "import no_such_dependency_of_mcp",
    "broken": "raise RuntimeError('mcp is broken')",
}


@pytest.mark.parametrize("variant, expected", [
    ("import-error", "False None"),
    ("missing-dependency", "False None"),
    # Any other failure is a failure to load the module.
    ("broken", "load failed: RuntimeError: mcp is broken"),
])
def test_module_without_a_usable_mcp_library(tmp_path, variant, expected):
    pkg = tmp_path / "mcp"
    pkg.mkdir()
    (pkg / "__init__.py").write_text(FAKE_MCP[variant] + "\n")
    script = textwrap.dedent("""
        try:
            from zentrova_anpr import zentrova_anpr_server_mcp as m
        except Exception as e:
            cause = e.__cause__ or e
            print(f"load failed: {type(cause).__name__}: {cause}")
        else:
            print(m.MCP_AVAILABLE, m.create_mcp_server())
    """)
    env = dict(os.environ, PYTHONPATH=child_pythonpath(tmp_path))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.stdout.strip().splitlines()[-1] == expected, out.stderr
