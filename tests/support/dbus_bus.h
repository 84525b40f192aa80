// A private system bus for a test: a dbus-daemon of its own, with python3-dbusmock services on it
// (logind's stock template, our systemd manager template), and DBUS_SYSTEM_BUS_ADDRESS pointing
// this process at it while the fixture lives. Every process it starts is ended by its pid.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

extern char** environ;

namespace ombrix::testing {

// Our template of systemd's manager, shared with the system tests.
inline std::string SystemdTemplate() {
  return std::string(OMBRIX_TESTS_DIR) + "/system/dbusmock_systemd.py";
}

class PrivateSystemBus {
 public:
  explicit PrivateSystemBus(const std::string& folder) : folder_(folder) {
    const std::string socket = folder + "/system_bus_socket";
    address_ = "unix:path=" + socket;
    const std::string conf = folder + "/bus.conf";
    std::ofstream(conf)
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>)"
        << address_ << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)";
    daemon_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile"},
                    "dbus-daemon");
    if (!waitFor([&] {
          struct stat st {};
          return ::stat(socket.c_str(), &st) == 0;
        })) {
      ADD_FAILURE() << "dbus-daemon did not come up";
      return;
    }
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (old) saved_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    // The socket's name appears when the daemon binds it, a moment before it listens: a
    // connection refused in that moment is tried again.
    std::string last_error;
    waitFor([&] {
      try {
        client_ = sdbus::createSessionBusConnectionWithAddress(address_);
        return true;
      } catch (const sdbus::Error& e) {
        last_error = e.what();
        return false;
      }
    });
    if (!client_) ADD_FAILURE() << "client connection: " << last_error;
  }

  ~PrivateSystemBus() {
    client_.reset();
    for (auto it = mocks_.rbegin(); it != mocks_.rend(); ++it) end(*it);
    if (daemon_ > 0) end(daemon_);
    if (saved_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  bool Up() const { return client_ != nullptr; }
  const std::string& Address() const { return address_; }
  sdbus::IConnection& Client() { return *client_; }

  // Starts a dbusmock service from a template (a stock name such as "logind", or a file) and
  // waits until its name is on the bus.
  bool StartMock(const std::string& tmpl, const std::string& bus_name) {
    return StartService({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", tmpl},
                        bus_name);
  }

  // Starts any service (argv[0] an absolute path) that connects to this bus and waits until it
  // owns bus_name. It is ended with the bus.
  bool StartService(std::vector<std::string> argv, const std::string& bus_name) {
    if (!Up()) return false;
    const std::string what = argv.size() > 1 ? argv[1] : argv[0];
    mocks_.push_back(spawn(std::move(argv), "mock-" + std::to_string(mocks_.size())));
    auto bus = sdbus::createProxy(*client_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    const bool up = waitFor([&] {
      bool owned = false;
      bus->callMethod("NameHasOwner")
          .onInterface("org.freedesktop.DBus")
          .withArguments(bus_name)
          .storeResultsTo(owned);
      return owned;
    });
    if (!up) ADD_FAILURE() << what << " did not take " << bus_name;
    return up;
  }

  // A proxy of an object of the mocks, for driving them.
  std::unique_ptr<sdbus::IProxy> Proxy(const std::string& service, const std::string& path) {
    return sdbus::createProxy(*client_, service, path);
  }

 private:
  template <class F>
  static bool waitFor(F ready, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  pid_t spawn(std::vector<std::string> args, const std::string& log_name) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("DBUS_SYSTEM_BUS_ADDRESS=", 0) != 0) env_text.emplace_back(*e);
    }
    env_text.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + address_);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string log = folder_ + "/" + log_name + ".log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  static void end(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    const bool gone =
        waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(5));
    if (!gone) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }

  std::string folder_;
  std::string address_;
  std::optional<std::string> saved_;
  pid_t daemon_ = -1;
  std::vector<pid_t> mocks_;
  std::unique_ptr<sdbus::IConnection> client_;
};

}  // namespace ombrix::testing
