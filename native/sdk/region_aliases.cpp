#include "sdk/region_aliases.h"

#include <array>
#include <unordered_map>
#include <utility>

namespace zv::aliases {
namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Normalised alias -> API region code. Every alias is stored lower case without blanks,
// underscores or hyphens, the form the lookup key is brought to. Asia, Africa, Oceania and the
// former Soviet states have no code of their own and read with the wide European set.
constexpr Entry kAliasToApiRegion[] = {
    // Europe and the wider European character set: regions
    {"eu", "eup"}, {"eup", "eup"}, {"euplus", "eup"}, {"europe", "eup"}, {"european", "eup"},
    {"europeplus", "eup"}, {"ussr", "eup"}, {"exussr", "eup"}, {"asia", "eup"},
    {"africa", "eup"}, {"oceania", "eup"},
    // country codes
    {"ad", "eup"}, {"al", "eup"}, {"at", "eup"}, {"ba", "eup"}, {"be", "eup"}, {"bg", "eup"},
    {"ch", "eup"}, {"cy", "eup"}, {"de", "eup"}, {"dk", "eup"}, {"es", "eup"}, {"fi", "eup"},
    {"fr", "eup"}, {"gr", "eup"}, {"hr", "eup"}, {"hu", "eup"}, {"ie", "eup"}, {"it", "eup"},
    {"li", "eup"}, {"lu", "eup"}, {"mc", "eup"}, {"me", "eup"}, {"mk", "eup"}, {"mt", "eup"},
    {"nl", "eup"}, {"no", "eup"}, {"pl", "eup"}, {"pt", "eup"}, {"rs", "eup"}, {"se", "eup"},
    {"si", "eup"}, {"sk", "eup"}, {"am", "eup"}, {"by", "eup"}, {"ee", "eup"}, {"ge", "eup"},
    {"kg", "eup"}, {"kz", "eup"}, {"lt", "eup"}, {"lv", "eup"}, {"ru", "eup"}, {"su", "eup"},
    {"tj", "eup"}, {"uz", "eup"}, {"id", "eup"}, {"my", "eup"}, {"tr", "eup"}, {"ma", "eup"},
    {"au", "eup"}, {"gb", "eup"}, {"uk", "eup"},
    // country names
    {"andorra", "eup"}, {"albania", "eup"}, {"austria", "eup"}, {"bosnia", "eup"},
    {"bosniaandherzegovina", "eup"}, {"belgium", "eup"}, {"bulgaria", "eup"},
    {"switzerland", "eup"}, {"cyprus", "eup"}, {"germany", "eup"}, {"denmark", "eup"},
    {"spain", "eup"}, {"finland", "eup"}, {"france", "eup"}, {"greece", "eup"},
    {"croatia", "eup"}, {"hungary", "eup"}, {"ireland", "eup"}, {"italy", "eup"},
    {"liechtenstein", "eup"}, {"luxembourg", "eup"}, {"monaco", "eup"}, {"montenegro", "eup"},
    {"macedonia", "eup"}, {"northmacedonia", "eup"}, {"malta", "eup"}, {"netherlands", "eup"},
    {"norway", "eup"}, {"poland", "eup"}, {"portugal", "eup"}, {"serbia", "eup"},
    {"sweden", "eup"}, {"slovenia", "eup"}, {"slovakia", "eup"}, {"armenia", "eup"},
    {"belarus", "eup"}, {"estonia", "eup"}, {"georgia", "eup"}, {"kyrgyzstan", "eup"},
    {"kazakhstan", "eup"}, {"lithuania", "eup"}, {"latvia", "eup"}, {"russia", "eup"},
    {"tajikistan", "eup"}, {"uzbekistan", "eup"}, {"indonesia", "eup"}, {"malaysia", "eup"},
    {"turkey", "eup"}, {"turkiye", "eup"}, {"morocco", "eup"}, {"australia", "eup"},
    {"unitedkingdom", "eup"}, {"britain", "eup"}, {"greatbritain", "eup"},
    // North America
    {"na", "na"}, {"northamerica", "na"}, {"northamerican", "na"}, {"us", "na"}, {"ca", "na"},
    {"mx", "na"}, {"usa", "na"}, {"unitedstates", "na"}, {"america", "na"}, {"canada", "na"},
    {"mexico", "na"},
    // Korea
    {"kr", "kr"}, {"korea", "kr"}, {"korean", "kr"}, {"southkorea", "kr"},
    {"korearepublic", "kr"}, {"kor", "kr"}, {"krkr", "kr"},
    // China
    {"cn", "cn"}, {"china", "cn"}, {"chinese", "cn"}, {"chinacn", "cn"},
    // Japan
    {"jp", "jp"}, {"japan", "jp"}, {"japanese", "jp"},
    // every character the recogniser knows
    {"univ", "univ"}, {"universal", "univ"}, {"all", "univ"}, {"global", "univ"},
    {"world", "univ"},
};

constexpr std::array<Entry, 6> kApiToInternalRegion = {{
    {"kr", "korea"},
    {"eup", "euplus"},
    {"na", "na"},
    {"cn", "china"},
    {"jp", "japan"},
    {"univ", "univ"},
}};

const std::unordered_map<std::string_view, std::string_view>& alias_index() {
  // Built on first use; holds views into the constant table above, so nothing outlives it.
  static const std::unordered_map<std::string_view, std::string_view> index = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    m.reserve(std::size(kAliasToApiRegion));
    for (const auto& [alias, code] : kAliasToApiRegion) m.emplace(alias, code);
    return m;
  }();
  return index;
}

}  // namespace

std::optional<std::string_view> api_region_for(std::string_view normalised_alias) {
  const auto& index = alias_index();
  auto it = index.find(normalised_alias);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> internal_region_for(std::string_view api_code) {
  for (const auto& [code, region] : kApiToInternalRegion) {
    if (code == api_code) return region;
  }
  return std::nullopt;
}

}  // namespace zv::aliases
