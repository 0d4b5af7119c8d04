// Stand-ins for the interface's pieces that are not in this build: they show
// nothing on screen and print what the piece would show, one line per
// change, on standard output ("status item: …", "status: …"). The program
// uses the real piece wherever it exists.
//
// Threads: main thread only.
#pragma once

#include "Kalvento/AppComponents.h"

namespace terminal_pieces {

std::shared_ptr<AppStatusItem> makeStatusItem();
std::shared_ptr<AppPopover> makePopover();
std::shared_ptr<AppMainViewController> makeMainViewController();
std::shared_ptr<AppMainPresenter> makeMainPresenter();
std::shared_ptr<AppNewsWindow> makeNewsWindow();

}  // namespace terminal_pieces
