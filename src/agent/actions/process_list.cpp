#include "actions/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "actions/list_rows.h"
#include "child_process.h"
#include "files.h"
#include "log.h"
#include "unique_resource.h"

namespace ombrix {
namespace {

// The kernel cuts the short command name to 15 bytes; a name of that length may be cut.
constexpr size_t kCutNameLength = 15;

inline void closeDir(DIR* d) {
  ::closedir(d);
}
using UniqueDir = UniqueResource<DIR*, closeDir>;

// Reads a file of /proc into buf (reused between calls, so listing allocates little). Stops
// after limit bytes, or at the first NUL when stop_at_nul is set.
bool readProcFile(const std::string& path, std::string& buf, size_t limit = 1 << 20,
                  bool stop_at_nul = false) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  buf.clear();
  char chunk[4096];
  while (buf.size() < limit) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    if (stop_at_nul && std::memchr(chunk, '\0', static_cast<size_t>(n))) break;
  }
  return true;
}

std::string_view trim(std::string_view s, std::string_view set) {
  const auto b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}

// The value of the "Name:" line of a status file.
std::optional<std::string_view> statusName(std::string_view status) {
  size_t pos = 0;
  while (pos < status.size()) {
    const size_t end = std::min(status.find('\n', pos), status.size());
    const std::string_view line = status.substr(pos, end - pos);
    if (line.substr(0, 5) == "Name:") return trim(line.substr(5), " \t");
    pos = end + 1;
  }
  return std::nullopt;
}

// The second field of statm: resident pages.
std::optional<uint64_t> residentPages(std::string_view statm) {
  const auto space = statm.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  statm.remove_prefix(space + 1);
  uint64_t pages = 0;
  const auto [end, ec] = std::from_chars(statm.data(), statm.data() + statm.size(), pages);
  if (ec != std::errc() || end == statm.data()) return std::nullopt;
  return pages;
}

// The buffers of one listing, reused for every process.
struct Reader {
  std::string path, comm, status, cmdline, statm;
  uint64_t page_size = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));

  std::optional<ProcInfo> read(const std::string& root, int32_t id) {
    path.assign(root).append("/").append(std::to_string(id)).append("/");
    const size_t base = path.size();
    auto file = [&](const char* name) -> const std::string& {
      path.resize(base);
      return path.append(name);
    };
    if (!readProcFile(file("statm"), statm)) return std::nullopt;
    const auto pages = residentPages(statm);
    if (!pages) return std::nullopt;
    if (!readProcFile(file("comm"), comm)) return std::nullopt;
    std::string_view name = trim(comm, "\n");
    if (name.empty() || name.size() >= kCutNameLength) {
      if (!readProcFile(file("status"), status)) return std::nullopt;
      const auto from_status = statusName(status);
      if (!from_status) return std::nullopt;
      name = *from_status;
      if (name.size() >= kCutNameLength &&
          readProcFile(file("cmdline"), cmdline, size_t{256} * 1024, true)) {
        const std::string_view first = std::string_view(cmdline).substr(0, cmdline.find('\0'));
        if (!first.empty()) {
          const auto slash = first.rfind('/');
          const std::string_view last =
              slash == std::string_view::npos ? first : first.substr(slash + 1);
          name = last.substr(0, name.size()) == name ? last : first;
        }
      }
    }
    return ProcInfo{.id = id, .name = std::string(name), .memory = *pages * page_size};
  }
};

}  // namespace

std::optional<int32_t> ProcessId(const char* name) {
  int32_t id = 0;
  const size_t len = std::strlen(name);
  const auto [end, ec] = std::from_chars(name, name + len, id);
  if (ec != std::errc() || end != name + len || id <= 0) return std::nullopt;
  return id;
}

ProcList ReadProcs(const std::string& proc_root) {
  std::vector<int32_t> ids;
  Error list_error;
  {
    UniqueDir dir(::opendir(proc_root.c_str()));
    if (!dir) return ProcList{.rows = {}, .error = ErrnoError("open " + proc_root, errno)};
    while (true) {
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (!e) {
        if (errno != 0) list_error = ErrnoError("readdir " + proc_root, errno);
        break;
      }
      if (auto id = ProcessId(e->d_name)) ids.push_back(*id);
    }
  }
  std::sort(ids.begin(), ids.end());
  std::vector<ProcInfo> rows;
  rows.reserve(ids.size());
  Reader reader;
  for (const int32_t id : ids) {
    if (auto row = reader.read(proc_root, id)) rows.push_back(std::move(*row));
  }
  return ProcList{.rows = std::move(rows), .error = list_error};
}

std::string EncodeProcList(const std::vector<ProcInfo>& rows) {
  RowsWriter out;
  for (const auto& r : rows) {
    out.Row().Number("id", r.id).Text("name", r.name).Text("memory", std::to_string(r.memory));
  }
  return out.Finish();
}

std::string ListProcs() {
  LogNotice("Obtendo a lista de processos do equipamento");
  const auto [rows, err] = ReadProcs("/proc");
  if (!err.ok()) LogError("Erro ao obter a lista de processos do equipamento: ", err);
  return EncodeProcList(rows);
}

void KillProc(int32_t pid) {
  // The process is held by a pidfd from the lookup on, so the signal reaches the process that
  // was looked up even if it ends and its number is given to another meanwhile; and an id of 0
  // or less can never turn into a signal for a whole process group.
  UniqueFd pidfd;
  Error err;
  if (pid <= 0) {
    err = Error::New(fmt::format("PID inválido: {}", pid));
  } else {
    pidfd.reset(PidfdOpen(pid));
    if (!pidfd)
      err = errno == ESRCH ? Error::New("o processo não existe") : ErrnoError("pidfd_open", errno);
  }
  if (!err.ok()) {
    LogError(fmt::format("Erro ao obter o processo com PID {}: ", pid), err);
    return;
  }
  if (PidfdSendSignal(pidfd.get(), SIGKILL) != 0) {
    LogError(fmt::format("Erro ao matar o processo com PID {}: ", pid), ErrnoError("kill", errno));
  }
}

}  // namespace ombrix
