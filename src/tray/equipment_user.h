// The equipment user: the server's id and UUID of the person running the tray, kept in the
// user's own configuration file so tickets are filed for the person and not only the machine.
#pragma once

#include <string>

#include "json_text.h"
#include "result.h"

namespace ombrix::user {

// Updates a stored record, or looks the user up (creating it) when there is none or the update
// fails.
Error Upsert();
// Posts the user to the get-or-create address and stores the id and uuid of the answer.
Error GetOrCreate();
// Posts the stored record to the update address; true when the server accepted it.
bool Update();
// True when the user file holds both id and uuid (null counts as absent).
bool DataPresent();
// Puts the given members over the file's current content and rewrites it.
void WriteUserConf(const Json& changes);
// The file's content; an empty object when it cannot be read.
Json ReadUserConf();

// The registration answer: both members must be there with their types, or it is an error.
struct RegistrationResp {
  int64_t id = 0;
  std::string uuid;
};
Result<RegistrationResp> DecodeRegistration(std::string_view body);

// The login name of the user running this program.
Result<std::string> CurrentUserName();

}  // namespace ombrix::user
