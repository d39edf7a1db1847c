"""Scenario (run in a private network namespace): the console program drives a real background
server on a non-default port with no configuration file at all.

    python -m fakes.netns_server_e2e HOME MODELS WORKDIR PORT
HOME becomes ZENTROVA_ANPR_HOME, MODELS the model folder; WORKDIR holds scene.jpg. Runs
`zv-anpr server start --daemon --port PORT`, then status, detect, health, region, token, a
second start, stop, and status, health and stop once more, each as its own process. Prints one JSON line: per step,
[exit status, standard output, standard error]. A server left running is killed at the end.
"""
import json
import os
import signal
import subprocess
import sys
from pathlib import Path

from fakes.netns_inside import loopback_up

_MAIN = ("import sys; sys.argv[0] = 'zv-anpr'\n"
         "from zentrova_anpr.zentrova_anpr_cli import main\n"
         "main()\n")


def zv(*words, env, cwd):
    done = subprocess.run([sys.executable, "-c", _MAIN, *words], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=300)
    return [done.returncode, done.stdout, done.stderr]


def main(home, models, workdir, port):
    loopback_up()
    env = dict(os.environ, ZENTROVA_ANPR_HOME=home, ZENTROVA_ANPR_MODEL_DIR=models,
               PYTHONUNBUFFERED="1")
    for name in ("ZENTROVA_ANPR_API_TOKEN", "ANPR_HOST", "ANPR_PORT"):
        env.pop(name, None)
    steps = [("start", ["server", "start", "--daemon", "--port", port]),
             ("status", ["server", "status"]),
             ("detect", ["server", "detect", "scene.jpg"]),
             ("health", ["server", "health"]),
             ("region", ["server", "region"]),
             ("token", ["server", "token"]),
             ("start again", ["server", "start", "--daemon"]),
             ("stop", ["server", "stop"]),
             ("status after stop", ["server", "status"]),
             ("health after stop", ["server", "health"]),
             ("stop again", ["server", "stop"])]
    result = {}
    pid_file = Path(home) / "server" / "server.pid"
    try:
        for name, words in steps:
            result[name] = zv(*words, env=env, cwd=workdir)
            if name == "start":
                result["config files"] = sorted(p.name for p in (Path(home) / "server").iterdir()
                                                if p.suffix == ".yaml")
    finally:
        # Whatever the scenario started and left behind ends with it.
        if pid_file.exists():
            try:
                os.kill(int(pid_file.read_text()), signal.SIGKILL)
            except (OSError, ValueError):
                pass
    print(json.dumps(result))


if __name__ == "__main__":
    main(*sys.argv[1:])
