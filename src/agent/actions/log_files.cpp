#include "actions/log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "actions/downloads.h"
#include "actions/list_rows.h"
#include "files.h"
#include "log.h"
#include "server.h"
#include "settings.h"
#include "unique_resource.h"
#include "web_api.h"

namespace ombrix {
namespace {

bool isLogName(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, ".log") == 0;
}

}  // namespace

std::string FormatModificationDate(const timespec& when) {
  tm local{};
  localtime_r(&when.tv_sec, &local);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  if (when.tv_nsec != 0) {
    std::string fraction = fmt::format("{:09d}", when.tv_nsec);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  return out + "Z";
}

Result<std::vector<LogFileInfo>> ReadLogFiles(const std::string& dir) {
  std::vector<LogFileInfo> rows;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + dir, errno);
  // The folder is writable by desktop users: a deep tree of theirs must not cost a descriptor
  // per level, and a link swapped in for a folder is never followed.
  [[maybe_unused]] Error moved =
      WalkFolder(fd, [&](int, const std::string& name, const struct stat& st) {
        // Only what the upload would send: regular files with a single name.
        if (S_ISREG(st.st_mode) && st.st_nlink == 1 && isLogName(name)) {
          rows.push_back(LogFileInfo{.name = name,
                                     .modification_date = FormatModificationDate(st.st_mtim),
                                     .size = st.st_size});
        }
        return Error();
      });
  return rows;
}

std::string EncodeLogFileList(const std::vector<LogFileInfo>& rows) {
  RowsWriter out;
  for (const auto& r : rows) {
    out.Row()
        .Text("name", r.name)
        .Text("modification_date", r.modification_date)
        .Number("size", r.size);
  }
  return out.Finish();
}

std::string ListLogFiles() {
  LogNotice("Obtendo a lista de arquivos de log");
  const auto rows = ReadLogFiles(GetPaths().LogDir);
  if (!rows.ok()) {
    LogError("Erro ao obter a lista de arquivos de log: ", rows.error());
    return EncodeLogFileList({});
  }
  return EncodeLogFileList(rows.value());
}

void DownloadLogFile(const std::string& file_name) {
  LogNotice(fmt::format("Fazendo download do arquivo de log {}", file_name));
  const std::string name = LastPathComponent(file_name);
  const std::string path = fmt::format("{}/{}", GetPaths().LogDir, name);
  // The logs folder is writable by desktop users: open without following a link, insist on a
  // regular file, and send the bytes of this open file (its descriptor), not whatever the name
  // points to by the time the upload reads it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  Error err;
  struct stat st {};
  if (!fd) {
    err = ErrnoError("open " + path, errno);
  } else if (::fstat(fd.get(), &st) != 0) {
    err = ErrnoError("stat " + path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = Error::New(fmt::format("open {}: não é um arquivo comum", path));
  } else if (st.st_nlink != 1) {
    // A second name of a file elsewhere (a hard link a user made to one they cannot read) is
    // not a log of ours to send.
    err = Error::New(fmt::format("open {}: o arquivo tem mais de um nome", path));
  } else {
    err = PublishFiles(
        webapi::kLogFileDownload,
        std::map<std::string, UploadFile>{
            {"log_file",
             UploadFile{.path = fmt::format("/proc/self/fd/{}", fd.get()), .name = name}}},
        Json::object());
  }
  if (!err.ok()) publishLogFileError(err, file_name);
}

void publishLogFileError(const Error& err, const std::string& file_name) {
  LogError(fmt::format("Ocorreu um erro ao fazer o download do arquivo de log {}: {}", file_name,
                       err.Text()));
  [[maybe_unused]] Error ignored =
      Publish(webapi::kLogFileDownload, Json{{"error", err.Text()}, {"file_name", file_name}});
}

}  // namespace ombrix
