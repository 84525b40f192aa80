// The VNC repeater of the development service. A VNC server (the agent's x11vnc) connects out
// to ADDRESS:5500 and sends a block of 250 bytes, "ID:" and its id padded with NUL bytes; a
// viewer connects to the viewer port, is greeted with "RFB 000.000\n" and sends the same kind of
// block. The two connections with the same id are joined byte for byte until either side
// closes, which closes both. Nothing is read past the block: the server's RFB greeting follows
// it at once and belongs to the viewer.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "file_store.h"

namespace ombrix::devservice {

// The port every server connects to: fixed by the agent.
inline constexpr int kRepeaterServerPort = 5500;
// Viewers' port unless told otherwise, as the usual repeaters have it.
inline constexpr int kRepeaterViewerPort = 5901;
// Both sides' id block: "ID:" and the id, padded with NUL bytes.
inline constexpr size_t kRepeaterBlockSize = 250;

struct RepeaterSettings {
  std::string address;  // a loopback address, numeric or "localhost"
  int viewerPort = kRepeaterViewerPort;
  // How long a connection may stay unjoined (its block included) before it is dropped.
  std::chrono::milliseconds wait{60000};
  // The most pairs joined at once; each side also keeps at most this many connections waiting.
  size_t pairs = 8;
};

// The id a block names, or none when it is no "ID:<id>" block with a usable id (printable ASCII
// without blanks, before the first NUL byte).
std::optional<std::string> ParseRepeaterBlock(std::string_view block);

// A viewer's socket given by Repeater::AttachViewer, or why there is none.
struct AttachedViewer {
  std::unique_ptr<FileHandle> socket;
  std::string error;
};

class Repeater {
 public:
  explicit Repeater(RepeaterSettings settings);
  Repeater(const Repeater&) = delete;
  Repeater& operator=(const Repeater&) = delete;
  ~Repeater();

  // Binds both ports; an error text on failure.
  std::optional<std::string> Bind();
  // "ADDRESS:5500" and "ADDRESS:PORT" of the viewers, as a person would type them.
  std::string ServerEndpoint() const;
  std::string ViewerEndpoint() const;

  // Serves on a thread of its own until Stop; an error text when the thread cannot start.
  std::optional<std::string> Start();
  // Closes every connection and waits for the thread. Safe to repeat.
  void Stop();

  // A viewer inside this process (the browser's bridge) asking for id: a connected socket whose
  // other end waits in the repeater as a viewer that has sent its block (no greeting comes out
  // of it). It is joined, dropped after the wait or refused by the bounds as any viewer, and
  // closed when its pair ends.
  AttachedViewer AttachViewer(const std::string& id);

 private:
  struct Loop;
  void run();
  std::string endpoint(int port) const;

  RepeaterSettings settings_;
  int serverListen_ = -1;
  int viewerListen_ = -1;
  int viewerPort_ = -1;
  int wake_ = -1;  // eventfd: a stop or an attached viewer
  std::unique_ptr<Loop> loop_;
  std::thread thread_;

  // Viewers attached from other threads, taken by the loop when it wakes.
  struct Attached {
    int fd;
    std::string id;
  };
  std::mutex inboxMutex_;
  std::vector<Attached> inbox_;
  bool stopping_ = false;  // under inboxMutex_
};

}  // namespace ombrix::devservice
