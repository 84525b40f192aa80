// The tray's side of the agent-tray channel as a program of its own, for the system tests: it
// connects to the agent's socket like the tray does and plays the tray's actions, printing what
// it is asked to do on standard output.
//
//   ipc_respondent SOCKET_FILE SCREENSHOT_TEXT [FIRST_DIAL_RETRY_MS]
//
// SCREENSHOT_TEXT "@capture" answers with the tray's real screenshot of $DISPLAY instead.
//
// Runs until it is ended by a signal. Logs to the tray's log file below the installation root.
#include <cstdio>
#include <string>

#include "log.h"
#include "log_access.h"
#include "screen_capture.h"
#include "settings.h"
#include "tray_respondent.h"

namespace {

class PrintingActions : public ombrix::TrayActions {
 public:
  explicit PrintingActions(std::string shot) : shot_(std::move(shot)) {}
  ombrix::Result<std::string> PrintScreen() override {
    say("print_screen");
    if (shot_ == "@capture") return ombrix::PrintScreen();
    return shot_;
  }
  ombrix::Error Dispatch(const std::string& title, const std::string& text) override {
    say("show_tooltip " + title + " | " + text);
    return {};
  }
  void OpenDownloadsDir() override { say("open_downloads_dir"); }

 private:
  static void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  std::string shot_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace ombrix;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOCKET_FILE SCREENSHOT_TEXT [FIRST_DIAL_RETRY_MS]\n", argv[0]);
    return 2;
  }
  InitSettings(Program::Tray);
  InitLog("ombrix-tray", kUserLogAccess);
  StartLog();
  RespondentTimings timings;
  if (argc > 3) timings.firstDialRetry = std::chrono::milliseconds(std::stol(argv[3]));
  PrintingActions actions(argv[2]);
  Respondent respondent(actions, argv[1], timings);
  respondent.Connect();
  return 0;
}
