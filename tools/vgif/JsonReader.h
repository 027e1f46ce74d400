// A small JSON reader: the manifests that vgif create reads, and the tool's
// --json output in its tests.
#pragma once

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Utf.h"

namespace vgif {

// Parses JSON text into a tree of Json values by recursive descent. JsonParser::Parse() asks
// Value() for the outermost value; Value() calls itself for members and items, and Str(),
// Literal() and Hex4() for the pieces. They all move one shared position, i_, forward through the
// text and report failure as false, which passes up until Parse() returns empty. In a Json, kind
// tells which of the other members holds the value. Json.h gives the name vgif::Json to another
// type, so one source file cannot include both headers.
struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  const Json& operator[](const std::string& key) const {
    // An absent key gives this shared Null value, so chained lookups such as j["a"]["b"] work even
    // when "a" is not there; Has() tells an absent key from a null one.
    static const Json missing;
    auto it = fields.find(key);
    return it == fields.end() ? missing : it->second;
  }
  // Unlike the lookup by key, an index past the end throws std::out_of_range.
  const Json& operator[](size_t i) const { return items.at(i); }
  bool Has(const std::string& key) const { return fields.count(key) > 0; }
  int64_t Int() const { return int64_t(number); }
};

// Holds a reference to the text, not a copy: the string must outlive the parser. i_ is not set
// back, so a parser serves for one Parse().
class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : s_(text) {}
  // Empty when the text is not one complete JSON value.
  std::optional<Json> Parse() {
    Json value;
    if (!Value(value)) return std::nullopt;
    // Space after the value is allowed, anything else is not: "1 2" stops at the 2 and is refused.
    Space();
    if (i_ != s_.size()) return std::nullopt;
    return value;
  }

 private:
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r'))
      ++i_;
  }
  bool Literal(const char* word) {
    size_t n = std::char_traits<char>::length(word);
    if (s_.compare(i_, n, word) != 0) return false;
    i_ += n;
    return true;
  }
  bool Hex4(unsigned* code) {
    if (i_ + 4 > s_.size()) return false;
    // strtoul alone would also take a sign or leading spaces, so each character is checked first.
    for (size_t k = 0; k < 4; ++k)
      if (!std::isxdigit(static_cast<unsigned char>(s_[i_ + k]))) return false;
    *code = unsigned(std::strtoul(s_.substr(i_, 4).c_str(), nullptr, 16));
    i_ += 4;
    return true;
  }
  bool Str(std::string& out) {
    if (s_[i_] != '"') return false;
    ++i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          unsigned code = 0;
          if (!Hex4(&code)) return false;
          // A pair of surrogates is one character beyond U+FFFF.
          if (code >= 0xD800 && code < 0xDC00 && s_.compare(i_, 2, "\\u") == 0) {
            const size_t pair = i_;
            unsigned low = 0;
            i_ += 2;
            if (Hex4(&low) && low >= 0xDC00 && low <= 0xDFFF) {
              Vantor::Utf::AppendUtf8(out, 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
              break;
            }
            // The second escape is no low surrogate: go back to its backslash, so that the next
            // turn of the loop reads it by itself.
            i_ = pair;
          }
          // \udc80 to \udcff stand for the bytes 0x80 to 0xFF that are not
          // UTF-8 (see JsonString): they read back as those bytes.
          if (code >= Vantor::Utf::kByteSurrogateFirst && code <= Vantor::Utf::kByteSurrogateLast) {
            out += char(code - 0xDC00);
            break;
          }
          if (code < 0x80) {
            out += char(code);
          } else if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
            out += char(0x80 | (code & 0x3F));
          } else {
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
          }
          break;
        }
        default:
          return false;
      }
    }
    // The loop also ends when the text does; without a closing quote the string is refused.
    if (i_ >= s_.size()) return false;
    ++i_;
    return true;
  }
  bool Value(Json& v) {
    // Nesting deeper than any manifest needs is refused rather than recursed into.
    struct Depth {
      size_t& d;
      explicit Depth(size_t& depth) : d(++depth) {}
      ~Depth() { --d; }
    } depth(depth_);
    if (depth_ > 64) return false;
    Space();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{') {
      v.kind = Json::Object;
      ++i_;
      Space();
      if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
      for (;;) {
        Space();
        std::string key;
        if (i_ >= s_.size() || !Str(key)) return false;
        Space();
        if (i_ >= s_.size() || s_[i_] != ':') return false;
        ++i_;
        if (!Value(v.fields[key])) return false;
        Space();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
        return false;
      }
    }
    if (c == '[') {
      v.kind = Json::Array;
      ++i_;
      Space();
      if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
      for (;;) {
        // The item is parsed in place. The reference stays good because the nested call adds only
        // to the item's own vector. After a comma a value must follow: in "[1,]" the nested call
        // meets "]" and fails.
        v.items.emplace_back();
        if (!Value(v.items.back())) return false;
        Space();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
        return false;
      }
    }
    if (c == '"') return v.kind = Json::String, Str(v.text);
    if (Literal("true")) return v.kind = Json::Bool, v.boolean = true, true;
    if (Literal("false")) return v.kind = Json::Bool, true;
    if (Literal("null")) return v.kind = Json::Null, true;
    char* end = nullptr;
    v.number = std::strtod(s_.c_str() + i_, &end);
    // Whatever matched nothing above ends here; when strtod takes no character, it is no value at
    // all.
    if (end == s_.c_str() + i_) return false;
    v.kind = Json::Number;
    i_ = size_t(end - s_.c_str());
    return true;
  }

  const std::string& s_;
  size_t i_ = 0;
  size_t depth_ = 0;
};

}  // namespace vgif
