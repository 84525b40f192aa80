#include "session/machine_fingerprint.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "actions/scripts/result_queue.h"
#include "conf.h"
#include "database.h"
#include "files.h"
#include "json_text.h"
#include "log.h"
#include "settings.h"

namespace ombrix {
namespace {

// Values firmware writes on every board of a model (or of a vendor) when nobody set the real
// one: the sequential sample of the reference BIOS, as the kernel shows it and byte-swapped,
// and a sample that travels in vendors' templates.
constexpr std::array<std::string_view, 3> kPlaceholderUUIDs = {
    "03000200-0400-0500-0006-000700080009",
    "00020003-0004-0005-0006-000700080009",
    "12345678-1234-5678-90ab-cddeefaabbcc",
};

std::string lowerTrimmed(std::string_view text) {
  std::string out = Trim(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool hexDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// One digit repeated: all zeros, all F and their kin are nobody's identity.
bool oneDigit(std::string_view digits) {
  return digits.find_first_not_of(digits.front()) == std::string_view::npos;
}

std::string readPart(const std::string& path) {
  auto text = ReadFile(path, 4096);
  return text.ok() ? text.value() : std::string();
}

std::string shown(const std::string& part) {
  return part.empty() ? "ilegível" : part;
}

Json toJSON(const MachineFingerprint& f) {
  return Json{{"machine_id", f.MachineID}, {"product_uuid", f.ProductUUID}};
}

void dropOtherMachinesData() {
  auto db = DB();
  if (!db.ok()) {
    LogError("Erro abrindo o Banco de dados: ", db.error());
    return;
  }
  // The inventory's copies make the new equipment get only what changed since the other
  // machine published; its scripts' results would be posted as this equipment's.
  const std::string_view statements[] = {
      "DELETE FROM inventory",
      "DELETE FROM script_actions",
      kPendingUpdatesSchema,
      "DELETE FROM script_action_updates",
  };
  for (const auto sql : statements) {
    if (Error err = (*db)->Run(sql); !err.ok()) {
      LogError("Erro ao apagar os dados do equipamento anterior: ", err);
    }
  }
}

}  // namespace

std::string NormalMachineID(std::string_view text) {
  std::string id = lowerTrimmed(text);
  if (id.size() != 32 || !hexDigits(id) || oneDigit(id)) return {};
  return id;
}

std::string NormalProductUUID(std::string_view text) {
  std::string uuid = lowerTrimmed(text);
  if (uuid.size() != 36) return {};
  std::string digits;
  for (size_t i = 0; i < uuid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (uuid[i] == '-')) return {};
    if (!dash) digits += uuid[i];
  }
  if (!hexDigits(digits) || oneDigit(digits)) return {};
  if (std::find(kPlaceholderUUIDs.begin(), kPlaceholderUUIDs.end(), uuid) !=
      kPlaceholderUUIDs.end()) {
    return {};
  }
  return uuid;
}

MachineFingerprint ReadMachineFingerprint(const std::string& root) {
  return {.MachineID = NormalMachineID(readPart(root + "/etc/machine-id")),
          .ProductUUID = NormalProductUUID(readPart(root + "/sys/class/dmi/id/product_uuid"))};
}

FingerprintComparison CompareFingerprints(const MachineFingerprint& stored,
                                          const MachineFingerprint& now) {
  const auto differs = [](const std::string& then, const std::string& current) {
    return !then.empty() && !current.empty() && then != current;
  };
  const auto kept = [](const std::string& then, const std::string& current) {
    return current.empty() ? then : current;
  };
  return {.OtherMachine = differs(stored.MachineID, now.MachineID) ||
                          differs(stored.ProductUUID, now.ProductUUID),
          .Kept = {.MachineID = kept(stored.MachineID, now.MachineID),
                   .ProductUUID = kept(stored.ProductUUID, now.ProductUUID)}};
}

Result<std::optional<MachineFingerprint>> LoadFingerprint(const std::string& path) {
  if (!FileExist(path)) return std::optional<MachineFingerprint>();
  auto map = ReadJSONFile(path);
  if (!map.ok()) return map.error();
  if (!map->is_object()) return Error::New(path + ": não é um objeto JSON");
  const auto part = [&](const char* key) {
    const auto it = map->find(key);
    return it != map->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // What was kept passes the same filter as what is read: an edited file cannot make a
  // placeholder count.
  return std::optional<MachineFingerprint>(
      MachineFingerprint{.MachineID = NormalMachineID(part("machine_id")),
                         .ProductUUID = NormalProductUUID(part("product_uuid"))});
}

Error StoreFingerprint(const std::string& path, const MachineFingerprint& fingerprint) {
  return WriteFileAtomic(path, EncodeLines(toJSON(fingerprint)), 0600);
}

std::string FingerprintFile() {
  return (std::filesystem::path(GetPaths().ConfFile).parent_path() / "machine.json").string();
}

void CheckMachineClone(const std::string& root) {
  const std::string path = FingerprintFile();
  const MachineFingerprint now = ReadMachineFingerprint(root);
  auto stored = LoadFingerprint(path);
  if (!stored.ok()) {
    // Unreadable or damaged: nothing to compare with, so this machine becomes the reference.
    LogWarning("Erro ao ler a identificação da máquina, gravando a atual: ", stored.error());
  }
  if (!stored.ok() || !stored->has_value()) {
    if (Error err = StoreFingerprint(path, now); !err.ok()) {
      LogError("Erro ao gravar a identificação da máquina: ", err);
    }
    return;
  }
  const MachineFingerprint& then = **stored;
  const FingerprintComparison cmp = CompareFingerprints(then, now);
  if (cmp.OtherMachine) {
    LogWarning(fmt::format(
        "Este computador não é aquele em que o equipamento foi registrado (machine-id: {} -> {}; "
        "UUID do sistema: {} -> {}): o equipamento será registrado novamente",
        shown(then.MachineID), shown(now.MachineID), shown(then.ProductUUID),
        shown(now.ProductUUID)));
    const ConfData conf = Read();
    if (conf.ID != 0 || !conf.UUID.empty()) {
      // Kept for the next start when the identity could not be cleared: it tries again.
      if (!Write(Json{{"id", 0}, {"uuid", ""}}).ok()) return;
    }
    dropOtherMachinesData();
  }
  if (cmp.Kept == then) return;
  if (Error err = StoreFingerprint(path, cmp.Kept); !err.ok()) {
    LogError("Erro ao gravar a identificação da máquina: ", err);
  }
}

}  // namespace ombrix
