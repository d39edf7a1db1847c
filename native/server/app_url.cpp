// Image URLs: the guard that keeps the URL routes from reaching inside the network, and the
// download itself. The guard refuses internal address literals (numeric shorthands such as
// 127.1, 0 and 2130706433 included) and blocked names before anything happens; the download
// then resolves the name, refuses it when any address it resolves to is internal, connects to
// the vetted address itself (so a second lookup cannot lead elsewhere), checks the address it
// actually reached, follows no redirect and stops past the size limit or the overall deadline. Resolving and
// pinning are shared with the MCP tool's download (common/guarded_fetch.h).

#include <algorithm>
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

struct Prefix {
  unsigned char net[4];  // leading bytes of the network, in network byte order
  int bits;
};

// Whether the first `bits` bits (at most 32) of `a` are those of the prefix.
bool in_prefix(const unsigned char* a, const Prefix& p) {
  for (int i = 0, bits = p.bits; bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
    if ((a[i] & mask) != (p.net[i] & mask)) return false;
  }
  return true;
}

// Only globally routable addresses may be fetched: besides loopback, private, link-local,
// multicast, reserved and unspecified ranges this refuses the shared address space (some
// clouds serve instance metadata there), the IETF protocol assignments, the benchmarking and
// documentation ranges. The table is fixed here rather than taken from the runtime's
// `is_global`, whose answer for some of these ranges differs between versions.
bool is_global_v4(const unsigned char* a) {
  static const Prefix kNotGlobal[] = {
      {{0}, 8},          {{10}, 8},         {{100, 64}, 10},       {{127}, 8},
      {{169, 254}, 16},  {{172, 16}, 12},   {{192, 0, 0}, 24},     {{192, 0, 2}, 24},
      {{192, 168}, 16},  {{198, 18}, 15},   {{198, 51, 100}, 24},  {{203, 0, 113}, 24},
      {{224}, 4},        {{240}, 4},
  };
  for (const Prefix& p : kNotGlobal) {
    if (in_prefix(a, p)) return false;
  }
  return true;
}

bool is_global_v6(const unsigned char* a) {
  // An IPv4-mapped address reaches the IPv4 host it embeds.
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(a, a + 12, kMapped)) return is_global_v4(a + 12);
  // Global unicast lives in 2000::/3; everything else (loopback, unspecified, unique-local,
  // link-local, site-local, multicast, NAT64, reserved) does not cross the internet.
  if (!in_prefix(a, {{0x20}, 3})) return false;
  static const Prefix kNotGlobal[] = {
      {{0x20, 0x01, 0x00}, 23},        // IETF protocol assignments (Teredo, benchmarking)
      {{0x20, 0x01, 0x0d, 0xb8}, 32},  // documentation
      {{0x20, 0x02}, 16},              // 6to4
      {{0x3f, 0xff, 0x00}, 20},        // documentation
  };
  for (const Prefix& p : kNotGlobal) {
    if (in_prefix(a, p)) return false;
  }
  return true;
}

bool is_internal(py::object addr) {
  std::string packed = addr.attr("packed").cast<std::string>();
  const auto* a = reinterpret_cast<const unsigned char*>(packed.data());
  if (packed.size() == 4) return !is_global_v4(a);
  if (packed.size() == 16) return !is_global_v6(a);
  return true;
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
