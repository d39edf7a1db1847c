#pragma once
// Region names users type (API codes, country codes, country names, continents, groups) mapped
// onto the six API region codes, and those onto the recogniser's six region names.

#include <optional>
#include <string>
#include <string_view>

namespace zv::aliases {

// API region code for an already normalised alias, or nothing when the alias is unknown.
std::optional<std::string_view> api_region_for(std::string_view normalised_alias);

// Recogniser region name for an API region code, or nothing for an unknown code.
std::optional<std::string_view> internal_region_for(std::string_view api_code);

}  // namespace zv::aliases
