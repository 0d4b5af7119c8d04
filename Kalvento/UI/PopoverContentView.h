// The root view of the popover's content. When the user asks for reduced
// transparency it puts an opaque background in the window background colour
// of the current appearance behind the content, across the popover's whole
// frame (arrow included), and rebuilds it when the appearance changes.
//
// Threads: main thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include "platform/appkit/appearance.h"

class PopoverContentView : public QWidget {
 public:
  explicit PopoverContentView(QWidget* parent = nullptr);
  ~PopoverContentView() override;

  bool reduceTransparency() const { return _reduceTransparency; }
  // true adds the background (once the view has been in a window); false
  // removes it at once.
  void setReduceTransparency(bool reduce);

  // The background behind the content, while there is one.
  QWidget* backgroundView() const { return _backgroundView; }

 protected:
  bool event(QEvent* event) override;
  virtual void viewDidMoveToWindow();
  virtual void viewDidChangeEffectiveAppearance();

 private:
  void addBackgroundView();
  void removeBackgroundView();
  void rebuildBackgroundView();

  bool _reduceTransparency = false;
  QPointer<QWidget> _backgroundView;
  bool _viewWasMovedToWindow = false;
  platform::appkit::Appearance::Token _appearance = 0;
};
