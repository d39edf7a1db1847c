"""Runs the server: `python -m zentrova_anpr.server --host H --port P [--config PATH]`."""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

# uvicorn's pure-Python HTTP reader, named rather than left to uvicorn's choice: it refuses a
# request head beyond 16 KiB, where the C reader that uvicorn prefers when it is installed keeps
# reading header lines for as long as a client sends them, and memory grows with them. Ours adds
# a read time-out, so a client that trickles its request in does not hold a connection for ever.
from zentrova_anpr.server._http import TimedH11Protocol as HTTP_IMPLEMENTATION  # noqa: E402

# Seconds uvicorn gives open responses to finish once asked to stop. An event stream never ends
# by itself; without a limit it would hold the server until the stop rules kill it, and the
# application's shut-down (database, back-ends, MCP sessions) would never run.
GRACEFUL_SHUTDOWN_SEC = 2


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python -m zentrova_anpr.server",
                                description="Run the Zentrova ANPR server.")
    p.add_argument("--host", default=None, help="Address to listen on (default: configuration)")
    p.add_argument("--port", type=int, default=None,
                   help="Port to listen on (default: configuration)")
    p.add_argument("--config", default=None, help="Path to server_config.yaml")
    return p


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)

    import uvicorn

    from zentrova_anpr.zentrova_anpr_server_app import create_app
    from zentrova_anpr.zentrova_anpr_server_config import load_config

    config = load_config(Path(args.config) if args.config else None)
    server = config.setdefault("server", {})
    # The address actually listened on is the one the access guard and the health answer must
    # know: a server told to listen on 0.0.0.0 has to ask for the token.
    if args.host is not None:
        server["host"] = args.host
    if args.port is not None:
        server["port"] = args.port
    host = server.get("host", "127.0.0.1")
    port = int(server.get("port", 8000))

    app = create_app(config)
    uvicorn.run(app, host=host, port=port, log_level="warning", http=HTTP_IMPLEMENTATION,
                timeout_graceful_shutdown=GRACEFUL_SHUTDOWN_SEC)
    return 0


if __name__ == "__main__":
    sys.exit(main())
