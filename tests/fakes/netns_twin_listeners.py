"""Scenario (run in a private network namespace): our server stand-in on 127.0.0.1:P and a
foreign listener on 127.0.0.2:P, for each order of starting them.

    python -m fakes.netns_twin_listeners HOME
HOME becomes ZENTROVA_ANPR_HOME. Prints one JSON line: per order, what the lifecycle manager
found and did, and which processes were left alive.
"""
import json
import os
import sys
import time

from fakes.daemon_procs_victims import Victims
from fakes.netns_inside import loopback_up


def one_layout(daemon, victims, home, foreign_first):
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    start_ours = lambda: victims.health_server(host="127.0.0.1", port=port)[0]  # noqa: E731
    start_foreign = lambda: victims.health_server(  # noqa: E731
        host="127.0.0.2", port=port, server_id="someone-else")[0]
    if foreign_first:
        foreign, ours = start_foreign(), start_ours()
    else:
        ours, foreign = start_ours(), start_foreign()
    (home / "server").mkdir(parents=True, exist_ok=True)
    (home / "server" / "server_config.yaml").write_text(
        f"server:\n  host: '127.0.0.1'\n  port: {port}\n")
    facts = {"port": port, "ours": ours.pid, "foreign": foreign.pid}
    facts["pid_on_port"] = daemon._find_pid_on_port(port)
    facts["pid_on_port_127.0.0.2"] = daemon._find_pid_on_port(port, "127.0.0.2")
    facts["port_for_foreign"] = daemon._port_for_pid(foreign.pid)
    facts["servers"] = [[s["pid"], s["port"]] for s in daemon.find_all_servers()]
    facts["status_pid"] = daemon.get_status()["pid"]
    facts["stop_foreign_by_pid"] = daemon.stop_server(target_pid=foreign.pid)
    facts["stop_by_port"] = daemon.stop_server(target_port=port)
    facts["ours_gone"] = Victims.gone(ours)
    facts["foreign_alive"] = foreign.poll() is None
    return facts


def main(home):
    loopback_up()
    from pathlib import Path

    os.environ["ZENTROVA_ANPR_HOME"] = home
    import zentrova_anpr.zentrova_anpr_server_daemon as daemon

    # The stop waits, twenty times shorter.
    real_sleep = time.sleep
    time.sleep = lambda s: real_sleep(s / 20)
    victims = Victims()
    try:
        result = {order: one_layout(daemon, victims, Path(home), order == "foreign first")
                  for order in ("foreign first", "ours first")}
    finally:
        victims.close()
    print(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv[1])
