// Read-only boxes of files compiled into the agent (cmake/EmbedResources.cmake builds the
// table), looked up by box name and file name.
#pragma once

#include <span>
#include <string_view>

#include "result.h"

namespace ombrix {

struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

struct EmbeddedBox {
  std::string_view name;
  std::span<const EmbeddedFile> files;
};

// Every box of the program (generated).
std::span<const EmbeddedBox> EmbeddedBoxes();

// A box by name.
Result<EmbeddedBox> FindBox(std::string_view name);

// A file of a box by name.
Result<std::string_view> BoxFile(const EmbeddedBox& box, std::string_view name);

}  // namespace ombrix
