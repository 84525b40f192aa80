#include "service/init_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "child_process.h"
#include "files.h"

namespace ombrix {
namespace {

constexpr const char kRootError[] =
    "You must have root user privileges. Possibly using 'sudo' command should help";

// The agent tells systemd when its start-up is done and pings the watchdog while its loops
// turn (service/watchdog): a hung agent is restarted like one that failed.
constexpr const char kSystemdUnit[] = R"([Unit]
Description={description}
Requires={deps}
After={deps}

[Service]
Type=notify
PIDFile=/var/run/{name}.pid
ExecStartPre=/bin/rm -f /var/run/{name}.pid
ExecStart={path} {args}
Restart=on-failure
WatchdogSec=180

[Install]
WantedBy=multi-user.target
)";

constexpr const char kUpstartJob[] = R"(# {name} {description}

description     "{description}"

start on runlevel [2345]
stop on runlevel [016]

respawn

exec {path} {args} >> /var/log/{name}.log 2>> /var/log/{name}.err
)";

// The init script keeps the process id in /var/run and a lock file in /var/lock/subsys, like
// the scripts of the distributions that use chkconfig. Its status answer names the service,
// with "pid  N" when it runs.
constexpr const char kSysVScript[] = R"SH(#!/bin/sh
# For RedHat and cousins:
# chkconfig: 2345 87 17
# description: This service manages the {description}.
# processname: {name}

### BEGIN INIT INFO
# Provides:          {name}
# Required-Start:    $network $named
# Required-Stop:     $network $named
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: This service manages the {description}.
# Description:       This service manages the {description}.
### END INIT INFO

# Source function library.
if [ -f /etc/rc.d/init.d/functions ]; then
    . /etc/rc.d/init.d/functions
fi

exec_path="{path}"
servname="{description}"
proc="{name}"
pidfile="/var/run/$proc.pid"
lockfile="/var/lock/subsys/$proc"
stdoutlog="/var/log/$proc.log"
stderrlog="/var/log/$proc.err"

[ -d "$(dirname "$lockfile")" ] || mkdir -p "$(dirname "$lockfile")"

[ -e "/etc/sysconfig/$proc" ] && . "/etc/sysconfig/$proc"

is_running() {
    [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null
}

start() {
    if is_running; then
        echo "$servname is already running"
        exit 0
    fi
    [ -x "$exec_path" ] || exit 5

    if [ -f "$pidfile" ]; then
        # A process id file of a process that is gone: remove it and its lock.
        if ! [ -d "/proc/$(cat "$pidfile")" ]; then
            rm -f "$pidfile" "$lockfile"
        fi
    fi

    if [ -f "$pidfile" ]; then
        printf '%s still exists...\n' "$pidfile"
        exit 7
    fi
    printf 'Starting %s:\n' "$servname"
    echo "$(date)" >> "$stdoutlog"
    "$exec_path" {args} >> "$stdoutlog" 2>> "$stderrlog" < /dev/null &
    echo $! > "$pidfile"
    touch "$lockfile"
}

stop() {
    printf 'Stopping %s:\n' "$servname"
    if is_running; then
        pid=$(cat "$pidfile")
        kill "$pid"
        # Give it up to ten seconds to shut down.
        n=0
        while kill -0 "$pid" 2>/dev/null && [ $n -lt 100 ]; do
            sleep 0.1
            n=$((n + 1))
        done
    fi
    rm -f "$pidfile" "$lockfile"
}

status() {
    if is_running; then
        echo "$proc (pid  $(cat "$pidfile")) is running..."
    else
        echo "$proc is stopped"
        exit 3
    fi
}

case "$1" in
    start)
        start
        ;;
    stop)
        stop
        ;;
    status)
        status
        ;;
    restart)
        stop
        start
        ;;
    *)
        echo "Usage: $0 {start|stop|status|restart}"
        exit 2
        ;;
esac

exit $?
)SH";

Error runCommand(const std::vector<std::string>& argv) {
  auto r = Exec(argv, {.merge_stderr = true});
  if (!r.ok()) return r.error();
  if (!r->Success()) return Error::New(r->StateText());
  return {};
}

// Writes a definition file with an explicit mode, whatever the caller's umask.
Error writeDefinition(const std::string& path, const std::string& content, mode_t mode) {
  return WriteFileAtomic(path, content, mode);
}

}  // namespace

std::string OKTag() {
  return "\t\t\t\t\t[  \x1b[32mOK\x1b[0m  ]";
}

ServiceManager::ServiceManager(ServiceConfig config, ServiceLayout layout)
    : config_(std::move(config)), layout_(std::move(layout)) {
  if (DirExist(layout_.SystemdRunDir)) {
    kind_ = InitSystem::Systemd;
  } else if (!FileExist(layout_.InitctlPath) && !DirExist(layout_.InitctlPath)) {
    kind_ = InitSystem::SysV;
  } else {
    kind_ = InitSystem::Upstart;
  }
}

std::string ServiceManager::DefinitionPath() const {
  switch (kind_) {
    case InitSystem::Systemd:
      return fmt::format("{}/{}.service", layout_.SystemdDir, config_.Name);
    case InitSystem::SysV:
      return fmt::format("{}/{}", layout_.InitdDir, config_.Name);
    case InitSystem::Upstart:
      return fmt::format("{}/{}.conf", layout_.UpstartDir, config_.Name);
  }
  return {};
}

std::string ServiceManager::Definition(const std::string& executable) const {
  const char* tmpl = kind_ == InitSystem::Systemd ? kSystemdUnit
                     : kind_ == InitSystem::SysV  ? kSysVScript
                                                  : kUpstartJob;
  // Plain substitution: the templates are shell and unit syntax full of braces.
  std::string out = tmpl;
  const std::pair<std::string, std::string> values[] = {{"{name}", config_.Name},
                                                        {"{description}", config_.Description},
                                                        {"{deps}", config_.Dependencies},
                                                        {"{path}", executable},
                                                        {"{args}", config_.Args}};
  for (const auto& [key, value] : values) {
    for (size_t pos = out.find(key); pos != std::string::npos;
         pos = out.find(key, pos + value.size())) {
      out.replace(pos, key.size(), value);
    }
  }
  return out;
}

Error ServiceManager::checkPrivileges() const {
  auto out = Output({"id", "-g"});
  if (!out.ok()) return Error::New("Unsupported system");
  const std::string text = Trim(out.value());
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      text.size() > 19) {
    return Error::New("Unsupported system");
  }
  if (std::stoull(text) != 0) return Error::New(kRootError);
  return {};
}

bool ServiceManager::installed() const {
  return FileExist(DefinitionPath());
}

std::string ServiceManager::executablePath() const {
  if (auto found = LookPath(config_.Name); found && FileExist(*found)) return *found;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

std::pair<std::string, bool> ServiceManager::checkRunning() const {
  std::vector<std::string> argv;
  std::string running_pattern, pid_pattern;
  switch (kind_) {
    case InitSystem::Systemd:
      argv = {"systemctl", "status", config_.Name + ".service"};
      running_pattern = "Active: active";
      pid_pattern = "Main PID: ([0-9]+)";
      break;
    case InitSystem::SysV:
      argv = {"service", config_.Name, "status"};
      running_pattern = config_.Name;
      pid_pattern = "pid  ([0-9]+)";
      break;
    case InitSystem::Upstart:
      argv = {"status", config_.Name};
      running_pattern = config_.Name + " start/running";
      pid_pattern = "process ([0-9]+)";
      break;
  }
  // The status commands answer with a non-zero status when the service does not run.
  auto out = Output(argv, {.timeout = std::chrono::seconds(30)});
  if (out.ok() && std::regex_search(out.value(), std::regex(running_pattern))) {
    std::smatch m;
    if (std::regex_search(out.value(), m, std::regex(pid_pattern)) && m.size() > 1) {
      return {fmt::format("Service (pid  {}) is running...", m.str(1)), true};
    }
    return {"Service is running...", true};
  }
  return {"Service is stopped", false};
}

Result<std::string> ServiceManager::Install() {
  const std::string action = "Install " + config_.Description + ":";
  if (Error e = checkPrivileges(); !e.ok()) return e;
  if (installed()) return Error::New("Service has already been installed");
  const std::string exe = executablePath();
  const std::string path = DefinitionPath();
  switch (kind_) {
    case InitSystem::Systemd:
      if (Error e = writeDefinition(path, Definition(exe), 0644); !e.ok()) return e;
      if (Error e = runCommand({"systemctl", "daemon-reload"}); !e.ok()) return e;
      if (Error e = runCommand({"systemctl", "enable", config_.Name + ".service"}); !e.ok())
        return e;
      break;
    case InitSystem::SysV:
      if (Error e = writeDefinition(path, Definition(exe), 0755); !e.ok()) return e;
      for (int level : {2, 3, 4, 5}) {
        const auto link =
            fmt::format(fmt::runtime(layout_.RcDirFormat + "/S87{}"), level, config_.Name);
        [[maybe_unused]] int rc = ::symlink(path.c_str(), link.c_str());  // errors are ignored
      }
      for (int level : {0, 1, 6}) {
        const auto link =
            fmt::format(fmt::runtime(layout_.RcDirFormat + "/K17{}"), level, config_.Name);
        [[maybe_unused]] int rc = ::symlink(path.c_str(), link.c_str());
      }
      break;
    case InitSystem::Upstart:
      if (Error e = writeDefinition(path, Definition(exe), 0755); !e.ok()) return e;
      break;
  }
  return action + OKTag();
}

Result<std::string> ServiceManager::Remove() {
  const std::string action = "Removing " + config_.Description + ":";
  if (Error e = checkPrivileges(); !e.ok()) return e;
  if (!installed()) return Error::New("Service is not installed");
  const std::string path = DefinitionPath();
  switch (kind_) {
    case InitSystem::Systemd:
      if (Error e = runCommand({"systemctl", "disable", config_.Name + ".service"}); !e.ok())
        return e;
      if (::unlink(path.c_str()) != 0) return ErrnoError("remove " + path, errno);
      break;
    case InitSystem::SysV:
      if (::unlink(path.c_str()) != 0) return ErrnoError("remove " + path, errno);
      for (int level : {2, 3, 4, 5}) {
        ::unlink(
            fmt::format(fmt::runtime(layout_.RcDirFormat + "/S87{}"), level, config_.Name).c_str());
      }
      for (int level : {0, 1, 6}) {
        ::unlink(
            fmt::format(fmt::runtime(layout_.RcDirFormat + "/K17{}"), level, config_.Name).c_str());
      }
      break;
    case InitSystem::Upstart:
      if (::unlink(path.c_str()) != 0) return ErrnoError("remove " + path, errno);
      break;
  }
  return action + OKTag();
}

Result<std::string> ServiceManager::Start() {
  const std::string action = "Starting " + config_.Description + ":";
  if (Error e = checkPrivileges(); !e.ok()) return e;
  if (!installed()) return Error::New("Service is not installed");
  if (checkRunning().second) return Error::New("Service is already running");
  std::vector<std::string> argv;
  switch (kind_) {
    case InitSystem::Systemd:
      argv = {"systemctl", "start", config_.Name + ".service"};
      break;
    case InitSystem::SysV:
      argv = {"service", config_.Name, "start"};
      break;
    case InitSystem::Upstart:
      argv = {"start", config_.Name};
      break;
  }
  if (Error e = runCommand(argv); !e.ok()) return e;
  return action + OKTag();
}

Result<std::string> ServiceManager::Stop() {
  const std::string action = "Stopping " + config_.Description + ":";
  if (Error e = checkPrivileges(); !e.ok()) return e;
  if (!installed()) return Error::New("Service is not installed");
  if (!checkRunning().second) return Error::New("Service has already been stopped");
  std::vector<std::string> argv;
  switch (kind_) {
    case InitSystem::Systemd:
      argv = {"systemctl", "stop", config_.Name + ".service"};
      break;
    case InitSystem::SysV:
      argv = {"service", config_.Name, "stop"};
      break;
    case InitSystem::Upstart:
      argv = {"stop", config_.Name};
      break;
  }
  if (Error e = runCommand(argv); !e.ok()) return e;
  return action + OKTag();
}

Error ServiceManager::Restart() {
  switch (kind_) {
    case InitSystem::Systemd: {
      // A unit that failed too often in a row refuses to start until its failures are reset.
      [[maybe_unused]] const Error reset =
          runCommand({"systemctl", "reset-failed", config_.Name + ".service"});
      return runCommand({"systemctl", "restart", config_.Name + ".service"});
    }
    case InitSystem::SysV:
      return runCommand({"service", config_.Name, "restart"});
    case InitSystem::Upstart: {
      [[maybe_unused]] const Error stopped = runCommand({"stop", config_.Name});
      return runCommand({"start", config_.Name});
    }
  }
  return {};
}

Result<std::string> ServiceManager::Status() {
  if (Error e = checkPrivileges(); !e.ok()) return e;
  if (!installed()) return Error::New("Service is not installed");
  return checkRunning().first;
}

}  // namespace ombrix
