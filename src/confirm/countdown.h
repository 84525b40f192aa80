// What the consent dialog shows and when it closes, apart from the toolkit: the countdown's
// label texts, the answer posted, the question as shown, and the dialog's three states.
#pragma once

#include <string>
#include <string_view>

#include "json_text.h"

namespace ombrix::confirm {

// Seconds the person has to answer.
inline constexpr int kCountdownStart = 30;

// "00:30" ... "00:10", "00:09" ... "00:00".
std::string CountdownText(int seconds);

// {"remote_access": "allow"} or {"remote_access": "deny"}; publishing adds the identity keys.
Json AnswerBody(bool allow);

// The question as the label shows it: malformed UTF-8 and control characters (other than line
// breaks and tabs) become U+FFFD, so whatever the server sends is shown as plain, harmless text.
std::string ShownQuestion(std::string_view raw);

// asking -> answering (a button) -> closed (the post finished); asking -> closed (the countdown
// ran out, or the window manager closed the window).
class Countdown {
 public:
  enum class State { Asking, Answering, Closed };
  enum class Step {
    Show,   // show Label()
    Close,  // close the window now
    Stop,   // time is up while the answer is being posted: stop ticking, close after the post
  };

  State state() const { return state_; }
  int Seconds() const { return seconds_; }
  std::string Label() const { return CountdownText(seconds_ < 0 ? 0 : seconds_); }

  // One second has passed.
  Step Tick();
  // A button was pressed: true when this answer is to be posted (the first one while asking).
  bool Answer();
  // The post has finished: the window closes.
  void Posted() { state_ = State::Closed; }
  // The window manager asks to close: true when the window may close now. While an answer is
  // being posted it stays until the post has finished.
  bool CloseRequested();

 private:
  State state_ = State::Asking;
  int seconds_ = kCountdownStart;
};

}  // namespace ombrix::confirm
