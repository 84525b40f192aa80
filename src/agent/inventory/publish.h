// Publication of inventory sections: the request that carries one section, and the step every
// collector ends with (the change check of change_detection.h, the request, the store step).
#pragma once

#include <string>

#include "json_text.h"
#include "result.h"

namespace ombrix::inventory {

// Inventory types: they choose the server endpoint.
inline constexpr const char kHardware[] = "hardware";
inline constexpr const char kSystem[] = "system";

// POSTs the authentication members with the section's members over them, compact, to
// inventory_<type>_update.json. Any status but 200 is an error named by the status line.
Error PublishInventory(const std::string& type, const Json& section);

// The publication step every collector ends with: the change check (unless force), the
// collector's own debug line (when debug_msg is not empty), the request, and the store step
// after a publication without error.
void PublishSection(const std::string& type, const std::string& key, const Json& section,
                    bool force, const std::string& debug_msg);

}  // namespace ombrix::inventory
