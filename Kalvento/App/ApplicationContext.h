// The application's context from the shared instances, for main() alone:
// it sits above every part it gathers, the interface's update dialogs
// among them, so no part reaches it.
#pragma once

#include "Kalvento/AppContext.h"

// The context of the application's run; the update wrapper's is made here
// with the application's dialogs and notifier.
AppContext makeApplicationContext();
