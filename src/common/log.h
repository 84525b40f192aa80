// The leveled log: one daily file per program in the logs folder, one line per entry.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "http_response.h"
#include "result.h"

namespace ombrix {

enum LogLevel : int {
  kCritical = 1,  // ends the process with exit status 1 once written
  kError = 2,
  kWarning = 3,
  kNotice = 4,
  kInfo = 5,
  kDebug = 6,
};

// An entry, filled by the caller and written with New, NewHTTP or HasErrorPrint.
struct LogEntry {
  int Level = kInfo;
  ombrix::Error Error;
  std::string Msg;
  std::optional<std::string> DebugData;      // plain text form of the value (FormatValue)
  std::optional<HttpResponse> HTTPResponse;  // a copy: the entry may outlive the request
  bool STDOut = false;

  // Writes the entry with the plain text composition.
  void New() const;
  // Writes the entry with the HTTP text composition.
  void NewHTTP() const;
  // Writes the entry when it carries an error (New) or an HTTP response whose status is not
  // 200 (NewHTTP); returns whether it wrote.
  bool HasErrorPrint() const;
};

// The response a request's result holds, for LogEntry::HTTPResponse; none when it failed.
inline std::optional<HttpResponse> ResponseOf(const Result<HttpResponse>& r) {
  return r.ok() ? std::optional<HttpResponse>(r.value()) : std::nullopt;
}

// Writes e as a CRITICAL entry and ends the process with exit status 1.
[[noreturn]] void Fatal(LogEntry e);

// One-line forms of the common entries (plain text composition, file only). The error, when
// given and failed, follows the message as New writes it.
void LogError(const std::string& msg, const Error& err = {});
void LogWarning(const std::string& msg, const Error& err = {});
void LogNotice(const std::string& msg);
void LogInfo(const std::string& msg);
void LogDebug(const std::string& msg);

// The text of an entry as New writes it and as the standard-output echo prints it.
std::string PlainText(const LogEntry& e);
// The text of an entry as NewHTTP writes it to the file.
std::string HTTPText(const LogEntry& e);

// Names the program whose file is written ("ombrix-agent") and the mode its file gets.
// Must run before the first entry.
void InitLog(std::string program_name, mode_t file_mode);

// Opens the file of the current day and reads the threshold.
void StartLog();
// The threshold: "log_level" from the configuration file when it is a number between 1 and 6
// (truncated), otherwise 4.
int GetLogLevel();
// The threshold rule over a parsed configuration.
int LogLevelFromConfig(const nlohmann::json& conf);
// Reopens the file of the current day and removes the program's log files older than 7 days.
void Rotate();
// Removes the program's own regular *.log files below the logs folder whose modification
// time is at least max_age_seconds old. Stops at the first failed deletion.
Error removeOldLogFiles(long max_age_seconds);

// The daily file name for a given local date: "<LogDir><program>-YYYYMMDD.log".
std::string LogFileName(const std::string& log_dir, const std::string& program, time_t when);

}  // namespace ombrix
