#include "inventory/change_detection.h"

#include "database.h"
#include "files.h"

namespace ombrix::inventory {

bool ShouldUpdate(const std::string& key, const Json& section) {
  auto text = MapToString(section);
  auto stored = GetInventoryData(key);
  const std::string now = text.ok() ? text.value() : std::string();
  const std::string before = stored.ok() ? stored.value() : std::string();
  // A section that cannot be written out cannot be compared either: send it.
  if (!text.ok()) return true;
  return now != before;
}

Error Update(const std::string& key, const Json& section) {
  auto text = MapToString(section);
  if (!text.ok()) return text.error();
  return UpsertInventory(key, text.value());
}

}  // namespace ombrix::inventory
