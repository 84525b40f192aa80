// The agent's side of the tray channel: one SURVEYOR socket listening on the socket file, which
// the trays of the desktop sessions dial. One thread serves the listener and every peer, however
// many processors the machine has; it sleeps in poll until a peer or a sender needs it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "active_seat.h"
#include "active_user.h"
#include "liveness.h"
#include "result.h"
#include "tray_channel.h"
#include "unique_resource.h"

namespace ombrix {

// The agent's side: one SURVEYOR socket listening on the socket file.
class Surveyor {
 public:
  // Whether a user has a graphical session on the machine (the login manager, in production).
  using GraphicalSessionCheck = std::function<Result<bool>(uid_t)>;

  // Peers are kept when they run as the superuser, or when they run tray_file and their user has
  // a graphical session; any other is dropped as it connects, before it can see a survey. The
  // program alone proves nothing: any local user can start the genuine tray. A survey then goes
  // to the superuser's peers and to the trays of the user at the screen only: the tray of a
  // session in the background must neither show that user's notifications nor answer for her
  // screen.
  explicit Surveyor(
      std::string tray_file, GraphicalSessionCheck has_graphical_session = UserHasGraphicalSession,
      SeatUserLookup seat_user = [] { return ActiveSeatUser(); });
  ~Surveyor();
  Surveyor(const Surveyor&) = delete;
  Surveyor& operator=(const Surveyor&) = delete;

  // Creates the socket: survey time, message size limit and the check of every peer.
  Error Open();
  // Listens on "ipc://" + socket_file; the file gets mode 0777. A socket file left behind by an
  // earlier run, on which nobody accepts, is replaced; a live listener there makes this fail.
  Error Listen(const std::string& socket_file);
  // Lets the watchdog see the channel's thread turn. Before Listen.
  void Watch(Liveness& liveness);

  // Sends text as a new survey to every peer connected now that may see it (none is no error). A
  // new survey ends the one before it: a caller still waiting for that one's reply gets an error at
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
  struct Peer;
  struct Waiter;
  // The channel's one thread: accepts, reads replies, writes surveys; asleep in poll otherwise.
  void loop();
  void acceptPeers();
  // Whether the process behind a new connection may take part in surveys (logs refusals).
  bool admit(int fd, PeerCredentials& peer);
  void wake();
  // Ends the survey being waited for with outcome; mu_ is held.
  void settle(Result<std::string> outcome);
  void handleFrame(const std::string& frame);
  // Whether a peer of a user other than the superuser is connected; mu_ is held.
  bool hasUserPeers() const;

  const std::string trayFile_;
  const GraphicalSessionCheck hasGraphicalSession_;
  // The user at the screen, asked for every survey.
  const SeatUserLookup seatUser_;
  UniqueFd wakeFd_;      // an eventfd that ends the loop's poll
  Heartbeat heartbeat_;  // set before the thread starts
  UniqueFd listenFd_;    // set before the thread starts, closed after it ends
  std::string socketFile_;
  dev_t fileDev_ = 0;  // the socket file this listener made, removed on close only if still it
  ino_t fileIno_ = 0;
  std::thread thread_;
  std::mutex closeMu_;
  mutable std::mutex mu_;  // everything below
  std::condition_variable cv_;
  bool closed_ = false;
  bool stop_ = false;
  std::map<int, std::unique_ptr<Peer>> peers_;
  uint32_t lastId_ = 0;
  Waiter* waiter_ = nullptr;  // the survey whose sender waits for its reply, if any
  RefusalLog refusals_;
};

// Creates the folder in which the socket file lives, when it is missing: one level, owned by the
// creating process (root), mode 0755 whatever the umask, so that no other user can put a file
// of their own there under the socket's name.
Error MakeRunDir(const std::string& run_dir);

}  // namespace ombrix
