/*
 * Fetches a URL with a single GET sent to an address that was resolved and vetted beforehand, and
 * collects the body in pieces under a size cap and a deadline. `download` nests two flows: the
 * inner one goes through pinned_get, send_and_read and read_chunks, while the outer one awaits it
 * under a time limit and sends both its result and its ordinary errors through close_all. The
 * steps share one Download record, kept alive between awaits by the shared_ptr in their lambdas.
 * The client and response must be stored there as soon as they exist, because close_all looks
 * nowhere else.
 */
#include "common/guarded_fetch.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>

namespace zv::fetch {

using flow::FlowStep;

namespace {

std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

}  // namespace

// A redirect counts as a failure here: 302 lies above 299, so it raises instead of leading to
// another address.
void require_success(py::handle response, py::handle url) {
  int status = response.attr("status_code").cast<int>();
  if (status < 200 || status > 299) {
    throw std::runtime_error("Download failed: HTTP " + std::to_string(status) + " " +
                             text_of(response.attr("reason_phrase")) + " for url '" +
                             text_of(url) + "'");
  }
}

std::string bare_address(py::handle address) {
  std::string ip = text_of(address);
  std::size_t zone = ip.find('%');
  if (zone != std::string::npos) ip.resize(zone);
  return ip;
}

FlowStep pinned_get(py::object url, double timeout_sec, AddressCheck check, WithRequest then) {
  py::module_ httpx = py::module_::import("httpx");
  py::object target = httpx.attr("URL")(url);
  std::string scheme = text_of(target.attr("scheme"));
  if (scheme != "http" && scheme != "https") {
    throw py::value_error("Unsupported URL scheme: '" + scheme + "'");
  }
  std::string host = text_of(target.attr("host"));
  if (host.empty()) throw py::value_error("The URL names no host");
  py::object port = target.attr("port");
  // httpx gives None when the URL names no port or just the scheme's default, so the lookup needs
  // the number filled in.
  if (port.is_none()) port = py::int_(scheme == "https" ? 443 : 80);

  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  // Asking for stream sockets alone keeps the resolver from listing the same address once per
  // socket type.
  py::object lookup = loop.attr("getaddrinfo")(
      host, port, py::arg("type") = py::module_::import("socket").attr("SOCK_STREAM"));
  // The captures are copies because this step runs after pinned_get has returned.
  return FlowStep::await(lookup, [target, host, scheme, timeout_sec, check = std::move(check),
                                  then = std::move(then)](py::object infos) {
    py::object first;
    for (py::handle info : infos) {
      // A getaddrinfo entry is (family, type, proto, canonname, sockaddr), and sockaddr starts
      // with the address text.
      py::object address = py::reinterpret_borrow<py::object>(info)[py::int_(4)][py::int_(0)];
      // The loop checks the whole list before anything connects, so a host with one acceptable and
      // one refused address is refused outright.
      check(address);
      if (!first) first = address;
    }
    if (!first) throw py::value_error("The URL's host does not resolve: " + host);

    py::module_ httpx = py::module_::import("httpx");
    py::object client =
        httpx.attr("AsyncClient")(py::arg("timeout") = timeout_sec, py::arg("trust_env") = false);
    py::dict headers;
    headers["Host"] = target.attr("netloc").attr("decode")("ascii");
    py::dict extensions;
    // Without this the TLS handshake would ask for, and verify the certificate against, the bare
    // address instead of the host name.
    if (scheme == "https") extensions["sni_hostname"] = host;
    py::object pinned = target.attr("copy_with")(py::arg("host") = bare_address(first));
    py::object request = client.attr("build_request")(
        "GET", pinned, py::arg("headers") = headers, py::arg("extensions") = extensions);
    return then(client, request);
  });
}

namespace {

using flow::flow;
using flow::reraise;

double monotonic() { return py::module_::import("time").attr("monotonic")().cast<double>(); }

std::string number_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// State of one download. The three Python handles stay null until their step sets them, which is
// how close_all can tell what was opened.
struct Download {
  py::object url;
  DownloadLimits limits;
  std::size_t max_bytes = 0;
  double deadline = 0;
  AddressCheck check;
  py::object client;
  py::object response;
  py::object chunks;
  std::string body;
};
using DownloadPtr = std::shared_ptr<Download>;

[[noreturn]] void too_large(const Download& d) {
  throw py::value_error("The image at this URL is larger than the download limit of " +
                        number_text(d.limits.max_mb) + " MB");
}

// `awaitable` cut off at the download's deadline: TimeoutError, an ordinary error, so the step
// that closes the client still runs.
py::object within(const Download& d, py::object awaitable) {
  // Past the deadline the wait is clamped to 0, so wait_for gives up at once on unfinished work.
  double left = d.deadline - monotonic();
  return py::module_::import("asyncio").attr("wait_for")(awaitable, left > 0 ? left : 0.0);
}

// Takes the handles out of the record before awaiting, so a second call would find nothing to
// close. The response is closed before the client that owns its connection, a null handle is
// replaced by a ready step, and `after` runs only once closing has succeeded.
FlowStep close_all(DownloadPtr d, std::function<FlowStep()> after) {
  py::object response = d->response;
  py::object client = d->client;
  d->response = py::object();
  d->client = py::object();
  d->chunks = py::object();
  py::object closing = flow([response, client](py::object) {
    py::object first =
        (response && !response.is_none()) ? response.attr("aclose")() : flow::ready(py::none());
    return FlowStep::await(first, [client](py::object) {
      py::object second =
          (client && !client.is_none()) ? client.attr("aclose")() : flow::ready(py::none());
      return FlowStep::await(second, [](py::object) { return FlowStep::finish(py::none()); });
    });
  });
  return FlowStep::await(closing, [after](py::object) { return after(); });
}

FlowStep read_chunks(DownloadPtr d) {
  return FlowStep::await(
      d->chunks.attr("__anext__")(),
      [d](py::object chunk) {
        d->body += chunk.cast<std::string>();
        // Tested after appending, so the body can exceed the cap by at most one chunk before the
        // error; a body of exactly max_bytes passes.
        if (d->body.size() > d->max_bytes) too_large(*d);
        return read_chunks(d);
      },
      [d](py::object exc) {
        // The end of an async iterator arrives as an exception, so StopAsyncIteration is the
        // normal finish and anything else is a real failure.
        if (!PyObject_IsInstance(exc.ptr(), PyExc_StopAsyncIteration)) reraise(exc);
        return FlowStep::finish(py::bytes(d->body));
      });
}

// With stream=True, send returns once the headers are in, so the peer, status and declared length
// are tested before the body is read.
FlowStep send_and_read(DownloadPtr d, py::object request) {
  return FlowStep::await(
      d->client.attr("send")(request, py::arg("stream") = true),
      [d](py::object response) {
        // Stored before the tests below, since a throw from one of them still has to leave the
        // response where close_all can find it.
        d->response = response;
        py::object stream = response.attr("extensions").attr("get")("network_stream");
        if (!stream.is_none()) {
          py::object peer = stream.attr("get_extra_info")("server_addr");
          if (!peer.is_none()) d->check(peer[py::int_(0)]);
        }
        require_success(response, d->url);
        py::object length = response.attr("headers").attr("get")("content-length");
        if (!length.is_none()) {
          try {
            // stoull reports bad or oversized numbers with logic_error subclasses. The value_error
            // from too_large derives from runtime_error, so it escapes the catch below.
            if (std::stoull(py::str(length).cast<std::string>()) > d->max_bytes) too_large(*d);
          } catch (const std::logic_error&) {
            // An unreadable length is left to the read loop.
          }
        }
        // aiter_bytes yields decoded content, so for a compressed reply the read loop counts
        // unpacked bytes, whereas content-length counted packed ones.
        d->chunks = response.attr("aiter_bytes")();
        return read_chunks(d);
      });
}

}  // namespace

py::object download(py::object url, DownloadLimits limits, AddressCheck check) {
  return flow([url, limits, check](py::object) {
    auto d = std::make_shared<Download>();
    d->url = url;
    d->limits = limits;
    // Binary megabytes: a limit of 20 gives 20971520 bytes.
    d->max_bytes = static_cast<std::size_t>(limits.max_mb * 1024.0 * 1024.0);
    // Set when the flow is first awaited, not when download is called, so time spent before
    // awaiting is not charged.
    d->deadline = monotonic() + limits.timeout_sec;
    d->check = check;
    // A flow of its own, so that one time limit covers the whole chain while the closing steps run
    // outside that limit.
    py::object block = flow([d](py::object) {
      return pinned_get(d->url, d->limits.timeout_sec, d->check,
                        [d](py::object client, py::object request) {
                          d->client = client;
                          return send_and_read(d, request);
                        });
    });
    return FlowStep::await(
        within(*d, block),
        [d](py::object body) { return close_all(d, [body]() { return FlowStep::finish(body); }); },
        [d](py::object exc) {
          // The original error is held until closing is done, then translated or raised again.
          return close_all(d, [d, exc]() -> FlowStep {
            // The client's own time-outs (one wait that ran out) carry an empty text: they are
            // told the same way as the overall deadline.
            py::object client_timeout = py::module_::import("httpx").attr("TimeoutException");
            if (PyObject_IsInstance(exc.ptr(), PyExc_TimeoutError) == 1 ||
                PyObject_IsInstance(exc.ptr(), client_timeout.ptr()) == 1) {
              PyErr_SetString(PyExc_TimeoutError,
                              ("Download took longer than the limit of " +
                               number_text(d->limits.timeout_sec) + " s for url '" +
                               py::str(d->url).cast<std::string>() + "'")
                                  .c_str());
              throw py::error_already_set();
            }
            reraise(exc);
          });
        });
  });
}

}  // namespace zv::fetch
