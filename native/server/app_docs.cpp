// The API description of each route: summary, description, the JSON bodies that handlers read
// themselves, and the answers. It only documents: bodies stay unparsed by the framework and
// answers go out as the handlers build them (the answer records are given as `responses`, not
// as a response model that would filter them).

#include <initializer_list>
#include <string>

#include "server/app_module.h"
#include "server/core_module.h"

namespace zv::server {
namespace app {

namespace {

// Supplies the API description in two stages. While a route is being declared, add_route_docs
// looks up its name in a fixed table and fills the options with summary, answers, errors and body.
// Later describe_access replaces the application's openapi function; its first call lets the
// framework build the document, then add_access adds the accepted credentials and the 401 answers,
// and the result is cached on the application. The two stages meet in the ErrorDetail record,
// which the table's error statuses and the 401 answers both use.
enum class Body { kNone, kJson, kRaw };

// One row of the table, joined to a route by name alone. The strings are literals and the error
// list does not own its elements, so rows must stay in static storage; a row built or assigned at
// run time could be left with a dangling list.
struct RouteDoc {
  // Must equal the name passed to add_route_docs exactly; a row that matches no route has no
  // effect.
  const char* name;
  const char* summary;
  const char* description;  // used when the route has none of its own
  const char* answer;       // record of the JSON answer (models_schema); nullptr: see below
  // Wraps the answer record in a list type; without an answer record it has no effect.
  bool answer_is_list;
  const char* media;  // a non-JSON answer's content type, or one beside the JSON answer
  // Decides whether a request body is described at all: kNone adds nothing, kJson describes one
  // record and kRaw describes plain bytes.
  Body body;
  // Must be set when body is kJson, because request_body looks the record up without a null check
  // of its own; kNone and kRaw rows leave it null.
  const char* body_model;  // record of a JSON body the handler reads itself
  // Statuses answered with ErrorDetail; 413 wherever a body or an image can be too large.
  std::initializer_list<int> errors;
};

// In route-table order. Routes with an answer model of their own (the recognition routes) name
// no answer record here.
const RouteDoc kDocs[] = {
    {"login_page", "Sign-in page", "The page a sign-in link opens.", nullptr, false, "text/html",
     Body::kNone, nullptr, {}},
    {"login", "Sign in", "Exchanges the API token for a session cookie.", nullptr, false, nullptr,
     Body::kJson, "LoginRequest", {401, 413}},
    {"dashboard", "Dashboard",
     "The browser dashboard; without a session it is a page that explains how to sign in.",
     nullptr, false, "text/html", Body::kNone, nullptr, {}},
    {"serve_image", "Stored detection image",
     "A JPEG saved with a detection: the full image, its thumbnail or a plate crop.", nullptr,
     false, "image/jpeg", Body::kNone, nullptr, {404}},
    {"health", "Server health",
     "Version, models, back-end, region, counters and vehicle-attribute quota; with "
     "detailed=true also the health monitor's last check.",
     "HealthResponse", false, nullptr, Body::kNone, nullptr, {}},
    {"regions", "Region names",
     "The recogniser's region groups, the regions of the loaded model, and every accepted "
     "region, country name or code with the group it stands for.",
     "RegionsResponse", false, nullptr, Body::kNone, nullptr, {}},
    {"get_region", "Current region", "The configured default region and the active one.",
     "RegionInfo", false, nullptr, Body::kNone, nullptr, {}},
    {"set_region", "Change the region", nullptr, "RegionChange", false, nullptr, Body::kJson,
     "RegionChangeRequest", {400, 413, 503}},
    {"change_models", "Change the models", nullptr, "ModelChange", false, nullptr, Body::kJson,
     "ModelChangeRequest", {400, 413, 500}},
    {"anpr_file", "Read plates in an uploaded image",
     "Detect plates in a multipart image upload (local only, no MMC).", nullptr, false, nullptr,
     Body::kNone, nullptr, {413, 503}},
    {"anpr_base64", "Read plates in a base64 image", nullptr, nullptr, false, nullptr,
     Body::kJson, "Base64ImageRequest", {413, 503}},
    {"anpr_binary", "Read plates in a raw image body", nullptr, nullptr, false, nullptr,
     Body::kRaw, nullptr, {413, 503}},
    {"anpr_url", "Read plates in an image at a URL", nullptr, nullptr, false, nullptr,
     Body::kJson, "URLImageRequest", {400, 413, 503}},
    {"anpr_batch", "Read plates in several uploaded images",
     "Detect plates in each image of a multipart upload (local only, no MMC); a failed image "
     "gets a record with its error.",
     "BatchANPRResponse", false, nullptr, Body::kNone, nullptr, {413}},
    {"anpr_mmc_file", "Read plates and vehicle attributes in an uploaded image",
     "Detect plates and MMC from a multipart image upload.", nullptr, false, nullptr, Body::kNone,
     nullptr, {413, 503}},
    {"anpr_mmc_base64", "Read plates and vehicle attributes in a base64 image", nullptr, nullptr,
     false, nullptr, Body::kJson, "Base64ImageRequest", {413, 503}},
    {"anpr_mmc_binary", "Read plates and vehicle attributes in a raw image body", nullptr,
     nullptr, false, nullptr, Body::kRaw, nullptr, {413, 503}},
    {"anpr_mmc_url", "Read plates and vehicle attributes in an image at a URL", nullptr, nullptr,
     false, nullptr, Body::kJson, "URLImageRequest", {400, 413, 503}},
    {"anpr_mmc_batch", "Read plates and vehicle attributes in several uploaded images",
     "Detect plates and MMC in each image of a multipart upload; a failed image gets a record "
     "with its error.",
     "BatchANPRResponse", false, nullptr, Body::kNone, nullptr, {413}},
    {"stats", "History totals",
     "Detections, successes, failures, plates and mean processing time, with the server's "
     "uptime and requests served.",
     "StatsSummary", false, nullptr, Body::kNone, nullptr, {}},
    {"stats_chart", "Chart data",
     "Detections per hour over the last `period` hours, the five most frequent plates and the "
     "success rate.",
     "StatsChart", false, nullptr, Body::kNone, nullptr, {}},
    {"history", "Recent detections", "Stored detections, newest first, a page at a time.",
     "HistoryEntry", true, nullptr, Body::kNone, nullptr, {}},
    {"history_search", "Search the history",
     "Stored detections filtered by plate text, date range, confidence, vehicle attributes and "
     "source, newest first.",
     "HistoryEntry", true, nullptr, Body::kNone, nullptr, {}},
    {"history_export", "Export the history", nullptr, "ExportRow", true, "text/csv",
     Body::kNone, nullptr, {404}},
    {"history_detail", "One detection", "A stored detection with its image addresses.",
     "HistoryEntry", false, nullptr, Body::kNone, nullptr, {404}},
    {"history_delete", "Delete a detection", "Deletes a stored detection and its images.",
     "Deleted", false, nullptr, Body::kNone, nullptr, {404}},
    {"history_batch_delete", "Delete several detections",
     "Deletes the stored detections whose ids the body lists, with their images.",
     "BatchDeleted", false, nullptr, Body::kJson, "BatchDeleteRequest", {400, 404, 413}},
    {"watchlist_list", "Watchlist", "Every watched plate.", "WatchlistEntry", true, nullptr,
     Body::kNone, nullptr, {}},
    {"watchlist_add", "Watch a plate",
     "Adds a plate to the watchlist; a later detection of it raises an alert.",
     "WatchlistAdded", false, nullptr, Body::kNone, nullptr, {400, 413, 503}},
    {"watchlist_remove", "Stop watching a plate", "Removes an entry from the watchlist.",
     "Deleted", false, nullptr, Body::kNone, nullptr, {404, 503}},
    {"alerts_list", "Alerts", "Watchlist alerts, newest first.", "Alert", true, nullptr,
     Body::kNone, nullptr, {}},
    {"alerts_count", "Unread alerts", "The number of alerts not yet marked read.", "AlertCount",
     false, nullptr, Body::kNone, nullptr, {}},
    {"alerts_mark_read", "Mark alerts read",
     "Marks every unread alert as read. Takes no body.", "AlertsMarkedRead", false, nullptr,
     Body::kNone, nullptr, {}},
    {"mmc_status", "Vehicle-attribute status",
     "Whether the vehicle-attribute back-end is available, which one is chosen, and the daily "
     "quota.",
     "MMCStatus", false, nullptr, Body::kNone, nullptr, {}},
    {"set_mmc_backend", "Switch the vehicle-attribute back-end", nullptr, "MMCBackendSwitch",
     false, nullptr, Body::kJson, "MMCBackendRequest", {400, 413}},
    {"logs", "Recent log entries", "The newest log entries, oldest first.", "LogEntry", true,
     nullptr, Body::kNone, nullptr, {}},
    {"sse_events", "Live events",
     "A server-sent event stream of log entries and watchlist alerts as they happen.", nullptr,
     false, "text/event-stream", Body::kNone, nullptr, {}},
    {"get_threads", "Worker pool", "Size of the recognition worker pool and its queued work.",
     "ThreadPool", false, nullptr, Body::kNone, nullptr, {}},
    {"set_threads", "Resize the worker pool",
     "Replaces the recognition worker pool by one of `count` workers (1 to 32).",
     "ThreadPoolResized", false, nullptr, Body::kNone, nullptr, {400}},
    {"health_check", "Health check", "The health monitor's check of the server, run now.",
     "HealthCheck", false, nullptr, Body::kNone, nullptr, {}},
    {"get_config", "Running configuration",
     "The configuration the server runs with; secrets are masked.", "ConfigView", false,
     nullptr, Body::kNone, nullptr, {}},
};

// Returns a complete media type entry, with the schema already under "schema", so callers can put
// it straight into a content map. A string of format binary is how OpenAPI describes raw bytes.
py::dict binary_schema() {
  py::dict schema;
  schema["type"] = "string";
  schema["format"] = "binary";
  py::dict entry;
  entry["schema"] = schema;
  return entry;
}

// Expects a row whose body is kJson or kRaw; add_route_docs filters out kNone before calling,
// since anything but kRaw is treated as JSON here.
py::dict request_body(const RouteDoc& doc) {
  py::dict content;
  if (doc.body == Body::kRaw) {
    // The image file's bytes, as they are: no content type is required or checked.
    content["image/*"] = binary_schema();
    content["application/octet-stream"] = binary_schema();
  } else {
    py::dict entry;
    // The record's schema is written out in place, because the handler reads the body itself and
    // the framework has no body parameter from which to generate it.
    entry["schema"] = schema(doc.body_model).attr("model_json_schema")();
    content["application/json"] = entry;
  }
  py::dict body;
  body["required"] = true;
  body["content"] = content;
  return body;
}

// Holds only the fields common to every scheme. The caller adds what its type requires: "scheme"
// for http, "in" and "name" for apiKey.
py::dict scheme(const char* type, const char* description) {
  py::dict s;
  s["type"] = type;
  s["description"] = description;
  return s;
}

// One requirement per accepted credential: any one of them is enough.
py::list any_credential() {
  py::list alternatives;
  // These names must match the keys that add_access puts under securitySchemes, or the
  // requirements would point to undefined schemes.
  for (const char* name : {"bearerToken", "tokenHeader", "sessionCookie"}) {
    py::dict requirement;
    // The list would hold OAuth scopes; for these scheme types it stays empty.
    requirement[name] = py::list();
    // Separate objects in the list are alternatives. Three names within one object would mean that
    // all three credentials are needed together.
    alternatives.append(requirement);
  }
  return alternatives;
}

// Changes the given document in place. Using setdefault keeps the components the framework has
// already generated, such as the schemas of the answer records.
void add_access(py::dict doc) {
  py::dict components = doc.attr("setdefault")("components", py::dict());
  py::dict schemes = components.attr("setdefault")("securitySchemes", py::dict());
  py::dict bearer = scheme("http",
                           "The API token (zv-anpr server token prints it). Every request from "
                           "another host needs a credential; on a server bound to a loopback "
                           "address, requests from its own machine need none.");
  bearer["scheme"] = "bearer";
  schemes["bearerToken"] = bearer;
  py::dict header = scheme("apiKey", "The API token in a header of its own.");
  header["in"] = "header";
  header["name"] = "X-ZV-ANPR-Token";
  schemes["tokenHeader"] = header;
  py::dict cookie = scheme("apiKey",
                           "The session cookie that sign-in sets; a request that changes "
                           "something also sends the header X-ZV-ANPR: 1.");
  cookie["in"] = "cookie";
  // Read from the module so that the description names the same cookie as the code using that
  // constant.
  cookie["name"] = global("_SESSION_COOKIE");
  schemes["sessionCookie"] = cookie;
  // This is the default for the whole document; an operation with a "security" entry of its own
  // overrides it.
  doc["security"] = any_credential();

  py::dict schemas = components.attr("setdefault")("schemas", py::dict());
  // The framework has normally added this schema already when a route lists error statuses. It is
  // added only when absent, so that the reference below always resolves.
  if (!schemas.contains("ErrorDetail")) {
    schemas["ErrorDetail"] = schema("ErrorDetail").attr("model_json_schema")();
  }
  py::dict ref;
  ref["$ref"] = "#/components/schemas/ErrorDetail";
  py::dict json;
  json["schema"] = ref;
  py::dict content;
  content["application/json"] = json;
  // This one object is shared by all operations that receive it below, so a change made through
  // one of them would show in all.
  py::dict refused;
  refused["description"] = "No valid credential: API token required";
  refused["content"] = content;

  py::object public_paths = global("_PUBLIC_PATHS");
  // The default covers a document without paths. The nested dicts are the document's own objects
  // and not copies, so what is set on an operation lands in the document.
  for (auto path : py::dict(doc.attr("get")("paths", py::dict()))) {
    for (auto op : py::reinterpret_borrow<py::dict>(path.second)) {
      // A path entry can also hold values that are not operations, such as a list of shared
      // parameters.
      if (!py::isinstance<py::dict>(op.second)) continue;
      py::dict operation = py::reinterpret_borrow<py::dict>(op.second);
      if (public_paths.contains(path.first)) {
        // Open to everyone; a credential only changes what some of them answer.
        py::list optional = any_credential();
        // An empty requirement means that no credential is needed. With it in front, the list
        // reads as nothing, or any one of the three.
        optional.insert(0, py::dict());
        operation["security"] = optional;
        continue;
      }
      py::dict responses = operation.attr("setdefault")("responses", py::dict());
      // A 401 that the route documents itself is kept.
      if (!responses.contains("401")) responses["401"] = refused;
    }
  }
}

}  // namespace

void describe_access(py::object app) {
  py::object app_ref = py::module_::import("weakref").attr("ref")(app);
  // Taken from the class and not from the instance, so it is the unbound original, which needs the
  // application as its argument. Calling the instance's attribute instead would call the
  // replacement below again without end.
  py::object build = fastapi().attr("FastAPI").attr("openapi");
  // Held weakly: the application keeps this function, and must not be kept alive by it.
  app.attr("openapi") = py::cpp_function([app_ref, build]() -> py::object {
    py::object target = app_ref();
    // Reached only when the function outlives its application.
    if (target.is_none()) return py::none();
    py::object cached = target.attr("openapi_schema");
    // The document is built once. Routes added after the first call stay out of it until
    // openapi_schema is set back to None.
    if (!cached.is_none()) return cached;
    py::dict doc = build(target);
    add_access(doc);
    target.attr("openapi_schema") = doc;
    return doc;
  }, py::name("openapi"));
}

// Fills the options of one route in place. A name without a row leaves them untouched, so such a
// route keeps what the framework derives on its own.
void add_route_docs(py::dict& options, const char* name) {
  const RouteDoc* doc = nullptr;
  for (const RouteDoc& d : kDocs) {
    // The search does not stop at a match, so if two rows shared a name the later one would be
    // used.
    if (std::string(d.name) == name) doc = &d;
  }
  if (doc == nullptr) return;
  options["summary"] = doc->summary;
  // A description given by the route takes precedence over the table's, while the summary above is
  // always overwritten.
  if (!options.contains("description") && doc->description != nullptr) {
    options["description"] = doc->description;
  }
  py::dict responses;
  py::dict ok;
  if (doc->answer != nullptr) {
    py::object model = schema(doc->answer);
    // Subscripting Python's list builds the type the framework expects: "history" yields
    // list[HistoryEntry], while "history_detail" yields HistoryEntry itself.
    ok["model"] = doc->answer_is_list ? py::module_::import("builtins").attr("list")[model]
                                      : model;
  }
  // A route that has chosen its own response class skips this whole block, including the content
  // entry.
  if (doc->media != nullptr && !options.contains("response_class")) {
    py::dict content;
    // An event stream is described as text, whereas a type such as image/jpeg is described as
    // bytes.
    content[doc->media] = std::string(doc->media) == "text/event-stream"
                              ? py::dict(py::arg("schema") = py::dict(py::arg("type") = "string"))
                              : binary_schema();
    // For "history_export" the CSV form stands beside the JSON records: the model set above
    // describes the JSON, and this replaces the binary entry with plain text.
    if (doc->answer != nullptr && std::string(doc->media) == "text/csv") {
      content[doc->media] = py::dict(py::arg("schema") = py::dict(py::arg("type") = "string"));
    }
    ok["content"] = content;
    // These handlers always return a response object, which goes out as it is; the plain
    // response class only keeps the description from claiming a JSON answer.
    if (doc->answer == nullptr) {
      options["response_class"] = py::module_::import("fastapi.responses").attr("Response");
    }
  }
  // A row with neither record nor media type, such as "login", adds no 200 entry, so the
  // framework's own description of that answer remains.
  if (py::len(ok) != 0) responses[py::int_(200)] = ok;
  // Each listed status gets the same error record: {400, 413, 503} for "set_region" adds three
  // entries beside the 200.
  for (int status : doc->errors) {
    py::dict error;
    error["model"] = schema("ErrorDetail");
    responses[py::int_(status)] = error;
  }
  if (py::len(responses) != 0) options["responses"] = responses;
  // The body goes in through openapi_extra, which FastAPI merges into the generated operation
  // without parsing requests by it. "set_region" thus shows a JSON record and "anpr_binary" two
  // binary content types, while both handlers still receive the body unread.
  if (doc->body != Body::kNone) {
    py::dict extra;
    extra["requestBody"] = request_body(*doc);
    // Replaces any openapi_extra already in the options instead of merging with it.
    options["openapi_extra"] = extra;
  }
}

}  // namespace app
}  // namespace zv::server
