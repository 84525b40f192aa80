// The equipment's system services for the dashboard: the list of the service manager's units
// and their start, stop and restart, through systemd's manager over D-Bus.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "result.h"

struct sd_bus;

namespace ombrix {

// The manager's own socket, used by the superuser when the system bus cannot be reached.
inline constexpr const char kSystemdPrivateAddress[] = "unix:path=/run/systemd/private";

// How long a start, stop or restart waits for its job's result. The manager's own start time-out
// is 90 s by default; a unit may set none, and a command's task must not wait for ever.
inline constexpr std::chrono::milliseconds kServiceJobLimit = std::chrono::minutes(5);

// A unit as the manager lists it.
struct UnitStatus {
  std::string Name;
  std::string LoadState;
  std::string ActiveState;
  std::string SubState;
};

// A connection to systemd's manager, of one operation; closed when this value goes.
class ServiceManagerConnection {
 public:
  explicit ServiceManagerConnection(sd_bus* bus);
  ServiceManagerConnection(ServiceManagerConnection&& other) noexcept;
  ServiceManagerConnection& operator=(ServiceManagerConnection&& other) noexcept;
  ServiceManagerConnection(const ServiceManagerConnection&) = delete;
  ServiceManagerConnection& operator=(const ServiceManagerConnection&) = delete;
  ~ServiceManagerConnection();

  // The units whose state is one of states (all when empty) and whose name matches one of the
  // patterns, in the manager's order.
  Result<std::vector<UnitStatus>> ListUnitsByPatterns(const std::vector<std::string>& states,
                                                      const std::vector<std::string>& patterns);

  // Calls a job method of the manager ("StartUnit", "StopUnit", "RestartUnit") for the unit with
  // the mode "replace" and waits at most limit for the job's end. The result is the job's result
  // text ("done", "failed", ...); the error is for a call the manager refused, a connection lost
  // while waiting, or a job still running when the limit passed.
  Result<std::string> RunJob(const char* method, const std::string& unit,
                             std::chrono::milliseconds limit = kServiceJobLimit);

 private:
  sd_bus* bus_ = nullptr;
};

// Opens the manager connection: the system bus (DBUS_SYSTEM_BUS_ADDRESS when set), else, for the
// superuser, the manager's private socket. On failure logs "Erro ao estabelecer conexão com o
// Dbus do sistema: " with the error.
Result<ServiceManagerConnection> GetServiceDbusConnection(
    const std::string& private_address = kSystemdPrivateAddress);

// The JSON array of the service rows: units whose load state is not "not-found", as
// {"full_name","name" (every ".service" removed),"start_mode" (active state),"started" ("True"
// when the sub-state is "running", else "False")}.
std::string EncodeServiceList(const std::vector<UnitStatus>& units);

// The service list of this machine as JSON text ("[]" when it cannot be read).
std::string ListServices(const std::string& private_address = kSystemdPrivateAddress);

// Starts, stops or restarts (verb in any letter case) "<name>.service" and waits at most job_limit
// for the job's result; the error tells why it did not end "done" (a manager that cannot be
// reached included).
Error ManageService(const std::string& name, const std::string& verb,
                    const std::string& private_address = kSystemdPrivateAddress,
                    std::chrono::milliseconds job_limit = kServiceJobLimit);

}  // namespace ombrix
