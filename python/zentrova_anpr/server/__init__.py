"""The HTTP server of zentrova_anpr.

`python -m zentrova_anpr.server --host H --port P [--config PATH]` runs it. The application
itself, `create_app`, lives in the server module `zentrova_anpr.zentrova_anpr_server_app`; it is
re-exported here on first use so that importing this package stays cheap.
"""


def __getattr__(name):
    if name == "create_app":
        from zentrova_anpr.zentrova_anpr_server_app import create_app

        return create_app
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
