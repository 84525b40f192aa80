// Whether an inventory section changed since it was last published: each section's text as
// published is kept in the local database under its key, and a collected section is compared
// with it in the stored layout (MapToString: one member per line, keys in order), so the order
// in which a collector met the keys is never a change.
#pragma once

#include <string>

#include "json_text.h"
#include "result.h"

namespace ombrix::inventory {

// True when MapToString(section) differs from the stored copy of key. Errors of either side
// count as a change.
bool ShouldUpdate(const std::string& key, const Json& section);

// Stores MapToString(section) as the copy of key.
Error Update(const std::string& key, const Json& section);

}  // namespace ombrix::inventory
