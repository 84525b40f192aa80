// The desktop session of the person at the equipment: its X display, and the report of who is
// logged in to the web server.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "json_text.h"
#include "result.h"

namespace ombrix {

// The X display of the active session of seat0, from the login manager, else from the login
// records ("last"), else ":0". Never empty.
std::string GetActiveDisplay();

// The first display name (a colon and decimal digits) in a text.
std::optional<std::string> FindDisplay(std::string_view text);

// Posts the active user's own settings file, with its "name" set to the user's full name (or
// user name), to the web server. The outcome is logged.
void SendCurrentUser();

// Reads a user's settings file as a JSON object, only when it is a regular file (its last
// component not a link) owned by uid and not larger than max_bytes.
Result<Json> ReadUserSettings(const std::string& path, uid_t uid, size_t max_bytes = 1024 * 1024);

}  // namespace ombrix
