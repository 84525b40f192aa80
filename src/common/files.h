// File and text helpers shared by the programs.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>

#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "json_text.h"
#include "result.h"

namespace ombrix {

// True when the path's status can be read and it is not a folder.
bool FileExist(const std::string& path);
// True when the path's status can be read and it is a folder.
bool DirExist(const std::string& path);

// Reads a JSON object. A read error, a syntax error or a top-level value that is not an
// object give an error. Integers are kept exactly (64-bit).
Result<Json> ReadJSONFile(const std::string& path);

// Writes the map in the one-member-per-line layout. The file is replaced atomically: a
// temporary file in the same folder is written, flushed and renamed over the path, so a
// reader or a crash never sees a half-written file.
Error WriteJSONFile(const Json& map, const std::string& path, mode_t mode = 0644);

// The one-member-per-line layout as text.
Result<std::string> MapToString(const Json& map);

// Writes data to path through a temporary file in the same folder, flushed and renamed; the
// folder is synced after the rename so that the new name survives a power loss.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Flushes a folder's entries (renames, links, removals in it) to the disk.
Error SyncDir(const std::string& dir);

// Reads a whole file; bounded by max_bytes when given (more is an error).
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = 64 * 1024 * 1024);
// Reads an open descriptor to its end, refusing more than max_bytes; `path` names it in errors.
Result<std::string> ReadFd(int fd, const std::string& path, size_t max_bytes);

// YAML documents (the metrics collector's configuration).
Result<YAML::Node> ReadYAMLFile(const std::string& path);
Error WriteYAMLFile(const YAML::Node& value, const std::string& path);

// Called by WalkFolder for each entry that is not a folder: the descriptor of the folder that
// holds it, its name and its status (not following a link). An error ends the walk.
using WalkVisit = std::function<Error(int dir_fd, const std::string& name, const struct stat& st)>;

// Walks the folder open at dir_fd (taken over) and all its sub-folders, depth first, names in
// lexical order within each folder. Made for folders that other users can write to: folders are
// entered through their parent's descriptor and never through a link, and the walk climbs back
// through ".." checking that it reaches the same folder (a folder moved meanwhile ends the walk
// with an error), so it holds at most two descriptors however deep the tree is. Entries whose
// status cannot be read, and folders that cannot be opened, are passed over.
Error WalkFolder(int dir_fd, const WalkVisit& visit);

// The folder of the running executable.
Result<std::string> GetAppDir();

// Creates the dependencies folder with its parents and mode 0755 when it is missing.
Error CreateDependenciesDir();

// Creates a folder and its missing parents with the given mode (not through the umask for
// the last one).
Error MkdirAll(const std::string& path, mode_t mode);

// First match of \d+\.\d+\.\d+\.\d+, of \d+, and of [0-9]+.[0-9]?.[0-9]+ (dots match any
// character); empty when there is none.
std::string FilterIpv4(std::string_view text);
std::string FilterInt(std::string_view text);
std::string FilterVersion(std::string_view text);

// Text without leading and trailing white space.
std::string Trim(std::string_view text);

// Calls f with each line of text, without its line feed, as a line scanner reads them: a last
// line without a line feed counts, a final line feed opens no further line.
template <class F>
void ForEachLine(std::string_view text, F&& f) {
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    f(text.substr(at, nl - at));
    at = nl + 1;
  }
}

}  // namespace ombrix
