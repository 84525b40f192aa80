// The web server's answers to a registration: the agent's equipment registration and the tray's
// equipment user registration.
#include <cstddef>
#include <cstdint>

#include "equipment_user.h"
#include "fuzz_support.h"
#include "session/registration.h"

using namespace ombrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  const auto body = fuzz::Text(data, size);
  if (auto agent = DecodeRegistration(body); agent.ok()) (void)agent->UUID.size();
  if (auto tray = user::DecodeRegistration(body); tray.ok()) (void)tray->uuid.size();
  return 0;
}
