// The tray's side of the tray channel: one RESPONDENT socket dialling the agent's socket file,
// acting on each survey through the tray's actions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "result.h"
#include "tray_channel.h"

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

// The tray's side: one RESPONDENT socket dialling the agent's socket file.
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
  // Makes Connect return: ends the dial loop or the receive loop and closes the socket.
  void Close();

  // Listeners dropped by the check since the start (for the log and for tests).
  uint64_t DroppedListeners() const { return refusals_.Total(); }

 private:
  static void onPipeAdd(nng_pipe pipe, nng_pipe_ev event, void* self);
  Error open();
  // One dial; a failure leaves no dialer behind.
  Error dial();
  // The receive loop.
  void listenSurvey();
  // Decodes one survey and acts on it.
  void handleSurvey(const std::string& text);
  // Sends text as the reply to the survey being handled.
  void answerSurvey(const std::string& text);
  bool closing() const;

  TrayActions& actions_;
  const std::string socketFile_;
  const RespondentTimings timings_;
  NngSocket socket_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  RefusalLog refusals_;
};

}  // namespace ombrix
