#include "countdown.h"

#include <fmt/format.h>

namespace ombrix::confirm {

std::string CountdownText(int seconds) {
  return seconds >= 10 ? fmt::format("00:{}", seconds) : fmt::format("00:0{}", seconds);
}

Json AnswerBody(bool allow) {
  return Json{{"remote_access", allow ? "allow" : "deny"}};
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at the start of s, or 0.
size_t sequenceLength(std::string_view s) {
  const auto b = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string ShownQuestion(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  while (!raw.empty()) {
    const size_t n = sequenceLength(raw);
    if (n == 0) {
      out += kReplacement;
      raw.remove_prefix(1);
      continue;
    }
    const std::string_view seq = raw.substr(0, n);
    const unsigned char c = static_cast<unsigned char>(seq[0]);
    const bool c0 = n == 1 && (c < 0x20 || c == 0x7F) && c != '\n' && c != '\t';
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(seq[1]) < 0xA0;
    if (c0 || c1) {
      out += kReplacement;
    } else {
      out += seq;
    }
    raw.remove_prefix(n);
  }
  return out;
}

Countdown::Step Countdown::Tick() {
  if (state_ == State::Closed) return Step::Close;
  --seconds_;
  if (seconds_ >= 0) return Step::Show;
  if (state_ == State::Answering) return Step::Stop;
  state_ = State::Closed;
  return Step::Close;
}

bool Countdown::Answer() {
  if (state_ != State::Asking) return false;
  state_ = State::Answering;
  return true;
}

bool Countdown::CloseRequested() {
  if (state_ == State::Answering) return false;
  state_ = State::Closed;
  return true;
}

}  // namespace ombrix::confirm
