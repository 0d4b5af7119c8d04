// The interface's pieces for the program behind the delegate's interfaces:
// the menu-bar item, the popover, its main view and presenter (whose status
// texts are also printed on standard output, "status: …"), and the news
// window, started as the program kalvento-news beside this one ("news:
// shown"; see the .cpp for why).
//
// Threads: main thread only.
#pragma once

#include "Kalvento/AppComponents.h"
#include "Kalvento/AppContext.h"

namespace interface_pieces {

// The menu-bar item (BatteryStatusItem) and the popover (StatusItemPopover).
std::shared_ptr<AppStatusItem> makeStatusItem();
std::shared_ptr<AppPopover> makePopover();
// MainViewController and MainViewPresenterImp.
std::shared_ptr<AppMainViewController> makeMainViewController();
std::shared_ptr<AppMainPresenter> makeMainPresenter(std::shared_ptr<AppMainViewController> view,
                                                    std::shared_ptr<PowerSourceInfoService> battery,
                                                    std::shared_ptr<Kalvento> kalvento, const AppContext& context);
std::shared_ptr<AppNewsWindow> makeNewsWindow();

}  // namespace interface_pieces
