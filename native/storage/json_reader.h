#pragma once
// A small reader for the JSON texts the history database stores (the host runtime's JSON
// encoder output: NaN, Infinity and -Infinity included). Used by the search filters, which run
// without the GIL; rows handed back to callers are decoded by the host runtime's own decoder.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::storage {

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0.0;
  // Strings decoded to UTF-8 (a lone surrogate kept as its 3-byte form); for numbers, literals
  // and the like, the token as written.
  std::string text;
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;
};

// Parses a whole text; nullopt when it is not valid JSON.
std::optional<JsonValue> parse_json(std::string_view text);

// Lower-cases ASCII letters only, as SQLite's LIKE compares.
std::string ascii_fold(std::string_view s);

// True when `needle_folded` (already folded) occurs in `haystack` compared with ASCII case
// folding.
bool contains_folded(std::string_view haystack, std::string_view needle_folded);

}  // namespace zv::storage
