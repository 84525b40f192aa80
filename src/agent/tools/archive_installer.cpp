#include "tools/archive_installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "lazy_library.h"
#include "unique_resource.h"

namespace ombrix::archive {
namespace {

// libarchive and what it pulls in (libxml2, ICU, the compressors: about 1 MiB resident) are
// loaded while an archive is installed, which happens a few times in an agent's life.
#define ARCHIVE_SYMBOLS(X)            \
  X(archive_entry_filetype)           \
  X(archive_entry_hardlink)           \
  X(archive_entry_pathname)           \
  X(archive_entry_perm)               \
  X(archive_entry_set_hardlink)       \
  X(archive_entry_set_pathname)       \
  X(archive_entry_set_perm)           \
  X(archive_entry_size)               \
  X(archive_entry_symlink)            \
  X(archive_error_string)             \
  X(archive_filter_code)              \
  X(archive_read_data_block)          \
  X(archive_read_free)                \
  X(archive_read_new)                 \
  X(archive_read_next_header)         \
  X(archive_read_open_filename)       \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_format_tar)  \
  X(archive_write_close)              \
  X(archive_write_data_block)         \
  X(archive_write_disk_new)           \
  X(archive_write_disk_set_options)   \
  X(archive_write_finish_entry)       \
  X(archive_write_free)               \
  X(archive_write_header)
OMBRIX_LAZY_SYMBOLS(ArchiveApi, ARCHIVE_SYMBOLS);
ArchiveApi la;

LazyLibrary& library() {
  // Never destroyed: an installation may still run while the process exits.
  static auto* lib = new LazyLibrary("libarchive.so.13", [](void* h) { return la.Bind(h); });
  return *lib;
}

// A lease on the library, or the error of its loading.
Result<LazyLibrary::Lease> useLibrary() {
  auto lease = library().Acquire();
  if (!lease.ok()) return Error::New("arquivos compactados: " + lease.error().Text());
  return lease;
}

struct ReaderFree {
  void operator()(struct archive* a) const { la.archive_read_free(a); }
};
struct WriterFree {
  void operator()(struct archive* a) const { la.archive_write_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReaderFree>;
using Writer = std::unique_ptr<struct archive, WriterFree>;

Error libError(struct archive* a, const std::string& what) {
  const char* text = la.archive_error_string(a);
  return Error::New(fmt::format("{}: {}", what, text ? text : "erro desconhecido"));
}

Error refused(const std::string& path, const char* why) {
  return Error::New(fmt::format("entrada recusada no arquivo compactado: {:?} ({})", path, why));
}

Result<Reader> openReader(const std::string& path) {
  Reader reader(la.archive_read_new());
  if (!reader) return Error::New("sem memória para ler o arquivo compactado");
  la.archive_read_support_filter_gzip(reader.get());
  la.archive_read_support_format_tar(reader.get());
  if (la.archive_read_open_filename(reader.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return libError(reader.get(), "abrindo " + path);
  }
  return reader;
}

// The next header, or an empty pointer at the end. Only gzip'ed tar is accepted: libarchive also
// reads a bare tar, which is refused here once the first header tells the filter.
Result<archive_entry*> nextHeader(struct archive* reader) {
  archive_entry* entry = nullptr;
  const int rc = la.archive_read_next_header(reader, &entry);
  if (rc == ARCHIVE_EOF) return static_cast<archive_entry*>(nullptr);
  if (rc != ARCHIVE_OK) return libError(reader, "lendo o arquivo compactado");
  if (la.archive_filter_code(reader, 0) != ARCHIVE_FILTER_GZIP) {
    return Error::New("o arquivo compactado não é um tar com gzip");
  }
  return entry;
}

// The parts of a path between its slashes, empty ones included.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
    parts.push_back(path.substr(start, slash - start));
  }
  parts.push_back(path.substr(start));
  return parts;
}

// The entry's path made plain ("./a//b" is "a/b"), or empty when it is absolute, empty or
// climbs with "..".
std::string plainPath(const char* raw) {
  if (raw == nullptr || raw[0] == '/') return "";
  std::string out;
  for (const std::string& part : components(raw)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return "";
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Whether a symbolic link at `path` (plain) whose text is `target` stays inside the archive's
// root when followed, judged on the text alone.
bool linkStaysInside(const std::string& path, const char* target) {
  if (target == nullptr || target[0] == '\0' || target[0] == '/') return false;
  std::vector<std::string> at = components(path);
  at.pop_back();  // the link's own name
  for (const std::string& part : components(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else {
      at.push_back(part);
    }
  }
  return true;
}

// Permission bits to give an entry: no set-id or sticky bits, no write for group or others, and
// folders always usable by their owner.
mode_t safeMode(mode_t mode, bool folder) {
  mode &= 0755;
  return folder ? (mode | 0700) : mode;
}

// Counts entries and bytes against the limits.
class Budget {
 public:
  explicit Budget(const Limits& limits) : limits_(limits) {}
  Error entry() {
    if (++entries_ > limits_.max_entries) {
      return Error::New(
          fmt::format("o arquivo compactado excede o limite de {} entradas", limits_.max_entries));
    }
    return Error();
  }
  Error bytes(std::uint64_t n) {
    if (n > limits_.max_bytes - used_) {
      return Error::New(
          fmt::format("o arquivo compactado excede o limite de {} bytes", limits_.max_bytes));
    }
    used_ += n;
    return Error();
  }

 private:
  Limits limits_;
  std::size_t entries_ = 0;
  std::uint64_t used_ = 0;
};

void removeTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);  // removes links, never what they point at
}

// A fresh folder (0700) inside `parent`, removed with whatever is still in it.
class Staging {
 public:
  static Result<Staging> In(const std::string& parent) {
    std::string templ = parent + "/.unpack-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) return ErrnoError("mkdtemp " + templ, errno);
    return Staging(templ);
  }
  Staging(Staging&& o) noexcept : path_(std::exchange(o.path_, "")) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    if (!path_.empty()) removeTree(path_);
  }
  const std::string& path() const { return path_; }

 private:
  explicit Staging(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Unpacks the whole archive below `root` (an existing folder without links in its path); returns
// the top-level names.
Result<std::vector<std::string>> unpackInto(struct archive* reader, const std::string& root,
                                            const Limits& limits) {
  Writer writer(la.archive_write_disk_new());
  if (!writer) return Error::New("sem memória para gravar o arquivo compactado");
  // Paths carry the absolute root, so "no absolute paths" is checked on the entry's own path
  // above; libarchive still refuses ".." and any path that would cross a link on disk.
  la.archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM |
                                                      ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                      ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  Budget budget(limits);
  std::set<std::string> files;  // regular files unpacked so far: the only hard-link targets
  std::set<std::string> seen;
  std::vector<std::string> top;
  for (;;) {
    auto next = nextHeader(reader);
    if (!next.ok()) return next.error();
    archive_entry* entry = next.value();
    if (entry == nullptr) break;
    if (Error err = budget.entry(); !err.ok()) return err;

    const char* raw = la.archive_entry_pathname(entry);
    const std::string shown = raw ? raw : "";
    const std::string path = plainPath(raw);
    if (path.empty()) return refused(shown, "caminho fora da pasta de destino");
    const mode_t type = la.archive_entry_filetype(entry);
    const char* hardlink = la.archive_entry_hardlink(entry);
    if (type != AE_IFDIR && !seen.insert(path).second) return refused(shown, "nome repetido");

    if (hardlink != nullptr) {
      const std::string target = plainPath(hardlink);
      if (target.empty() || files.count(target) == 0) {
        return refused(shown, "link para fora do arquivo compactado");
      }
      la.archive_entry_set_hardlink(entry, (root + "/" + target).c_str());
    } else if (type == AE_IFLNK) {
      if (!linkStaysInside(path, la.archive_entry_symlink(entry))) {
        return refused(shown, "link para fora do arquivo compactado");
      }
    } else if (type == AE_IFREG) {
      if (Error err = budget.bytes(static_cast<std::uint64_t>(la.archive_entry_size(entry)));
          !err.ok()) {
        return err;
      }
      files.insert(path);
    } else if (type != AE_IFDIR) {
      return refused(shown, "tipo de arquivo não permitido");
    }
    if (type != AE_IFLNK)
      la.archive_entry_set_perm(entry, safeMode(la.archive_entry_perm(entry), type == AE_IFDIR));
    la.archive_entry_set_pathname(entry, (root + "/" + path).c_str());

    if (la.archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return libError(writer.get(), "gravando " + shown);
    }
    if (type == AE_IFREG && hardlink == nullptr) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int rc = la.archive_read_data_block(reader, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return libError(reader, "lendo " + shown);
        if (la.archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
          return libError(writer.get(), "gravando " + shown);
        }
      }
    }
    if (la.archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return libError(writer.get(), "gravando " + shown);
    }
    const std::string first = path.substr(0, path.find('/'));
    if (std::find(top.begin(), top.end(), first) == top.end()) top.push_back(first);
  }
  if (la.archive_write_close(writer.get()) != ARCHIVE_OK) {
    return libError(writer.get(), "concluindo a gravação");
  }
  return top;
}

// `parent` with every link in its path resolved, so libarchive's link check passes over it.
Result<std::string> realFolder(const std::string& parent) {
  char* real = ::realpath(parent.c_str(), nullptr);
  if (real == nullptr) return ErrnoError("realpath " + parent, errno);
  std::string out(real);
  ::free(real);
  return out;
}

}  // namespace

Result<std::vector<std::string>> InstallTree(const std::string& archive_path,
                                             const std::string& parent, const Limits& limits) {
  // Taken first, so that it is released after every reader and writer below.
  auto lease = useLibrary();
  if (!lease.ok()) return lease.error();
  auto folder = realFolder(parent);
  if (!folder.ok()) return folder.error();
  auto reader = openReader(archive_path);
  if (!reader.ok()) return reader.error();
  auto staging = Staging::In(folder.value());
  if (!staging.ok()) return staging.error();
  auto top = unpackInto(reader.value().get(), staging->path(), limits);
  if (!top.ok()) return top.error();

  for (const std::string& name : top.value()) {
    const std::string from = staging->path() + "/" + name;
    const std::string to = folder.value() + "/" + name;
    // An entry already there trades places with the new one and leaves with the staging folder.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) continue;
    if (errno != EEXIST ||
        ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0) {
      return ErrnoError("movendo " + name + " para " + folder.value(), errno);
    }
  }
  return top;
}

Error InstallSingleFile(const std::string& archive_path, const std::string& destination,
                        mode_t mode, const Limits& limits) {
  auto lease = useLibrary();
  if (!lease.ok()) return lease.error();
  auto reader = openReader(archive_path);
  if (!reader.ok()) return reader.error();
  auto first = nextHeader(reader.value().get());
  if (!first.ok()) return first.error();
  archive_entry* entry = first.value();
  const char* const kOneFile = "o arquivo compactado deve conter exatamente um arquivo comum";
  if (entry == nullptr || la.archive_entry_filetype(entry) != AE_IFREG ||
      la.archive_entry_hardlink(entry) != nullptr) {
    return Error::New(kOneFile);
  }
  // The entry belongs to the reader and changes with the next header.
  const la_int64_t declared = la.archive_entry_size(entry);
  Budget budget(limits);
  if (Error err = budget.bytes(static_cast<std::uint64_t>(declared)); !err.ok()) {
    return err;
  }

  std::string temp = destination + ".XXXXXX";
  // 0600, O_EXCL: never an existing file or link.
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return ErrnoError("mkostemp " + temp, errno);
  auto fail = [&temp](Error err) {
    ::unlink(temp.c_str());
    return err;
  };
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int rc = la.archive_read_data_block(reader.value().get(), &block, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return fail(libError(reader.value().get(), "lendo o arquivo compactado"));
    const char* p = static_cast<const char*>(block);
    while (size > 0) {
      const ssize_t n = ::pwrite(fd.get(), p, size, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(ErrnoError("gravando " + temp, n < 0 ? errno : EIO));
      p += n;
      offset += n;
      size -= static_cast<size_t>(n);
    }
  }
  // A second entry of any kind makes the archive something other than what was expected.
  auto second = nextHeader(reader.value().get());
  if (!second.ok()) return fail(second.error());
  if (second.value() != nullptr) return fail(Error::New(kOneFile));
  if (::ftruncate(fd.get(), declared) != 0 || ::fchmod(fd.get(), mode & 0755) != 0 ||
      ::fsync(fd.get()) != 0) {
    return fail(ErrnoError("gravando " + temp, errno));
  }
  fd.reset();
  if (::rename(temp.c_str(), destination.c_str()) != 0) {
    return fail(ErrnoError("renomeando " + temp + " para " + destination, errno));
  }
  return Error();
}

}  // namespace ombrix::archive
