// Which machine the equipment's identity belongs to. Computers and virtual machines built from
// one image carry its conf.json, and with it one equipment identity for all of them: on the
// broker each connection with that identity takes over the other's, and their inventories
// overwrite each other. The machine the identity was last used on is kept beside conf.json;
// a start on another machine gives up the identity and registers anew.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace ombrix {

// /etc/machine-id and the firmware's system UUID, normalised; each empty when it could not be
// read or holds a value the firmware or the installer fills in on every machine alike.
struct MachineFingerprint {
  std::string MachineID;
  std::string ProductUUID;
  bool operator==(const MachineFingerprint&) const = default;
};

// A machine id (32 hex digits) in lower case, or empty for anything else: "uninitialized", a
// file cut short, all zeros.
std::string NormalMachineID(std::string_view text);
// A system UUID in lower case, or empty when it is none or a placeholder: all zeros, all F,
// the firmware vendors' sequential samples.
std::string NormalProductUUID(std::string_view text);

// Reads the fingerprint of the machine below root ("" for the machine itself).
MachineFingerprint ReadMachineFingerprint(const std::string& root = "");

struct FingerprintComparison {
  // A part readable both then and now differs.
  bool OtherMachine = false;
  // What to keep: each part as read now, or as kept when it cannot be read now.
  MachineFingerprint Kept;
};
// Unreadable parts on either side never count as a change.
FingerprintComparison CompareFingerprints(const MachineFingerprint& stored,
                                          const MachineFingerprint& now);

// The kept fingerprint: none when the file does not exist; an error when it cannot be read.
Result<std::optional<MachineFingerprint>> LoadFingerprint(const std::string& path);
// Root's alone: the machine id is not for every user to see.
Error StoreFingerprint(const std::string& path, const MachineFingerprint& fingerprint);

// Where the fingerprint is kept: beside conf.json.
std::string FingerprintFile();

// The start-up's check, before the registration: keeps the fingerprint of this machine and,
// when the one kept names another, clears the equipment identity in conf.json (nothing else of
// it) and drops what the local database holds for the other machine's equipment: the copies of
// its published inventory and its scripts' results still to be posted. The registration then
// runs as for a new installation.
void CheckMachineClone(const std::string& root = "");

}  // namespace ombrix
