// The command record as the broker delivers it to the agent's dispatcher, and as the agent's
// surveys reach the tray, which decodes them the same way.
#include <cstddef>
#include <cstdint>
#include <string>

#include "actions/scripts/script_run.h"
#include "command_msg.h"
#include "fuzz_support.h"

using namespace ombrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  auto [command, err] = DecodeCommand(fuzz::Text(data, size));
  (void)err.ok();

  // Whatever was decoded encodes to a record that decodes to the same fields.
  const std::string encoded = EncodeCommand(command);
  auto [again, again_err] = DecodeCommand(encoded);
  fuzz::Check(again_err.ok(), "the encoded record does not decode");
  fuzz::Check(EncodeCommand(again) == encoded, "the record changes in a round trip");

  // What the script route makes of the fields: a limit, and a file directly in the folder.
  (void)ParseScriptLimit(command.Timeout);
  const std::string dir = "/opt/ombrix/data/scripts";
  const std::string file = ScriptFile(dir, command.Name, "sh");
  fuzz::Check(file.compare(0, dir.size() + 1, dir + "/") == 0, "script file outside the folder");
  std::string rest = file.substr(dir.size() + 1);
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);  // "dir//.sh" for the name "/"
  fuzz::Check(rest.find('/') == std::string::npos && rest != "." && rest != "..",
              "script file outside the folder");
  return 0;
}
