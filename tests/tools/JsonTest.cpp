// vgif's JSON reader over the kept library: the "\udcXX" bytes it adds to
// JSON must come back as bytes without changing what any other escape means.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "MiniJson.h"

namespace {

using hosttest::ParseJson;

TEST(Json, ByteEscapesReadBackWithoutDisturbingOtherEscapes) {
  struct Case {
    const char* text;
    std::optional<std::string> string;  // empty: refused
  } cases[] = {
      {R"("\udce9")", "\xE9"},
      {R"("caf\udce9\u00e9")", "caf\xE9\xC3\xA9"},
      {R"("\\udce9")", "\\udce9"},                // an escaped backslash, then letters
      {R"("\u005cudce9")", "\\udce9"},            // the same backslash by its number
      {R"("\\\udcff\\")", "\\\xFF\\"},            // backslashes beside a byte
      {R"("\ud83d\udca9")", "\xF0\x9F\x92\xA9"},  // a pair whose low half looks like a byte
      {R"("\udc7f")", std::nullopt},              // a lone surrogate that stands for no byte
      {R"("\ud83d")", std::nullopt},
      {R"("\udce")", std::nullopt},
      {"\"caf\xE9\"", std::nullopt},  // raw bytes that are not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<hosttest::Json> parsed = ParseJson(c.text);
    ASSERT_EQ(parsed.has_value(), c.string.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->get<std::string>(), *c.string);
    }
  }
  const std::optional<hosttest::Json> object = ParseJson(R"({"k\udce9": ["\udc80", 1]})");
  ASSERT_TRUE(object.has_value());
  ASSERT_TRUE(object->contains("k\xE9"));
  EXPECT_EQ((*object)["k\xE9"][0].get<std::string>(), "\x80");
}

TEST(Json, EveryByteRoundTripsThroughTheWriterAndTheReader) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += char(c);
  for (const std::string& bytes :
       {all, std::string("\xC3\xA9 \xC3 \xF0\x9F\x98 \xED\xB3\xA9 \\udce9 \xF4\x90\x80\x80")}) {
    const std::optional<hosttest::Json> back = ParseJson(vgif::JsonString(bytes));
    ASSERT_TRUE(back.has_value()) << vgif::JsonString(bytes);
    EXPECT_EQ(back->get<std::string>(), bytes);
  }
}

TEST(Json, NestingIsBounded) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(ParseJson(nested(vgif::kMaxJsonDepth)).has_value());
  EXPECT_FALSE(ParseJson(nested(vgif::kMaxJsonDepth + 1)).has_value());
  EXPECT_FALSE(ParseJson(nested(100000)).has_value());
  EXPECT_FALSE(ParseJson("[1] 2").has_value());
}

}  // namespace
