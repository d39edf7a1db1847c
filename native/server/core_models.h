#pragma once
// Model loading and the region of the shared recogniser.

#include <pybind11/pybind11.h>

#include <vector>

#include "server/core_state.h"

namespace zv::server {

namespace py = pybind11;

// The region the recogniser reads with now: its `current_region`, else its `region`
// attribute, else the state's default region.
std::string region_in_force(py::handle ocr, py::handle state);

// Holds the shared recogniser `ocr` on `region` (the state's default region when None or
// empty) for as long as the lease lives, switching it first when needed. Other requests for
// the same region read at the same time; a request for another region waits. GIL held.
RegionGate::Lease lease_region(py::handle state, py::object ocr, py::object region);

// Calls set_region(region) on the shared recogniser while no recognition reads with it, and
// returns the region in force afterwards. For the region endpoint. GIL held.
std::string switch_region_now(py::handle state, py::object ocr, py::object region);

// Drops these references to models, one at a time, each that was the last one followed by a
// short pause without the GIL. GIL held.
void release_models(std::vector<py::object>& models);

}  // namespace zv::server
