// The tray pipe's lines as each end reads them: a user's tray process writes
// `ToAgent` requests to root's agent, the agent writes `AgentStatus` back.
// Every line that reads writes back to a line that reads to the same value.
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "src/winsvc/ipc_messages.h"

// A namespace of its own: the replay build compiles every target in one batch.
namespace tray_message_fuzz {

using namespace corvane::winsvc;
using corvane::fuzz::require;

std::string_view without_line_end(std::string_view line) {
  require(!line.empty() && line.back() == '\n', "a written line doesn't end in a line end");
  line.remove_suffix(1);
  return line;
}

void check_line(std::string_view line) {
  if (auto request = read_to_agent(line)) {
    (void)request_name(*request);
    const std::string written = write_to_agent_line(*request);
    auto again = read_to_agent(without_line_end(written));
    require(again.has_value() && *again == *request, "a request read back differently");
  }
  if (auto status = read_agent_status(line)) {
    const std::string written = write_agent_status_line(*status);
    auto again = read_agent_status(without_line_end(written));
    require(again.has_value() && *again == *status, "a status read back differently");
  }
}

}  // namespace tray_message_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tray_message_fuzz;
  // Lines as the pipe's reader cuts them: at "\n", a "\r" before it dropped,
  // the bytes after the last "\n" one more line.
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    check_line(line);
  }
  return 0;
}
