// Files that a technician sends to the equipment, saved in the downloads folder for the user.
#pragma once

#include <sys/types.h>

#include <string>

#include "result.h"

namespace ombrix {

// A file the technician sends is root's, readable by every user and writable by none: the
// person at the screen opens and copies it, but no local account can change what root may run
// from it later. The sticky folder keeps it from being replaced or removed by users.
inline constexpr mode_t kDownloadMode = 0644;

// Makes the downloads folder ready: created when missing (its parents with 0755), and owned by
// root with mode 1777, so every user may add and remove their own files but none can replace
// another's or one of the agent's. Files of root's that others may write (saved by an earlier
// version) get kDownloadMode.
Error PrepareDownloadsDir(const std::string& dir);

// The last path component of a name that arrives from the server ("../x.txt" gives "x.txt",
// "a/b/" gives "b"), so that the file it names always lies in the folder it is joined to. Empty,
// "." and ".." name no file there and come back empty.
std::string LastPathComponent(const std::string& name);

namespace downloads {

// Downloads url into the downloads folder under the last path component of file_name, owned by
// root with kDownloadMode. The file is written through a new temporary file and renamed into place,
// so a name planted in the folder by a user (a link, say) never makes the agent write elsewhere.
Error DownloadFile(const std::string& file_name, const std::string& url);

}  // namespace downloads
}  // namespace ombrix
