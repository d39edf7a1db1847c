// Image URLs: the guard that keeps the URL routes from reaching inside the network, and the
// download itself. The guard refuses internal address literals (numeric shorthands such as
// 127.1, 0 and 2130706433 included) and blocked names before anything happens; the download
// then resolves the name, refuses it when any address it resolves to is internal, connects to
// the vetted address itself (so a second lookup cannot lead elsewhere), checks the address it
// actually reached, follows no redirect and stops reading past the size limit. Resolving and
// pinning are shared with the MCP tool's download (common/guarded_fetch.h).

#include <memory>
#include <regex>

#include "common/guarded_fetch.h"
#include "server/app_flow.h"
#include "server/app_module.h"
#include "server/app_recognition.h"
#include "server/core_module.h"

namespace zv::server::app {

namespace {

const char* kRefusal = "URLs pointing to private/internal networks are not allowed";
const char* const kBlockedPrefixes[] = {"localhost", "0.0.0.0", "metadata.google",
                                        "169.254.169.254"};
constexpr double kDefaultLimitMb = 20.0;
constexpr double kTimeoutSec = 30.0;

// The address a host text names, or None: standard forms first, then the shorthand numeric
// IPv4 forms the system's resolver also accepts (127.1, 0x7f.1, 0177.0.0.1, 2130706433, 0).
py::object address_of(const std::string& host) {
  py::module_ ipaddress = py::module_::import("ipaddress");
  try {
    return ipaddress.attr("ip_address")(host);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  static const std::regex numeric("^[0-9a-fA-FxX.]+$");
  if (host.empty() || !std::regex_match(host, numeric)) return py::none();
  try {
    py::bytes packed = py::module_::import("socket").attr("inet_aton")(host);
    return ipaddress.attr("IPv4Address")(packed);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return py::none();
  }
}

bool is_internal(py::object addr) {
  py::object mapped = py::getattr(addr, "ipv4_mapped", py::none());
  if (!mapped.is_none()) addr = mapped;
  for (const char* cls : {"is_private", "is_loopback", "is_reserved", "is_link_local",
                          "is_multicast", "is_unspecified"}) {
    if (py::bool_(addr.attr(cls))) return true;
  }
  return false;
}

void reject_internal_url(py::object url) {
  py::object host = py::module_::import("urllib.parse").attr("urlparse")(url).attr("hostname");
  std::string h = host.is_none() ? std::string() : host.cast<std::string>();
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  py::object addr = address_of(h);
  if (!addr.is_none()) {
    if (is_internal(addr)) raise_http(400, kRefusal);
    return;
  }
  for (const char* prefix : kBlockedPrefixes) {
    if (h.rfind(prefix, 0) == 0) raise_http(400, kRefusal);
  }
}

// Refuses (400) an address the download resolved to or reached.
void check_fetch_address(py::object address) {
  py::object addr = address_of(fetch::bare_address(address));
  if (addr.is_none() || is_internal(addr)) raise_http(400, kRefusal);
}

double limit_mb() {
  try {
    py::object server = state().attr("config").attr("get")("server", py::dict());
    py::object v = server.attr("get")("url_fetch_max_mb", kDefaultLimitMb);
    return v.cast<double>();
  } catch (py::error_already_set&) {
    return kDefaultLimitMb;
  }
}

std::string limit_text(double mb) {
  py::object shown = py::module_::import("builtins").attr("format")(mb, "g");
  return text_of(shown);
}

[[noreturn]] void too_large(double mb) {
  throw py::value_error("The image at this URL is larger than the download limit of " +
                        limit_text(mb) + " MB");
}

struct Download {
  py::object url;
  py::object client;
  py::object response;
  std::string body;
  std::size_t limit = 0;
  double limit_mb = kDefaultLimitMb;
  py::object chunks;
};
using DownloadPtr = std::shared_ptr<Download>;

FlowStep close_all(DownloadPtr d, std::function<FlowStep()> after) {
  py::object response = d->response;
  py::object client = d->client;
  d->response = py::object();
  d->client = py::object();
  py::object closing = flow([response, client](py::object) {
    py::object first = (response && !response.is_none()) ? response.attr("aclose")() : ready(py::none());
    return FlowStep::await(first, [client](py::object) {
      py::object second = (client && !client.is_none()) ? client.attr("aclose")() : ready(py::none());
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
        if (d->body.size() > d->limit) too_large(d->limit_mb);
        return read_chunks(d);
      },
      [d](py::object exc) {
        if (!PyObject_IsInstance(exc.ptr(), PyExc_StopAsyncIteration)) reraise(exc);
        return FlowStep::finish(py::bytes(d->body));
      });
}

// Sends the request to the vetted address and reads the answer; runs inside the block that
// closes the client on every way out.
FlowStep send_and_read(DownloadPtr d, py::object request) {
  return FlowStep::await(
      d->client.attr("send")(request, py::arg("stream") = true), [d](py::object response) {
        d->response = response;
        py::object stream = response.attr("extensions").attr("get")("network_stream");
        if (!stream.is_none()) {
          py::object peer = stream.attr("get_extra_info")("server_addr");
          if (!peer.is_none()) global("_check_fetch_address")(peer[py::int_(0)]);
        }
        fetch::require_success(response, d->url);
        py::object length = response.attr("headers").attr("get")("content-length");
        if (!length.is_none()) {
          try {
            if (std::stoull(text_of(length)) > d->limit) too_large(d->limit_mb);
          } catch (const std::logic_error&) {
            // An unreadable length is left to the read loop.
          }
        }
        d->chunks = response.attr("aiter_bytes")();
        return read_chunks(d);
      });
}

}  // namespace

py::object download_image(py::object url) {
  return flow([url](py::object) {
    auto d = std::make_shared<Download>();
    d->url = url;
    d->limit_mb = limit_mb();
    d->limit = static_cast<std::size_t>(d->limit_mb * 1024.0 * 1024.0);
    auto check = [](py::object address) { global("_check_fetch_address")(address); };
    return fetch::pinned_get(url, kTimeoutSec, check, [d](py::object client, py::object request) {
      d->client = client;
      py::object block = flow([d, request](py::object) { return send_and_read(d, request); });
      return FlowStep::await(
          block,
          [d](py::object body) {
            return close_all(d, [body]() { return FlowStep::finish(body); });
          },
          [d](py::object exc) {
            return close_all(d, [exc]() -> FlowStep { reraise(exc); });
          });
    });
  });
}

void register_url_guard(py::module_& m) {
  m.def("_reject_internal_url", &reject_internal_url, py::arg("url"),
        "Raises HTTP 400 when the URL's host is an internal address or a blocked name.");
  m.def("_check_fetch_address", &check_fetch_address, py::arg("address"),
        "Raises HTTP 400 when an address a download resolved to or reached is internal.");
}

}  // namespace zv::server::app
