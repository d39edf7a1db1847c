/*
 * Turns the text given for a region into a token and maps that token to a region key. One alias
 * table, built on first use, feeds two lookup maps: one with the aliases as the table spells them,
 * and one with the aliases reduced to tokens plus the keys and group names themselves. Normalising
 * goes through Python string methods and needs the GIL, while the lookups expect a token already
 * normalised and touch no Python. is_known_region joins the two steps and falls back to the
 * regions a recogniser object lists.
 */
#include "common/region_names.h"

#include <unordered_map>

namespace zv::regions {
namespace {

using Table = std::vector<std::pair<std::string, std::string>>;

void add_same(Table& t, std::initializer_list<const char*> aliases, const char* key) {
  for (const char* a : aliases) t.emplace_back(a, key);
}

// Builds the key from prefix and code: prefix "eu" with "de" adds the alias "de" for the key
// "eude". The code is both the alias and the tail of the key, so a place whose key differs needs
// add_pairs or add_same.
void add_prefixed(Table& t, const char* prefix, std::initializer_list<const char*> codes) {
  for (const char* c : codes) t.emplace_back(c, std::string(prefix) + c);
}

void add_pairs(Table& t, std::initializer_list<std::pair<const char*, const char*>> pairs) {
  for (const auto& [alias, key] : pairs) t.emplace_back(alias, key);
}

Table build_table() {
  Table t;
  // The number of entries added below, so the vector fills without reallocating. It is only a
  // capacity: a wrong count would not change the table.
  t.reserve(215);
  // "euplus" and "europeplus" are what region_token makes of "EU+" and "Europe+".
  add_same(t, {"eup", "euplus", "europe", "european", "europeplus"}, "euplus");
  add_same(t, {"eu"}, "eu");
  add_same(t, {"asia"}, "asia");
  add_same(t, {"africa"}, "africa");
  add_same(t, {"oceania"}, "oceania");
  add_same(t, {"ussr", "exussr"}, "exussr");
  // Plain "sa" is not listed here because it is the code for Saudi Arabia further down.
  add_same(t, {"southamerica", "sa_group", "latinamerica"}, "southamerica");
  add_same(t, {"na", "northamerica", "northamerican"}, "na");
  add_same(t, {"kr", "korea", "korean", "southkorea", "korearepublic", "kor", "krkr"}, "korea");
  add_same(t, {"cn", "china", "chinese", "chinacn", "chn"}, "china");
  add_same(t, {"jp", "japan", "japanese", "jpn"}, "japan");
  add_same(t, {"univ", "universal", "all", "global", "world"}, "univ");
  // A code may appear under one prefix only, since the lookup maps keep the first entry for an
  // alias and ignore later ones. The key for "ro" comes out as "euro", so that token stands for
  // Romania and not for Europe.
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
  // "ge" is Georgia here; Germany is "de" above.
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
  // The key repeats the prefix as the country part, in line with "ukgg" or "ukje"; "uk" alone is
  // an alias and not a key.
  add_same(t, {"gb", "uk", "unitedkingdom", "britain", "greatbritain"}, "ukuk");
  add_prefixed(t, "uk", {"gg", "gi", "je"});
  add_pairs(t, {{"guernsey", "ukgg"}, {"gibraltar", "ukgi"}, {"jersey", "ukje"}});
  // These keys start with "northamerica" although the group's own key is "na", so the group cannot
  // be found by cutting a country key. "america" means the United States, not the continent.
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

const std::unordered_map<std::string, std::string>& alias_index() {
  // A function-local static is built once, on the first call, even with several threads. It calls
  // alias_table() and so does not depend on the order in which globals are initialised.
  static const std::unordered_map<std::string, std::string> index = [] {
    std::unordered_map<std::string, std::string> m;
    for (const auto& [alias, key] : alias_table()) m.emplace(alias, key);
    return m;
  }();
  return index;
}

// Every token the vocabulary accepts, with its region key. Aliases are listed already
// normalised except "sa_group", so each one is brought to its token here: what a user types is
// compared token to token.
const std::unordered_map<std::string, std::string>& known_tokens() {
  static const std::unordered_map<std::string, std::string> known = [] {
    std::unordered_map<std::string, std::string> m;
    for (const auto& [alias, key] : alias_table()) {
      std::string token;
      for (char c : alias) {
        if (c != '_' && c != ' ' && c != '-') token += c;
      }
      // emplace keeps an existing entry, so the earlier alias in the table wins over a later
      // duplicate.
      m.emplace(token, key);
      // Keys count as input too: "eude" is accepted and maps to itself.
      m.emplace(key, key);
    }
    // The groups are all keys in the table already, so this adds an entry only if a group is ever
    // listed without an alias.
    for (const auto& g : group_names()) m.emplace(g, g);
    return m;
  }();
  return known;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& alias_table() {
  static const Table table = build_table();
  return table;
}

// "southamerica" is a key in the alias table but not in this list; the vocabulary still accepts it
// through the table.
const std::vector<std::string>& group_names() {
  static const std::vector<std::string> groups = {"univ", "euplus", "eu",  "exussr",
                                                  "asia", "africa", "oceania", "na",
                                                  "korea", "china", "japan"};
  return groups;
}

std::string region_token(const pyb::handle& text) {
  // Python's own lower() and strip() give the full Unicode case mapping and white space set.
  pyb::object s = text.attr("lower")().attr("strip")();
  // Runs after strip(), which removes white space of any kind at the ends; inside the text only
  // the plain space goes. "South-Korea" becomes "southkorea" and "SA_Group" becomes "sagroup".
  s = s.attr("replace")("_", "").attr("replace")(" ", "").attr("replace")("-", "");
  // The plus sign is spelled out and not dropped, otherwise "EU+" would end up as "eu", a
  // different region.
  s = s.attr("replace")("+", "plus");
  return s.cast<std::string>();
}

// An unknown token comes back unchanged, and so does a country key such as "eude", so the result
// does not tell whether the token was known; is_known_token does. Aliases match as the table
// spells them: "sagroup" stays as it is here, while vocabulary_key gives "southamerica".
std::string resolve_token(const std::string& token) {
  const auto& index = alias_index();
  auto it = index.find(token);
  return it == index.end() ? token : it->second;
}

bool is_known_token(const std::string& token) { return known_tokens().count(token) != 0; }

std::string vocabulary_key(const std::string& token) {
  const auto& known = known_tokens();
  auto it = known.find(token);
  return it == known.end() ? token : it->second;
}

// The built-in vocabulary is asked first, so for a known name the recogniser is not touched at
// all. `ocr` may be None, which leaves only the vocabulary.
bool is_known_region(const pyb::handle& name, const pyb::handle& ocr) {
  const std::string token = region_token(name);
  if (is_known_token(token)) return true;
  // A model may carry regions of its own; the server lists them, so they are accepted too.
  if (ocr.is_none()) return false;
  pyb::object listed;
  try {
    listed = pyb::getattr(ocr, "available_regions", pyb::none());
  } catch (pyb::error_already_set& e) {
    // A recogniser that cannot list its regions (not loaded yet) adds none.
    if (!e.matches(PyExc_Exception)) throw;
    return false;
  }
  if (listed.is_none()) return false;
  for (pyb::handle region : listed) {
    // Entries that are not strings are skipped, since region_token calls string methods on them.
    // Both sides are normalised, so a listed "My_Region" matches a typed "my region".
    if (pyb::isinstance<pyb::str>(region) && region_token(region) == token) return true;
  }
  return false;
}

// The text is quoted just as given, so pass what the user typed and not its token.
std::string unsupported_message(const std::string& as_passed) {
  return "Unsupported region '" + as_passed +
         "'. Use a 2-letter country code (de, kr, us...), country name (germany, korea...), or "
         "region (eu, na, kr, cn, jp, univ).";
}

}  // namespace zv::regions
