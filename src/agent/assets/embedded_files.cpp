#include "assets/embedded_files.h"

#include <string>

namespace ombrix {

Result<EmbeddedBox> FindBox(std::string_view name) {
  for (const auto& box : EmbeddedBoxes()) {
    if (box.name == name) return box;
  }
  return Error::New("caixa de recursos \"" + std::string(name) + "\" não encontrada");
}

Result<std::string_view> BoxFile(const EmbeddedBox& box, std::string_view name) {
  for (const auto& file : box.files) {
    if (file.name == name) return file.data;
  }
  return Error::New("o arquivo não existe: " + std::string(name));
}

}  // namespace ombrix
