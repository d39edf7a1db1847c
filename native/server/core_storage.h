#pragma once
// What the server knows about the health of its storage: the history database and the image
// folder. A failed write marks the store as faulty at once, a successful one clears it, and the
// write probes of `_check_storage` (start-up and every health-monitor round) find a store that
// went read-only while nothing was written. The health answer reads the marks, so it stays
// cheap; the log says why each time a store turns faulty or recovers.

#include <pybind11/pybind11.h>

#include <string>

namespace zv::server {

namespace py = pybind11;

enum class Store { kDatabase, kImages };

// Marks `store` faulty with the reason (logged when it was fine before). Needs the GIL.
void storage_fault(Store store, const std::string& why);
// Marks `store` fine again (logged when it was faulty before). Needs the GIL.
void storage_fine(Store store);
// "" when both stores are fine, else the reasons ("database: ...; images: ...").
std::string storage_problem();

// The detection a saved image file belongs to ("<id>_full.jpg", "<id>_thumb.jpg",
// "<id>_crop_<n>.jpg"), or -1 for any other name.
long long image_owner(const std::string& name);

}  // namespace zv::server
