#include "inventory/hardware/hardware.h"

#include <algorithm>
#include <cctype>

#include "active_user.h"
#include "build_config.h"
#include "files.h"
#include "inventory/hardware/cpu.h"
#include "inventory/hardware/disk.h"
#include "inventory/hardware/memory.h"
#include "inventory/hardware/network.h"
#include "inventory/hardware/pci.h"
#include "inventory/hardware/smart.h"
#include "inventory/publish.h"
#include "log.h"

namespace ombrix::inventory::hardware {
namespace {

void info(const char* msg) {
  LogEntry{.Level = kInfo, .Msg = msg}.New();
}

void publish(const char* key, const Json& section, bool force, const char* debug_msg) {
  PublishSection(kHardware, key, section, force, debug_msg);
}

Json pciList(const std::vector<PciDevice>& devices) {
  Json a = Json::array();
  for (const auto& d : devices) {
    a.push_back(Json{{"address", d.Address}, {"vendor", d.Vendor}, {"product", d.Product}});
  }
  return a;
}

Json recordsJson(const std::vector<DmiRecord>& records) {
  Json a = Json::array();
  for (const auto& r : records) {
    Json fields = Json::object();
    for (const auto& [k, v] : r.Fields) fields[k] = v;
    a.push_back(
        Json{{"handle", r.Handle}, {"type", r.Type}, {"title", r.Title}, {"fields", fields}});
  }
  return a;
}

void video(bool force, const PciNames& names);
void sound(bool force, const PciNames& names);

}  // namespace

void Do(const Sources& sources, bool force) {
  Network(sources.tools, force);
  Disk(force);
  Info(force);
  {
    // One reading of the names database serves both.
    const PciNames names(FindPciIds());
    video(force, names);
    sound(force, names);
  }
  Smart(sources.tools, force);
  Manufacturer(sources.machine, force);
  Board(sources.machine, force);
  CPU(sources.tools, force);
  Memory(sources.tools, sources.machine, force);
}

void Network(const ToolRunner& tools, bool force) {
  info("Fazendo inventário de rede: ");
  auto ifaces = ListInterfaces();
  if (!ifaces.ok()) {
    LogEntry{.Level = kError,
             .Error = ifaces.error(),
             .Msg = "Ocorreu um erro ao obter as informações de Rede para o inventário: "}
        .New();
    return;
  }
  Json names = Json::array();
  for (const auto& i : ifaces.value()) names.push_back(i.Name);
  LogEntry{.Level = kDebug, .Msg = "Obtendo informações de rede: ", .DebugData = FormatValue(names)}
      .New();
  Json net = Json::object();
  for (const auto& i : ifaces.value()) {
    if (i.Loopback) continue;
    net[i.Name] =
        getIfaceInfo(i, [&tools](const std::string& name) { return getIfaceGateway(tools, name); });
  }
  publish("network", Json{{"network", net}}, force, "");
}

void Disk(bool force) {
  info("Fazendo inventário de disco: ");
  auto mounts = ReadMounts();
  if (!mounts.ok()) {
    LogEntry{.Level = kError,
             .Error = mounts.error(),
             .Msg = "Erro ao obter as informações de Disco para o inventário: "}
        .New();
    return;
  }
  publish("disk", Json{{"disk", DiskObject(mounts.value())}}, force,
          "Dados de inventário de disco: ");
}

void Info(bool force) {
  info("Fazendo inventário de informações do sistema: ");
  std::string user;
  // The server shows the lookup's answer as it is, its fallback to the agent's own account
  // included; nothing runs as this user here.
  if (auto active = GetActiveUser(); active.ok()) {
    user = active->Account.Username;
    user.erase(std::remove(user.begin(), user.end(), '"'), user.end());
  }
  publish("info", Json{{"info", Json{{"agent_version", build::kAgentVersion}, {"user", user}}}},
          force, "Inventário de Informações: ");
}

void Video(bool force) {
  video(force, PciNames(FindPciIds()));
}

void Sound(bool force) {
  sound(force, PciNames(FindPciIds()));
}

namespace {

void video(bool force, const PciNames& names) {
  info("Fazendo inventário de vídeo: ");
  auto cards = ListGraphicsCards(names);
  if (!cards.ok()) {
    LogEntry{.Level = kError,
             .Error = cards.error(),
             .Msg = "Ocorreu um erro ao obter as informações de Vídeo para o inventário: "}
        .New();
    return;
  }
  LogEntry{.Level = kDebug,
           .Msg = "Obtendo informações de vídeo: ",
           .DebugData = FormatValue(pciList(cards.value()))}
      .New();
  Json vga = nullptr;
  for (const auto& c : cards.value()) {
    if (vga.is_null()) vga = Json::array();
    vga.push_back(Json{{"driverVersion", nullptr}, {"name", c.Vendor + " " + c.Product}});
  }
  publish("video", Json{{"vga", Json{{"vga", vga}}}}, force, "Dados de inventário do vídeo: ");
}

void sound(bool force, const PciNames& names) {
  info("Fazendo inventário de som: ");
  auto devices = ListPciDevices(names);
  if (!devices.ok()) {
    LogEntry{.Level = kError,
             .Error = devices.error(),
             .Msg = "Ocorreu um erro ao obter as informações de Som para o inventário: "}
        .New();
    return;
  }
  LogEntry{.Level = kDebug,
           .Msg = "Obtendo informações de som: ",
           .DebugData = FormatValue(pciList(devices.value()))}
      .New();
  for (const auto& d : devices.value()) {
    std::string lower = d.Product;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("audio") == std::string::npos) continue;
    publish("sound", Json{{"sound", Json{{"name", d.Product}}}}, force,
            "Dados de inventário do áudio: ");
    return;
  }
}

}  // namespace

void Smart(const ToolRunner& tools, bool force) {
  info("Fazendo inventário de SMART de disco: ");
  auto rows = getDisksHealth(tools);
  if (!rows.ok()) {
    LogEntry{.Level = kError,
             .Error = rows.error(),
             .Msg = "Erro ao obter as informações de SMART de Disco para o inventário: "}
        .New();
    return;
  }
  const Json array = SmartArray(rows.value());
  LogEntry{.Level = kDebug,
           .Msg = "Informações de S.M.A.R.T do disco: ",
           .DebugData = FormatValue(array)}
      .New();
  publish("smart", Json{{"disksmart", array}}, force,
          "Dados de inventário de S.M.A.R.T de disco: ");
}

void Manufacturer(const Snapshot& s, bool force) {
  info("Fazendo inventário de informações do fabricante: ");
  publish(
      "manufacturer",
      Json{{"manufacturer",
            Json{{"model", s.ProductName}, {"name", s.SysVendor}, {"serial", s.ProductSerial}}}},
      force, "Dados de inventário do Fabricante: ");
}

void Board(const Snapshot& s, bool force) {
  info("Fazendo inventário de informações da placa mãe: ");
  publish("board",
          Json{{"motherboard", Json{{"bios", s.BIOSVersion},
                                    {"manufacturer", s.BoardVendor},
                                    {"model", s.BoardName}}}},
          force, "Dados de inventário da Placa Mãe: ");
}

void CPU(const ToolRunner& tools, bool force) {
  info("Fazendo inventário de processador: ");
  const Json section{{"cpu", CpuObject("", getCPUTemperature(tools))}};
  // Logged before the change check, so the data shows in the log even when it has not changed.
  LogEntry{.Level = kDebug,
           .Msg = "Dados de inventário do processador: ",
           .DebugData = FormatValue(section)}
      .New();
  publish("cpu", section, force, "");
}

void Memory(const ToolRunner& tools, const Snapshot& machine, bool force) {
  info("Fazendo inventário de memória: ");
  const char* failed = "Não foi possível obter as informações da memória para o inventário: ";
  auto program = FindDmidecode();
  if (!program.ok()) {
    LogEntry{.Level = kError, .Error = program.error(), .Msg = failed}.New();
    return;
  }
  auto out = tools.RunTool({program.value()});
  if (!out.ok()) {
    LogEntry{.Level = kError, .Error = out.error(), .Msg = failed}.New();
    return;
  }
  const auto records = ParseDmidecode(out.value());
  if (records.empty()) {
    LogEntry{.Level = kError, .Error = Error::New("nenhum registro DMI"), .Msg = failed}.New();
    return;
  }
  LogEntry{.Level = kDebug,
           .Msg = "Especificações da memória: ",
           .DebugData = FormatValue(recordsJson(RecordsOfType(records, 17)))}
      .New();
  LogEntry{.Level = kDebug,
           .Msg = "Informações da memória: ",
           .DebugData = FormatValue(recordsJson(RecordsOfType(records, 19)))}
      .New();
  publish("memory", Json{{"memory", MemoryObject(records, machine.MemorySpeed)}}, force,
          "Dados de inventário da memória: ");
}

}  // namespace ombrix::inventory::hardware
