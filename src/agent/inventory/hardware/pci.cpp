#include "inventory/hardware/pci.h"

#include <csetjmp>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>

extern "C" {
#include <pci/pci.h>
}

#include <fmt/format.h>

#include "files.h"
#include "log.h"

namespace ombrix::inventory::hardware {
namespace {

// libpci reports a damaged database through its error callback, which must not return (the
// default one ends the process). Ours jumps back to the load below: only C frames of libpci
// lie between, and the half-read list is freed by pci_cleanup.
thread_local std::jmp_buf* loadJump = nullptr;

// PCI_NONRET: the attribute is part of the callback's type for clang.
void pciError(char* msg, ...) PCI_NONRET PCI_PRINTF(1, 2);
void pciError(char* msg, ...) {
  va_list ap;
  va_start(ap, msg);
  char text[512];
  std::vsnprintf(text, sizeof text, msg, ap);
  va_end(ap);
  LogEntry{.Level = kError,
           .Msg = fmt::format("Base de identificação PCI ilegível: {}", Trim(text))}
      .New();
  if (loadJump) std::longjmp(*loadJump, 1);
  std::abort();
}

void pciQuiet(char*, ...) {}

// Kept free of objects with destructors: longjmp may leave it.
bool loadNames(pci_access* a) {
  std::jmp_buf here;
  loadJump = &here;
  bool ok = false;
  if (setjmp(here) == 0) ok = pci_load_name_list(a) != 0;
  loadJump = nullptr;
  return ok;
}

Result<uint16_t> readId(const std::string& path) {
  auto text = ReadFile(path, 64);
  if (!text.ok()) return text.error();
  const std::string t = Trim(text.value());
  char* end = nullptr;
  const unsigned long v = std::strtoul(t.c_str(), &end, 16);
  if (t.empty() || *end != '\0' || v > 0xFFFF) return Error::New("id PCI inválido em " + path);
  return static_cast<uint16_t>(v);
}

void name(PciDevice& d, const PciNames& names) {
  d.Vendor = names.Vendor(d.VendorID);
  d.Product = names.Device(d.VendorID, d.DeviceID);
}

}  // namespace

PciNames::PciNames(const std::string& ids_file) {
  access_ = pci_alloc();
  if (!access_) return;
  access_->error = pciError;
  access_->warning = pciQuiet;
  access_->debug = pciQuiet;
  access_->id_lookup_mode = 0;  // no DNS, no cache file
  if (ids_file.empty()) return;
  pci_set_name_list_path(access_, const_cast<char*>(ids_file.c_str()), 0);
  loaded_ = loadNames(access_);
  // The path was borrowed: forget it before the string goes.
  pci_set_name_list_path(access_, nullptr, 0);
}

PciNames::~PciNames() {
  if (access_) pci_cleanup(access_);
}

std::string PciNames::Vendor(uint16_t vendor) const {
  if (!loaded_) return "unknown";
  char buf[256];
  const char* n =
      pci_lookup_name(access_, buf, sizeof buf,
                      PCI_LOOKUP_VENDOR | PCI_LOOKUP_NO_NUMBERS | PCI_LOOKUP_NO_HWDB, vendor);
  return n ? n : "unknown";
}

std::string PciNames::Device(uint16_t vendor, uint16_t device) const {
  if (!loaded_) return "unknown";
  char buf[256];
  const char* n = pci_lookup_name(access_, buf, sizeof buf,
                                  PCI_LOOKUP_DEVICE | PCI_LOOKUP_NO_NUMBERS | PCI_LOOKUP_NO_HWDB,
                                  vendor, device);
  return n ? n : "unknown";
}

std::string FindPciIds(const std::string& root) {
  std::vector<std::string> candidates;
  if (const char* home = std::getenv("HOME"); home && *home)
    candidates.push_back(std::string(home) + "/.cache/pci.ids");
  candidates.push_back(root + "/usr/share/hwdata/pci.ids");
  candidates.push_back(root + "/usr/share/misc/pci.ids");
  for (const auto& c : candidates) {
    if (FileExist(c)) return c;
  }
  return "";
}

Result<PciDevice> ReadPciDevice(const std::string& dir) {
  auto vendor = readId(dir + "/vendor");
  if (!vendor.ok()) return vendor.error();
  auto device = readId(dir + "/device");
  if (!device.ok()) return device.error();
  return PciDevice{.Address = std::filesystem::path(dir).filename().string(),
                   .VendorID = vendor.value(),
                   .DeviceID = device.value()};
}

Result<std::vector<PciDevice>> ListPciDevices(const PciNames& names, const std::string& root) {
  std::error_code ec;
  std::vector<std::string> dirs;
  for (const auto& e : std::filesystem::directory_iterator(root + "/sys/bus/pci/devices", ec)) {
    dirs.push_back(e.path().string());
  }
  if (ec) return Error::New(ec.message());
  std::sort(dirs.begin(), dirs.end());
  std::vector<PciDevice> out;
  for (const auto& d : dirs) {
    auto dev = ReadPciDevice(d);
    if (!dev.ok()) continue;
    name(dev.value(), names);
    out.push_back(std::move(dev.value()));
  }
  return out;
}

Result<std::vector<PciDevice>> ListGraphicsCards(const PciNames& names, const std::string& root) {
  const std::string drm = root + "/sys/class/drm";
  std::vector<PciDevice> out;
  if (!DirExist(drm)) return out;
  std::error_code ec;
  std::vector<std::string> cards;
  for (const auto& e : std::filesystem::directory_iterator(drm, ec)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("card", 0) == 0 && n.find('-') == std::string::npos)
      cards.push_back(e.path().string());
  }
  if (ec) return Error::New(ec.message());
  std::sort(cards.begin(), cards.end());
  for (const auto& c : cards) {
    // The card's "device" link leads to its parent device: the PCI function itself, or a device
    // on a bus below it (virtio-gpu's "virtio0", whose vendor and device files hold virtio ids,
    // not PCI ones). The nearest folder whose subsystem is the PCI bus is the card.
    std::filesystem::path dev = std::filesystem::canonical(c + "/device", ec);
    if (ec) continue;
    bool found = false;
    for (int up = 0; up < 4 && !found && dev.has_relative_path(); ++up) {
      std::error_code sub_ec;
      const auto subsystem = std::filesystem::canonical(dev / "subsystem", sub_ec);
      if (!sub_ec && subsystem.filename() == "pci") {
        found = true;
      } else {
        dev = dev.parent_path();
      }
    }
    if (!found) continue;
    auto d = ReadPciDevice(dev.string());
    if (!d.ok()) continue;
    name(d.value(), names);
    out.push_back(std::move(d.value()));
  }
  return out;
}

}  // namespace ombrix::inventory::hardware
