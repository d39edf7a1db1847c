#pragma once
// A GET request pinned to a vetted address, for downloads of URLs that come from outside. The URL
// is parsed (http and https only), its host resolved, every address it resolves to handed to a
// check that refuses internal ones, and the request built against the first address itself,
// keeping the URL's own host for the Host header and the TLS name check, so a second lookup
// cannot lead elsewhere. The client takes no proxy from the environment.

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "common/flow.h"

namespace zv::fetch {

namespace py = pybind11;

// Called with each resolved address as the resolver gives it (an IPv6 zone included); raises
// to refuse the download.
using AddressCheck = std::function<void(py::object address)>;
// Goes on with the new httpx.AsyncClient (the receiver closes it on every way out) and the GET
// request built for the vetted address.
using WithRequest = std::function<flow::FlowStep(py::object client, py::object request)>;

// A step of a flow: checks `url` (ValueError for another scheme or no host), resolves its host
// on the running loop, checks every address (ValueError when there is none), makes the client
// with `timeout_sec` limits and the pinned request, and goes on with `then`.
flow::FlowStep pinned_get(py::object url, double timeout_sec, AddressCheck check,
                          WithRequest then);

// Raises RuntimeError("Download failed: HTTP <status> <reason> for url '<url>'") unless the
// response's status is 2xx.
void require_success(py::handle response, py::handle url);

// The address text without its IPv6 zone ("fe80::1%eth0" gives "fe80::1").
std::string bare_address(py::handle address);

// The bounds of one download: one overall deadline for the whole of it (name lookup, connect,
// headers and every read; a server that trickles a byte a second is cut off too), and a size
// cap checked against the declared length and again while the body arrives.
struct DownloadLimits {
  double timeout_sec = 30.0;
  double max_mb = 20.0;
};

// Awaitable of the body bytes of `url`: one pinned GET (see pinned_get) that follows no
// redirect, checks the peer it actually reached with `check`, requires a 2xx status and stops
// at the limits: ValueError past the size cap, TimeoutError past the deadline. The client is
// closed on every way out.
py::object download(py::object url, DownloadLimits limits, AddressCheck check);

}  // namespace zv::fetch
