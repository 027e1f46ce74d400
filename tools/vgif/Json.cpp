#include "Json.h"

#include <cstdio>

#include "Utf.h"

namespace vgif {

namespace {

using Vantor::Utf::kByteSurrogateFirst;
using Vantor::Utf::kByteSurrogateLast;

bool IsByteSurrogate(uint32_t c) {
  return c >= kByteSurrogateFirst && c <= kByteSurrogateLast;
}

// The four hexadecimal digits at text[at], when there are four.
std::optional<uint32_t> Hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  uint32_t value = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const char c = text[k];
    const uint32_t digit = c >= '0' && c <= '9'   ? uint32_t(c - '0')
                           : c >= 'a' && c <= 'f' ? uint32_t(c - 'a' + 10)
                           : c >= 'A' && c <= 'F' ? uint32_t(c - 'A' + 10)
                                                  : 16;
    if (digit == 16) return std::nullopt;
    value = value * 16 + digit;
  }
  return value;
}

// The library refuses a lone surrogate, so "\udcXX" cannot reach it as it
// is. Before parsing, every backslash the strings hold is doubled and each
// "\udcXX" loses its escape (it becomes the six characters "\udcXX" of the
// parsed string); after parsing, a doubled backslash is one again and a
// single one starts a byte. Nothing else of the text changes, so the library
// still judges everything else.
std::string MarkByteEscapes(std::string_view text, bool* marked) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char escaped = text[i + 1];
    const std::optional<uint32_t> code = escaped == 'u' ? Hex4(text, i + 2) : std::nullopt;
    if (escaped == '\\' || code == 0x5Cu) {
      out += "\\\\\\\\";
      i += escaped == '\\' ? 1 : 5;
      *marked = true;
    } else if (code && *code >= 0xD800 && *code < 0xDC00 && text.substr(i + 6, 2) == "\\u") {
      // A pair of surrogates is one character beyond U+FFFF: left to the library.
      out.append(text.substr(i, 12));
      i += 11;
    } else if (code && IsByteSurrogate(*code)) {
      out += "\\\\";
      out.append(text.substr(i + 1, 5));
      i += 5;
      *marked = true;
    } else {
      out.append(text.substr(i, 2));
      i += 1;
    }
  }
  return out;
}

std::string UnmarkByteEscapes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (const std::optional<uint32_t> code = Hex4(text, i + 2)) {
      out += char(*code - 0xDC00);
      i += 5;
    }
  }
  return out;
}

// The library's own tree builder, with the marks taken off every string and
// key as it comes and the depth bounded.
class Builder : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  Builder(Json& result, bool marked) : Base(result, false), marked_(marked) {}
  bool string(std::string& s) { return Unmark(s), Base::string(s); }
  bool key(std::string& s) { return Unmark(s), Base::key(s); }
  bool start_object(std::size_t n) { return ++depth_ <= kMaxJsonDepth && Base::start_object(n); }
  bool start_array(std::size_t n) { return ++depth_ <= kMaxJsonDepth && Base::start_array(n); }
  bool end_object() { return --depth_, Base::end_object(); }
  bool end_array() { return --depth_, Base::end_array(); }

 private:
  void Unmark(std::string& s) const {
    if (marked_) s = UnmarkByteEscapes(s);
  }
  bool marked_;
  size_t depth_ = 0;
};

void AppendJsonString(std::string& out, const std::string& bytes) {
  out.reserve(out.size() + bytes.size() + 2);
  out += '"';
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < bytes.size();) {
    uint32_t c = 0;
    i += Vantor::Utf::DecodeOne(s + i, bytes.size() - i, &c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7F || IsByteSurrogate(c)) {
      // A byte that is not UTF-8 comes as U+DC80 + (byte - 0x80): a lone
      // surrogate, which no UTF-8 text holds, so that a reader tells
      // "\udce9" (the byte 0xE9) from "\u00e9" or "é" (the UTF-8 name).
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", unsigned(c));
      out += buffer;
    } else {
      Vantor::Utf::AppendUtf8(out, c);
    }
  }
  out += '"';
}

// The value appended to `out` as it is made, with no text of its own for
// each member: an object of many members, or a long string, is not copied
// again into every text that holds it.
void AppendJson(std::string& out, const Json& value) {
  if (value.is_object()) {
    out += '{';
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) out += ", ";
      AppendJsonString(out, it.key());
      out += ": ";
      AppendJson(out, *it);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (size_t i = 0; i < value.size(); ++i) {
      if (i) out += ", ";
      AppendJson(out, value[i]);
    }
    out += ']';
  } else if (value.is_string()) {
    AppendJsonString(out, value.get_ref<const std::string&>());
  } else if (value.is_number_unsigned()) {
    // Numbers, flags and null as the library writes them, without the
    // serializer and its buffer that dump() makes for every value.
    out += std::to_string(value.get<uint64_t>());
  } else if (value.is_number_integer()) {
    out += std::to_string(value.get<int64_t>());
  } else if (value.is_boolean()) {
    out += value.get<bool>() ? "true" : "false";
  } else if (value.is_null()) {
    out += "null";
  } else {
    out += value.dump();
  }
}

}  // namespace

std::string JsonString(const std::string& bytes) {
  std::string out;
  AppendJsonString(out, bytes);
  return out;
}

std::string JsonText(const Json& value) {
  std::string out;
  AppendJson(out, value);
  return out;
}

void AppendJsonText(std::string& out, const Json& value) {
  AppendJson(out, value);
}

std::optional<Json> ParseJson(std::string_view text) {
  bool marked = false;
  const std::string input = MarkByteEscapes(text, &marked);
  Json result;
  Builder builder(result, marked);
  if (!Json::sax_parse(input, &builder) || result.is_discarded()) return std::nullopt;
  return result;
}

}  // namespace vgif
