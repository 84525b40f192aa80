// Applies BSDIFF40 patches (the format of bsdiff 4) in memory. Every size in the patch is
// checked before it is used, so a damaged or hostile patch fails with an error instead of
// reading or writing out of bounds or allocating without limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "result.h"

namespace ombrix {

// The largest result ApplyPatch builds unless told otherwise.
inline constexpr size_t kMaxPatchedSize = 256u * 1024 * 1024;

// The new file built from old and a BSDIFF40 patch. A patch whose header announces a result
// larger than max_new_size is refused before anything is allocated.
Result<std::string> ApplyPatch(std::string_view old, std::string_view patch,
                               size_t max_new_size = kMaxPatchedSize);

}  // namespace ombrix
