// PCI devices and their names from the PCI ID database (pci.ids through libpci), for the
// "video" and "sound" sections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "result.h"

struct pci_access;

namespace ombrix::inventory::hardware {

// Names from one pci.ids file. An id the file does not hold, or a file that cannot be read or
// parsed, gives "unknown". Nothing is fetched from the network.
class PciNames {
 public:
  explicit PciNames(const std::string& ids_file);
  ~PciNames();
  PciNames(const PciNames&) = delete;
  PciNames& operator=(const PciNames&) = delete;

  bool Loaded() const { return loaded_; }
  std::string Vendor(uint16_t vendor) const;
  std::string Device(uint16_t vendor, uint16_t device) const;

 private:
  pci_access* access_ = nullptr;
  bool loaded_ = false;
};

// The first existing database of $HOME/.cache/pci.ids, /usr/share/hwdata/pci.ids and
// /usr/share/misc/pci.ids; empty when there is none.
std::string FindPciIds(const std::string& root = "");

struct PciDevice {
  std::string Address;  // "0000:00:02.0"
  uint16_t VendorID = 0;
  uint16_t DeviceID = 0;
  std::string Vendor;  // names, filled by Name()
  std::string Product;
};

// Reads the vendor and device files of a device folder under /sys/bus/pci/devices.
Result<PciDevice> ReadPciDevice(const std::string& dir);

// Every device of /sys/bus/pci/devices, in address order, with names.
Result<std::vector<PciDevice>> ListPciDevices(const PciNames& names, const std::string& root = "");

// The graphics cards: /sys/class/drm entries named card* without "-", resolved to their PCI
// device. A card without a PCI device is left out; no /sys/class/drm means no card.
Result<std::vector<PciDevice>> ListGraphicsCards(const PciNames& names,
                                                 const std::string& root = "");

}  // namespace ombrix::inventory::hardware
