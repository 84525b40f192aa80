#include "actions/downloads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "files.h"
#include "log.h"
#include "server.h"
#include "settings.h"
#include "unique_resource.h"

namespace ombrix {

namespace {

// Files the agent saved with write access for others, before downloads were kept from every
// user's hands: they get the mode of a fresh download. Users' own files are theirs to keep.
Error restrictDownloads(int dir_fd) {
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return ErrnoError("dup downloads", errno);
  DIR* listing = ::fdopendir(copy);
  if (!listing) {
    const int err = errno;
    ::close(copy);
    return ErrnoError("open downloads", err);
  }
  while (const dirent* e = ::readdir(listing)) {
    // Opened without following a link or waiting on a FIFO; only the file itself is changed.
    UniqueFd fd(::openat(dir_fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      ::fchmod(fd.get(), kDownloadMode);
    }
  }
  ::closedir(listing);
  return {};
}

}  // namespace

Error PrepareDownloadsDir(const std::string& dir) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // A parent open to everyone would let a user swap the folder itself.
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty()) {
    if (Error err = MkdirAll(parent, 0755); !err.ok()) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    return ErrnoError("mkdir " + path, errno);
  // Set owner and mode on the folder itself, never through a link put in its place.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return ErrnoError("open " + path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat " + path, errno);
  if ((st.st_uid != 0 || st.st_gid != 0) && ::fchown(fd.get(), 0, 0) != 0)
    return ErrnoError("chown " + path, errno);
  if ((st.st_mode & 07777) != 01777 && ::fchmod(fd.get(), 01777) != 0)
    return ErrnoError("chmod " + path, errno);
  return restrictDownloads(fd.get());
}

std::string LastPathComponent(const std::string& name) {
  std::string_view rest = name;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (const auto slash = rest.rfind('/'); slash != std::string_view::npos)
    rest.remove_prefix(slash + 1);
  if (rest == "." || rest == "..") return {};
  return std::string(rest);
}

namespace downloads {

Error DownloadFile(const std::string& file_name, const std::string& url) {
  LogNotice(fmt::format("Fazendo o download do arquivo {}", file_name));
  const std::string& dir = GetPaths().DownloadsDir;
  if (!DirExist(dir)) {
    if (Error err = PrepareDownloadsDir(dir); !err.ok()) {
      LogError("Erro criando a pasta downloads: ", err);
      return err;
    }
  }
  const std::string name = LastPathComponent(file_name);
  Error err;
  if (name.empty()) {
    err = Error::New(fmt::format("nome de arquivo inválido: {:?}", file_name));
  } else {
    err = ombrix::DownloadFile(url, fmt::format("{}/{}", dir, name),
                               "servidor retornou uma resposta vazia", kDownloadMode);
  }
  if (!err.ok()) {
    LogError(fmt::format("Ocorreu um erro ao realizar o download do arquivo {}: ", file_name), err);
  }
  return err;
}

}  // namespace downloads
}  // namespace ombrix
