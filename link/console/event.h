// The console's JSON form of a controller session's events
// (`controller::SessionEvent`): each written inside a console "event"
// message as one JSON object whose first key "type" names the kind, then its
// keys in a fixed order, optional values as null. Named values from a newer
// host that this program has no name for are written as their number.
#pragma once

#include <string>

#include "link/controller/events.h"
#include "link/problem.h"
#include "proto/file_msg.h"

namespace corvane::link::console {

using controller::SessionEvent;
namespace event = controller::event;

// Appends the event's JSON object.
void write_session_event_json(std::string& out, const SessionEvent& event);
// {"kind": name, then the kind's detail keys}.
void write_problem_json(std::string& out, const Problem& problem);
// A FileEntry with all five keys; a kind without a name as its number.
void write_file_entry_json(std::string& out, const proto::FileEntry& entry);

}  // namespace corvane::link::console
