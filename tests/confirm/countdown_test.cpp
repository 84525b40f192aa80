/*
 * Checks the logic of a timed allow-or-deny question with no window involved: the text for the
 * seconds left, the JSON body of an answer, the cleaning of the question's text, and the Countdown
 * state machine. A Countdown starts at 30 seconds and moves by Tick, whose result says whether to
 * show, stop or close. Answer takes it to Answering until Posted closes it, while running out of
 * time or an accepted CloseRequested closes it directly.
 */
#include "countdown.h"

#include <gtest/gtest.h>

namespace ombrix::confirm {
namespace {

TEST(CountdownText, TwoDigitsAfterTheMinutes) {
  const std::pair<int, const char*> cases[] = {{30, "00:30"}, {15, "00:15"}, {10, "00:10"},
                                               {9, "00:09"},  {1, "00:01"},  {0, "00:00"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(CountdownText(seconds), text) << seconds;
}

TEST(AnswerBody, NamesTheAnswer) {
  EXPECT_EQ(EncodeCompact(AnswerBody(true)), R"({"remote_access":"allow"})");
  EXPECT_EQ(EncodeCompact(AnswerBody(false)), R"({"remote_access":"deny"})");
}

TEST(ShownQuestion, KeepsTextAndDefusesControlCharacters) {
  // Newline and tab stay, but a carriage return is replaced. Bad bytes are replaced one by one, so
  // E0 80 AF gives three marks, while the valid pair C2 85 is one character and gives one.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Permitir o acesso remoto?", "Permitir o acesso remoto?"},
      {"Não é você?\nLinha 2\tfim", "Não é você?\nLinha 2\tfim"},
      {"a\x1b[31mb", "a\uFFFD[31mb"},
      {std::string("a\0b", 3), "a\uFFFDb"},
      {"a\rb\x7f", "a\uFFFDb\uFFFD"},
      {"a\xC2\x85z", "a\uFFFDz"},              // C1 control (NEL)
      {"a\xFFz", "a\uFFFDz"},                  // not UTF-8
      {"a\xC3", "a\uFFFD"},                    // cut short
      {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},  // overlong
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"ok \xF0\x9F\x91\x8D", "ok \xF0\x9F\x91\x8D"},
      {"<b>negrito</b> &amp;", "<b>negrito</b> &amp;"},  // shown as text, never markup
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(ShownQuestion(raw), shown) << raw;
}

TEST(Countdown, RunsFromThirtyAndClosesOneSecondAfterZero) {
  Countdown c;
  EXPECT_EQ(c.Label(), "00:30");
  for (int expected = 29; expected >= 0; --expected) {
    ASSERT_EQ(c.Tick(), Countdown::Step::Show);
    EXPECT_EQ(c.Label(), CountdownText(expected));
  }
  EXPECT_EQ(c.Tick(), Countdown::Step::Close);
  EXPECT_EQ(c.state(), Countdown::State::Closed);
  EXPECT_FALSE(c.Answer());  // nothing is posted after the window closed
}

TEST(Countdown, OneAnswerOnly) {
  Countdown c;
  // Fifteen ticks leave 00:15, so the tick after the answer must show 00:14.
  for (int i = 0; i < 15; ++i) c.Tick();
  EXPECT_TRUE(c.Answer());
  EXPECT_EQ(c.state(), Countdown::State::Answering);
  EXPECT_FALSE(c.Answer());
  // The window manager cannot close it under the post; the countdown goes on.
  EXPECT_FALSE(c.CloseRequested());
  EXPECT_EQ(c.Tick(), Countdown::Step::Show);
  EXPECT_EQ(c.Label(), "00:14");
  c.Posted();
  EXPECT_EQ(c.state(), Countdown::State::Closed);
}

TEST(Countdown, TimeRunningOutDuringThePostWaitsForIt) {
  Countdown c;
  for (int i = 0; i < 30; ++i) c.Tick();
  EXPECT_EQ(c.Label(), "00:00");
  EXPECT_TRUE(c.Answer());
  // At zero with an answer pending, Tick gives Stop instead of Close, and only Posted ends the
  // wait.
  EXPECT_EQ(c.Tick(), Countdown::Step::Stop);
  EXPECT_EQ(c.state(), Countdown::State::Answering);
  EXPECT_EQ(c.Label(), "00:00");
  c.Posted();
  EXPECT_EQ(c.state(), Countdown::State::Closed);
}

TEST(Countdown, TheWindowManagersCloseEndsTheQuestion) {
  Countdown c;
  EXPECT_TRUE(c.CloseRequested());
  EXPECT_EQ(c.state(), Countdown::State::Closed);
  EXPECT_FALSE(c.Answer());
}

}  // namespace
}  // namespace ombrix::confirm
