#include "actions/list_rows.h"

#include "json_text.h"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

TEST(ValidUTF8, ReplacesOnlyWhatIsNotUTF8) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"ação ✓ 😀", "ação ✓ 😀"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},                                  // cut sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ValidUTF8(in), out);
}

TEST(RowsWriter, KeysInTheGivenOrder) {
  EXPECT_EQ(RowsWriter().Finish(), "[]");
  RowsWriter w;
  w.Row().Text("z", "1 <&> \"q\"").Number("a", -5);
  w.Row().Number("n", 9007199254740993);
  EXPECT_EQ(w.Finish(), R"([{"z":"1 \u003c\u0026\u003e \"q\"","a":-5},{"n":9007199254740993}])");
}

}  // namespace
}  // namespace ombrix
