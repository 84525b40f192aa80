#include "tools/confirm_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "files.h"
#include "log.h"
#include "selfupdate.h"
#include "server.h"
#include "settings.h"
#include "unique_resource.h"
#include "web_api.h"

namespace ombrix {
namespace {

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string hex(const unsigned char* bytes, unsigned len) {
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// The digest, in lower-case hexadecimal, of what the descriptor holds from where it stands to
// its end.
Result<std::string> digestOfFd(const EVP_MD* type, int fd, const std::string& path) {
  DigestCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), type, nullptr) != 1)
    return Error::New("md5: sem contexto");
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read " + path, errno);
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1)
      return Error::New("md5: falha ao calcular");
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return Error::New("md5: falha ao calcular");
  return hex(md, len);
}

Result<std::string> md5OfFd(int fd, const std::string& path) {
  return digestOfFd(EVP_md5(), fd, path);
}

// How the offered program is recognised: by its SHA-256 digest when the server gives one, by
// MD5 only when it gives nothing else.
struct Expected {
  const EVP_MD* type;
  const char* name;
  std::string hex;  // lower-case hexadecimal
};

Result<Expected> expectedDigest(const std::string& sha256, const std::string& md5) {
  if (sha256.empty()) return Expected{EVP_md5(), "MD5", md5};
  auto hexOf = [](std::string_view bytes) {
    return hex(reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned>(bytes.size()));
  };
  // The update documents give the 32 bytes in Base64; hexadecimal text is taken as well.
  if (auto bytes = update::DecodeBase64(sha256); bytes.ok() && bytes->size() == 32) {
    return Expected{EVP_sha256(), "SHA-256", hexOf(*bytes)};
  }
  if (sha256.size() == 64 &&
      sha256.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    std::string lower = sha256;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Expected{EVP_sha256(), "SHA-256", lower};
  }
  return Error::New("o SHA-256 informado pelo servidor não é válido");
}

std::string stagingName(const std::string& dir) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  return fmt::format("{}/.omconfirm.{:016x}.new", dir, rng());
}

// Held by every provisioning run: the scheduled check and a command may meet.
std::mutex& provisioningMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Result<std::string> Md5OfFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ErrnoError("open " + path, errno);
  return md5OfFd(fd.get(), path);
}

std::string Md5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1) return {};
  return hex(md, len);
}

Error downloadOmConfirm(const std::string& version, const std::string& sha256,
                        const std::string& md5) {
  auto expected = expectedDigest(sha256, md5);
  if (!expected.ok()) return expected.error();
  const Paths& paths = GetPaths();
  if (!DirExist(paths.ConfirmDir) && ::mkdir(paths.ConfirmDir.c_str(), 0755) != 0 &&
      errno != EEXIST) {
    return ErrnoError("mkdir " + paths.ConfirmDir, errno);
  }
  // The version names a folder of the address and never reaches beyond it.
  const std::string url =
      fmt::format(webapi::kConfirmBinary, GetOmbrixURL(), update::QueryEscape(version), "linux");
  // Fetched under a name of its own beside the program and renamed over it only once checked,
  // so a start of the dialog never meets a half-written or unverified program.
  const std::string staged = stagingName(paths.ConfirmDir);
  if (Error err = DownloadFile(url, staged); !err.ok()) return err;
  auto discard = [&staged](Error err) {
    ::unlink(staged.c_str());
    return err;
  };
  UniqueFd fd(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return discard(ErrnoError("open " + staged, errno));
  auto digest = digestOfFd(expected->type, fd.get(), staged);
  if (!digest.ok()) return discard(digest.error());
  if (expected->hex.empty() || digest.value() != expected->hex) {
    return discard(Error::New(
        fmt::format("o {} do arquivo baixado ({}) não confere com o informado pelo servidor ({})",
                    expected->name, digest.value(), expected->hex)));
  }
  if (::fchmod(fd.get(), 0755) != 0) return discard(ErrnoError("chmod " + staged, errno));
  if (::rename(staged.c_str(), paths.ConfirmFile.c_str()) != 0) {
    return discard(ErrnoError("rename " + paths.ConfirmFile, errno));
  }
  return {};
}

Result<bool> checkOmConfirmUpdates(const std::string& version, const std::string& sha256,
                                   const std::string& md5) {
  auto expected = expectedDigest(sha256, md5);
  if (!expected.ok()) return expected.error();
  UniqueFd fd(::open(GetPaths().ConfirmFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return ErrnoError("open " + GetPaths().ConfirmFile, errno);
  auto installed = digestOfFd(expected->type, fd.get(), GetPaths().ConfirmFile);
  if (!installed.ok()) return installed.error();
  if (!expected->hex.empty() && installed.value() == expected->hex) return false;
  LogEntry{
      .Level = kNotice,
      .Msg =
          "Uma versão mais nova está disponível para o utilitário de confirmação de acesso remoto. "
          "Atualizando..."}
      .New();
  if (Error err = downloadOmConfirm(version, sha256, md5); !err.ok()) return err;
  return true;
}

void CheckOmConfirmInstallation() {
  std::lock_guard lock(provisioningMutex());
  LogEntry{.Level = kDebug,
           .Msg = "Verificando a instalação do utilitário de confirmação de acesso remoto"}
      .New();
  auto info = update::GetInfo("omconfirm");
  if (!info.ok()) {
    LogEntry{.Level = kError,
             .Error = info.error(),
             .Msg =
                 "Falha ao buscar as informacoes do utilitário de confirmação de acesso remoto no "
                 "servidor: "}
        .New();
    return;
  }
  if (FileExist(GetPaths().ConfirmFile)) {
    LogEntry{.Level = kDebug,
             .Msg = "Verificando atualizações para o utilitário de confirmação de acesso remoto"}
        .New();
    auto updated = checkOmConfirmUpdates(info->Version, info->Sha256, info->Md5Sum);
    if (!updated.ok()) {
      LogEntry{
          .Level = kError,
          .Error = updated.error(),
          .Msg = "Falha ao buscar atualizações para o utilitário de confirmação de acesso remoto: "}
          .New();
    } else if (updated.value()) {
      LogEntry{.Level = kNotice,
               .Msg = "Utilitário de confirmação de acesso remoto atualizado com sucesso"}
          .New();
    } else {
      LogEntry{
          .Level = kDebug,
          .Msg = "Utilitário de confirmação de acesso remoto já se encontra instalado e atualizado"}
          .New();
    }
    return;
  }
  LogEntry{.Level = kDebug,
           .Msg =
               "Utilitário de confirmação de acesso remoto não se encontra instalado. Fazendo o "
               "download..."}
      .New();
  if (Error err = downloadOmConfirm(info->Version, info->Sha256, info->Md5Sum); !err.ok()) {
    LogEntry{.Level = kError,
             .Error = err,
             .Msg = "Falha ao baixar o utilitário de confirmação de acesso remoto: "}
        .New();
    return;
  }
  LogEntry{.Level = kDebug,
           .Msg = "Utilitário de confirmação de acesso remoto instalado com sucesso"}
      .New();
}

}  // namespace ombrix
