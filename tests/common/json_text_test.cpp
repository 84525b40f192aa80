#include "json_text.h"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

TEST(JsonText, CompactSortsKeysAndEscapesHtmlCharacters) {
  const Json j = Json::parse(R"({"b": 1, "a": "x<y>&z", "c": {"z": [1, 2.5, null], "y": true}})");
  EXPECT_EQ(EncodeCompact(j), R"({"a":"x\u003cy\u003e\u0026z","b":1,"c":{"y":true,"z":[1,2.5,null]}})");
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
  } cases[] = {{17, "17"}, {6.7, "6.7"}, {-0.5, "-0.5"}, {1e21, "1e+21"}, {1e-7, "1e-7"},
               {123456789012, "123456789012"}};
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
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  for (const char* n : {"", "yes", "tRUE", " true", "\"true\"", "2"}) EXPECT_FALSE(ParseBool(n)) << n;
}

}  // namespace
}  // namespace ombrix
