// Python surface of zentrova_anpr.area_aliases: three functions, nothing else. The tables and
// the key normalisation stay inside the module.

#include <pybind11/pybind11.h>

#include <string>

#include "sdk/region_aliases.h"

namespace zv::aliases {
namespace {

namespace pyb = pybind11;

// Lookup key for a region argument. Python's own str methods do the case mapping and the
// stripping, so Unicode white space and case rules behave exactly as users of the language
// expect (the key is then compared against the ASCII table).
std::string normalise_key(const pyb::handle& region) {
  if (region.is_none()) return "univ";
  pyb::object text = pyb::isinstance<pyb::str>(region)
                          ? pyb::reinterpret_borrow<pyb::object>(region)
                          : pyb::str(region);
  text = text.attr("strip")().attr("lower")();
  for (const char* drop : {"_", " ", "-"}) text = text.attr("replace")(drop, "");
  return text.cast<std::string>();
}

std::string_view api_code(const pyb::object& region) {
  const std::string key = normalise_key(region);
  if (auto code = api_region_for(key)) return *code;
  throw pyb::value_error("Unsupported region '" + pyb::str(region).cast<std::string>() +
                         "'. Use a 2-letter country code (de, kr, us...), country name (germany, "
                         "korea...), or region (eu, na, kr, cn, jp, univ).");
}

}  // namespace
}  // namespace zv::aliases

PYBIND11_MODULE(area_aliases, m) {
  namespace pyb = pybind11;
  using zv::aliases::api_code;
  m.doc() = "Region names, country codes and country names mapped to the recogniser's regions.";

  m.def(
      "normalize_region_alias",
      [](const pyb::object& region) { return std::string(api_code(region)); },
      pyb::arg("region"),
      "API region code (eup, na, kr, cn, jp, univ) for a region alias; None means univ.");
  m.def(
      "to_api_region", [](const pyb::object& region) { return std::string(api_code(region)); },
      pyb::arg("region"), "Same as normalize_region_alias.");
  m.def(
      "to_internal_region",
      [](const pyb::object& region) {
        // Every code of the alias table has a recogniser region.
        return std::string(*zv::aliases::internal_region_for(api_code(region)));
      },
      pyb::arg("region"),
      "Recogniser region name (euplus, na, korea, china, japan, univ) for a region alias.");
}
