// Python surface of zentrova_anpr.area_aliases: three functions, nothing else. The tables and
// the key normalisation stay inside the module.

#include <pybind11/pybind11.h>

#include <string>

#include "common/region_names.h"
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

// API region code of a region argument. The six coarse codes keep their aliases; any other
// name of the region vocabulary (which the server and the recogniser accept) stands for its own
// recogniser region, so every surface takes the same names.
std::string api_code(const pyb::object& region) {
  const std::string key = normalise_key(region);
  if (auto code = api_region_for(key)) return std::string(*code);
  if (pyb::isinstance<pyb::str>(region)) {
    const std::string token = zv::regions::region_token(region);
    if (zv::regions::is_known_token(token)) {
      if (auto code = api_region_for(token)) return std::string(*code);
      return zv::regions::vocabulary_key(token);
    }
  }
  throw pyb::value_error(zv::regions::unsupported_message(pyb::str(region).cast<std::string>()));
}

// Recogniser region of a region argument: the coarse codes' regions, or the region key itself.
std::string internal_region(const pyb::object& region) {
  const std::string code = api_code(region);
  if (auto name = internal_region_for(code)) return std::string(*name);
  return code;
}

}  // namespace
}  // namespace zv::aliases

PYBIND11_MODULE(area_aliases, m) {
  namespace pyb = pybind11;
  using zv::aliases::api_code;
  using zv::aliases::internal_region;
  m.doc() = "Region names, country codes and country names mapped to the recogniser's regions.";

  m.def(
      "normalize_region_alias",
      [](const pyb::object& region) { return api_code(region); }, pyb::arg("region"),
      "API region code (eup, na, kr, cn, jp, univ) for a region alias, or the recogniser's "
      "region key for a finer name (br, brazil, eude...); None means univ.");
  m.def(
      "to_api_region", [](const pyb::object& region) { return api_code(region); },
      pyb::arg("region"), "Same as normalize_region_alias.");
  m.def(
      "to_internal_region",
      [](const pyb::object& region) { return internal_region(region); }, pyb::arg("region"),
      "Recogniser region name (euplus, na, korea, china, japan, univ, or a finer region key such "
      "as southamericabr) for a region alias.");
}
