// Self-update: the agent and the tray replace their own executable with a newer build that the
// web server offers (a binary patch from the running version, or the whole gzip-compressed
// executable), check it against the offered SHA-256 digest and restart into it.
#pragma once

#include <chrono>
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

// The trial of a new build. The agent keeps the build it ran before an update until the new one
// has proved itself by connecting to the broker; the tray does not take part. See
// selfupdate.cpp, "Trial of a new build", for how a build that never proves itself is undone.
struct TrialSettings {
  std::chrono::seconds window{300};  // from the swap to the proof, at most
  int max_starts = 3;                // starts of the new build without a proof, at most
};
// Turns trials on for this program: updates keep the previous executable, and a guard process
// run from it watches the new build. restart_service restarts the installed service (used by
// the guard when the agent ran as one).
void EnableTrial(TrialSettings settings);
// At start-up, before anything that depends on the build: counts this start when this build is
// on trial. Past the bound of starts it brings the previous build back and restarts into it;
// it does not return then.
void NoteTrialStart(bool as_service);
// Once connected to the broker: the build on trial has proved itself. Removes the previous
// executable and the trial; nothing happens when no trial is pending.
void ConfirmTrial();
// The guard process's body (the agent's "updateGuard" command, run from the previous
// executable). Waits for the proof until the trial's deadline, else brings the previous build
// back and starts it, through restart_service when the agent ran as a service.
Result<std::string> GuardTrial(const std::function<Error()>& restart_service);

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

// Standard Base64 with "=" padding, decoded; anything else is an error.
Result<std::string> DecodeBase64(std::string_view text);

// Escapes a text as a URL query component.
std::string QueryEscape(std::string_view text);

// The channel address of a program below the server's base address.
std::string ChannelURL(const std::string& base_url, const std::string& program,
                       const std::string& legacy);

// "Ombrix-Agent" for "ombrix-agent".
std::string TitleCase(std::string_view text);

}  // namespace ombrix::update
