#include "engine/recognizer_regions.h"

#include <unordered_map>

namespace zv::engine {
namespace {

using Table = std::vector<std::pair<std::string, std::string>>;

void add_same(Table& t, std::initializer_list<const char*> aliases, const char* key) {
  for (const char* a : aliases) t.emplace_back(a, key);
}

void add_prefixed(Table& t, const char* prefix, std::initializer_list<const char*> codes) {
  for (const char* c : codes) t.emplace_back(c, std::string(prefix) + c);
}

void add_pairs(Table& t, std::initializer_list<std::pair<const char*, const char*>> pairs) {
  for (const auto& [alias, key] : pairs) t.emplace_back(alias, key);
}

Table build_table() {
  Table t;
  t.reserve(215);
  add_same(t, {"eup", "euplus", "europe", "european", "europeplus"}, "euplus");
  add_same(t, {"eu"}, "eu");
  add_same(t, {"asia"}, "asia");
  add_same(t, {"africa"}, "africa");
  add_same(t, {"oceania"}, "oceania");
  add_same(t, {"ussr", "exussr"}, "exussr");
  add_same(t, {"southamerica", "sa_group", "latinamerica"}, "southamerica");
  add_same(t, {"na", "northamerica", "northamerican"}, "na");
  add_same(t, {"kr", "korea", "korean", "southkorea", "korearepublic", "kor", "krkr"}, "korea");
  add_same(t, {"cn", "china", "chinese", "chinacn", "chn"}, "china");
  add_same(t, {"jp", "japan", "japanese", "jpn"}, "japan");
  add_same(t, {"univ", "universal", "all", "global", "world"}, "univ");
  add_prefixed(t, "eu", {"ad", "al", "at", "ax", "ba", "be", "bg", "ch", "cy", "cz",
                         "de", "dk", "es", "fi", "fr", "gr", "hr", "hu", "ie", "is",
                         "it", "li", "lu", "mc", "me", "mk", "mt", "nl", "no", "pl",
                         "pt", "ro", "rs", "se", "si", "sk", "sm"});
  add_pairs(t, {{"andorra", "euad"},       {"albania", "eual"},
                {"austria", "euat"},       {"aland", "euax"},
                {"bosnia", "euba"},        {"bosniaandherzegovina", "euba"},
                {"belgium", "eube"},       {"bulgaria", "eubg"},
                {"switzerland", "euch"},   {"cyprus", "eucy"},
                {"czechrepublic", "eucz"}, {"czechia", "eucz"},
                {"germany", "eude"},       {"deutschland", "eude"},
                {"denmark", "eudk"},       {"spain", "eues"},
                {"finland", "eufi"},       {"france", "eufr"},
                {"greece", "eugr"},        {"croatia", "euhr"},
                {"hungary", "euhu"},       {"ireland", "euie"},
                {"iceland", "euis"},       {"italy", "euit"},
                {"liechtenstein", "euli"}, {"luxembourg", "eulu"},
                {"monaco", "eumc"},        {"montenegro", "eume"},
                {"macedonia", "eumk"},     {"northmacedonia", "eumk"},
                {"malta", "eumt"},         {"netherlands", "eunl"},
                {"norway", "euno"},        {"poland", "eupl"},
                {"portugal", "eupt"},      {"romania", "euro"},
                {"serbia", "eurs"},        {"sweden", "euse"},
                {"slovenia", "eusi"},      {"slovakia", "eusk"},
                {"sanmarino", "eusm"}});
  add_prefixed(t, "exussr", {"am", "az", "by", "ee", "ge", "kg", "kz", "lt", "lv", "md", "ru",
                             "su", "tj", "ua", "uz"});
  add_pairs(t, {{"armenia", "exussram"},    {"azerbaijan", "exussraz"},
                {"belarus", "exussrby"},    {"estonia", "exussree"},
                {"georgia", "exussrge"},    {"kyrgyzstan", "exussrkg"},
                {"kazakhstan", "exussrkz"}, {"lithuania", "exussrlt"},
                {"latvia", "exussrlv"},     {"moldova", "exussrmd"},
                {"russia", "exussrru"},     {"rus", "exussrru"},
                {"tajikistan", "exussrtj"}, {"ukraine", "exussrua"},
                {"uzbekistan", "exussruz"}});
  add_prefixed(t, "asia", {"ae", "bh", "id", "il", "iq", "ir", "kh", "la", "mn", "my", "ps",
                           "qa", "sa", "sg", "th", "tr", "vn"});
  add_pairs(t, {{"uae", "asiaae"},       {"unitedarabemirates", "asiaae"},
                {"bahrain", "asiabh"},   {"indonesia", "asiaid"},
                {"israel", "asiail"},    {"iraq", "asiaiq"},
                {"iran", "asiair"},      {"cambodia", "asiakh"},
                {"laos", "asiala"},      {"mongolia", "asiamn"},
                {"malaysia", "asiamy"},  {"palestine", "asiaps"},
                {"qatar", "asiaqa"},     {"saudiarabia", "asiasa"},
                {"singapore", "asiasg"}, {"thailand", "asiath"},
                {"turkey", "asiatr"},    {"turkiye", "asiatr"},
                {"vietnam", "asiavn"}});
  add_pairs(t, {{"eg", "africaeg"}, {"ma", "africama"}, {"egypt", "africaeg"},
                {"morocco", "africama"}});
  add_pairs(t, {{"au", "oceaniaau"}, {"nz", "oceanianz"}, {"australia", "oceaniaau"},
                {"newzealand", "oceanianz"}});
  add_same(t, {"gb", "uk", "unitedkingdom", "britain", "greatbritain"}, "ukuk");
  add_prefixed(t, "uk", {"gg", "gi", "je"});
  add_pairs(t, {{"guernsey", "ukgg"}, {"gibraltar", "ukgi"}, {"jersey", "ukje"}});
  add_pairs(t, {{"us", "northamericaus"},
                {"usa", "northamericaus"},
                {"unitedstates", "northamericaus"},
                {"america", "northamericaus"},
                {"ca", "northamericaca"},
                {"canada", "northamericaca"},
                {"mx", "northamericamx"},
                {"mexico", "northamericamx"}});
  add_pairs(t, {{"ar", "southamericaar"}, {"br", "southamericabr"},
                {"argentina", "southamericaar"}, {"brazil", "southamericabr"}});
  add_same(t, {"hk", "hongkong"}, "chinahk");
  return t;
}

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

const std::unordered_map<std::string, std::string>& alias_index() {
  static const std::unordered_map<std::string, std::string> index = [] {
    std::unordered_map<std::string, std::string> m;
    for (const auto& [alias, key] : region_aliases()) m.emplace(alias, key);
    return m;
  }();
  return index;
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
  static const Table table = build_table();
  return table;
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
  // Python's own lower() and strip() give the full Unicode case mapping and white space set.
  py::object s = region.attr("lower")().attr("strip")();
  s = s.attr("replace")("_", "").attr("replace")(" ", "").attr("replace")("-", "");
  s = s.attr("replace")("+", "plus");
  return s.cast<std::string>();
}

std::string resolve_region_token(const std::string& token) {
  const auto& index = alias_index();
  auto it = index.find(token);
  return it == index.end() ? token : it->second;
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
    if (!py::isinstance<py::str>(name)) name = py::str(name);
    const std::string key = resolve_region_token(normalize_region_token(name));
    py::str k(key);
    py::object indices = list_type(pair[1]);
    if (out.contains(k)) {
      out[k] = sorted_union({py::reinterpret_borrow<py::object>(out[k]), indices});
    } else {
      out[k] = indices;
    }
  }
  for (const Group& g : groups()) {
    py::str gkey(g.key);
    if (out.contains(gkey)) continue;
    const std::string prefix = g.key;
    std::vector<py::object> members;
    for (auto kv : out) {
      const std::string k = kv.first.cast<std::string>();
      if (k.size() <= prefix.size() || k.compare(0, prefix.size(), prefix) != 0) continue;
      bool excluded = false;
      for (const auto& e : g.excluded) excluded = excluded || k == e;
      if (!excluded) members.push_back(py::reinterpret_borrow<py::object>(kv.second));
    }
    if (members.empty()) continue;
    py::list merged = sorted_union(members);
    if (merged.empty()) continue;
    out[gkey] = merged;
  }
  return out;
}

}  // namespace zv::engine
