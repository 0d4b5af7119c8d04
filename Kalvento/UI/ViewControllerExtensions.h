// Small operations on any view controller: the height of its view, a
// bitmap snapshot of it, and a picture's redrawing when the colours change.
//
// Threads: main thread only.
#pragma once

#include <QImage>
#include <QWidget>

#include <functional>
#include <optional>

#include "platform/appkit/view_controller.h"

// The height of the controller's view (loading it first if need be).
double viewHeight(platform::appkit::ViewController& controller);

// The view drawn into a bitmap of its bounds, at the screen's pixel ratio;
// absent when no bitmap can be made (an empty view, or one too large).
std::optional<QImage> snapshotImage(platform::appkit::ViewController& controller);

// Calls `changed` whenever `widget`'s palette has changed (the appearance
// turned light or dark), while the widget lives: for pictures drawn in a
// colour of the palette.
void onPaletteChange(QWidget* widget, std::function<void()> changed);

// Shows `widget`'s text in the secondary label colour of the appearance, and
// again after every change; the widget stays enabled (a disabled label is
// announced as unavailable and reads at about 2.5:1).
void useSecondaryLabelColor(QWidget* widget);
