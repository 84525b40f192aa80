// The equipment's processes for the dashboard: the list read from /proc and the kill of one
// process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace ombrix {

// A row of the process list.
struct ProcInfo {
  int32_t id = 0;
  std::string name;
  uint64_t memory = 0;  // resident set size in bytes
};

// The processes read from a proc tree, and the error met listing the tree itself: the rows read
// before a failed listing are kept.
struct ProcList {
  std::vector<ProcInfo> rows;
  Error error;
};

// The processes under a proc tree, in ascending order of id; those whose name or memory cannot
// be read are left out.
//
// The name is the short command name (comm) unless that is empty or may have been cut (15 bytes
// or more); then it is the Name line of status, which, when it may have been cut too, is
// completed from the first word of the command line: that word's last path component when it
// begins with the name, else the whole word.
ProcList ReadProcs(const std::string& proc_root);
// The process id a folder of the process file system is named for; none for other names.
std::optional<int32_t> ProcessId(const char* name);

// The JSON array of the rows: {"id":N,"name":"...","memory":"N"}.
std::string EncodeProcList(const std::vector<ProcInfo>& rows);

// The process list of this machine as JSON text ("[]" when nothing can be read).
std::string ListProcs();

// Sends the kill signal to the process with this id. Ids of 0 or less, and ids of no process,
// are logged and nothing is signalled.
void KillProc(int32_t pid);

}  // namespace ombrix
