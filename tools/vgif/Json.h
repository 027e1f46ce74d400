// vgif's JSON: info --json, diff --json and pages.json, written and read
// through nlohmann-json, a kept library, rather than a parser of our own.
// Two things are vgif's: the layout (members on one line, ", " and ": "
// between them, which users' scripts have seen for years) and the bytes of a
// name or comment that are not UTF-8, which go out as the lone surrogate
// "\udcXX" (U+DC00 + the byte) and come back as that byte.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vgif {

// Members keep the order they were added in: the order users read.
using Json = nlohmann::ordered_json;

// `bytes` as a JSON string, quotes included: UTF-8 as it is, a byte that is
// not UTF-8 as "\udcXX", control characters and DEL as "\u00XX".
std::string JsonString(const std::string& bytes);

// `value` in vgif's layout: on one line, strings through JsonString.
std::string JsonText(const Json& value);
// The same appended to `out`.
void AppendJsonText(std::string& out, const Json& value);

// One complete JSON value; empty when `text` is not one, or nests deeper than
// kMaxJsonDepth. "\udc80" to "\udcff" read back as the bytes 0x80 to 0xFF.
constexpr size_t kMaxJsonDepth = 64;
std::optional<Json> ParseJson(std::string_view text);

}  // namespace vgif
