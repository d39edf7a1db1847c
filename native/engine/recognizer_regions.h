#pragma once
// Region names of the recogniser: the alias table, the token rule and the canonical form of a
// model's region table (with the group entries completed).

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace zv::engine {

namespace py = pybind11;

// The alias table in its listed order: (alias, region key).
const std::vector<std::pair<std::string, std::string>>& region_aliases();

// Builds the module's REGION_MAPPING dict (insertion order = the table's order).
py::dict region_mapping_dict();

// Lower-cases (full Unicode), strips the ends, drops "_", " " and "-", and spells "+" as "plus".
// Anything that is not text is a TypeError naming `what`.
std::string normalize_region_token(const py::handle& region, const char* what = "region");

// Region key of an already normalised token: its alias target, or the token itself.
std::string resolve_region_token(const std::string& token);

// Canonical region table of a model: names resolved to keys (merged names give the sorted
// union), then the missing group keys completed as unions of their members. Returns a new
// insertion-ordered dict of lists; raises for a non-mapping or values that are not lists.
py::dict normalize_national_mappings(const py::handle& national_mappings);

}  // namespace zv::engine
