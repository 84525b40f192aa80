// The launcher on the user's desktop that opens the ticket page of this computer, kept in line
// with the customer's settings.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace ombrix {

inline constexpr const char kLauncherExec[] = "Exec=/usr/bin/ombrix-tray ticket";

// The setting create_shortcut_on_desktop as raw JSON text: boolean text with quotes removed;
// anything else means no.
bool ShouldCreateFromRaw(const std::string& raw);
// The label as it may name a file and fill a line: its last path component without control
// characters; "Tickets" when nothing is left.
std::string LauncherLabel(std::string_view shortcut_name);
// The launcher's text.
std::string LauncherText(const std::string& label, const std::string& icon_path);
// Whether a file's text is one of the tray's own launchers, and whether it carries the label.
bool IsOwnLauncher(std::string_view text);
bool CarriesLabel(std::string_view text, const std::string& label);

class DesktopShortcut {
 public:
  // ticket_url gives the ticket page address (empty: no launcher is written).
  explicit DesktopShortcut(std::function<std::string()> ticket_url);

  // Removes launchers with an outdated label, then creates or deletes the launcher as the
  // settings say.
  void checkDesktopShortcut();
  // Moves the launcher to the current label's file name when the label changed.
  void checkDesktopShortcutName();

  void removeWrongDesktopShortcuts();
  void createDesktopShortcut();
  void deleteDesktopShortcut();
  static bool ShouldCreateDesktopShortcut();

  std::string LauncherPath() const;

 private:
  static std::string currentLabel();
  static std::string pathFor(const std::string& label);

  std::function<std::string()> ticketURL_;
  mutable std::mutex mu_;
  std::string launcherPath_;
};

}  // namespace ombrix
