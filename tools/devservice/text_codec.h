// Small text helpers: UTF-8 check, Base64, path normalisation, names that ignore case.
#pragma once

#include <string>
#include <string_view>

namespace ombrix::devservice {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// Standard alphabet with "=" padding, no line breaks.
std::string EncodeBase64(std::string_view bytes);

// "//equipment//x.json" -> "/equipment/x.json". Routes and scripts match on this form, because
// the agent's own paths arrive with a doubled slash after the host name.
std::string CollapseSlashes(std::string_view path);

// True when the texts are equal but for the case of ASCII letters (header names, host names).
bool SameName(std::string_view a, std::string_view b);

}  // namespace ombrix::devservice
