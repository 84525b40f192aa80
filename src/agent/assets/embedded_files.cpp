#include "assets/embedded_files.h"

#include <string>

namespace ombrix {

Result<EmbeddedBox> FindBox(std::string_view name) {
  for (const auto& box : EmbeddedBoxes()) {
    if (box.name == name) return box;
  }
  return Error::New("could not locate box \"" + std::string(name) + "\"");
}

Result<std::string_view> BoxFile(const EmbeddedBox& box, std::string_view name) {
  for (const auto& file : box.files) {
    if (file.name == name) return file.data;
  }
  return Error::New("file does not exist: " + std::string(name));
}

}  // namespace ombrix
