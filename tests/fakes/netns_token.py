"""Scenario (run in a private network namespace): which hosts the console's client sends the
API token to. Besides loopback, the namespace's `lo` carries 10.55.0.1, an address that is not
loopback but still reaches only this namespace.

    python -m fakes.netns_token HOME
HOME becomes ZENTROVA_ANPR_HOME and holds a stored token. Prints one JSON line: the token
header each server received, with and without ZENTROVA_ANPR_API_TOKEN.
"""
import json
import os
import subprocess
import sys
from pathlib import Path

from fakes.netns_inside import loopback_up
from fakes.server_cmd_http import FakeServer

OTHER_HOST = "10.55.0.1"


def main(home):
    loopback_up()
    subprocess.run(["ip", "addr", "add", f"{OTHER_HOST}/32", "dev", "lo"], check=True)
    os.environ["ZENTROVA_ANPR_HOME"] = home
    os.environ.pop("ZENTROVA_ANPR_API_TOKEN", None)
    (Path(home) / "server").mkdir(parents=True, exist_ok=True)
    (Path(home) / "server" / "api_token").write_text("s" * 43 + "\n")
    import zentrova_anpr.zentrova_anpr_cli as cli

    seen = {}
    for env in (None, "given-by-user"):
        if env:
            os.environ["ZENTROVA_ANPR_API_TOKEN"] = env
        for host in ("127.0.0.1", OTHER_HOST):
            with FakeServer({("GET", "/api/health"): {"ok": True}}, host=host) as server:
                cli._server_api(server.url + "/api/health")
                seen[f"{host}, env {env}"] = server.requests[0].headers.get("X-ZV-ANPR-Token")
    print(json.dumps(seen))


if __name__ == "__main__":
    main(sys.argv[1])
