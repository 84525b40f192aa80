// The chat application: an AppImage the agent downloads from the address the server's update
// information gives, installs with the FUSE library it needs, keeps at the offered version, and
// opens and closes for the person at the screen.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "result.h"
#include "tools/chat_update_info.h"
#include "tools/child_set.h"

namespace ombrix::chat {

// The update information, from the cache (5 minutes) when use_cache and it holds one, else from
// the server. A failed fetch empties the cache. The functions below that take the cache keep
// the update information in it. Installations, checks and the removal take turns,
// in the order they reach the image.
Result<OmMessengerUpdateInfo> getUpdateInfo(UpdateInfoCache& cache, bool use_cache);

// Installs the image when it is missing, else brings it to the offered version.
void CheckInstallation(UpdateInfoCache& cache);
// Reinstalls when the offered version differs from the recorded one.
void CheckUpdate(UpdateInfoCache& cache, bool use_cache);
// Whether the offered version differs from the recorded one (no record: true; an unreadable
// record: false, logged).
bool VersionsMismatch(const OmMessengerUpdateInfo& info);
// Downloads and installs the image and records its version.
void Install(UpdateInfoCache& cache, bool use_cache);
// Removes the image and its version record; a running chat is left alone.
void Uninstall();
// The FUSE library AppImages need, through yum or apt when one of them is present.
Error installDependencies();

// The processes of uid under a proc tree whose executable is image.
std::vector<pid_t> ProcessesOfImage(const std::string& proc_root, uid_t uid,
                                    const std::string& image);

// Opens the chat for the active desktop user (never as root) unless it already runs (one that
// chats holds, or a process of that user's whose executable is the image), and keeps it in
// chats. Close ends those, and no process of anybody else.
void Open(UpdateInfoCache& cache, ChildSet& chats);
void Close(ChildSet& chats);

}  // namespace ombrix::chat
