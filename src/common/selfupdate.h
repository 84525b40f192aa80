// Self-update: the agent and the tray replace their own executable with a newer build that the
// web server offers (a binary patch from the running version, or the whole gzip-compressed
// executable), check it against the offered SHA-256 digest and restart into it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "result.h"

namespace ombrix::update {

// The update information document of a program's channel.
struct Info {
  std::string Version;
  std::string Sha256;  // Base64 of the 32 digest bytes
  std::string Md5Sum;  // lower-case hexadecimal
};

// The program an update run works for.
struct Target {
  std::string Program;     // channel name, "ombrix-agent" or "ombrix-tray"
  std::string Version;     // the running build's version
  std::string Executable;  // the running executable, links resolved; empty when unknown
  std::string Legacy;      // "true" selects the legacy channel
  bool Dev = false;
  bool Beta = false;
};

// Program start: names the program and its version and takes the executable's path.
// service_restart is tried first by restartApp; it returns true when it dealt with the restart
// (the agent running as the installed service).
void Init(std::string program, std::string version, std::function<bool()> service_restart = {});
// Called by restartApp before anything else, to let work in progress finish first (the agent
// waits, bounded, for its running scripts to report).
void SetRestartGate(std::function<void()> gate);
// The tray's legacy marker, from its build setting.
void SetLegacy(std::string legacy);

// One update check against the web server at base_url. True when a build newer than the
// running one was installed and the program should restart into it. Runs never overlap: while
// one is in progress the others return false at once.
bool Check(const Target& target, const std::string& base_url);

// Replaces the executable at path with data (kept executable, mode 0755): the path names the
// old or the new program at every moment, and the change is synced to the disk.
Error SwapExecutable(const std::string& executable, std::string_view data);

// One update check for this program; restarts it when a newer build was installed.
void Run();

// Restarts this program: the service's restart, else a fresh instance and exit status 15.
void restartApp();

// The information document of a channel (the confirmation dialog program's, say).
Result<Info> GetInfo(const std::string& name);

// Decodes an information document; keys match exactly, else regardless of letter case.
Result<Info> DecodeInfo(std::string_view body);

// True when offered is a newer version than current: numeric parts compared as numbers
// (2.0.10 after 2.0.7), versions that are not all numeric compared as text.
bool VersionNewer(const std::string& offered, const std::string& current);

// Escapes a text as a URL query component.
std::string QueryEscape(std::string_view text);

// The channel address of a program below the server's base address.
std::string ChannelURL(const std::string& base_url, const std::string& program,
                       const std::string& legacy);

// "Ombrix-Agent" for "ombrix-agent".
std::string TitleCase(std::string_view text);

}  // namespace ombrix::update
