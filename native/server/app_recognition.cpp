// The ten recognition routes: upload, base64, raw body, URL and batch, each with a twin that
// adds the vehicle attributes.

#include "server/app_recognition.h"

#include <memory>

#include "server/app_flow.h"
#include "server/app_module.h"
#include "server/core_module.h"

namespace zv::server::app {

namespace {

FlowStep done(py::object value) { return FlowStep::finish(std::move(value)); }

py::object clean_source(py::object source) { return global("_clean_source")(source); }

bool is_validation_error(py::handle exc) {
  py::object cls = py::module_::import("fastapi.exceptions").attr("RequestValidationError");
  return PyObject_IsInstance(exc.ptr(), cls.ptr()) == 1;
}

// The failure path shared by the single-image routes.
FlowStep answer_failure(py::object exc, const std::string& prefix) {
  if (is_http_error(exc) || is_validation_error(exc)) reraise(exc);
  count_error();
  std::string message = message_of(exc);
  log(prefix + message, "error");
  return done(global("_error_response")(py::str(message)));
}

using RecognitionPtr = std::shared_ptr<Recognition>;

py::object guarded_road(std::function<py::object()> obtain, RecognitionPtr r,
                        std::string prefix) {
  py::object block = flow([obtain, r](py::object) {
    return FlowStep::await(obtain(), [r](py::object image_bytes) {
      return FlowStep::await(recognise(image_bytes, *r), [](py::object result) {
        return done(global("_build_response")(result));
      });
    });
  });
  return flow([block, prefix](py::object) {
    return FlowStep::await(block, done, [prefix](py::object exc) {
      return answer_failure(exc, prefix);
    });
  });
}

// ---------------------------------------------------------------- route declarations

struct Member {
  const char* path;
  const char* name;
  const char* tag;
  const char* description;  // nullptr: none
  const char* prefix;
  int use_mmc;
};

py::object bool_type() { return py::module_::import("builtins").attr("bool"); }

py::list recognition_query(py::list params) {
  params.append(query_param("store", bool_type(), py::bool_(true)));
  params.append(query_param("source", optional_text(), py::none()));
  return params;
}

void add_route(py::object app, const Member& m, py::list params, Handler handler,
               bool answer_model) {
  py::dict options;
  py::list methods;
  methods.append("POST");
  options["methods"] = methods;
  py::list tags;
  tags.append(m.tag);
  options["tags"] = tags;
  if (answer_model) {
    options["response_model"] = schema("ANPRResponse");
    options["response_model_exclude_none"] = true;
  }
  if (m.description != nullptr) options["description"] = m.description;
  add_route_docs(options, m.name);
  app.attr("add_api_route")(m.path, endpoint(m.name, params, std::move(handler), true),
                            **options);
}

RecognitionPtr recognition(py::dict kwargs, py::object region, int use_mmc) {
  auto r = std::make_shared<Recognition>();
  r->client_ip = client_ip(kwarg(kwargs, "request"));
  r->region = std::move(region);
  r->use_mmc = use_mmc;
  r->store = kwargs.contains("store") ? kwarg(kwargs, "store") : py::bool_(true);
  r->source = clean_source(kwarg(kwargs, "source"));
  return r;
}

void add_upload(py::object app, const Member& m) {
  py::module_ fa = fastapi();
  py::list params;
  params.append(param("image", fa.attr("UploadFile"), fa.attr("File")(py::ellipsis())));
  params.append(param("region", optional_text(), fa.attr("Form")(py::none())));
  params.append(request_param());
  std::string prefix = m.prefix;
  int use_mmc = m.use_mmc;
  add_route(app, m, recognition_query(params), [prefix, use_mmc](py::dict kwargs) {
    py::object image = kwarg(kwargs, "image");
    py::object region = kwarg(kwargs, "region");
    return flow([=](py::object) {
      RecognitionPtr r = recognition(kwargs, region, use_mmc);
      py::object road = guarded_road([image]() { return image.attr("read")(); }, r, prefix);
      return FlowStep::await(road, done);
    });
  }, true);
}

// A base64 body as the framework would have checked it, raised as its validation error (422):
// the errors of the request record, located in the body.
[[noreturn]] void invalid_body(py::object errors, py::object body) {
  py::list located;
  for (py::handle e : errors) {
    py::dict error = py::dict(py::reinterpret_borrow<py::dict>(e));
    py::list loc;
    loc.append("body");
    for (py::handle part : error["loc"]) loc.append(part);
    error["loc"] = py::tuple(loc);
    located.append(error);
  }
  py::object exc = py::module_::import("fastapi.exceptions")
                       .attr("RequestValidationError")(located, py::arg("body") = body);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// Parses, checks and decodes a base64 request body: (image bytes, region). Megabytes of JSON
// and base64 take tens of milliseconds, so this runs on a worker thread, never on the loop.
py::tuple decode_base64_body(py::object body) {
  py::object data;
  try {
    data = py::module_::import("json").attr("loads")(body);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    py::dict error;
    error["type"] = "json_invalid";
    error["loc"] = py::make_tuple(py::getattr(e.value(), "pos", py::int_(0)));
    error["msg"] = "JSON decode error";
    error["input"] = py::dict();
    error["ctx"] = py::dict(py::arg("error") = py::getattr(e.value(), "msg", py::str("")));
    py::list errors;
    errors.append(error);
    invalid_body(errors, py::none());
  }
  py::object request;
  try {
    request = schema("Base64ImageRequest").attr("model_validate")(data);
  } catch (py::error_already_set& e) {
    if (!e.matches(py::module_::import("pydantic").attr("ValidationError"))) throw;
    invalid_body(e.value().attr("errors")(py::arg("include_url") = false), data);
  }
  // Standard alphabet, lenient: characters outside it are skipped, as b64decode does.
  py::object image = py::module_::import("base64").attr("b64decode")(request.attr("image"));
  return py::make_tuple(image, request.attr("region"));
}

void add_base64(py::object app, const Member& m) {
  py::list params;
  params.append(request_param());
  std::string prefix = m.prefix;
  int use_mmc = m.use_mmc;
  add_route(app, m, recognition_query(params), [prefix, use_mmc](py::dict kwargs) {
    py::object request = kwarg(kwargs, "request");
    return flow([=](py::object) {
      RecognitionPtr r = recognition(kwargs, py::none(), use_mmc);
      py::object road = guarded_road([request, r]() {
        return flow([request, r](py::object) {
          return FlowStep::await(request.attr("body")(), [r](py::object body) {
            return FlowStep::await(off_loop([body]() { return decode_base64_body(body); }),
                                   [r](py::object decoded) {
                                     r->region = decoded[py::int_(1)];
                                     return done(decoded[py::int_(0)]);
                                   });
          });
        });
      }, r, prefix);
      return FlowStep::await(road, done);
    });
  }, true);
}

void add_binary(py::object app, const Member& m) {
  py::list params;
  params.append(request_param());
  params.append(query_param("region", optional_text(), py::none()));
  std::string prefix = m.prefix;
  int use_mmc = m.use_mmc;
  add_route(app, m, recognition_query(params), [prefix, use_mmc](py::dict kwargs) {
    py::object request = kwarg(kwargs, "request");
    py::object region = kwarg(kwargs, "region");
    return flow([=](py::object) {
      RecognitionPtr r = recognition(kwargs, region, use_mmc);
      py::object road =
          guarded_road([request]() { return request.attr("body")(); }, r, prefix);
      return FlowStep::await(road, done);
    });
  }, true);
}

void add_url(py::object app, const Member& m) {
  py::list params;
  params.append(request_param());
  std::string prefix = m.prefix;
  int use_mmc = m.use_mmc;
  add_route(app, m, recognition_query(params), [prefix, use_mmc](py::dict kwargs) {
    py::object request = kwarg(kwargs, "request");
    return flow([=](py::object) {
      RecognitionPtr r = recognition(kwargs, py::none(), use_mmc);
      py::object road = guarded_road([request, r]() {
        // A body the route cannot read is the client's mistake: a 400 answer, not counted.
        py::object checked = json_body_or_400(request, [r](py::object data) {
          if (!py::isinstance<py::dict>(data)) {
            raise_http(400, "Request body must be a JSON object");
          }
          py::object url = data.attr("get")("url");
          r->region = data.attr("get")("region");
          if (!py::bool_(url)) raise_http(400, "Missing 'url' field");
          if (!py::isinstance<py::str>(url)) raise_http(400, "'url' must be a text");
          global("_reject_internal_url")(url);
          return url;
        });
        return flow([checked](py::object) {
          return FlowStep::await(checked, [](py::object url) {
            return FlowStep::await(download_image(url), done);
          });
        });
      }, r, prefix);
      return FlowStep::await(road, done);
    });
  }, true);
}

// The bytes of a part that came without a file name, which the form parser hands over as
// text: decoded as UTF-8 where the bytes were valid UTF-8, else as Latin-1 (an image's bytes
// hardly ever are UTF-8). Both are undone here.
py::object part_bytes(py::handle text) {
  py::object s = py::reinterpret_borrow<py::object>(text);
  py::object latin;
  try {
    latin = s.attr("encode")("latin-1");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_UnicodeEncodeError)) throw;
    return s.attr("encode")("utf-8");
  }
  try {
    latin.attr("decode")("utf-8");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_UnicodeDecodeError)) throw;
    return latin;
  }
  return s.attr("encode")("utf-8");
}

// One image of a batch: its record, success or failure; never raises an ordinary error. It
// reads and recognises its image only while it holds a place of the batch's `window`.
py::object batch_item(py::object upload, int index, RecognitionPtr r, py::object window) {
  // A part without a file name arrives as text; it is still an image of the batch.
  bool text_part = py::isinstance<py::str>(upload);
  py::object name = py::none();
  if (!text_part) name = upload.attr("filename");
  py::object filename =
      (!name.is_none() && py::bool_(name)) ? name : py::str("image_" + std::to_string(index));
  py::object block = flow([upload, r, text_part](py::object) {
    py::object read = text_part ? ready(part_bytes(upload)) : upload.attr("read")();
    return FlowStep::await(read, [r](py::object image_bytes) {
      return FlowStep::await(recognise(image_bytes, *r), [](py::object result) {
        return done(global("_build_response")(result).attr("model_dump")());
      });
    });
  });
  py::object outcome = flow([block, index, filename](py::object) {
    return FlowStep::await(
        block,
        [index, filename](py::object answer) {
          py::dict record;
          record["index"] = index;
          record["filename"] = filename;
          record["success"] = true;
          for (auto item : py::reinterpret_borrow<py::dict>(answer)) record[item.first] = item.second;
          return done(record);
        },
        [index, filename](py::object exc) {
          count_error();
          py::dict record;
          record["index"] = index;
          record["filename"] = filename;
          record["success"] = false;
          // An HTTP error reads "<status>: <detail>".
          record["error"] = message_of(exc);
          return done(record);
        });
  });
  return flow([window, outcome](py::object) {
    return FlowStep::await(window.attr("acquire")(), [window, outcome](py::object) {
      return FlowStep::await(outcome, [window](py::object record) {
        window.attr("release")();
        return done(record);
      });
    });
  });
}

// How many images of one batch are in flight at once: the pool's worker count, so a single
// request sent meanwhile waits for one round of the batch, not for all of it.
long batch_window() {
  py::object pool = global("executor");
  py::object workers = pool.is_none() ? py::object(py::none())
                                      : py::getattr(pool, "_max_workers", py::none());
  long n = workers.is_none() ? 1 : workers.cast<long>();
  return n < 1 ? 1 : n;
}

void add_batch(py::object app, const Member& m) {
  py::module_ fa = fastapi();
  py::list params;
  py::object part = py::module_::import("typing").attr("Union")[py::make_tuple(
      fa.attr("UploadFile"), py::module_::import("builtins").attr("str"))];
  py::object uploads = py::module_::import("builtins").attr("list")[part];
  params.append(param("images", uploads, fa.attr("File")(py::ellipsis())));
  params.append(param("region", optional_text(), fa.attr("Form")(py::none())));
  params.append(request_param());
  int use_mmc = m.use_mmc;
  add_route(app, m, recognition_query(params), [use_mmc](py::dict kwargs) {
    py::object images = kwarg(kwargs, "images");
    py::object region = kwarg(kwargs, "region");
    return flow([=](py::object) {
      RecognitionPtr r = recognition(kwargs, region, use_mmc);
      py::object window = py::module_::import("asyncio").attr("Semaphore")(batch_window());
      py::list steps;
      int index = 0;
      for (py::handle upload : images) {
        steps.append(batch_item(py::reinterpret_borrow<py::object>(upload), index++, r, window));
      }
      py::object gathered = py::module_::import("asyncio").attr("gather")(*steps);
      return FlowStep::await(gathered, [](py::object records) {
        long long plates = 0;
        for (py::handle record : records) {
          if (py::bool_(record["success"])) plates += static_cast<long long>(py::len(record["results"]));
        }
        py::dict answer;
        answer["total_images"] = py::len(records);
        answer["total_plates"] = plates;
        answer["results"] = py::list(records);
        return done(answer);
      });
    });
  }, false);
}

}  // namespace

py::object recognise(py::object image_bytes, const Recognition& r) {
  return run_in_executor(global("process_image"),
                         py::make_tuple(image_bytes, r.client_ip, r.region, r.use_mmc, r.store,
                                        r.source));
}

void add_recognition_routes(py::object app, py::object /*scope*/) {
  const char* kPlain = "Detection";
  const char* kTwin = "Detection + MMC";
  add_upload(app, {"/api/anpr", "anpr_file", kPlain, nullptr, "ANPR error: ", 0});
  add_base64(app, {"/api/anpr/base64", "anpr_base64", kPlain,
                   "Detect plates from a base64-encoded image (local only, no MMC).",
                   "ANPR base64 error: ", 0});
  add_binary(app, {"/api/anpr/binary", "anpr_binary", kPlain,
                   "Detect plates from raw binary image data (local only, no MMC).",
                   "ANPR binary error: ", 0});
  add_url(app, {"/api/anpr/url", "anpr_url", kPlain,
                "Detect plates from an image URL (local only, no MMC).", "ANPR URL error: ", 0});
  add_batch(app, {"/api/anpr/batch", "anpr_batch", kPlain, nullptr, "", 0});
  add_upload(app, {"/api/anpr/mmc", "anpr_mmc_file", kTwin, nullptr, "ANPR+MMC error: ", 1});
  add_base64(app, {"/api/anpr/mmc/base64", "anpr_mmc_base64", kTwin,
                   "Detect plates and MMC from a base64-encoded image.",
                   "ANPR+MMC base64 error: ", 1});
  add_binary(app, {"/api/anpr/mmc/binary", "anpr_mmc_binary", kTwin,
                   "Detect plates and MMC from raw binary image data.",
                   "ANPR+MMC binary error: ", 1});
  add_url(app, {"/api/anpr/mmc/url", "anpr_mmc_url", kTwin,
                "Detect plates and MMC from an image URL.", "ANPR+MMC URL error: ", 1});
  add_batch(app, {"/api/anpr/mmc/batch", "anpr_mmc_batch", kTwin, nullptr, "", 1});
}

}  // namespace zv::server::app
