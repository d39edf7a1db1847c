"""The administration routes as the framework sees them: order, methods, tags and handlers
that the framework awaits on the event loop."""
import inspect


MINE = [
    ("/api/stats", "GET", "stats", "Stats"),
    ("/api/stats/chart", "GET", "stats_chart", "Stats"),
    ("/api/history", "GET", "history", "Stats"),
    ("/api/history/search", "GET", "history_search", "Stats"),
    ("/api/history/export/{fmt}", "GET", "history_export", "Stats"),
    ("/api/history/{detection_id}", "GET", "history_detail", "Stats"),
    ("/api/history/{detection_id}", "DELETE", "history_delete", "Stats"),
    ("/api/history/batch-delete", "POST", "history_batch_delete", "Stats"),
    ("/api/watchlist", "GET", "watchlist_list", "Watchlist"),
    ("/api/watchlist", "POST", "watchlist_add", "Watchlist"),
    ("/api/watchlist/{watchlist_id}", "DELETE", "watchlist_remove", "Watchlist"),
    ("/api/alerts", "GET", "alerts_list", "Watchlist"),
    ("/api/alerts/count", "GET", "alerts_count", "Watchlist"),
    ("/api/alerts/read", "POST", "alerts_mark_read", "Watchlist"),
]


def test_routes_in_table_order_after_the_recognition_routes(rec):
    routes = [r for r in rec.app.routes if hasattr(r, "methods")]
    seen = [(r.path, sorted(r.methods)[0], r.name, r.tags[0]) for r in routes
            if r.name in {m[2] for m in MINE}]
    assert seen == MINE
    names = [r.name for r in routes]
    assert names.index("stats") > names.index("anpr_file")
    for route in routes:
        if route.name in {m[2] for m in MINE}:
            assert inspect.iscoroutinefunction(route.endpoint) or \
                inspect.iscoroutinefunction(route.endpoint.__call__), route.name


def test_export_route_has_its_description(rec):
    route = next(r for r in rec.app.routes if getattr(r, "name", "") == "history_export")
    assert route.description == "Export detection history. limit=0 (default) exports all records."


def test_the_routes_sit_behind_the_access_guard(srv, tmp_path, monkeypatch):
    from fastapi.testclient import TestClient
    from zentrova_anpr.zentrova_anpr_server_config import load_config

    monkeypatch.setattr(srv, "executor", None)
    monkeypatch.setenv("ZENTROVA_ANPR_HOME", str(tmp_path / "home"))
    config = load_config()
    config["health"]["enabled"] = False
    config["server"]["host"] = "0.0.0.0"
    c = TestClient(srv.create_app(config), base_url="http://testserver")
    for path, method, _, _ in MINE:
        url = path.replace("{fmt}", "csv").replace("{detection_id}", "1") \
                  .replace("{watchlist_id}", "1")
        assert c.request(method, url).status_code == 401, (method, url)
    srv.executor.shutdown(wait=False)


def test_documented_parameters(rec):
    paths = rec.client.get("/openapi.json").json()["paths"]

    def params(path, method="get"):
        return {p["name"]: (p["in"], p["schema"].get("type", p["schema"].get("anyOf")))
                for p in paths[path][method].get("parameters", [])}

    search = params("/api/history/search")
    assert list(search) == ["q", "date_from", "date_to", "min_confidence", "mmc_make",
                            "mmc_model", "mmc_color", "mmc_type", "mmc_nation", "mmc_side",
                            "limit", "offset", "source"]
    assert search["min_confidence"] == ("query", "number")
    assert search["limit"] == ("query", "integer")
    assert params("/api/history/{detection_id}", "delete") == {
        "detection_id": ("path", "integer")}
    assert params("/api/history/export/{fmt}") == {"fmt": ("path", "string"),
                                                   "limit": ("query", "integer")}
    assert params("/api/stats/chart") == {"period": ("query", "integer")}
    assert params("/api/alerts") == {"limit": ("query", "integer")}
    body = paths["/api/watchlist"]["post"]["requestBody"]["content"]["application/json"]
    assert body["schema"]["$ref"].endswith("/WatchlistItem")
    # the batch body is read by the handler itself: the description shows its record, but the
    # framework does not parse it (test_app_openapi checks that the handler still answers it)
    batch = paths["/api/history/batch-delete"]["post"]["requestBody"]["content"]
    assert batch["application/json"]["schema"]["required"] == ["ids"]
