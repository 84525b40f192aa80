#include "actions/systemd_units.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "actions/list_rows.h"
#include "log.h"
#include "unique_resource.h"

namespace ombrix {
namespace {

constexpr const char kService[] = "org.freedesktop.systemd1";
constexpr const char kPath[] = "/org/freedesktop/systemd1";
constexpr const char kManager[] = "org.freedesktop.systemd1.Manager";

inline void unrefMessage(sd_bus_message* m) {
  sd_bus_message_unref(m);
}
inline void unrefSlot(sd_bus_slot* s) {
  sd_bus_slot_unref(s);
}
inline void closeBus(sd_bus* b) {
  sd_bus_flush_close_unref(b);
}
using Message = UniqueResource<sd_bus_message*, unrefMessage>;
using Slot = UniqueResource<sd_bus_slot*, unrefSlot>;
using Bus = UniqueResource<sd_bus*, closeBus>;

struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&e); }
};

Error failure(const std::string& what, int r, const sd_bus_error* e = nullptr) {
  if (e && sd_bus_error_is_set(e)) {
    return Error::New(fmt::format("{}: {}", what, e->message ? e->message : e->name));
  }
  return Error::New(fmt::format("{}: {}", what, std::strerror(-r)));
}

// A NULL-terminated list of C strings over texts that outlive it.
std::vector<char*> strv(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

Result<Bus> openSystemBus() {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_system(&raw);
  Bus bus(raw);
  if (r < 0) return failure("conexão com o barramento do sistema", r);
  // Wait for the greeting, so that a bus that refuses us counts as unreachable here.
  const char* unique = nullptr;
  r = sd_bus_get_unique_name(bus.get(), &unique);
  if (r < 0) return failure("conexão com o barramento do sistema", r);
  return bus;
}

// The manager's private socket is a direct connection: no bus, no greeting.
Result<Bus> openDirect(const std::string& address) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  Bus bus(raw);
  if (r < 0) return failure("conexão com " + address, r);
  if ((r = sd_bus_set_address(bus.get(), address.c_str())) < 0)
    return failure("conexão com " + address, r);
  if ((r = sd_bus_start(bus.get())) < 0) return failure("conexão com " + address, r);
  return bus;
}

// The removals of jobs seen on a connection, by job path.
struct JobRemovals {
  std::map<std::string, std::string> results;
};

int onJobRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
  uint32_t id = 0;
  const char* job = nullptr;
  const char* unit = nullptr;
  const char* result = nullptr;
  if (sd_bus_message_read(m, "uoss", &id, &job, &unit, &result) >= 0 && job && result) {
    static_cast<JobRemovals*>(userdata)->results[job] = result;
  }
  return 0;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string withoutServiceSuffix(std::string name) {
  static constexpr std::string_view kSuffix = ".service";
  for (size_t at = name.find(kSuffix); at != std::string::npos; at = name.find(kSuffix, at)) {
    name.erase(at, kSuffix.size());
  }
  return name;
}

}  // namespace

ServiceManagerConnection::ServiceManagerConnection(sd_bus* bus) : bus_(bus) {}
ServiceManagerConnection::ServiceManagerConnection(ServiceManagerConnection&& other) noexcept
    : bus_(std::exchange(other.bus_, nullptr)) {}
ServiceManagerConnection& ServiceManagerConnection::operator=(
    ServiceManagerConnection&& other) noexcept {
  if (this != &other) {
    if (bus_) sd_bus_flush_close_unref(bus_);
    bus_ = std::exchange(other.bus_, nullptr);
  }
  return *this;
}
ServiceManagerConnection::~ServiceManagerConnection() {
  if (bus_) sd_bus_flush_close_unref(bus_);
}

Result<std::vector<UnitStatus>> ServiceManagerConnection::ListUnitsByPatterns(
    const std::vector<std::string>& states, const std::vector<std::string>& patterns) {
  const std::string what = "ListUnitsByPatterns";
  sd_bus_message* raw = nullptr;
  int r =
      sd_bus_message_new_method_call(bus_, &raw, kService, kPath, kManager, "ListUnitsByPatterns");
  Message call(raw);
  if (r < 0) return failure(what, r);
  auto state_list = strv(states);
  auto pattern_list = strv(patterns);
  if ((r = sd_bus_message_append_strv(call.get(), state_list.data())) < 0) return failure(what, r);
  if ((r = sd_bus_message_append_strv(call.get(), pattern_list.data())) < 0)
    return failure(what, r);
  BusError error;
  raw = nullptr;
  r = sd_bus_call(bus_, call.get(), 0, &error.e, &raw);
  Message reply(raw);
  if (r < 0) return failure(what, r, &error.e);
  if ((r = sd_bus_message_enter_container(reply.get(), 'a', "(ssssssouso)")) < 0)
    return failure(what, r);
  std::vector<UnitStatus> units;
  while (true) {
    const char *name, *description, *load, *active, *sub, *following, *unit_path, *job_type,
        *job_path;
    uint32_t job_id = 0;
    r = sd_bus_message_read(reply.get(), "(ssssssouso)", &name, &description, &load, &active, &sub,
                            &following, &unit_path, &job_id, &job_type, &job_path);
    if (r < 0) return failure(what, r);
    if (r == 0) break;
    units.push_back(
        UnitStatus{.Name = name, .LoadState = load, .ActiveState = active, .SubState = sub});
  }
  return units;
}

Result<std::string> ServiceManagerConnection::RunJob(const char* method, const std::string& unit,
                                                     std::chrono::milliseconds limit) {
  // Subscribe before the call: a job that ends at once sends its signal right after the reply,
  // and a match added afterwards would never see it.
  JobRemovals removals;
  sd_bus_slot* raw_slot = nullptr;
  int r = sd_bus_match_signal(bus_, &raw_slot, kService, kPath, kManager, "JobRemoved",
                              onJobRemoved, &removals);
  Slot slot(raw_slot);
  if (r < 0) return failure("inscrição em JobRemoved", r);

  BusError error;
  sd_bus_message* raw = nullptr;
  r = sd_bus_call_method(bus_, kService, kPath, kManager, method, &error.e, &raw, "ss",
                         unit.c_str(), "replace");
  Message reply(raw);
  if (r < 0) return failure(method, r, &error.e);
  const char* job_path = nullptr;
  if ((r = sd_bus_message_read(reply.get(), "o", &job_path)) < 0) return failure(method, r);
  const std::string job = job_path;

  // Each caller waits for its own job only; removals of other jobs pass by.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto it = removals.results.find(job); it != removals.results.end()) return it->second;
    r = sd_bus_process(bus_, nullptr);
    if (r < 0) return failure("espera pelo job " + job, r);
    if (r > 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Error::New(
          fmt::format("espera pelo job {}: sem resultado após {} ms", job, limit.count()));
    }
    r = sd_bus_wait(bus_, static_cast<uint64_t>(left.count()));
    if (r < 0 && r != -EINTR) return failure("espera pelo job " + job, r);
  }
}

Result<ServiceManagerConnection> GetServiceDbusConnection(const std::string& private_address) {
  auto bus = openSystemBus();
  if (!bus.ok() && ::geteuid() == 0) bus = openDirect(private_address);
  if (!bus.ok()) {
    LogEntry{.Level = kError,
             .Error = bus.error(),
             .Msg = "Erro ao estabelecer conexão com o Dbus do sistema: "}
        .New();
    return bus.error();
  }
  return ServiceManagerConnection(bus->release());
}

std::string EncodeServiceList(const std::vector<UnitStatus>& units) {
  RowsWriter out;
  for (const auto& u : units) {
    if (lower(u.LoadState) == "not-found") continue;
    out.Row()
        .Text("full_name", u.Name)
        .Text("name", withoutServiceSuffix(u.Name))
        .Text("start_mode", u.ActiveState)
        .Text("started", u.SubState == "running" ? "True" : "False");
  }
  return out.Finish();
}

std::string ListServices(const std::string& private_address) {
  LogEntry{.Level = kNotice, .Msg = "Obtendo a lista de serviços do equipamento"}.New();
  auto connection = GetServiceDbusConnection(private_address);
  if (!connection.ok()) return "[]";
  auto units = connection->ListUnitsByPatterns({}, {"*.service"});
  if (!units.ok()) {
    LogEntry{.Level = kError, .Error = units.error(), .Msg = "Erro ao obter a lista de serviços: "}
        .New();
    return "[]";
  }
  return EncodeServiceList(*units);
}

Error ManageService(const std::string& name, const std::string& verb,
                    const std::string& private_address, std::chrono::milliseconds job_limit) {
  const std::string unit = name + ".service";
  LogEntry{.Level = kNotice, .Msg = fmt::format("Executando ação {} no serviço {}", verb, unit)}
      .New();
  auto connection = GetServiceDbusConnection(private_address);
  if (!connection.ok()) return connection.error();  // logged by the connection
  static const std::map<std::string, const char*> kMethods = {
      {"start", "StartUnit"}, {"stop", "StopUnit"}, {"restart", "RestartUnit"}};
  const auto method = kMethods.find(lower(verb));
  if (method == kMethods.end()) {
    Error err = Error::New(fmt::format("Opção {} inválida para o serviço {}", verb, unit));
    LogEntry{.Level = kError, .Msg = err.Text()}.New();
    return err;
  }
  auto result = connection->RunJob(method->second, unit, job_limit);
  if (!result.ok()) {
    LogEntry{.Level = kError,
             .Error = result.error(),
             .Msg = fmt::format("Ocorreu um erro ao executar a ação {} no serviço {}", verb, unit)}
        .New();
    return result.error();
  }
  if (*result != "done") {
    Error err = Error::New(
        fmt::format("Erro ao executar a ação {} no serviço {}: {}", verb, unit, *result));
    LogEntry{.Level = kError, .Msg = err.Text()}.New();
    return err;
  }
  return {};
}

}  // namespace ombrix
