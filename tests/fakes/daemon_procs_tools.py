"""Stand-ins for the operating system's tools (ss, netstat, lsof, tasklist, taskkill).

A `ToolBox` writes small shell scripts into a folder that becomes the whole executable search
path: each script logs its argument vector and prints canned output with a chosen exit status.
A tool that was not added is missing, as on a machine without it.
"""
import os
import stat
from pathlib import Path


class ToolBox:
    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.log = self.folder / "calls.log"
        self.log.touch()

    def add(self, name, stdout="", rc=0, script=None):
        """Installs tool `name` printing `stdout` and exiting with `rc`.

        `script` replaces the body (after the logging line) for tools with behaviour of their own.
        """
        out = self.folder / f"{name}.out"
        out.write_bytes(stdout.encode() if isinstance(stdout, str) else stdout)
        body = script if script is not None else f"/bin/cat '{out}'\nexit {rc}\n"
        path = self.folder / name
        path.write_text(
            "#!/bin/sh\n"
            f"{{ printf '%s' \"${{0##*/}}\"; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; "
            f"printf '\\n'; }} >> '{self.log}'\n" + body
        )
        path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        return path

    def use(self, monkeypatch):
        """Makes this folder the only place where programs are looked up."""
        monkeypatch.setenv("PATH", str(self.folder))

    def calls(self):
        """Every run so far as an argument vector, program name first."""
        return [line.split("\t") for line in self.log.read_text().splitlines()]


def use_os(monkeypatch, name):
    """Makes the module see the operating system `name` ("Linux", "Darwin", "Windows")."""
    import platform

    monkeypatch.setattr(platform, "system", lambda: name)


SS_HEADER = "State  Recv-Q Send-Q Local Address:Port  Peer Address:Port Process\n"
NETSTAT_HEADER = (
    "Active Internet connections (only servers)\n"
    "Proto Recv-Q Send-Q Local Address           Foreign Address         State       "
    "PID/Program name\n"
)
LSOF_HEADER = "COMMAND   PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
WINDOWS_HEADER = (
    "\nActive Connections\n\n"
    "  Proto  Local Address          Foreign Address        State           PID\n"
)


def ss_line(address, pid=None, program="python3"):
    users = f'users:(("{program}",pid={pid},fd=3))' if pid is not None else ""
    return f"LISTEN 0      2048      {address}      0.0.0.0:*    {users}\n"


def netstat_line(address, owner):
    return f"tcp        0      0 {address}          0.0.0.0:*               LISTEN      {owner}\n"


def lsof_line(pid, name, command="python3"):
    return f"{command} {pid} user    3u  IPv4 0x1234      0t0  TCP {name} (LISTEN)\n"


def windows_line(address, pid, state="LISTENING"):
    return f"  TCP    {address}           0.0.0.0:0              {state}       {pid}\n"


if os.name != "posix":  # pragma: no cover - the scripts need a POSIX shell
    raise ImportError("the tool stand-ins need a POSIX shell")
