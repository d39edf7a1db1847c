// The commands that talk to a running server through the client: detect, health, mmc and
// region. Each turns every ordinary failure into an error line on standard error and returns
// false, so that the run ends with a failure status.

#include <string>

#include "cli/server_commands.h"

namespace zv::cli::server {

namespace {

py::object api(const py::object& url) { return module_attr("_server_api")(url); }

// Text of the last dot on in a file name; none when the only dot is the first or last char.
py::object suffix_of(const py::object& name) {
  py::ssize_t i = name.attr("rfind")(".").cast<py::ssize_t>();
  py::ssize_t n = py::len(name);
  if (i > 0 && i < n - 1) return name[py::slice(py::int_(i), py::none(), py::none())];
  return py::str("");
}

py::list collect_images(const py::object& images, bool& missing) {
  py::list collected;
  py::object glob = py::module_::import("glob").attr("glob");
  py::object exists = py::module_::import("os").attr("path").attr("exists");
  for (auto entry : images) {
    py::list matches = glob(entry);
    if (py::len(matches) > 0) {
      for (auto match : matches) collected.append(match);
    } else if (truthy(exists(entry))) {
      collected.append(entry);
    } else {
      say_err("Warning: ", entry, " not found, skipping");
      missing = true;
    }
  }
  return collected;
}

// Why a collected path is not sent: "a directory" or "not a regular file"; None for a regular
// file (or a link to one) and for a path that cannot be examined (its read reports why).
py::object not_regular(const py::object& path) {
  py::module_ os = py::module_::import("os");
  py::object info;
  try {
    info = os.attr("stat")(path);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return py::none();
  }
  py::module_ stat = py::module_::import("stat");
  py::object mode = info.attr("st_mode");
  if (truthy(stat.attr("S_ISREG")(mode))) return py::none();
  if (truthy(stat.attr("S_ISDIR")(mode))) return py::str("a directory");
  return py::str("not a regular file");
}

// "  <colour> <make> <model>" from the values present, shown only when the make is known.
py::object attribute_suffix(const py::object& result) {
  py::object empty = py::str("");
  py::object make = get(result, "mmc_make", empty);
  if (!truthy(make)) return py::str("");
  py::list parts;
  for (const char* key : {"mmc_color", "mmc_make", "mmc_model"}) {
    py::object v = get(result, key, empty);
    if (truthy(v)) parts.append(v);
  }
  return py::str("  ") + py::str(" ").attr("join")(parts);
}

// False when the server reported a failure for this image (its `error` text is shown).
bool detect_one(const py::object& path, const py::object& name, const py::object& url,
                const py::object& region) {
  py::dict files;
  files["image"] = py::make_tuple(name, zv::py::read_file(path, "rb"), "image/jpeg");
  py::dict data;
  if (truthy(region)) data["region"] = region;
  py::object answer =
      module_attr("_server_api")(url, py::arg("data") = data, py::arg("files") = files);

  py::object results = get(answer, "results", py::list());
  py::object seconds = format_value(get(answer, "processing_sec", py::int_(0)), ".2f");
  // A failure inside the server (an image it cannot decode, say) is not an image without
  // plates.
  py::object success = get(answer, "success", py::bool_(true));
  if (!truthy(success) && !truthy(results)) {
    py::object error = get(answer, "error", py::none());
    if (!truthy(error)) error = py::str("the server could not read it");
    say_err("  ", name, ": Error - ", error);
    return false;
  }
  if (!truthy(results)) {
    say("  ", name, ": (no plates)  [", seconds, "s]");
    return true;
  }
  say("  ", name, ": ", py::len(results), " plate(s)  [", seconds, "s]");
  for (auto r : results) {
    py::object result = py::reinterpret_borrow<py::object>(r);
    say("    ", get(result, "plate_text", py::str("?")), " (",
        format_value(get(result, "confidence", py::int_(0)), ".0f"), "%)", attribute_suffix(result));
  }
  return true;
}

// The error line of a report that could not be made: a refusal names the server's status and
// reason, anything else says the server was not reached.
void report_unreached(const py::object& base, const py::error_already_set& e) {
  if (refused(e)) {
    say_err("Error: server at ", base, " refused the request: ", failure_text(e, base));
  } else {
    say_err("Error: Could not reach server at ", base, " (", error_text(e), ")");
  }
}

}  // namespace

bool cmd_server_detect(const py::object& args) {
  py::object images = attr_or(args, "images", py::none());
  if (images.is_none()) images = py::list();
  py::object region = attr_or(args, "region", py::none());
  bool mmc = truthy(attr_or(args, "mmc", py::bool_(false)));

  bool failed = false;
  py::list collected = collect_images(images, failed);
  if (py::len(collected) == 0) {
    say_err("No images provided.");
    say_err("Usage: zv-anpr server detect <image> [image2 ...] [--region korea] [--mmc]");
    return false;
  }

  py::object url = module_attr("_server_base_url")(args) +
                   py::str(mmc ? "/api/anpr/mmc" : "/api/anpr");
  py::object allowed = module_attr("ALLOWED_IMAGE_EXTENSIONS");
  py::object basename = py::module_::import("os").attr("path").attr("basename");

  py::object flush = py::module_::import("sys").attr("stdout").attr("flush");
  for (auto p : collected) {
    py::object path = py::reinterpret_borrow<py::object>(p);
    py::object name = basename(path);
    // Only regular files are sent: a FIFO would block the read, a folder is no image.
    py::object reason = not_regular(path);
    if (!reason.is_none()) {
      say_err("Skipping ", name, ": ", reason);
      failed = true;
      continue;
    }
    if (!allowed.contains(suffix_of(name).attr("lower")())) {
      say("Skipping ", name, ": unsupported format");
      continue;
    }
    try {
      if (!detect_one(path, name, url, region)) failed = true;
      // Each image's lines go out before the next is sent, so a reader that went away (a pipe
      // into `head`) stops the run here instead of after every image was posted.
      flush();
    } catch (py::error_already_set& e) {
      rethrow_fatal(e);
      say_err("  ", name, ": Error - ", failure_text(e, url));
      failed = true;
    }
  }

  if (py::len(collected) >= 2) say("\nTotal: ", py::len(collected), " images processed");
  return !failed;
}

bool cmd_server_health(const py::object& args) {
  py::object base = module_attr("_server_base_url")(args);
  try {
    py::object d = api(base + py::str("/api/health?detailed=true"));
    py::object q = py::str("?");
    py::object zero = py::int_(0);
    say("Status:    ", get(d, "status", q));
    say("Version:   ", get(d, "version", q));
    say("SDK:       ", get(d, "sdk_version", q));
    say("Detector:  ", get(d, "detector_version", q));
    say("OCR:       ", get(d, "ocr_version", q));
    say("Region:    ", get(d, "region", q));
    say("Threads:   ", get(d, "threads", q));
    say("Requests:  ", get(d, "requests_served", zero));
    say("Errors:    ", get(d, "errors", zero));
    say("Uptime:    ", uptime_text(get(d, "uptime", zero)));
    py::object h = get(d, "health_check", py::dict());
    if (truthy(h)) {
      say("Healthy:   ", truthy(get(h, "healthy", py::bool_(false))) ? "Yes" : "No");
      py::object mem = get(h, "memory_mb", zero);
      if (truthy(mem)) say("Memory:    ", format_value(mem, ".0f"), " MB");
    }
    py::object mmc = get(d, "mmc_available", get(d, "mmc_enabled", py::bool_(false)));
    say("MMC:       ", truthy(mmc) ? "Available" : "Unavailable");
  } catch (py::error_already_set& e) {
    rethrow_fatal(e);
    report_unreached(base, e);
    return false;
  }
  return true;
}

bool cmd_server_mmc(const py::object& args) {
  py::object base = module_attr("_server_base_url")(args);
  try {
    py::object s = api(base + py::str("/api/mmc/status"));
    bool available = truthy(get(s, "available", py::bool_(false)));
    say("MMC:       ", available ? "Available" : "Unavailable");
    if (s.contains("mmc_calls_today")) {
      py::object zero = py::int_(0);
      say("Usage:     ", get(s, "mmc_calls_today", zero), "/", get(s, "mmc_daily_limit", zero),
          " today (", get(s, "mmc_remaining", zero), " remaining)");
    }
    if (available) {
      say("Detect:    zv-anpr server detect car.jpg --mmc");
    } else {
      say("Note:      MMC requires internet. Restart server when online.");
    }
  } catch (py::error_already_set& e) {
    rethrow_fatal(e);
    report_unreached(base, e);
    return false;
  }
  return true;
}

bool cmd_server_region(const py::object& args) {
  py::object base = module_attr("_server_base_url")(args);
  py::object name = attr_or(args, "name", py::none());

  if (truthy(name)) {
    try {
      py::dict body;
      body["region"] = name;
      py::object r = module_attr("_server_api")(base + py::str("/api/region"),
                                                      py::arg("method") = "PUT",
                                                      py::arg("data") = body);
      if (truthy(get(r, "success", py::bool_(false)))) {
        say("Region changed: ", get(r, "previous_region", py::none()), " \u2192 ",
            get(r, "current_region", py::none()));
      } else {
        say_err("Failed: ", py::repr(r));
        return false;
      }
    } catch (py::error_already_set& e) {
      rethrow_fatal(e);
      say_err("Error: ", failure_text(e, base));
      return false;
    }
    return true;
  }

  try {
    py::object info = api(base + py::str("/api/region"));
    py::object dflt = get(info, "default_region", py::none());
    say("Region:    ", get(info, "default_region", py::str("?")));
    py::object active = get(info, "active_region", py::none());
    if (truthy(active) && active.not_equal(dflt)) say("Active:    ", active);
  } catch (py::error_already_set& e) {
    rethrow_fatal(e);
    report_unreached(base, e);
    return false;
  }

  try {
    py::object groups = get(api(base + py::str("/api/regions")), "internal_groups", py::list());
    if (truthy(groups)) {
      say("Available: ", py::str(", ").attr("join")(groups), ", + 80 country codes");
    }
  } catch (py::error_already_set& e) {
    rethrow_fatal(e);
    say("Available: univ, euplus, eu, asia, africa, oceania, exussr, na, korea, china, japan, "
        "+ country codes");
  }
  return true;
}

}  // namespace zv::cli::server
