#pragma once

// What the page sends the window: the text of one call on the message
// channel, and the framework's event calls that keep the page's listeners.
// Kept apart from the window glue so that the bytes the page controls are
// read by code that runs without a display.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/value.hpp"
#include "desktop/src/command_dispatch.hpp"

namespace quillmarsh::desktop {

// One call of the page: a JSON object naming the command under "cmd" (a
// string) with its arguments under "args", and under "id" (a string) the
// call's own name, which its answer carries back.
struct PageMessage {
  std::string id;  // empty when the call names none: it cannot be answered
  std::string command;
  json::Value arguments;  // an empty object when the call names none
};

// The script that settles the page's call `id` with its answer: the
// bridge's answer function gets the id and {"ok":true,"value":<json_text>}
// (or {"ok":false,"error":<json_text>}) as string literals. A call the page
// no longer waits for (a page loaded since) is no one's: nothing happens.
std::string answer_script(std::string_view id, bool ok, std::string_view json_text);

// Reads the text of one call; nothing when it is not JSON, not an object, or
// names no command. A call may carry a typed secret (a private key, a
// recovery phrase, a passphrase): the arguments are moved out of the parsed
// text rather than copied, so the one copy left is the one the command
// clears. The caller clears `text` itself.
std::optional<PageMessage> read_page_message(std::string_view text);

// The page's event listeners: the event name each listener id was handed
// out for. Ids count up from 1 for the life of the window; a new page load
// forgets the listeners but never reuses an id.
class PageEvents {
 public:
  // "plugin:event|listen" with {"event": name}: the new listener's id.
  Outcome<JsonText> listen(const json::Value& args);
  // "plugin:event|unlisten" with {"eventId": id}: an unknown id is no error.
  JsonText unlisten(const json::Value& args);
  // "plugin:event|emit" (and "emit_to") with {"event": name, "payload":
  // value}: the scripts that hand the payload to each listener of that name.
  Outcome<std::vector<std::string>> emit(const json::Value& args) const;
  // The scripts that hand `payload` to each listener of `event`, in the
  // order they were registered: the page's delivery function gets the
  // listener id and the payload's compact JSON text as a string literal.
  std::vector<std::string> deliveries(std::string_view event, const json::Value& payload) const;
  void clear() { listeners_.clear(); }

 private:
  std::map<std::uint64_t, std::string> listeners_;  // listener id -> event
  std::uint64_t next_listener_ = 1;
};

}  // namespace quillmarsh::desktop
