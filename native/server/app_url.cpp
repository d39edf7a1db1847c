// Image URLs: the guard that keeps the URL routes from reaching inside the network, and the
// download itself. The guard refuses internal address literals (numeric shorthands such as
// 127.1, 0 and 2130706433 included) and blocked names before anything happens; the download
// then resolves the name, refuses it when any address it resolves to is internal, connects to
// the vetted address itself (so a second lookup cannot lead elsewhere), checks the address it
// actually reached, follows no redirect and stops past the size limit or the overall deadline. Resolving and
// pinning are shared with the MCP tool's download (common/guarded_fetch.h).

#include <memory>
#include <regex>

#include "common/guarded_fetch.h"
#include "server/app_flow.h"
#include "server/app_module.h"
#include "server/app_recognition.h"
#include "server/core_limits.h"
#include "server/core_module.h"

namespace zv::server::app {

namespace {

const char* kRefusal = "URLs pointing to private/internal networks are not allowed";
const char* const kBlockedPrefixes[] = {"localhost", "0.0.0.0", "metadata.google",
                                        "169.254.169.254"};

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

// The download's bounds: `server.download_timeout` seconds for the whole download, and the
// size cap of `server.url_fetch_max_mb`, which defaults to the request body limit.
fetch::DownloadLimits download_limits() {
  fetch::DownloadLimits limits;
  limits.timeout_sec = server_setting("download_timeout", kDefaultDownloadTimeoutSec);
  if (limits.timeout_sec <= 0) limits.timeout_sec = kDefaultDownloadTimeoutSec;
  double body_mb = server_setting("max_body_mb", kDefaultMaxBodyMb);
  if (body_mb <= 0) body_mb = kDefaultMaxBodyMb;
  limits.max_mb = server_setting("url_fetch_max_mb", body_mb);
  if (limits.max_mb <= 0) limits.max_mb = body_mb;
  return limits;
}

}  // namespace

py::object download_image(py::object url) {
  auto check = [](py::object address) { global("_check_fetch_address")(address); };
  return fetch::download(url, download_limits(), check);
}

void register_url_guard(py::module_& m) {
  m.def("_reject_internal_url", &reject_internal_url, py::arg("url"),
        "Raises HTTP 400 when the URL's host is an internal address or a blocked name.");
  m.def("_check_fetch_address", &check_fetch_address, py::arg("address"),
        "Raises HTTP 400 when an address a download resolved to or reached is internal.");
  m.def("_download_limits", []() {
    fetch::DownloadLimits limits = download_limits();
    return py::make_tuple(limits.timeout_sec, limits.max_mb);
  }, "(seconds for a whole download, megabytes it may bring) for the URL routes and tools.");
}

}  // namespace zv::server::app
