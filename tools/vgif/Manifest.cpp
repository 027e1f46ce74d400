/*
 * Writes a Manifest as the text of a JSON file and reads such a file back into a Manifest.
 * ManifestText() builds the head as one Json object, lays it out a member a line, then makes and
 * appends the pages one by one. ReadManifest() parses the whole file first, then takes each member
 * through Reader, whose checks throw an Error with the file's path at the first value that does
 * not fit. The two must agree on member names, on null for "none", and on the file's comment being
 * page 1's.
 */
#include "Manifest.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "CommandSupport.h"
#include "Json.h"

namespace vgif {

using namespace Vantor::Gif;

namespace {

// No value becomes null while a value of 0 stays 0, so that colour index 0 is not mistaken for "no
// index". MaybeInteger() reads the null back as empty.
template <typename T>
Json Optional(const std::optional<T>& value) {
  return value ? Json(uint32_t(*value)) : Json(nullptr);
}

std::string Color(const Rgb& c) {
  // Room for "#", six digits and the final zero: {255, 128, 0} gives "#ff8000", the form
  // Reader::Colour() takes.
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

// A comment as a JSON member of `object`: text when the JSON string reads
// back as the same bytes (JsonString escapes bytes that are not UTF-8 so that
// they do), its bytes in hexadecimal otherwise, so that it comes back byte
// for byte.
void AddComment(Json& object, const std::string& key, const std::optional<std::string>& comment) {
  if (!comment) {
    object[key] = nullptr;
    return;
  }
  // Tries the real round trip instead of guessing which bytes survive it.
  const std::optional<Json> back = ParseJson(JsonString(*comment));
  if (back && back->is_string() && back->get_ref<const std::string&>() == *comment) {
    object[key] = *comment;
    return;
  }
  std::string hex;
  for (unsigned char c : *comment) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", c);
    hex += pair;
  }
  // Only one of the two members is written: the bytes 47 49 go out as "4749" under "comment_hex",
  // and no "comment" is there to hide it from Reader::Comment(), which looks for the plain key
  // first.
  object[key + "_hex"] = hex;
}

// An array of pages.json, `perLine` items on each line of its own.
std::string ArrayOnLines(const Json& array, size_t perLine) {
  // With 8 a line, item 0 opens the first line, items 1 to 7 follow after ", ", and item 8 starts
  // a new line since 8 % 8 is 0. perLine must not be 0.
  std::string out = "[";
  for (size_t i = 0; i < array.size(); ++i)
    out += (i ? (i % perLine ? ", " : ",\n    ") : "\n    ") + JsonText(array[i]);
  return out + "\n  ]";
}

// The checks for one manifest; path serves the error text. Since Fail() never returns, code after
// a failed check may rely on the value being good. The `what` and `where` arguments name the
// member in the message, such as "page 3 left".
struct Reader {
  std::string path;

  [[noreturn]] void Fail(const std::string& what) const {
    throw Error(path, 0, "not a usable manifest: " + what);
  }
  const Json& Field(const Json& object, const std::string& key, const std::string& where) const {
    // The order matters: the library's const operator[] must not be asked for a key that is
    // absent. The reference returned points into the parsed document and lives no longer than it.
    if (!object.is_object()) Fail(where + " is not an object");
    if (!object.contains(key)) Fail(where + " has no \"" + key + "\"");
    return object[key];
  }
  int64_t Integer(const Json& value, const std::string& what, int64_t low, int64_t high) const {
    // Read as double, so 100.0 and 1e2 pass as 100 while 1.5 fails. The range is checked before
    // the cast, as a double outside int64_t has no defined conversion. The limits passed must be
    // small enough for a double to hold exactly.
    const double number = value.is_number() ? value.get<double>() : 0;
    if (!value.is_number() || number != std::floor(number) || number < double(low) ||
        number > double(high))
      Fail(what + " must be a whole number from " + std::to_string(low) + " to " +
           std::to_string(high));
    return int64_t(number);
  }
  std::optional<int64_t> MaybeInteger(const Json& value, const std::string& what, int64_t low,
                                      int64_t high) const {
    if (value.is_null()) return std::nullopt;
    return Integer(value, what, low, high);
  }
  bool Boolean(const Json& value, const std::string& what) const {
    if (!value.is_boolean()) Fail(what + " must be true or false");
    return value.get<bool>();
  }
  // "KEY" as text, or "KEY_hex" as the bytes in hexadecimal; empty when neither is there.
  std::optional<std::string> Comment(const Json& object, const std::string& key,
                                     const std::string& what) const {
    // The plain key wins: when it is there, even as null, "KEY_hex" is not looked at.
    if (object.contains(key)) return MaybeText(object[key], what);
    if (!object.contains(key + "_hex")) return std::nullopt;
    const Json& hexValue = object[key + "_hex"];
    if (!hexValue.is_string() || hexValue.get_ref<const std::string&>().size() % 2 != 0)
      Fail(what + " in hexadecimal must have two digits a byte");
    std::string bytes;
    const std::string& hex = hexValue.get_ref<const std::string&>();
    // Two digits a turn, which the even size checked above guarantees. The scan must fill exactly
    // one value: "4g" gives 4 and then "g" to %c, a count of 2, and is refused.
    for (size_t i = 0; i < hex.size(); i += 2) {
      unsigned byte = 0;
      char end = 0;
      if (std::sscanf(hex.substr(i, 2).c_str(), "%2x%c", &byte, &end) != 1)
        Fail(what + " in hexadecimal holds something else than hexadecimal digits");
      bytes += char(byte);
    }
    return bytes;
  }
  std::optional<std::string> MaybeText(const Json& value, const std::string& what) const {
    // Null is no comment; "" is a comment of no bytes, and the two stay apart.
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) Fail(what + " must be a string or null");
    return value.get<std::string>();
  }
  Rgb Colour(const Json& value, const std::string& what) const {
    // A value that is no string becomes empty text, which the size check below refuses with the
    // same message. That check also stops short forms such as "#fff", and %c catches a leftover
    // character: "#12345g" counts 4, not 3.
    const std::string t = value.is_string() ? value.get<std::string>() : std::string();
    unsigned r = 0, g = 0, b = 0;
    char end = 0;
    if (t.size() != 7 || std::sscanf(t.c_str(), "#%2x%2x%2x%c", &r, &g, &b, &end) != 3)
      Fail(what + " must be a colour written #rrggbb");
    return Rgb{uint8_t(r), uint8_t(g), uint8_t(b)};
  }
};

}  // namespace

// The slash stays on, so a file name can be appended directly: "out/pages.json" gives "out/", and
// "pages.json" gives an empty string.
std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ManifestText(const Manifest& m) {
  const ExactHead& h = m.head;
  Json j;
  j["screen"] = {{"width", h.screenWidth}, {"height", h.screenHeight}};
  j["bits_per_pixel"] = h.bitsPerPixel;
  j["loop"] = Optional(h.loopCount);
  j["background_index"] = Optional(h.backgroundIndex);
  // Set to null first so that the member is there, in this place, even without a palette; the
  // array below replaces the value and keeps the place.
  j["global_palette"] = nullptr;
  if (!h.globalPalette.empty()) {
    j["global_palette"] = Json::array();
    for (const Rgb& c : h.globalPalette) j["global_palette"].push_back(Color(c));
  }
  // The file's comment is kept with page 1 in memory, but written here in the head; without pages
  // it is null.
  AddComment(j, "comment", m.pages.empty() ? std::nullopt : m.pages.front().page.comment);
  // One member a line; the palette eight colours a line. The pages follow
  // one a line, each made and written alone, so that a manifest of many pages
  // never has them all as JSON values.
  std::string out = "{";
  for (auto it = j.begin(); it != j.end(); ++it) {
    out += (it == j.begin() ? "\n  " : ",\n  ") + JsonString(it.key()) + ": ";
    // Of the head's members only global_palette can be an array; the others, "screen" included,
    // stay on one line.
    out += it->is_array() ? ArrayOnLines(*it, 8) : JsonText(*it);
  }
  // The comma can come first because the head is never empty: "screen" is always in it.
  out += ",\n  \"pages\": [";
  for (size_t i = 0; i < m.pages.size(); ++i) {
    const ManifestPage& p = m.pages[i];
    const PageAttributes& a = p.page.attributes;
    // A null file marks a page of no pixels. ReadManifest() insists on the member being there, so
    // null has to be written rather than left out.
    Json page = {{"file", p.noPixels ? Json(nullptr) : Json(p.file)},
                 {"left", a.left},
                 {"top", a.top},
                 {"delay_ms", a.delayMs},
                 {"disposal", a.disposal},
                 {"transparent_index", Optional(a.transparentIndex)},
                 {"user_input", a.userInput},
                 {"interlaced", p.page.interlaced},
                 {"palette_local", p.page.localPalette}};
    // Written only when true; ReadManifest() looks neither at this member nor at "note".
    if (p.plainText) page["plain_text"] = true;
    // With no PNG to carry them, the size and the page's own palette have to stand in the manifest
    // itself.
    if (p.noPixels) {
      page["width"] = p.page.image.width;
      page["height"] = p.page.image.height;
      page["note"] = "a page of no pixels, which no PNG holds";
      if (p.page.localPalette) {
        page["palette"] = Json::array();
        for (const Rgb& c : p.page.image.palette) page["palette"].push_back(Color(c));
      }
    }
    // Page 1's comment is the file's, above.
    if (i > 0 && p.page.comment) AddComment(page, "comment", p.page.comment);
    out += (i ? ",\n    " : "\n    ") + JsonText(page);
  }
  return out + "\n  ]\n}\n";
}

Manifest ReadManifest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(path, 0, "cannot open: " + std::string(std::strerror(errno)));
  std::ostringstream text;
  // An empty file gives no bytes here and is then refused as not JSON.
  text << in.rdbuf();
  if (in.bad()) throw Error(path, 0, "cannot read: " + std::string(std::strerror(errno)));
  const std::string bytes = text.str();
  const std::optional<Json> parsed = ParseJson(bytes);
  Reader r{path};
  if (!parsed) r.Fail("it is not JSON");
  const Json& j = *parsed;
  Manifest m;
  ExactHead& h = m.head;
  const Json& screen = r.Field(j, "screen", "the manifest");
  h.screenWidth = uint32_t(r.Integer(r.Field(screen, "width", "screen"), "screen width", 0, 65535));
  h.screenHeight =
      uint32_t(r.Integer(r.Field(screen, "height", "screen"), "screen height", 0, 65535));
  if (j.contains("bits_per_pixel"))
    h.bitsPerPixel = int32_t(r.Integer(j["bits_per_pixel"], "bits_per_pixel", 1, 8));
  // A member left out and one that is null come to the same: the field keeps what a new Manifest
  // has. The same holds for background_index.
  if (j.contains("loop"))
    if (auto loop = r.MaybeInteger(j["loop"], "loop", 0, 65535)) h.loopCount = uint16_t(*loop);
  if (j.contains("background_index"))
    if (auto bg = r.MaybeInteger(j["background_index"], "background_index", 0, 255))
      h.backgroundIndex = uint8_t(*bg);
  // Read before the pages, because each page that uses the global palette is checked against it
  // below.
  if (j.contains("global_palette") && !j["global_palette"].is_null()) {
    const Json& table = j["global_palette"];
    if (!table.is_array() || table.empty() || table.size() > 256)
      r.Fail("global_palette must be a list of 1 to 256 colours");
    for (const Json& c : table) h.globalPalette.push_back(r.Colour(c, "a global colour"));
  }
  // Held back until page 1 is read, which may have a comment of its own.
  const std::optional<std::string> fileComment = r.Comment(j, "comment", "comment");
  const Json& pages = r.Field(j, "pages", "the manifest");
  if (!pages.is_array() || pages.empty()) r.Fail("pages must be a list of pages");
  for (size_t i = 0; i < pages.size(); ++i) {
    const Json& p = pages[i];
    const std::string where = "page " + std::to_string(i + 1);
    ManifestPage out;
    const Json& file = r.Field(p, "file", where);
    // Null is a deliberate "no pixels"; a "file" member that is absent has already failed in
    // Field().
    if (file.is_null()) {
      // A page of no pixels: its size, one side of it 0, instead of a PNG.
      out.noPixels = true;
      IndexedImage& image = out.page.image;
      image.width = int32_t(r.Integer(r.Field(p, "width", where), where + " width", 0, 65535));
      image.height = int32_t(r.Integer(r.Field(p, "height", where), where + " height", 0, 65535));
      // One side of 0 is enough: 0x20 passes, as does 0x0, but 10x20 needs a file.
      if (image.width != 0 && image.height != 0)
        r.Fail(where + " names no file, but its size is not empty");
      if (p.contains("palette")) {
        const Json& table = p["palette"];
        if (!table.is_array() || table.empty() || table.size() > 256)
          r.Fail(where + " palette must be a list of 1 to 256 colours");
        for (const Json& c : table) image.palette.push_back(r.Colour(c, where + " colour"));
      }
    } else if (!file.is_string() || file.get_ref<const std::string&>().empty()) {
      r.Fail(where + " names no file");
    } else {
      // Kept as written: no folder is put in front here.
      out.file = file.get<std::string>();
    }
    // Each attribute is optional; one left out keeps its default from PageAttributes. The ranges
    // are those of the GIF fields: 16 bits for positions, 3 bits for the disposal, and a delay of
    // up to 65535 hundredths of a second, 655350 ms.
    PageAttributes& a = out.page.attributes;
    if (p.contains("left")) a.left = int32_t(r.Integer(p["left"], where + " left", 0, 65535));
    if (p.contains("top")) a.top = int32_t(r.Integer(p["top"], where + " top", 0, 65535));
    if (p.contains("delay_ms"))
      a.delayMs = uint32_t(r.Integer(p["delay_ms"], where + " delay_ms", 0, 655350));
    if (p.contains("disposal"))
      a.disposal = uint32_t(r.Integer(p["disposal"], where + " disposal", 0, 7));
    if (p.contains("transparent_index"))
      if (auto t = r.MaybeInteger(p["transparent_index"], where + " transparent_index", 0, 255))
        a.transparentIndex = uint8_t(*t);
    if (p.contains("user_input")) a.userInput = r.Boolean(p["user_input"], where + " user_input");
    if (p.contains("interlaced"))
      out.page.interlaced = r.Boolean(p["interlaced"], where + " interlaced");
    if (p.contains("palette_local"))
      out.page.localPalette = r.Boolean(p["palette_local"], where + " palette_local");
    // Has to follow palette_local above, since a page that leaves it out is judged by the default.
    if (!out.page.localPalette && h.globalPalette.empty())
      r.Fail(where + " uses the global palette, but the manifest has none");
    // Only for pages of no pixels: for a page with a file, a "palette" member is not read.
    if (out.noPixels && out.page.localPalette && out.page.image.palette.empty())
      r.Fail(where + " has a palette of its own, but the manifest gives none");
    out.page.comment = r.Comment(p, "comment", where + " comment");
    // Page 1's own comment goes before the file's. The test is for no comment at all, so an empty
    // one still counts as its own.
    if (i == 0 && !out.page.comment) out.page.comment = fileComment;
    // `a` refers into `out`, so nothing may use either after the move.
    m.pages.push_back(std::move(out));
  }
  return m;
}

}  // namespace vgif
