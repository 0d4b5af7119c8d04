// Two small operations on any view controller: the height of its view, and
// a bitmap snapshot of it.
//
// Threads: main thread only.
#pragma once

#include <QImage>

#include <optional>

#include "platform/appkit/view_controller.h"

// The height of the controller's view (loading it first if need be).
double viewHeight(platform::appkit::ViewController& controller);

// The view drawn into a bitmap of its bounds, at the screen's pixel ratio;
// absent when no bitmap can be made (an empty view, or one too large).
std::optional<QImage> snapshotImage(platform::appkit::ViewController& controller);
