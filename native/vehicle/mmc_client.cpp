/*
 * Sends one prepared frame and its plate results to a recognition endpoint through Python's
 * urllib, and asks a usage endpoint for quota figures. The constructor fixes the credential,
 * secret and address that later calls read. enrich checks its input, reaches the encoder and post
 * through the Python object, and adds the elapsed time to the answer. post turns request failures
 * into a RuntimeError, whereas status returns them in a dict under "error"; both pass exception
 * texts through scrub.
 */
#include "vehicle/mmc_client.h"

#include <cmath>

#include "vehicle/pycall.h"

namespace zv::vehicle {

namespace {

bool is_empty_text(const py::object& v) {
  return v.is_none() || py::len(v) == 0;
}

py::object env_text(const char* name) {
  py::object environ = py::module_::import("os").attr("environ");
  // An unset variable gives the empty text, and stripping turns a blank one into the same, so
  // callers need just a length test.
  return environ.attr("get")(name, "").attr("strip")();
}

// An opener that follows no redirect: a redirect answer becomes an HTTP error status, so the
// account's secret and key never travel to a host the answer names.
py::object no_redirect_opener() {
  py::module_ ur = py::module_::import("urllib.request");
  py::object handler = ur.attr("HTTPRedirectHandler")();
  // Set on the instance, the function receives no self, hence the open argument list. When it
  // returns None, urllib's default handler raises HTTPError. build_opener drops its stock redirect
  // handler in favour of this instance.
  handler.attr("redirect_request") = py::cpp_function([](py::args) { return py::none(); });
  return ur.attr("build_opener")(handler);
}

// The error body's `message`, or "" when it has none or cannot be read.
std::string error_detail(const py::object& http_error) {
  std::string text;
  try {
    py::object body = http_error.attr("read")();
    text = to_text(body.attr("decode")("utf-8", "replace"));
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they go on to the caller.
    if (!e.matches(PyExc_Exception)) throw;
    return "";
  }
  if (text.empty()) return "";
  try {
    py::object obj = py::module_::import("json").attr("loads")(py::str(text));
    if (!PyDict_Check(obj.ptr())) return "";
    py::object msg = obj.attr("get")("message");
    if (msg.is_none()) return "";
    return to_text(msg);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return "";
}

py::object read_json(const py::object& response) {
  py::object raw = zv::py::read_then_close(response);
  return py::module_::import("json").attr("loads")(raw.attr("decode")("utf-8"));
}

}  // namespace

CloudClient::CloudClient(const py::object& user_name, const py::object& serial_key,
                         const py::object& signature, const py::object& mmc_secret) {
  if (!is_text_or_none(user_name)) raise_type("user_name", "str or None", user_name);
  if (!is_text_or_none(serial_key)) raise_type("serial_key", "str or None", serial_key);
  if (!is_text_or_none(signature)) raise_type("signature", "str or None", signature);
  if (!is_text_or_none(mmc_secret)) raise_type("mmc_secret", "str or None", mmc_secret);
  if (is_empty_text(user_name) || is_empty_text(serial_key)) {
    throw py::value_error("Invalid credentials");
  }
  user = user_name;
  sig = signature.is_none() ? py::str("") : signature;
  // A signature takes precedence over the serial key. With signature "abc" both sig and cred are
  // "abc"; with None or "" sig is empty and cred is the serial key without outer blanks. status
  // uses the empty sig to tell the two cases apart.
  cred = py::len(sig) > 0 ? sig : serial_key.attr("strip")();
  secret = mmc_secret;
  url = env_text(kEndpointEnv);
  hdr = env_text(kSecretHeaderEnv);
  if (py::len(url) == 0) throw std::runtime_error("MMC endpoint unavailable");
}

std::vector<std::string> CloudClient::secrets() const {
  std::vector<std::string> out;
  if (!secret.is_none()) out.push_back(to_text(secret));
  // The credential sent: the signature, or else the serial key itself.
  if (!cred.is_none() && py::len(cred) > 0) {
    out.push_back(to_text(cred));
    // status puts the signature percent-encoded into its address, so an error text may hold that
    // form instead: "a/b+c" appears as "a%2Fb%2Bc".
    out.push_back(to_text(py::module_::import("urllib.parse").attr("quote")(cred, "")));
  }
  return out;
}

std::string CloudClient::scrub(const std::string& text) const { return redact(text, secrets()); }

py::object CloudClient::enrich(const py::object& self, const py::object& image,
                               const py::object& anpr_results, const py::object& timeout) const {
  if (!anpr_results.is_none() && !PyList_CheckExact(anpr_results.ptr())) {
    raise_type("anpr_results", "list or None", anpr_results);
  }
  if (!is_whole_number(timeout)) raise_type("timeout", "int", timeout);
  if (anpr_results.is_none() || py::len(anpr_results) == 0) {
    throw py::value_error("Empty ANPR results");
  }
  py::object img_bytes = self.attr("_to_jpeg_bytes")(image);
  // The encoder reports failure as empty bytes instead of raising, so this test is what stops an
  // unreadable picture before a request is made.
  if (py::len(img_bytes) == 0) throw py::value_error("Invalid image");
  // The clock starts after encoding, so _client_sec covers the request and the reading of its
  // answer.
  double t0 = wall_seconds();
  py::object result = self.attr("_post_mmc_anpr")(img_bytes, anpr_results, timeout);
  result[py::str("_client_sec")] = py_round(wall_seconds() - t0, 3);
  return result;
}

py::object CloudClient::post(const py::object& img_bytes, const py::object& anpr_results,
                             const py::object& timeout) const {
  if (!img_bytes.is_none() && !PyBytes_Check(img_bytes.ptr())) {
    raise_type("img_bytes", "bytes or None", img_bytes);
  }
  if (!anpr_results.is_none() && !PyList_CheckExact(anpr_results.ptr())) {
    raise_type("anpr_results", "list or None", anpr_results);
  }
  if (!is_whole_number(timeout)) raise_type("timeout", "int", timeout);

  py::module_ json = py::module_::import("json");
  long long ms = static_cast<long long>(std::floor(wall_seconds() * 1000.0));
  // At 12.3456 s the boundary is "----B12345"; each delimiter line below puts two more dashes in
  // front of it.
  std::string boundary = "----B" + std::to_string(ms);
  py::dict user_obj;
  user_obj["user_id"] = user;
  user_obj["signature"] = cred;
  py::dict results_obj;
  results_obj["results"] = anpr_results;
  std::string u = json.attr("dumps")(user_obj).cast<std::string>();
  std::string a = json.attr("dumps")(results_obj).cast<std::string>();
  std::string jpeg = img_bytes.is_none() ? std::string() : img_bytes.cast<std::string>();

  const std::string crlf = "\r\n";
  std::string body;
  body.reserve(jpeg.size() + u.size() + a.size() + 512);
  // Each part is a delimiter line, its headers, a blank line and the content. The CRLF after the
  // content belongs to the next delimiter, not to the data, and the trailing "--" marks the end of
  // the body.
  body += "--" + boundary + crlf;
  body += "Content-Disposition: form-data; name=\"user\"" + crlf;
  body += "Content-Type: application/json" + crlf + crlf;
  body += u + crlf;
  body += "--" + boundary + crlf;
  body += "Content-Disposition: form-data; name=\"image\"; filename=\"i.jpg\"" + crlf;
  body += "Content-Type: image/jpeg" + crlf + crlf;
  body += jpeg + crlf;
  body += "--" + boundary + crlf;
  body += "Content-Disposition: form-data; name=\"anpr_results\"" + crlf;
  body += "Content-Type: application/json" + crlf + crlf;
  body += a + crlf;
  body += "--" + boundary + "--" + crlf;

  py::dict headers;
  headers["Content-Type"] = "multipart/form-data; boundary=" + boundary;
  if (!secret.is_none() && py::len(secret) > 0 && py::len(hdr) > 0) headers[hdr] = secret;

  py::module_ ur = py::module_::import("urllib.request");
  py::module_ ue = py::module_::import("urllib.error");
  // The outcome is only recorded inside the try block; the RuntimeErrors are raised after it,
  // where each message passes through scrub.
  enum class Failure { kNone, kHttp, kConnection, kRequest } failure = Failure::kNone;
  std::string reason;
  py::object http_error;
  try {
    py::object req = ur.attr("Request")(url, py::arg("data") = py::bytes(body),
                                        py::arg("headers") = headers, py::arg("method") = "POST");
    py::object answer = read_json(no_redirect_opener().attr("open")(req, py::arg("timeout") = timeout));
    if (!PyDict_Check(answer.ptr())) {
      failure = Failure::kRequest;
      reason = "answer is not a JSON object";
    } else if (answer.contains("error") && !answer.contains("results")) {
      // An error without results fails the call: {"error": "x"} ends as "Request failed: MMC cloud
      // error: x". If results are present too, the answer is returned.
      failure = Failure::kRequest;
      reason = "MMC cloud error: " + to_text(answer[py::str("error")]);
    } else {
      py::object err = answer.attr("get")("error");
      // The service's own error text can echo what it was sent.
      if (PyObject_IsTrue(err.ptr()) == 1) {
        answer[py::str("mmc_error")] =
            py::isinstance<py::str>(err) ? py::object(py::str(scrub(to_text(err)))) : err;
      }
      return answer;
    }
  } catch (py::error_already_set& e) {
    // HTTPError is a subclass of URLError, so it must be matched first or status codes would be
    // reported as connection failures.
    if (e.matches(ue.attr("HTTPError"))) {
      failure = Failure::kHttp;
      // Keeps the exception object alive beyond this handler, because error_detail reads its body
      // later.
      http_error = e.value();
    } else if (e.matches(ue.attr("URLError"))) {
      failure = Failure::kConnection;
      reason = to_text(e.value().attr("reason"));
    } else if (e.matches(PyExc_Exception)) {
      failure = Failure::kRequest;
      reason = to_text(e.value());
    } else {
      throw;
    }
  }

  if (failure == Failure::kHttp) {
    // The service's own message wins over the texts chosen by status code. An unfollowed 302
    // without a message gives "MMC server error (302)".
    std::string detail = error_detail(http_error);
    if (detail.empty()) {
      int code = http_error.attr("code").cast<int>();
      if (code == 429) {
        detail = "Daily quota exceeded";
      } else if (code == 403) {
        detail = kAccessRefused;
      } else if (code == 401) {
        detail = "Unauthorized - check MMC secret";
      } else {
        detail = "MMC server error (" + std::to_string(code) + ")";
      }
    }
    throw std::runtime_error(scrub(detail));
  }
  if (failure == Failure::kConnection) throw std::runtime_error(scrub("Connection failed: " + reason));
  throw std::runtime_error(scrub("Request failed: " + reason));
}

py::dict CloudClient::status(const py::object& timeout) const {
  // Checked outside the try block, so a wrong type raises while request errors come back in the
  // dict.
  if (!is_whole_number(timeout)) raise_type("timeout", "int", timeout);
  py::module_ ue = py::module_::import("urllib.error");
  py::dict out;
  try {
    py::object quote = py::module_::import("urllib.parse").attr("quote");
    std::string full = url.cast<std::string>();
    // The usage address keeps what precedes the first "/v1/"; without that marker the path is
    // appended to the whole endpoint. Quoting with no safe characters keeps a user name such as
    // "a&b" within one parameter, as "a%26b".
    std::size_t cut = full.find("/v1/");
    std::string address = (cut == std::string::npos ? full : full.substr(0, cut)) +
                          "/v1/mmc/usage?user_id=" + quote(user, "").cast<std::string>();
    py::dict headers;
    // A signature travels as a query parameter. Without one, cred is the stripped serial key and
    // goes into a header, which keeps it out of the address.
    if (py::len(sig) > 0) {
      address += "&signature=" + quote(sig, "").cast<std::string>();
    } else {
      headers["X-Zentrova-Key"] = cred;
    }
    py::object req = py::module_::import("urllib.request")
                         .attr("Request")(address, py::arg("headers") = headers,
                                          py::arg("method") = "GET");
    py::object answer = read_json(no_redirect_opener().attr("open")(req, py::arg("timeout") = timeout));
    if (!PyDict_Check(answer.ptr())) {
      out["error"] = "answer is not a JSON object";
      return out;
    }
    for (const char* key : {"mmc_daily_limit", "mmc_calls_today", "mmc_remaining"}) {
      out[key] = answer.attr("get")(key, 0);
    }
    return out;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // A fresh dict, so figures already copied into out do not mix with the error.
    py::dict failed;
    if (e.matches(ue.attr("HTTPError"))) {
      py::object err = e.value();
      std::string detail = error_detail(err);
      if (detail.empty()) {
        int code = err.attr("code").cast<int>();
        detail = code == 403 ? std::string(kAccessRefused)
                             : "Usage check failed (" + std::to_string(code) + ")";
      }
      failed["error"] = scrub(detail);
    } else {
      failed["error"] = scrub(to_text(e.value()));
    }
    return failed;
  }
}

}  // namespace zv::vehicle
