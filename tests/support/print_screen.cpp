// The tray's screenshot as a program of its own, for the system tests under Xvfb:
//
//   print_screen [COUNT]
//
// Takes COUNT screenshots (1 by default) of $DISPLAY, or through the desktop portal in a Wayland
// session, the way the tray answers "print_screen", and prints each Base64 text on a line of its
// own. On the first failure it prints the error on standard error and exits with status 1.
// Logs to the tray's log file below the installation root.
#include <cstdio>
#include <string>

#include "log.h"
#include "log_access.h"
#include "screen_capture.h"
#include "settings.h"

int main(int argc, char** argv) {
  using namespace ombrix;
  InitSettings(Program::Tray);
  InitLog("ombrix-tray", kUserLogAccess);
  StartLog();
  const int count = argc > 1 ? std::stoi(argv[1]) : 1;
  for (int i = 0; i < count; ++i) {
    auto text = PrintScreen();
    if (!text.ok()) {
      std::fprintf(stderr, "%s\n", text.error().Text().c_str());
      return 1;
    }
    std::printf("%s\n", text->c_str());
    std::fflush(stdout);
  }
  return 0;
}
