// The tray's side of the tray channel: one RESPONDENT socket dialling the agent's socket file,
// acting on each survey through the tray's actions.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "result.h"
#include "sp_ipc.h"
#include "tray_channel.h"
#include "unique_resource.h"

namespace ombrix {

// What the tray does on the agent's requests. The tray program provides it.
class TrayActions {
 public:
  virtual ~TrayActions() = default;
  // The screenshot of the user's display as Base64 PNG text.
  virtual Result<std::string> PrintScreen() = 0;
  // Shows a desktop notification.
  virtual Error Dispatch(const std::string& title, const std::string& text) = 0;
  // Opens the downloads folder with the desktop's default handler; its result is not looked at.
  virtual void OpenDownloadsDir() = 0;
};

struct RespondentTimings {
  // Between failed first connection attempts.
  std::chrono::milliseconds firstDialRetry{std::chrono::seconds(10)};
  // Between reconnection attempts once a connection was lost: constant, no back-off.
  std::chrono::milliseconds reconnect{100};
};

// The tray's side: one RESPONDENT socket dialling the agent's socket file. It runs entirely in the
// thread that calls Connect: no thread of its own.
class Respondent {
 public:
  Respondent(TrayActions& actions, std::string socket_file, RespondentTimings timings = {});
  // Close must have made Connect return before the object goes.
  ~Respondent();
  Respondent(const Respondent&) = delete;
  Respondent& operator=(const Respondent&) = delete;

  // Connects (retrying a failed first dial without limit) and then runs listenSurvey. Returns
  // only when Close is called.
  void Connect();
  // Makes Connect return: ends the dial loop or the receive loop and closes the socket. May be
  // called from any thread.
  void Close();

  // Listeners dropped by the check since the start (for the log and for tests).
  uint64_t DroppedListeners() const { return refusals_.Total(); }

 private:
  // One connection to a listener of the superuser, or why there is none.
  Result<UniqueFd> dial();
  // Waits for d unless Close comes first; false once closing.
  bool pause(std::chrono::milliseconds d);
  // The receive loop on one connection: returns when it is lost or on Close.
  void listenSurvey(sp::Conn& conn);
  // Decodes one survey and acts on it.
  void handleSurvey(const std::string& text);
  // Sends text as the reply to the survey being handled.
  void answerSurvey(const std::string& text);
  bool closing() const { return closing_.load(); }

  TrayActions& actions_;
  const std::string socketFile_;
  const RespondentTimings timings_;
  UniqueFd wakeFd_;  // an eventfd that Close makes readable for good
  std::atomic<bool> closing_{false};
  // Only the thread in Connect touches these: the connection served and the backtrace of the
  // survey being answered.
  sp::Conn* conn_ = nullptr;
  std::string backtrace_;
  RefusalLog refusals_;
};

}  // namespace ombrix
