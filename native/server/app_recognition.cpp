// The ten recognition routes: upload, base64, raw body, URL and batch, each with a twin that
// adds the vehicle attributes.

#include "server/app_recognition.h"

#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/region_names.h"
#include "server/app_flow.h"
#include "server/app_module.h"
#include "server/core_limits.h"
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

// The request's region, refused (400) before any image is read when it is no text or names no
// region the server knows: the recogniser would read an unknown name in "univ" without a word.
py::object checked_region(py::object region) {
  if (region.is_none() || !py::bool_(region)) return region;
  if (!py::isinstance<py::str>(region)) raise_http(400, "'region' must be a text");
  if (!zv::regions::is_known_region(region, state().attr("ocr"))) {
    raise_http(400, zv::regions::unsupported_message(region.cast<std::string>()));
  }
  return region;
}

RecognitionPtr recognition(py::dict kwargs, py::object region, int use_mmc) {
  auto r = std::make_shared<Recognition>();
  region = checked_region(std::move(region));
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
    // The raw body is no part of the answer (it may not even be text), as with the framework.
    if (py::isinstance<py::bytes>(error.attr("get")("input"))) error["input"] = py::dict();
    located.append(error);
  }
  py::object exc = py::module_::import("fastapi.exceptions")
                       .attr("RequestValidationError")(located, py::arg("body") = body);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// Decodes base64 text as the standard library's lenient decoder does: characters outside the
// standard alphabet are skipped, a complete padding ends the data, and a final group that is
// cut short is an error (its message is the library's). Needs no GIL.
bool decode_base64(const unsigned char* text, std::size_t size, std::string& out,
                   std::string& error) {
  static const auto table = [] {
    std::array<unsigned char, 256> t{};
    t.fill(64);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (unsigned char i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  out.clear();
  out.reserve((size + 3) / 4 * 3);
  int quad = 0, pads = 0;
  unsigned char left = 0;
  for (std::size_t i = 0; i < size; ++i) {
    unsigned char c = text[i];
    if (c == '=') {
      if (quad >= 2 && quad + ++pads >= 4) return true;  // the data ends here
      continue;
    }
    c = table[c];
    if (c >= 64) continue;
    pads = 0;
    switch (quad) {
      case 0:
        left = c;
        break;
      case 1:
        out.push_back(static_cast<char>((left << 2) | (c >> 4)));
        left = c & 0x0f;
        break;
      case 2:
        out.push_back(static_cast<char>((left << 4) | (c >> 2)));
        left = c & 0x03;
        break;
      default:
        out.push_back(static_cast<char>((left << 6) | c));
        left = 0;
        break;
    }
    quad = (quad + 1) % 4;
  }
  if (quad == 1) {
    error = "Invalid base64-encoded string: number of data characters (" +
            std::to_string(out.size() / 3 * 4 + 1) + ") cannot be 1 more than a multiple of 4";
    return false;
  }
  if (quad != 0) {
    error = "Incorrect padding";
    return false;
  }
  return true;
}

// The two members of a base64 request body, read without the GIL from the common shape: one
// JSON object whose "image" is a text and whose "region" (if any) is a text or null; other
// members may hold texts, numbers, true, false or null. Anything else (nested values, invalid
// JSON, other types) gives false, and the request record's own parser has the last word.
class PlainBody {
 public:
  PlainBody(const char* data, std::size_t size) : p_(data), end_(data + size) {}

  bool parse() {
    space();
    if (!take('{')) return false;
    space();
    if (take('}')) return has_image;
    while (true) {
      std::string key;
      space();
      if (!string(key)) return false;
      space();
      if (!take(':')) return false;
      space();
      if (key == "image") {
        if (!string(image)) return false;
        has_image = true;
      } else if (key == "region") {
        if (literal("null")) {
          region_null = true;
        } else {
          if (!string(region)) return false;
          region_null = false;
        }
      } else if (!scalar()) {
        return false;
      }
      space();
      if (take('}')) break;
      if (!take(',')) return false;
    }
    space();
    return p_ == end_ && has_image;
  }

  std::string image, region;
  bool has_image = false;
  bool region_null = true;

 private:
  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool take(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool literal(const char* word) {
    std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }
  bool scalar() {
    if (p_ >= end_) return false;
    if (*p_ == '"') {
      std::string ignored;
      return string(ignored);
    }
    if (literal("null") || literal("true") || literal("false")) return true;
    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    take('-');
    if (take('0')) {
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool digits() {
    const char* start = p_;
    while (p_ < end_ && std::isdigit(static_cast<unsigned char>(*p_))) ++p_;
    return p_ != start;
  }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool code_unit(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(*p_++);
      if (h < 0) return false;
      out = out * 16 + static_cast<unsigned>(h);
    }
    return true;
  }
  static void utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  // A JSON text; lone surrogates and raw control characters are left to the full parser.
  bool string(std::string& out) {
    out.clear();
    if (!take('"')) return false;
    while (p_ < end_) {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) {
        ++p_;
      }
      out.append(run, p_);
      if (p_ >= end_) return false;
      char c = *p_++;
      if (c == '"') return true;
      if (c != '\\' || p_ >= end_) return false;  // a raw control character
      char e = *p_++;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp = 0;
          if (!code_unit(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            unsigned low = 0;
            if (!take('\\') || !take('u') || !code_unit(low) || low < 0xDC00 || low >= 0xE000) {
              return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return false;
          }
          utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  const char* p_;
  const char* end_;
};

// Parses, checks and decodes a base64 request body: (image bytes, region). Megabytes of JSON
// and base64 take tens of milliseconds, so this runs on a worker thread, never on the loop, and
// for the common shape of the body without the GIL: the loop must not wait for it either.
py::tuple decode_base64_body(py::object body) {
  std::string_view raw = py::cast<std::string_view>(body);
  PlainBody plain(raw.data(), raw.size());
  std::string image, error;
  bool parsed = false, decoded = false, ascii = true;
  {
    py::gil_scoped_release nogil;
    parsed = plain.parse();
    if (parsed) {
      for (unsigned char c : plain.image) ascii = ascii && c < 0x80;
      if (ascii) {
        decoded = decode_base64(reinterpret_cast<const unsigned char*>(plain.image.data()),
                                plain.image.size(), image, error);
      }
    }
  }
  py::object region = py::none();
  if (parsed && !plain.region_null) {
    PyObject* text = PyUnicode_DecodeUTF8(plain.region.data(),
                                          static_cast<Py_ssize_t>(plain.region.size()), nullptr);
    if (text == nullptr) {
      PyErr_Clear();
      parsed = false;  // not UTF-8: the full parser answers for it
    } else {
      region = py::reinterpret_steal<py::object>(text);
    }
  }
  if (!parsed) {
    // Whatever the common shape does not cover: the request record parses and checks it.
    py::object request;
    try {
      request = schema("Base64ImageRequest").attr("model_validate_json")(body);
    } catch (py::error_already_set& e) {
      if (!e.matches(py::module_::import("pydantic").attr("ValidationError"))) throw;
      invalid_body(e.value().attr("errors")(py::arg("include_url") = false), py::none());
    }
    region = request.attr("region");
    py::object text = request.attr("image");
    ascii = PyUnicode_IS_ASCII(text.ptr());
    if (ascii) {
      const auto* data = static_cast<const unsigned char*>(PyUnicode_DATA(text.ptr()));
      const auto size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()));
      py::gil_scoped_release nogil;
      decoded = decode_base64(data, size, image, error);
    }
  }
  if (!ascii) throw py::value_error("string argument should contain only ASCII characters");
  if (!decoded) {
    PyErr_SetString(py::module_::import("binascii").attr("Error").ptr(), error.c_str());
    throw py::error_already_set();
  }
  return py::make_tuple(py::bytes(image), region);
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
                                     r->region = checked_region(decoded[py::int_(1)]);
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
          if (!py::bool_(url)) raise_http(400, "Missing 'url' field");
          if (!py::isinstance<py::str>(url)) raise_http(400, "'url' must be a text");
          r->region = checked_region(data.attr("get")("region"));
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
  py::tuple args = py::make_tuple(image_bytes, r.client_ip, r.region, r.use_mmc, r.store,
                                  r.source);
  // A large image that must wait for room waits here, not in a worker that small images need.
  const long long pixels = header_pixels(image_bytes);
  py::object waiting = admission_gate().enter(pixels, pixel_cap());
  auto start = [args, pixels]() {
    py::object job = run_in_executor(global("process_image"), args);
    job.attr("add_done_callback")(
        py::cpp_function([pixels](py::object) { admission_gate().leave(pixels); }));
    return job;
  };
  if (waiting.is_none()) return start();
  return flow([waiting, start](py::object) {
    return FlowStep::await(waiting, [start](py::object) { return FlowStep::await(start(), done); });
  });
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
