#pragma once
// The one vocabulary of region names that every surface accepts (the recogniser's alias table,
// its region keys and the region groups the server lists), and the one refusal users see for a
// name outside it.

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace zv::regions {

namespace pyb = pybind11;

// The recogniser's alias table in its listed order: (alias, region key).
const std::vector<std::pair<std::string, std::string>>& alias_table();

// The region groups the server lists, in their listed order.
const std::vector<std::string>& group_names();

// Lookup token of a text: Python's lower() and strip(), then "_", " " and "-" dropped and "+"
// spelled "plus". Needs the GIL; `text` must be a str.
std::string region_token(const pyb::handle& text);

// Region key of a token: its alias target, or the token itself.
std::string resolve_token(const std::string& token);

// True when the token names a region of the vocabulary: an alias, a region key or a group.
bool is_known_token(const std::string& token);

// Region key of a token of the vocabulary, reading every listed alias in its token form (so
// "sa_group" reaches its group); any other token is returned unchanged.
std::string vocabulary_key(const std::string& token);

// True when `name` (a str) names a region of the vocabulary or one of the regions the
// recogniser `ocr` reports (None: no recogniser). Needs the GIL.
bool is_known_region(const pyb::handle& name, const pyb::handle& ocr = pyb::none());

// "Unsupported region '<name>'. Use ...": the refusal of a name outside the vocabulary, with
// the name shown as the caller wrote it.
std::string unsupported_message(const std::string& as_passed);

}  // namespace zv::regions
