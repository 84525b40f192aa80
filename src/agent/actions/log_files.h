// The agent's own log files for the dashboard: their list, and the upload of one of them.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "result.h"

namespace ombrix {

// A row of the log file list.
struct LogFileInfo {
  std::string name;               // without folder
  std::string modification_date;  // FormatModificationDate
  int64_t size = 0;
};

// Local time as "2006-01-02T15:04:05.123Z": the fraction without its trailing zeros (and
// without the point when it is zero), then the letter Z, although the time is local.
std::string FormatModificationDate(const timespec& when);

// The regular files named "*.log" in dir and every folder below it, in lexical order within
// each folder. Links are neither listed nor followed; entries that cannot be read are skipped.
// An error when dir itself cannot be read.
Result<std::vector<LogFileInfo>> ReadLogFiles(const std::string& dir);

std::string EncodeLogFileList(const std::vector<LogFileInfo>& rows);

// The list of the logs folder as JSON text.
std::string ListLogFiles();

// Uploads a file of the logs folder (the last path component of file_name) to the web server;
// only a regular file, never one reached through a link. A failure is reported to the server
// with publishLogFileError.
void DownloadLogFile(const std::string& file_name);

// Logs the failure and posts {"error": text, "file_name": name} to the web server.
void publishLogFileError(const Error& err, const std::string& file_name);

}  // namespace ombrix
