#pragma once

// A start of the desktop that must end before its window exists says why on
// standard error. Started from the desktop environment (a link clicked in a
// browser, the application menu) nobody reads that stream, so the person
// would see nothing happen: the same sentence then goes to the person as a
// desktop notification.

#include <string>

namespace quillmarsh::desktop {

// Sends `sentence` as a notification of the session's notification server
// when standard error is not a terminal (the start did not come from one)
// and the session has a bus with such a server; otherwise does nothing. It
// starts no server, and gives up after a few seconds.
void tell_person_of_start_failure(const std::string& sentence);

}  // namespace quillmarsh::desktop
