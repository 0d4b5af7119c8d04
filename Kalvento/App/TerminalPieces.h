// The interface's pieces for the program: the real menu-bar item and popover
// behind the delegate's interfaces, and stand-ins for the pieces not in this
// build. A stand-in prints what the piece would show, one line per change,
// on standard output ("status: …"); the popover's stand-in content shows the
// latest status line and the battery level.
//
// Threads: main thread only.
#pragma once

#include "Kalvento/AppComponents.h"

namespace terminal_pieces {

// The menu-bar item (BatteryStatusItem) and the popover (StatusItemPopover).
std::shared_ptr<AppStatusItem> makeStatusItem();
std::shared_ptr<AppPopover> makePopover();
// Stand-ins.
std::shared_ptr<AppMainViewController> makeMainViewController();
std::shared_ptr<AppMainPresenter> makeMainPresenter(std::shared_ptr<AppMainViewController> view,
                                                    std::shared_ptr<PowerSourceInfoService> battery);
std::shared_ptr<AppNewsWindow> makeNewsWindow();

}  // namespace terminal_pieces
