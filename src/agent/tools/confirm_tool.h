// Provisioning of the remote-access consent dialog: the agent downloads the dialog program from
// the web server and keeps it equal to the build the server offers, by its MD5 digest.
#pragma once

#include <string>

#include "result.h"

namespace ombrix {

// Makes sure the dialog program is present and current; everything is logged. Runs from the
// dependency check and right before a "remote_access_confirm" starts the dialog; two runs at
// once take turns, so the second finds the first one's program in place.
void CheckOmConfirmInstallation();

// Fetches the dialog program of the given version. The program appears at its path only whole,
// checked against md5 and executable (0755); a rejected download leaves the previous one there.
Error downloadOmConfirm(const std::string& version, const std::string& sha256,
                        const std::string& md5);

// Downloads the offered build when the installed program's MD5 digest differs from md5; true
// when it did. The version text is not compared: the digest alone decides.
Result<bool> checkOmConfirmUpdates(const std::string& version, const std::string& sha256,
                                   const std::string& md5);

// The lower-case hexadecimal MD5 digest of a text.
std::string Md5Hex(std::string_view data);
// The same of a file's content.
Result<std::string> Md5OfFile(const std::string& path);

}  // namespace ombrix
