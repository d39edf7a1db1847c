"""Scenarios that need shared port numbers run in a private network namespace.

`run_in_netns(module, *args)` starts `python -m module args...` under `unshare -n`: inside, only
the loopback interface exists (brought up by `fakes.netns_inside.loopback_up`), the listener
table holds only the scenario's own sockets, and any address of 127.0.0.0/8 can be bound. The scenario prints one
JSON line last; that value is returned. Tests skip where the namespace is not permitted.
"""
import json
import os
import shutil
import subprocess
import sys

import pytest

from fakes.pkgpath import child_pythonpath


def netns_permitted():
    if os.name != "posix" or shutil.which("unshare") is None:
        return False
    try:
        return subprocess.run(["unshare", "-n", "true"], capture_output=True,
                              timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


needs_netns = pytest.mark.skipif(not netns_permitted(),
                                 reason="needs a private network namespace (unshare -n)")


def run_in_netns(module, *args, env=None, timeout=240):
    full_env = dict(os.environ, PYTHONPATH=child_pythonpath())
    full_env.update(env or {})
    done = subprocess.run(["unshare", "-n", sys.executable, "-m", module, *map(str, args)],
                          env=full_env, capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads(done.stdout.splitlines()[-1])
