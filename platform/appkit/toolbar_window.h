// A window with a toolbar of exclusive items, each an icon with its label
// under it, above a content view. The toolbar asks its delegate for the
// identifiers to show and for each item; an item's action receives the item
// (its tag tells which one). Frames are the window's geometry in screen
// coordinates with the origin at the top left, decorations excluded.
//
// Threads: main thread only.
#pragma once

#include <QRect>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/image.h"

class QButtonGroup;
class QFrame;
class QToolButton;

namespace platform::appkit {

// Raw values as the platform's.
enum class ToolbarSizeMode : long { defaultSize = 0, regular = 1, small = 2 };
enum class ToolbarDisplayMode : long { defaultMode = 0, iconAndLabel = 1, iconOnly = 2, labelOnly = 3 };
enum class WindowToolbarStyle : long { automatic = 0, expanded = 1, preference = 2, unified = 3, unifiedCompact = 4 };

class ToolbarItem {
 public:
  using Action = std::function<void(ToolbarItem& sender)>;

  explicit ToolbarItem(std::string identifier) : _identifier(std::move(identifier)) {}

  const std::string& itemIdentifier() const { return _identifier; }
  const std::string& label() const { return _label; }
  void setLabel(std::string label) { _label = std::move(label); }
  const std::string& paletteLabel() const { return _paletteLabel; }
  void setPaletteLabel(std::string label) { _paletteLabel = std::move(label); }
  const std::string& toolTip() const { return _toolTip; }
  void setToolTip(std::string toolTip) { _toolTip = std::move(toolTip); }
  const std::optional<Image>& image() const { return _image; }
  void setImage(std::optional<Image> image) { _image = std::move(image); }
  // Absent until set: a sender without a tag.
  std::optional<long> tag() const { return _tag; }
  void setTag(long tag) { _tag = tag; }
  void setAction(Action action) { _action = std::move(action); }
  // Runs the action, as a click does.
  void performAction();

 private:
  std::string _identifier;
  std::string _label;
  std::string _paletteLabel;
  std::string _toolTip;
  std::optional<Image> _image;
  std::optional<long> _tag;
  Action _action;
};

class Toolbar;

class ToolbarDelegate {
 public:
  virtual ~ToolbarDelegate() = default;
  virtual std::vector<std::string> toolbarDefaultItemIdentifiers(Toolbar& toolbar) = 0;
  virtual std::vector<std::string> toolbarAllowedItemIdentifiers(Toolbar& toolbar) = 0;
  virtual std::vector<std::string> toolbarSelectableItemIdentifiers(Toolbar& toolbar) = 0;
  // Nothing: the identifier has no item.
  virtual std::shared_ptr<ToolbarItem> itemForItemIdentifier(Toolbar& toolbar, const std::string& identifier,
                                                             bool willBeInsertedIntoToolbar) = 0;
};

class ToolbarWindow;

class Toolbar {
 public:
  explicit Toolbar(std::string identifier) : _identifier(std::move(identifier)) {}

  const std::string& identifier() const { return _identifier; }
  ToolbarSizeMode sizeMode() const { return _sizeMode; }
  void setSizeMode(ToolbarSizeMode mode);
  ToolbarDisplayMode displayMode() const { return _displayMode; }
  void setDisplayMode(ToolbarDisplayMode mode);
  bool allowsUserCustomization() const { return _allowsUserCustomization; }
  void setAllowsUserCustomization(bool allows) { _allowsUserCustomization = allows; }
  // Held weakly, as the platform's.
  ToolbarDelegate* delegate() const { return _delegate; }
  void setDelegate(ToolbarDelegate* delegate) { _delegate = delegate; }
  bool isVisible() const { return _visible; }
  void setVisible(bool visible);
  // The items in the bar, in order; made when the toolbar goes into a window.
  const std::vector<std::shared_ptr<ToolbarItem>>& items() const { return _items; }
  std::optional<std::string> selectedItemIdentifier() const { return _selected; }
  // Selects a selectable item shown in the bar; others are ignored.
  void setSelectedItemIdentifier(const std::string& identifier);

 private:
  friend class ToolbarWindow;
  void changed();

  std::string _identifier;
  ToolbarSizeMode _sizeMode = ToolbarSizeMode::defaultSize;
  ToolbarDisplayMode _displayMode = ToolbarDisplayMode::defaultMode;
  bool _allowsUserCustomization = false;
  ToolbarDelegate* _delegate = nullptr;
  bool _visible = true;
  std::vector<std::shared_ptr<ToolbarItem>> _items;
  std::vector<std::string> _selectable;
  std::optional<std::string> _selected;
  ToolbarWindow* _window = nullptr;
};

class ToolbarWindow : public QWidget {
 public:
  explicit ToolbarWindow(QWidget* parent = nullptr);
  ~ToolbarWindow() override;

  // Installs `toolbar`: asks its delegate for the items and builds the bar.
  void setToolbar(std::shared_ptr<Toolbar> toolbar);
  const std::shared_ptr<Toolbar>& toolbar() const { return _toolbar; }
  WindowToolbarStyle toolbarStyle() const { return _toolbarStyle; }
  void setToolbarStyle(WindowToolbarStyle style) { _toolbarStyle = style; }

  // Everything below the toolbar.
  QWidget* contentView() const { return _contentView; }

  QRect frame() const { return geometry(); }
  // `display` and `animate` are accepted for the platform's shape; the
  // change is immediate.
  void setFrame(const QRect& frame, bool display = true, bool animate = false);
  // The content rectangle for a frame: the frame itself, decorations being
  // outside it.
  QRect contentRectForFrameRect(const QRect& frame) const { return frame; }
  // What the visible toolbar takes from the window's height; 0 without a
  // toolbar, with a hidden one or without a content view.
  int toolbarHeight() const;

  // Runs when the window is about to close.
  void setWillClose(std::function<void()> willClose) { _willClose = std::move(willClose); }

  // The button standing for the item with `identifier`; null when none.
  QToolButton* buttonForItem(const std::string& identifier) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  friend class Toolbar;
  void rebuildBar();
  void putBarFirstInTabOrder();
  void restyleBar();
  void layoutChildren();

  std::shared_ptr<Toolbar> _toolbar;
  WindowToolbarStyle _toolbarStyle = WindowToolbarStyle::automatic;
  QWidget* _bar = nullptr;
  QFrame* _separator = nullptr;
  QWidget* _contentView = nullptr;
  QButtonGroup* _group = nullptr;
  std::vector<std::pair<std::string, QToolButton*>> _buttons;
  std::function<void()> _willClose;
};

}  // namespace platform::appkit
