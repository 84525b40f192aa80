// The agent's side of the tray channel: one SURVEYOR socket listening on the socket file, which
// the trays of the desktop sessions dial.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "active_user.h"
#include "result.h"
#include "tray_channel.h"

namespace ombrix {

// The agent's side: one SURVEYOR socket listening on the socket file.
class Surveyor {
 public:
  // Whether a user has a graphical session on the machine (the login manager, in production).
  using GraphicalSessionCheck = std::function<Result<bool>(uid_t)>;

  // Peers are kept when they run as the superuser, or when they run tray_file and their user has
  // a graphical session; any other is dropped as it connects, before it can see a survey. The
  // program alone proves nothing: any local user can start the genuine tray.
  explicit Surveyor(std::string tray_file,
                    GraphicalSessionCheck has_graphical_session = UserHasGraphicalSession);
  ~Surveyor();
  Surveyor(const Surveyor&) = delete;
  Surveyor& operator=(const Surveyor&) = delete;

  // Creates the socket: survey time, message size limit and the check of every peer.
  Error Open();
  // Listens on "ipc://" + socket_file; the file gets mode 0777. A socket file left behind by an
  // earlier run, on which nobody accepts, is replaced; a live listener there makes this fail.
  Error Listen(const std::string& socket_file);

  // Sends text as a new survey to every peer connected now (none connected is no error). A new
  // survey ends the one before it: a caller still waiting for that one's reply gets an error at
  // once. Without wait it returns an empty text once the survey is handed to the socket; with
  // wait it returns the first reply to this survey, or fails when the survey time passes.
  Result<std::string> Send(const std::string& text, bool wait);

  // Closes the socket and its listener, which removes the socket file. Callers still waiting
  // get an error; later sends fail.
  void Close();

  // Peers connected now, and peers dropped by the check since Open.
  uint64_t ConnectedPeers() const;
  uint64_t DroppedPeers() const { return refusals_.Total(); }

 private:
  static void onPipeAdd(nng_pipe pipe, nng_pipe_ev event, void* self);
  static void onPipeCount(nng_pipe pipe, nng_pipe_ev event, void* self);

  const std::string trayFile_;
  const GraphicalSessionCheck hasGraphicalSession_;
  NngSocket socket_;
  std::mutex sendMu_;  // orders a survey's send with the start of its receive
  std::mutex closeMu_;
  bool closed_ = false;
  mutable std::mutex peersMu_;
  std::set<uint32_t> peers_;
  RefusalLog refusals_;
};

// Creates the folder in which the socket file lives, when it is missing: one level, owned by the
// creating process (root), mode 0755 whatever the umask, so that no other user can put a file
// of their own there under the socket's name.
Error MakeRunDir(const std::string& run_dir);

}  // namespace ombrix
