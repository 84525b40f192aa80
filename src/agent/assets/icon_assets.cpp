#include "assets/icon_assets.h"

#include <openssl/evp.h>

#include <string>

#include "assets/embedded_files.h"
#include "files.h"
#include "log.h"
#include "settings.h"

namespace ombrix {
namespace {

constexpr const char kIconName[] = "favicon.png";

std::string md5(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(md), len);
}

}  // namespace

Error CheckIconsUpdate() {
  auto box = FindBox("assets");
  if (!box.ok()) return box.error();
  const std::string path = GetPaths().AssetsDir + "/" + kIconName;
  // A copy that cannot be read differs from any image.
  auto current = ReadFile(path, 16 * 1024 * 1024);
  auto embedded = BoxFile(*box, kIconName);
  if (!embedded.ok()) return embedded.error();
  if (current.ok() && md5(*current) == md5(*embedded)) return {};
  // Written beside and renamed, so the tray never reads a half-written icon.
  if (Error err = WriteFileAtomic(path, *embedded, 0644); !err.ok()) {
    LogEntry{.Level = kError, .Error = err, .Msg = "Não foi possível escrever o icone padrao: "}
        .New();
    return err;  // the caller knows the folder still lacks the icon
  }
  return {};
}

}  // namespace ombrix
