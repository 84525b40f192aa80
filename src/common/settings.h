// Installation layout and per-user paths, formed once when a program starts.
#pragma once

#include <string>
#include <string_view>

namespace ombrix {

// The fixed root of an installation.
inline constexpr const char kInstallRoot[] = "/opt/ombrix";

// Which program forms the paths: the three differ in a few of them.
enum class Program { Agent, Tray, Confirm };

struct Paths {
  std::string Root;
  std::string ConfFile;
  std::string DependenciesDir;
  std::string DataDir;
  std::string LogDir;
  std::string ScriptsDir;
  std::string DownloadsDir;
  std::string RunDir;
  std::string SocketFile;
  std::string AssetsDir;
  std::string ConfirmDir;
  std::string ConfirmFile;
  std::string MessengerFile;
  std::string MessengerVersionFile;
  std::string TrayFile;
  // Per user; empty when the account record of the user cannot be read.
  std::string DesktopDir;
  std::string UserConfDir;
  std::string UserConfFile;
};

// The installation paths below root, as the given program forms them. Folders keep the
// double slashes that the formats produce ("/opt/ombrix/data//scripts/").
Paths MakePaths(std::string_view root, Program program);

// Fills the per-user paths from a home folder, reading its desktop-folder file.
void FillUserPaths(Paths& paths, const std::string& home, Program program);

// The desktop folder named by the content of a desktop-folder file (user-dirs.dirs), or
// fallback when no line names one.
std::string DesktopDirFromUserDirs(std::string_view content, const std::string& home,
                                   std::string fallback);

// Program start: forms the paths (root and the running user's account), and sets ENV=DEV in
// a development build.
void InitSettings(Program program, std::string_view root = kInstallRoot);

// The paths of this process. InitSettings must have run.
const Paths& GetPaths();

// Replaces the paths of this process (tests point them at a temporary root).
void SetPaths(Paths paths);

}  // namespace ombrix
