// Who may read a file of the agent's besides root: one named user through a POSIX access list,
// written as the kernel's extended attribute (system.posix_acl_access) so no library is needed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace ombrix {

// The one user who may read a file besides its owner.
struct FileReader {
  uid_t uid = 0;
  gid_t gid = 0;         // the user's primary group
  std::string username;  // tells whether that group is the user's own
};

// The access list that lets the owner read and write, `reader` read, and nobody else anything,
// in the extended attribute's binary form.
std::string ReaderACL(uid_t reader);

// Makes the open file root's with read and write for root alone, and read for `reader` when
// given. Where the file system keeps no access lists, the reader is let in through the group
// instead (root:<group> 0640), but only when the group is the user's own (named as the user, no
// other member); otherwise the file stays root's alone and the error says why.
Error RestrictToRootAnd(int fd, const std::optional<FileReader>& reader);

// True when the file is there but this process may not read it.
bool ReadRefused(const std::string& path);

// Writes data to path through a temporary file that takes the owner, group, mode and access list
// of the file it replaces before it is renamed over it (mode is for a new file). Defined with
// WriteFileAtomic, which it follows in every other way.
Error ReplaceFileKeepingAccess(const std::string& path, std::string_view data, mode_t mode);

// Gives the open file `to` the owner, group, mode and access list that the file at `from` has
// (not following a link), so that a file replaced by rename keeps who may read it. A missing
// `from` leaves `to` as it is.
Error CopyAccess(const std::string& from, int to);

}  // namespace ombrix
