/*
 * Turns stored JSON text into a tree of JsonValue and does the ASCII case-insensitive substring
 * test that the history search applies to it. parse_json runs one Parser by recursive descent; its
 * methods share a single cursor, and each moves it past what it has read. A false from any value
 * method gives up the whole document, so no partial tree reaches the caller. Numbers, booleans and
 * null keep their spelling in text beside the typed value, which lets a search match them like
 * strings. The needle must go through ascii_fold before contains_folded, which folds only the
 * haystack.
 */
#include "storage/json_reader.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace zv::storage {

namespace {

// Holds a view, not a copy, so the text must outlive the parser. The cursor is not reset between
// documents: use one instance per text.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // The text must be exactly one value with optional whitespace around it: "[1] x" stops at
  // position 4 of 5 and fails.
  bool parse_document(JsonValue& out) {
    skip_ws();
    if (!parse_value(out, 0)) return false;
    skip_ws();
    return pos_ == s_.size();
  }

 private:
  // Bounds the recursion, so that deeply nested text fails instead of exhausting the stack. The
  // root has depth 0, and a value at depth 201 is refused.
  static constexpr int kMaxDepth = 200;

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  // Moves the cursor only on success. There is no check of what follows the word: "trueX" matches
  // here, and the leftover X fails in the caller.
  bool match(std::string_view word) {
    if (s_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  // The first character alone picks the kind, so callers skip whitespace beforehand.
  bool parse_value(JsonValue& out, int depth) {
    if (depth > kMaxDepth || pos_ >= s_.size()) return false;
    char c = s_[pos_];
    switch (c) {
      case '{':
        return parse_object(out, depth);
      case '[':
        return parse_array(out, depth);
      case '"':
        out.kind = JsonValue::Kind::String;
        return parse_string(out.text);
      case 't':
        if (!match("true")) return false;
        out.kind = JsonValue::Kind::Bool;
        out.boolean = true;
        out.text = "true";
        return true;
      case 'f':
        if (!match("false")) return false;
        out.kind = JsonValue::Kind::Bool;
        out.text = "false";
        return true;
      case 'n':
        if (!match("null")) return false;
        out.kind = JsonValue::Kind::Null;
        out.text = "null";
        return true;
      // NaN and the infinities are outside standard JSON but accepted. NaN compares false with
      // every bound, so it never satisfies a minimum confidence.
      case 'N':
        if (!match("NaN")) return false;
        out.kind = JsonValue::Kind::Number;
        out.number = std::numeric_limits<double>::quiet_NaN();
        out.text = "NaN";
        return true;
      case 'I':
        if (!match("Infinity")) return false;
        out.kind = JsonValue::Kind::Number;
        out.number = std::numeric_limits<double>::infinity();
        out.text = "Infinity";
        return true;
      default:
        return parse_number(out);
    }
  }

  // Also the fallback for every unknown first character, which fails for want of a digit.
  bool parse_number(JsonValue& out) {
    size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') {
      ++pos_;
      if (match("Infinity")) {
        out.kind = JsonValue::Kind::Number;
        out.number = -std::numeric_limits<double>::infinity();
        out.text = "-Infinity";
        return true;
      }
    }
    auto digits = [&] {
      size_t b = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - b;
    };
    if (pos_ >= s_.size()) return false;
    // A leading zero stands alone: "01" yields 0 and leaves the 1, which the caller then rejects.
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return false;
    }
    out.kind = JsonValue::Kind::Number;
    out.text = std::string(s_.substr(start, pos_ - start));
    // strtod needs a terminated string, which the view does not promise; hence the copy in text.
    out.number = std::strtod(out.text.c_str(), nullptr);
    return true;
  }

  // Writes UTF-8: U+00E9 becomes C3 A9. An unpaired surrogate takes the 3-byte form, D800 giving
  // ED A0 80.
  static void append_code_point(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // On failure the cursor may have moved partway; the caller restores it or gives up.
  bool hex4(unsigned& v) {
    if (pos_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      // Raw control characters must be escaped. Without the cast, UTF-8 bytes would be negative
      // where char is signed and fail here too.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            size_t save = pos_;
            pos_ += 2;
            unsigned lo = 0;
            if (hex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
              // Joins a surrogate pair: D83D and DE00 give 10000 + F400 + 200 = 1F600 (hex).
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // Not a low surrogate: go back, so that the loop reads the second escape on its own.
              pos_ = save;
            }
          }
          append_code_point(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool parse_array(JsonValue& out, int depth) {
    ++pos_;
    out.kind = JsonValue::Kind::Array;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      JsonValue item;
      // After a comma a value is required, so "[1,]" fails here.
      if (!parse_value(item, depth + 1)) return false;
      out.items.push_back(std::move(item));
      skip_ws();
      if (pos_ >= s_.size()) return false;
      char c = s_[pos_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool parse_object(JsonValue& out, int depth) {
    ++pos_;
    out.kind = JsonValue::Kind::Object;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
      skip_ws();
      JsonValue value;
      if (!parse_value(value, depth + 1)) return false;
      // A repeated key keeps its first place and takes the last value, as the decoder that
      // returns rows to callers does.
      bool replaced = false;
      for (auto& m : out.members) {
        if (m.first == key) {
          m.second = std::move(value);
          replaced = true;
          break;
        }
      }
      if (!replaced) out.members.emplace_back(std::move(key), std::move(value));
      skip_ws();
      if (pos_ >= s_.size()) return false;
      char c = s_[pos_++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Empty text gives nullopt as well. Callers choose what that means: plates_match keeps such a row,
// confidence_reaches drops it.
std::optional<JsonValue> parse_json(std::string_view text) {
  JsonValue v;
  Parser p(text);
  if (!p.parse_document(v)) return std::nullopt;
  return v;
}

// Bytes outside A to Z stay as they are, so UTF-8 sequences survive and accented letters remain
// case-sensitive.
std::string ascii_fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains_folded(std::string_view haystack, std::string_view needle_folded) {
  if (needle_folded.empty()) return true;
  // Keeps the unsigned subtraction below from wrapping around.
  if (needle_folded.size() > haystack.size()) return false;
  // Last start that still fits, inclusive: "c1" in "ABC12" gives 3, and the match is found at 2.
  size_t last = haystack.size() - needle_folded.size();
  for (size_t i = 0; i <= last; ++i) {
    size_t k = 0;
    for (; k < needle_folded.size(); ++k) {
      char c = haystack[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != needle_folded[k]) break;
    }
    if (k == needle_folded.size()) return true;
  }
  return false;
}

}  // namespace zv::storage
