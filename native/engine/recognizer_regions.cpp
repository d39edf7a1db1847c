/*
 * Turns a model's table of region names into one keyed by canonical region names. Each name is
 * normalised to a token and resolved through the alias table, and names that meet on one key have
 * their indices merged. A second pass then fills in group keys that the table lacks, from the keys
 * that begin with the group's name. Sets, sorting and type checks run on Python objects, so
 * callers must hold the GIL.
 */
#include "engine/recognizer_regions.h"

#include "common/region_names.h"

namespace zv::engine {
namespace {

// Groups completed from their member keys, in this order: key (= prefix) and keys never merged.
struct Group {
  const char* key;
  std::vector<std::string> excluded;
};

const std::vector<Group>& groups() {
  static const std::vector<Group> g = {
      {"eu", {"euplus", "eu"}},
      {"exussr", {"exussr"}},
      {"asia", {"asia"}},
      {"africa", {"africa"}},
      {"oceania", {"oceania"}},
      {"southamerica", {"southamerica"}},
      {"uk", {"uk"}},
  };
  return g;
}

// sorted(set(a) | set(b) | ...), with Python's own hashing and ordering of the elements.
py::list sorted_union(const std::vector<py::object>& lists) {
  py::set all;
  for (const auto& l : lists) {
    for (auto item : l) all.add(item);
  }
  return py::module_::import("builtins").attr("sorted")(all);
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& region_aliases() {
  return zv::regions::alias_table();
}

py::dict region_mapping_dict() {
  py::dict d;
  for (const auto& [alias, key] : region_aliases()) d[py::str(alias)] = py::str(key);
  return d;
}

std::string normalize_region_token(const py::handle& region, const char* what) {
  if (!py::isinstance<py::str>(region)) {
    throw py::type_error(std::string(what) + " must be a string, not " +
                         py::str(py::type::handle_of(region).attr("__name__")).cast<std::string>());
  }
  return zv::regions::region_token(region);
}

std::string resolve_region_token(const std::string& token) {
  return zv::regions::resolve_token(token);
}

py::dict normalize_national_mappings(const py::handle& national_mappings) {
  py::object mapping_abc = py::module_::import("collections.abc").attr("Mapping");
  if (!py::isinstance(national_mappings, mapping_abc)) {
    throw py::type_error("national_mappings must be a mapping, not " +
                         py::str(py::type::handle_of(national_mappings).attr("__name__"))
                             .cast<std::string>());
  }
  py::object list_type = py::module_::import("builtins").attr("list");
  py::dict out;
  for (auto item : national_mappings.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::object>(item);
    py::object name = pair[0];
    // A key that is not text, such as the integer 7, becomes "7" here, so normalize_region_token
    // does not reject it.
    if (!py::isinstance<py::str>(name)) name = py::str(name);
    const std::string key = resolve_region_token(normalize_region_token(name));
    py::str k(key);
    // list() makes a new list, so the result shares none with the input; a name that meets no
    // other keeps its order and duplicates.
    py::object indices = list_type(pair[1]);
    if (out.contains(k)) {
      out[k] = sorted_union({py::reinterpret_borrow<py::object>(out[k]), indices});
    } else {
      out[k] = indices;
    }
  }
  for (const Group& g : groups()) {
    py::str gkey(g.key);
    // A group key that is already there stays as it is, even with an empty list.
    if (out.contains(gkey)) continue;
    const std::string prefix = g.key;
    std::vector<py::object> members;
    for (auto kv : out) {
      const std::string k = kv.first.cast<std::string>();
      // Only keys longer than the prefix count: "asiax" with [3, 1] and "asiay" with [2, 3] give
      // "asia" [1, 2, 3].
      if (k.size() <= prefix.size() || k.compare(0, prefix.size(), prefix) != 0) continue;
      bool excluded = false;
      for (const auto& e : g.excluded) excluded = excluded || k == e;
      if (!excluded) members.push_back(py::reinterpret_borrow<py::object>(kv.second));
    }
    if (members.empty()) continue;
    py::list merged = sorted_union(members);
    if (merged.empty()) continue;
    // Inserted after the loop over out has ended, because a Python dict must not grow while it is
    // iterated.
    out[gkey] = merged;
  }
  return out;
}

}  // namespace zv::engine
