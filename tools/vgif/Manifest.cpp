#include "Manifest.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "CommandSupport.h"
#include "JsonReader.h"

namespace vgif {

using namespace Vantor::Gif;

namespace {

std::string Optional(const std::optional<uint32_t>& value) {
  return value ? std::to_string(*value) : "null";
}

std::string Color(const Rgb& c) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

// A comment as a JSON member: text when the JSON string reads back as the
// same bytes (JsonString escapes bytes that are not UTF-8 so that they do),
// its bytes in hexadecimal otherwise, so that it comes back byte for byte.
std::string CommentMember(const std::string& key, const std::optional<std::string>& comment) {
  if (!comment) return "\"" + key + "\": null";
  const std::string text = JsonString(*comment);
  const std::optional<Json> back = JsonParser(text).Parse();
  if (back && back->text == *comment) return "\"" + key + "\": " + text;
  std::string hex;
  for (unsigned char c : *comment) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", c);
    hex += pair;
  }
  return "\"" + key + "_hex\": \"" + hex + "\"";
}

struct Reader {
  std::string path;

  [[noreturn]] void Fail(const std::string& what) const {
    throw Error(path, 0, "not a usable manifest: " + what);
  }
  const Json& Field(const Json& object, const std::string& key, const std::string& where) const {
    if (object.kind != Json::Object) Fail(where + " is not an object");
    if (!object.Has(key)) Fail(where + " has no \"" + key + "\"");
    return object[key];
  }
  int64_t Integer(const Json& value, const std::string& what, int64_t low, int64_t high) const {
    if (value.kind != Json::Number || value.number != std::floor(value.number) ||
        value.number < double(low) || value.number > double(high))
      Fail(what + " must be a whole number from " + std::to_string(low) + " to " +
           std::to_string(high));
    return int64_t(value.number);
  }
  std::optional<int64_t> MaybeInteger(const Json& value, const std::string& what, int64_t low,
                                      int64_t high) const {
    if (value.kind == Json::Null) return std::nullopt;
    return Integer(value, what, low, high);
  }
  bool Boolean(const Json& value, const std::string& what) const {
    if (value.kind != Json::Bool) Fail(what + " must be true or false");
    return value.boolean;
  }
  // "KEY" as text, or "KEY_hex" as the bytes in hexadecimal; empty when neither is there.
  std::optional<std::string> Comment(const Json& object, const std::string& key,
                                     const std::string& what) const {
    if (object.Has(key)) return MaybeText(object[key], what);
    if (!object.Has(key + "_hex")) return std::nullopt;
    const Json& hex = object[key + "_hex"];
    if (hex.kind != Json::String || hex.text.size() % 2 != 0)
      Fail(what + " in hexadecimal must have two digits a byte");
    std::string bytes;
    for (size_t i = 0; i < hex.text.size(); i += 2) {
      unsigned byte = 0;
      char end = 0;
      if (std::sscanf(hex.text.substr(i, 2).c_str(), "%2x%c", &byte, &end) != 1)
        Fail(what + " in hexadecimal holds something else than hexadecimal digits");
      bytes += char(byte);
    }
    return bytes;
  }
  std::optional<std::string> MaybeText(const Json& value, const std::string& what) const {
    if (value.kind == Json::Null) return std::nullopt;
    if (value.kind != Json::String) Fail(what + " must be a string or null");
    return value.text;
  }
  Rgb Colour(const Json& value, const std::string& what) const {
    const std::string& t = value.text;
    unsigned r = 0, g = 0, b = 0;
    char end = 0;
    if (value.kind != Json::String || t.size() != 7 ||
        std::sscanf(t.c_str(), "#%2x%2x%2x%c", &r, &g, &b, &end) != 3)
      Fail(what + " must be a colour written #rrggbb");
    return Rgb{uint8_t(r), uint8_t(g), uint8_t(b)};
  }
};

}  // namespace

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ManifestText(const Manifest& m) {
  const ExactHead& h = m.head;
  std::ostringstream out;
  out << "{\n  \"screen\": {\"width\": " << h.screenWidth << ", \"height\": " << h.screenHeight
      << "},\n  \"bits_per_pixel\": " << h.bitsPerPixel << ",\n  \"loop\": "
      << Optional(h.loopCount ? std::optional<uint32_t>(*h.loopCount) : std::nullopt)
      << ",\n  \"background_index\": "
      << Optional(h.backgroundIndex ? std::optional<uint32_t>(*h.backgroundIndex) : std::nullopt)
      << ",\n  \"global_palette\": ";
  if (h.globalPalette.empty()) {
    out << "null";
  } else {
    out << "[";
    for (size_t i = 0; i < h.globalPalette.size(); ++i)
      out << (i ? (i % 8 ? ", " : ",\n    ") : "\n    ") << '"' << Color(h.globalPalette[i]) << '"';
    out << "\n  ]";
  }
  const auto& first = m.pages.empty() ? std::nullopt : m.pages.front().page.comment;
  out << ",\n  " << CommentMember("comment", first) << ",\n  \"pages\": [";
  for (size_t i = 0; i < m.pages.size(); ++i) {
    const ManifestPage& p = m.pages[i];
    const PageAttributes& a = p.page.attributes;
    out << (i ? ",\n" : "\n") << "    {\"file\": " << JsonString(p.file) << ", \"left\": " << a.left
        << ", \"top\": " << a.top << ", \"delay_ms\": " << a.delayMs
        << ", \"disposal\": " << a.disposal << ", \"transparent_index\": "
        << Optional(a.transparentIndex ? std::optional<uint32_t>(*a.transparentIndex)
                                       : std::nullopt)
        << ", \"user_input\": " << (a.userInput ? "true" : "false")
        << ", \"interlaced\": " << (p.page.interlaced ? "true" : "false")
        << ", \"palette_local\": " << (p.page.localPalette ? "true" : "false");
    if (p.plainText) out << ", \"plain_text\": true";
    // Page 1's comment is the file's, above.
    if (i > 0 && p.page.comment) out << ", " << CommentMember("comment", p.page.comment);
    out << "}";
  }
  out << "\n  ]\n}\n";
  return out.str();
}

Manifest ReadManifest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(path, 0, "cannot open: " + std::string(std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw Error(path, 0, "cannot read: " + std::string(std::strerror(errno)));
  const std::string bytes = text.str();
  const std::optional<Json> parsed = JsonParser(bytes).Parse();
  Reader r{path};
  if (!parsed) r.Fail("it is not JSON");
  const Json& j = *parsed;
  Manifest m;
  ExactHead& h = m.head;
  const Json& screen = r.Field(j, "screen", "the manifest");
  h.screenWidth = uint32_t(r.Integer(r.Field(screen, "width", "screen"), "screen width", 0, 65535));
  h.screenHeight =
      uint32_t(r.Integer(r.Field(screen, "height", "screen"), "screen height", 0, 65535));
  if (j.Has("bits_per_pixel"))
    h.bitsPerPixel = int32_t(r.Integer(j["bits_per_pixel"], "bits_per_pixel", 1, 8));
  if (j.Has("loop"))
    if (auto loop = r.MaybeInteger(j["loop"], "loop", 0, 65535)) h.loopCount = uint16_t(*loop);
  if (j.Has("background_index"))
    if (auto bg = r.MaybeInteger(j["background_index"], "background_index", 0, 255))
      h.backgroundIndex = uint8_t(*bg);
  if (j.Has("global_palette") && j["global_palette"].kind != Json::Null) {
    const Json& table = j["global_palette"];
    if (table.kind != Json::Array || table.items.empty() || table.items.size() > 256)
      r.Fail("global_palette must be a list of 1 to 256 colours");
    for (const Json& c : table.items) h.globalPalette.push_back(r.Colour(c, "a global colour"));
  }
  const std::optional<std::string> fileComment = r.Comment(j, "comment", "comment");
  const Json& pages = r.Field(j, "pages", "the manifest");
  if (pages.kind != Json::Array || pages.items.empty()) r.Fail("pages must be a list of pages");
  for (size_t i = 0; i < pages.items.size(); ++i) {
    const Json& p = pages.items[i];
    const std::string where = "page " + std::to_string(i + 1);
    ManifestPage out;
    const Json& file = r.Field(p, "file", where);
    if (file.kind != Json::String || file.text.empty()) r.Fail(where + " names no file");
    out.file = file.text;
    PageAttributes& a = out.page.attributes;
    if (p.Has("left")) a.left = int32_t(r.Integer(p["left"], where + " left", 0, 65535));
    if (p.Has("top")) a.top = int32_t(r.Integer(p["top"], where + " top", 0, 65535));
    if (p.Has("delay_ms"))
      a.delayMs = uint32_t(r.Integer(p["delay_ms"], where + " delay_ms", 0, 655350));
    if (p.Has("disposal"))
      a.disposal = uint32_t(r.Integer(p["disposal"], where + " disposal", 0, 7));
    if (p.Has("transparent_index"))
      if (auto t = r.MaybeInteger(p["transparent_index"], where + " transparent_index", 0, 255))
        a.transparentIndex = uint8_t(*t);
    if (p.Has("user_input")) a.userInput = r.Boolean(p["user_input"], where + " user_input");
    if (p.Has("interlaced"))
      out.page.interlaced = r.Boolean(p["interlaced"], where + " interlaced");
    if (p.Has("palette_local"))
      out.page.localPalette = r.Boolean(p["palette_local"], where + " palette_local");
    if (!out.page.localPalette && h.globalPalette.empty())
      r.Fail(where + " uses the global palette, but the manifest has none");
    out.page.comment = r.Comment(p, "comment", where + " comment");
    if (i == 0 && !out.page.comment) out.page.comment = fileComment;
    m.pages.push_back(std::move(out));
  }
  return m;
}

}  // namespace vgif
