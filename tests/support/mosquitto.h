// A real mosquitto broker for a test: a loopback port of its own, a password file made with
// mosquitto_passwd, no anonymous clients, no persistence. Stop and Start again keep the port,
// so a client sees the broker restart. Ended by its pid when the test is done.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "stop_child.h"

extern char** environ;

namespace ombrix::testing {

// A port that was free a moment ago.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Whether something accepts TCP connections on the loopback port.
inline bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Runs a program to its end; its exit status, or -1.
inline int RunProgram(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class Mosquitto {
 public:
  // users: name -> password, the only accounts the broker admits.
  Mosquitto(const std::string& folder, const std::map<std::string, std::string>& users)
      : folder_(folder + "/broker"), port_(FreePort()) {
    std::filesystem::create_directories(folder_);
    const std::string passwd = folder_ + "/passwd";
    bool first = true;
    for (const auto& [user, password] : users) {
      std::vector<std::string> args = {"mosquitto_passwd", "-b", passwd, user, password};
      if (first) args.insert(args.begin() + 1, "-c");
      RunProgram(args);
      first = false;
    }
    std::ofstream(folder_ + "/mosquitto.conf")
        << "listener " << port_ << " 127.0.0.1\n"
        << "allow_anonymous false\n"
        << "password_file " << passwd << "\n"
        << "set_tcp_nodelay true\n"
        << "persistence false\n"
        // As root it would switch to its own account, which cannot read the test's files.
        << "user root\n"
        << "log_dest file " << folder_ << "/mosquitto.log\n"
        << "log_type all\n";
    Start();
  }
  ~Mosquitto() { Stop(); }
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  // Starts the broker and waits (bounded) until it accepts connections.
  bool Start() {
    if (pid_ > 0) return true;
    std::string conf = folder_ + "/mosquitto.conf";
    std::vector<std::string> args = {"mosquitto", "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return false;
    }
    for (int i = 0; i < 400; ++i) {
      if (Listening(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Ends the broker; its clients see their connections end.
  void Stop() { StopChild(pid_); }

  int Port() const { return port_; }
  bool Up() const { return pid_ > 0; }
  std::string Log() const {
    std::ifstream in(folder_ + "/mosquitto.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string folder_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace ombrix::testing
