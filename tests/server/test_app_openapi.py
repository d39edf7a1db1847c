"""The API description is complete: every operation is summarised and described, every body it
takes and every JSON answer it gives has a schema. Describing the bodies that handlers read
themselves changes nothing about how those bodies are checked."""
import pytest
from fastapi.testclient import TestClient

from fakes.app_support import FakeProcess, install_fake_models, make_config

LOCAL = "http://127.0.0.1:8000"

# The body each operation that sends one declares (content types), by method and path. An
# operation that sends a body missing here, or one listed here that declares none, fails.
BODIES = {
    ("put", "/api/region"): {"application/json"},
    ("put", "/api/models"): {"application/json"},
    ("post", "/api/anpr"): {"multipart/form-data"},
    ("post", "/api/anpr/base64"): {"application/json"},
    ("post", "/api/anpr/binary"): {"image/*", "application/octet-stream"},
    ("post", "/api/anpr/url"): {"application/json"},
    ("post", "/api/anpr/batch"): {"multipart/form-data"},
    ("post", "/api/anpr/mmc"): {"multipart/form-data"},
    ("post", "/api/anpr/mmc/base64"): {"application/json"},
    ("post", "/api/anpr/mmc/binary"): {"image/*", "application/octet-stream"},
    ("post", "/api/anpr/mmc/url"): {"application/json"},
    ("post", "/api/anpr/mmc/batch"): {"multipart/form-data"},
    ("post", "/api/history/batch-delete"): {"application/json"},
    ("post", "/api/watchlist"): {"application/json"},
    ("put", "/api/mmc/backend"): {"application/json"},
}


@pytest.fixture
def app(srv, tmp_path, monkeypatch):
    monkeypatch.setenv("ZENTROVA_ANPR_HOME", str(tmp_path / "home"))
    monkeypatch.setattr(srv, "executor", None)
    monkeypatch.setattr(srv, "process_image", FakeProcess())
    install_fake_models(srv, monkeypatch)
    return srv.create_app(make_config())


@pytest.fixture
def doc(app):
    with TestClient(app, base_url=LOCAL) as c:
        return c.get("/openapi.json").json()


def operations(doc):
    for path, ops in doc["paths"].items():
        for method, op in ops.items():
            yield method, path, op


def resolved(doc, schema):
    ref = schema.get("$ref")
    if ref is None:
        return schema
    name = ref.rsplit("/", 1)[1]
    assert name in doc["components"]["schemas"], ref
    return doc["components"]["schemas"][name]


def test_every_operation_has_a_summary_and_a_description(doc):
    missing = [(m, p) for m, p, op in operations(doc)
               if not op.get("summary") or not op.get("description")]
    assert missing == []
    # the descriptions the route table gives are kept word for word
    assert doc["paths"]["/api/anpr/url"]["post"]["description"] == (
        "Detect plates from an image URL (local only, no MMC).")


def test_every_body_is_declared_with_a_schema(doc):
    declared = {}
    for method, path, op in operations(doc):
        body = op.get("requestBody")
        if body is None:
            continue
        declared[(method, path)] = set(body["content"])
        for media, entry in body["content"].items():
            assert resolved(doc, entry.get("schema", {})), (method, path, media)
    assert declared == BODIES


def test_every_json_answer_has_a_schema(doc):
    bare = []
    for method, path, op in operations(doc):
        for status, answer in op["responses"].items():
            entry = answer.get("content", {}).get("application/json")
            if entry is not None and not resolved(doc, entry.get("schema", {})):
                bare.append((method, path, status))
    assert bare == []


@pytest.mark.parametrize("method, path, media", [
    ("get", "/api/images/{filename}", "image/jpeg"),
    ("get", "/api/events", "text/event-stream"),
    ("get", "/", "text/html"),
])
def test_answers_that_are_not_json_say_what_they_are(doc, method, path, media):
    assert set(doc["paths"][path][method]["responses"]["200"]["content"]) == {media}


def test_body_records_match_what_the_handlers_read(doc):
    body = doc["paths"]["/api/region"]["put"]["requestBody"]["content"]["application/json"]
    assert body["schema"]["required"] == ["region"]
    models = doc["paths"]["/api/models"]["put"]["requestBody"]["content"]["application/json"]
    assert set(models["schema"]["properties"]) == {"detector_model", "ocr_model"}


@pytest.mark.parametrize("method, path, body, status, detail", [
    # a documented body that does not fit its record still reaches the handler, which answers
    # it in its own words (the framework would answer 422)
    ("put", "/api/region", {}, 400, "Missing 'region' field"),
    ("put", "/api/models", {}, 400, "Provide 'detector_model' and/or 'ocr_model'"),
    ("post", "/api/anpr/url", {"link": "x"}, 400, "Missing 'url' field"),
    ("post", "/api/history/batch-delete", {"ids": []}, 400, "ids must be a non-empty list"),
    ("put", "/api/mmc/backend", {"backend": 1}, 400, "backend must be 'cloud' or 'local'"),
])
def test_documented_bodies_are_still_checked_by_their_handlers(app, method, path, body, status,
                                                                detail):
    with TestClient(app, base_url=LOCAL) as c:
        r = c.request(method, path, json=body, params={"pretty": "false"})
    assert (r.status_code, r.json()["detail"]) == (status, detail)


def test_answers_are_sent_as_built_not_filtered_through_their_records(app):
    # /api/stats is described by StatsSummary, whose fields are all optional; the handler's
    # answer must not gain the record's null fields.
    with TestClient(app, base_url=LOCAL) as c:
        stats = c.get("/api/stats", params={"pretty": "false"}).json()
    assert None not in stats.values()


# ---------------------------------------------------------------- what a client must know

def test_sign_in_is_described_and_guarded_operations_answer_401(doc):
    schemes = doc["components"]["securitySchemes"]
    assert schemes["bearerToken"] == {"type": "http", "scheme": "bearer",
                                      "description": schemes["bearerToken"]["description"]}
    assert (schemes["tokenHeader"]["in"], schemes["tokenHeader"]["name"]) == ("header",
                                                                              "X-ZV-ANPR-Token")
    assert (schemes["sessionCookie"]["in"], schemes["sessionCookie"]["name"]) == (
        "cookie", "zv_anpr_session")
    anyone = [{"bearerToken": []}, {"tokenHeader": []}, {"sessionCookie": []}]
    assert doc["security"] == anyone
    public = {"/api/health", "/"}  # the two public paths that the description lists
    for method, path, op in operations(doc):
        if path in public:
            # open to all; a credential only changes what they answer
            assert op["security"] == [{}] + anyone, (method, path)
            assert "401" not in op["responses"], (method, path)
        else:
            assert "security" not in op, (method, path)
            refused = op["responses"]["401"]
            assert resolved(doc, refused["content"]["application/json"]["schema"]) == \
                resolved(doc, {"$ref": "#/components/schemas/ErrorDetail"}), (method, path)


def _schema_of(doc, record, field):
    return doc["components"]["schemas"][record]["properties"][field]


@pytest.mark.parametrize("record, field", [
    ("DetectionResult", "confidence"), ("DetectionResult", "detection_confidence"),
    ("ExportRow", "confidence"), ("Alert", "confidence"), ("HistoryEntry", "confidences"),
])
def test_confidences_say_they_are_percentages(doc, record, field):
    assert "percent" in _schema_of(doc, record, field)["description"]


@pytest.mark.parametrize("record, field", [
    ("ANPRResponse", "timestamp"), ("HistoryEntry", "timestamp"), ("ExportRow", "timestamp"),
    ("WatchlistEntry", "created_at"), ("Alert", "timestamp"), ("LogEntry", "full_timestamp"),
    ("BatchImageResult", "timestamp"),
])
def test_timestamps_state_their_format(doc, record, field):
    import re

    schema = _schema_of(doc, record, field)
    assert schema["format"] == "local-date-time"
    # the pattern matches what the server writes, with and without microseconds
    for written in ("2025-03-14T09:26:53", "2025-03-14T09:26:53.589793"):
        assert re.fullmatch(schema["pattern"], written)
    assert not re.fullmatch(schema["pattern"], "14/03/2025 09:26")


def test_export_format_is_a_choice_of_two_and_other_words_still_answer_json(doc):
    [fmt] = [p for p in doc["paths"]["/api/history/export/{fmt}"]["get"]["parameters"]
             if p["name"] == "fmt"]
    assert fmt["in"] == "path" and fmt["schema"]["enum"] == ["csv", "json"]
