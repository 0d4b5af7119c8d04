// One instance of the application per user: the first start owns a
// well-known name on the session bus; a later start asks the owner to
// reopen (its popover comes up) and ends.
//
// Threads: claim() on the main thread, before the launch; `reopen` runs on
// the main queue.
#pragma once

#include <functional>
#include <string>

namespace platform::appkit {

inline constexpr const char* kSingleInstanceName = "de.quorvantis.kalvento";

// True when this process is the instance: it owns `name` now (and serves
// reopen requests for the rest of its life), or there is no session bus to
// meet another instance on. False when another instance owns it; it has been
// asked to reopen, and this process should end.
bool claimSingleInstance(const std::string& name, std::function<void()> reopen);

}  // namespace platform::appkit
