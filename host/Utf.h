// UTF-8 and UTF-16 as the kernel, the host library and the tools read and
// write them. A name on this system is a string of bytes that is usually,
// but not always, UTF-8; the kernel takes UTF-16 names. Valid UTF-8 maps to
// its characters, and every other byte b to the lone surrogate 0xDC00 + b,
// which no valid UTF-8 can produce, so that turning the UTF-16 name back
// gives the very bytes it came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace Vantor::Utf {

constexpr uint32_t kByteSurrogateFirst = 0xDC80;  // stands for byte 0x80
constexpr uint32_t kByteSurrogateLast = 0xDCFF;   // stands for byte 0xFF

// Reads one character at `s[0]` of `n` (n > 0) bytes; returns the bytes it
// takes (1 for a byte that does not start valid UTF-8, which gives its lone
// surrogate). Overlong forms, surrogates and values above U+10FFFF are not
// valid.
inline size_t DecodeOne(const unsigned char* s, size_t n, uint32_t* code) {
  const uint32_t c = s[0];
  const size_t extra = c < 0x80         ? 0
                       : (c >> 5) == 6  ? 1
                       : (c >> 4) == 14 ? 2
                       : (c >> 3) == 30 ? 3
                                        : 4;
  if (extra == 0) {
    *code = c;
    return 1;
  }
  static constexpr uint32_t kMinimum[4] = {0, 0x80, 0x800, 0x10000};
  bool valid = extra < 4 && extra < n;
  uint32_t value = c & (0x3Fu >> extra);
  for (size_t k = 1; valid && k <= extra; ++k) {
    valid = (s[k] & 0xC0) == 0x80;
    value = (value << 6) | (s[k] & 0x3Fu);
  }
  if (valid && value >= kMinimum[extra] && value <= 0x10FFFF &&
      !(value >= 0xD800 && value <= 0xDFFF)) {
    *code = value;
    return extra + 1;
  }
  *code = 0xDC00 + c;
  return 1;
}

// Appends a character (not a surrogate) as UTF-8.
inline void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Bytes (a file name from the command line) to the kernel's UTF-16.
inline std::u16string BytesToUtf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < bytes.size();) {
    uint32_t c = 0;
    i += DecodeOne(s + i, bytes.size() - i, &c);
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(char16_t(0xD800 + (c >> 10)));
      out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(char16_t(c));
    }
  }
  return out;
}

// The kernel's UTF-16 back to bytes for the operating system. A lone
// surrogate that stands for a byte becomes that byte; any other lone
// surrogate, which no byte string gives, becomes U+FFFD.
inline std::string Utf16ToBytes(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // ASCII, most of every path, goes four characters at a time.
    while (i + 4 <= text.size()) {
      uint64_t four;
      std::memcpy(&four, text.data() + i, sizeof four);
      if (four & 0xFF80FF80FF80FF80u) break;
      const char bytes[4] = {char(text[i]), char(text[i + 1]), char(text[i + 2]),
                             char(text[i + 3])};
      out.append(bytes, 4);
      i += 4;
    }
    if (i == text.size()) break;
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= kByteSurrogateFirst && c <= kByteSurrogateLast) {
      out += char(c - 0xDC00);
      continue;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

}  // namespace Vantor::Utf
