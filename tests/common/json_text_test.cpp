#include "json_text.h"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

TEST(JsonText, CompactSortsKeysAndEscapesHtmlCharacters) {
  const Json j = Json::parse(R"({"b": 1, "a": "x<y>&z", "c": {"z": [1, 2.5, null], "y": true}})");
  EXPECT_EQ(EncodeCompact(j),
            R"({"a":"x\u003cy\u003e\u0026z","b":1,"c":{"y":true,"z":[1,2.5,null]}})");
}

TEST(JsonText, LinesLayout) {
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {R"({})", "{}"},
      {R"({"b": 2, "a": "1"})", "{\n\"a\": \"1\",\n\"b\": 2\n}"},
      {R"({"n": {"y": {}, "x": []}})", "{\n\"n\": {\n\"x\": [],\n\"y\": {}\n}\n}"},
      {R"({"l": [1, {"k": "<"}]})", "{\n\"l\": [\n1,\n{\n\"k\": \"\\u003c\"\n}\n]\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeLines(Json::parse(c.input)), c.want) << c.input;
}

TEST(JsonText, StringEscapes) {
  EXPECT_EQ(QuoteJSONString("a\"b\\c\n\t\x01"), R"("a\"b\\c\n\t\u0001")");
  EXPECT_EQ(QuoteJSONString("Área"), "\"Área\"");  // UTF-8 stays as it is
}

TEST(JsonText, Numbers) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{17, "17"},      {6.7, "6.7"},   {-0.5, "-0.5"},
               {1e21, "1e+21"}, {1e-7, "1e-7"}, {123456789012, "123456789012"}};
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.v), c.want);
  // Integers are written exactly, 64 bits included.
  EXPECT_EQ(EncodeCompact(Json::parse("9007199254740993")), "9007199254740993");
}

TEST(JsonText, FormatValue) {
  EXPECT_EQ(FormatValue(Json::parse(R"({"b": [1, "x"], "a": null, "c": {"d": true}})")),
            "map[a:<nil> b:[1 x] c:map[d:true]]");
  EXPECT_EQ(FormatValue(Json("text")), "text");
  EXPECT_EQ(FormatValue(Json(42)), "42");
}

TEST(JsonText, BooleanText) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(ParseBool(f), false) << f;
  for (const char* n : {"", "yes", "tRUE", " true", "\"true\"", "2"})
    EXPECT_FALSE(ParseBool(n)) << n;
}

// Outside JSON passes one reader with a size and a depth bound; what is refused is refused
// before the parser builds anything.
TEST(JsonText, ReadJSONBoundsSizeAndDepth) {
  const auto nested = [](int levels) {
    return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    JSONLimits limits;
    bool ok;
    const char* error;
  } cases[] = {
      {"object", R"({"a": [1, {"b": "}}}"}]})", {}, true, ""},
      {"brackets inside strings do not count",
       "{\"a\":\"" + std::string(500, '[') + "\"}",
       {.MaxDepth = 2},
       true,
       ""},
      {"escaped quote keeps the string open", R"({"a":"\"[[[["})", {.MaxDepth = 1}, true, ""},
      {"at the depth limit", nested(64), {}, true, ""},
      {"one level deeper", nested(65), {}, false, "JSON com mais de 64 níveis de aninhamento"},
      {"30 000 levels of a user's file", nested(30000), {}, false, "níveis de aninhamento"},
      {"300 000 open brackets", std::string(300000, '{'), {}, false, "níveis de aninhamento"},
      {"over the size limit",
       "[" + std::string(100, ' ') + "]",
       {.MaxBytes = 64},
       false,
       "JSON com mais de 64 bytes"},
      {"syntax error without the library's tag", "{\"a\":", {}, false, "syntax error"},
      {"empty", "", {}, false, "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = ReadJSON(c.text, c.limits);
    ASSERT_EQ(j.ok(), c.ok) << (j.ok() ? "" : j.error().Text());
    if (!c.ok) {
      EXPECT_NE(j.error().Text().find(c.error), std::string::npos) << j.error().Text();
      EXPECT_EQ(j.error().Text().find("[json."), std::string::npos) << j.error().Text();
    }
  }
}

// ParseJSON, the reader of command payloads and queued rows, has the same bounds.
TEST(JsonText, ParseJSONRefusesDeepNesting) {
  const std::string deep = "{\"action\":" + std::string(30000, '[') + std::string(30000, ']') + "}";
  EXPECT_FALSE(ParseJSON(deep).has_value());
  EXPECT_TRUE(ParseJSON(R"({"action":[[1]]})").has_value());
}

}  // namespace
}  // namespace ombrix
