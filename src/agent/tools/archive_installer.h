// Unpacks the gzip'ed tar archives in which the server sends the optional tools. The agent runs as
// root, so no archive may turn into a write outside the destination: paths that climb out or start
// at "/", links that point out, device files, FIFOs and sockets are refused; set-id, sticky and
// group/other write bits are dropped; owners are never taken from the archive; the total size and
// the number of entries are capped. Nothing reaches the destination until the whole archive has
// been unpacked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "result.h"

namespace ombrix::archive {

struct Limits {
  std::uint64_t max_bytes = std::uint64_t{1} << 30;  // unpacked, all entries together
  std::size_t max_entries = 5000;
};

// Unpacks every entry of the archive under a fresh folder inside `parent`, then moves each of its
// top-level entries into `parent`, replacing an entry of the same name. Returns those names. On
// a refusal or a failure while unpacking `parent` is left as it was; a failed move (rare, as the
// staging folder lies on the same file system) keeps the entries moved before it.
Result<std::vector<std::string>> InstallTree(const std::string& archive_path,
                                             const std::string& parent, const Limits& limits = {});

// The archive must hold exactly one regular file: it becomes `destination` with `mode`, written
// under a temporary name beside it and renamed into place, whatever the entry's name was.
Error InstallSingleFile(const std::string& archive_path, const std::string& destination,
                        mode_t mode, const Limits& limits = {});

}  // namespace ombrix::archive
