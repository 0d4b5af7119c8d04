/*
 * Builds a window whose top strip holds one tool button per toolbar item, with a hairline
 * separator and a content widget below it. Each Toolbar setter calls changed(), which restyles the
 * owning window through the `_window` back pointer that setToolbar() and the destructor keep
 * current. rebuildBar() asks the delegate for identifiers and items and creates buttons in
 * matching order, so `_buttons[i]` stands for `_toolbar->_items[i]`; restyleBar() relies on that
 * pairing. layoutChildren() runs after each rebuild, restyle, resize or frame change to stack the
 * bar, separator and content.
 */
#include "platform/appkit/toolbar_window.h"

#include <QAccessible>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QPalette>
#include <QSignalBlocker>
#include <QToolButton>

#include <algorithm>

namespace platform::appkit {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

void ToolbarItem::performAction() {
  if (_action) _action(*this);
}

void Toolbar::setSizeMode(ToolbarSizeMode mode) {
  _sizeMode = mode;
  changed();
}

void Toolbar::setDisplayMode(ToolbarDisplayMode mode) {
  _displayMode = mode;
  changed();
}

void Toolbar::setVisible(bool visible) {
  _visible = visible;
  changed();
}

void Toolbar::setSelectedItemIdentifier(const std::string& identifier) {
  // Only identifiers the delegate declared selectable at the last rebuild pass; anything else
  // returns without storing or notifying.
  if (!contains(_selectable, identifier)) return;
  const bool shown =
      std::any_of(_items.begin(), _items.end(), [&](const auto& item) { return item->itemIdentifier() == identifier; });
  // A selectable identifier whose item was never made (skipped or null from the delegate) is
  // ignored as well.
  if (!shown) return;
  _selected = identifier;
  changed();
}

void Toolbar::changed() {
  // Without a window, the new state is only stored; the next rebuildBar() picks it up through
  // restyleBar().
  if (_window) _window->restyleBar();
}

ToolbarWindow::ToolbarWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  _bar = new QWidget(this);
  _bar->setObjectName("toolbar");
  _bar->setAccessibleName("Toolbar");
  _bar->setAutoFillBackground(true);
  auto* row = new QHBoxLayout(_bar);
  row->setContentsMargins(8, 4, 8, 4);
  row->setSpacing(2);
  _bar->hide();
  _separator = new QFrame(this);
  _separator->setFrameShape(QFrame::HLine);
  _separator->setFrameShadow(QFrame::Plain);
  _separator->setForegroundRole(QPalette::Mid);
  _separator->hide();
  _contentView = new QWidget(this);
  _contentView->setObjectName("windowContentView");
  _group = new QButtonGroup(this);
  _group->setExclusive(true);
  layoutChildren();
}

ToolbarWindow::~ToolbarWindow() {
  // Clears the back pointer so a toolbar that outlives this window never calls restyleBar() on a
  // destroyed widget.
  if (_toolbar) _toolbar->_window = nullptr;
}

void ToolbarWindow::setToolbar(std::shared_ptr<Toolbar> toolbar) {
  // The previous toolbar stops notifying this window before the new one is attached.
  if (_toolbar) _toolbar->_window = nullptr;
  _toolbar = std::move(toolbar);
  if (_toolbar) _toolbar->_window = this;
  rebuildBar();
}

void ToolbarWindow::rebuildBar() {
  for (auto& [identifier, button] : _buttons) delete button;
  _buttons.clear();
  auto* row = static_cast<QHBoxLayout*>(_bar->layout());
  while (QLayoutItem* item = row->takeAt(0)) delete item;
  if (!_toolbar) {
    layoutChildren();
    return;
  }
  // Items and the selectable list are rebuilt from scratch on each install, while `_selected` is
  // kept as it was.
  _toolbar->_items.clear();
  _toolbar->_selectable.clear();
  if (ToolbarDelegate* delegate = _toolbar->_delegate) {
    const auto allowed = delegate->toolbarAllowedItemIdentifiers(*_toolbar);
    _toolbar->_selectable = delegate->toolbarSelectableItemIdentifiers(*_toolbar);
    for (const std::string& identifier : delegate->toolbarDefaultItemIdentifiers(*_toolbar)) {
      // Default identifiers missing from the allowed list, and those the delegate returns no item
      // for, get neither an item nor a button, so `_items` and `_buttons` stay index-aligned.
      if (!contains(allowed, identifier)) continue;
      auto item = delegate->itemForItemIdentifier(*_toolbar, identifier, true);
      if (!item) continue;
      _toolbar->_items.push_back(item);
      auto* button = new QToolButton(_bar);
      button->setObjectName(QString::fromStdString("toolbarItem_" + identifier));
      button->setAutoRaise(true);
      button->setCheckable(contains(_toolbar->_selectable, identifier));
      // Only checkable buttons join the exclusive group, so checking one unchecks the other
      // selectable buttons.
      if (button->isCheckable()) _group->addButton(button);
      // Weak captures keep the button's callbacks from holding the item or toolbar alive; once
      // either is gone, a click does nothing.
      std::weak_ptr<ToolbarItem> weak = item;
      std::weak_ptr<Toolbar> weakToolbar = _toolbar;
      auto choose = [weak, weakToolbar, identifier] {
        auto toolbar = weakToolbar.lock();
        auto chosen = weak.lock();
        if (!toolbar || !chosen) return;
        toolbar->setSelectedItemIdentifier(identifier);
        chosen->performAction();
      };
      // A click (mouse, keyboard, a screen reader's "Press") chooses the
      // item; so does a screen reader's "Toggle", which checks the button
      // without a click. A click checks it too, so a press marks it.
      QObject::connect(button, &QToolButton::pressed, button, [button] { button->setProperty("clicking", true); });
      // The flag is cleared before choosing, so a later toggle that is not part of a click is
      // recognised again.
      QObject::connect(button, &QToolButton::clicked, button, [button, choose] {
        button->setProperty("clicking", false);
        choose();
      });
      QObject::connect(button, &QToolButton::toggled, button, [button, choose](bool checked) {
        // A toggle to checked while the click flag is set is left to the clicked handler, so one
        // click runs the action once; unchecking never chooses, so the button the group unchecks
        // stays quiet.
        if (checked && !button->property("clicking").toBool() && !button->signalsBlocked()) choose();
      });
      _buttons.emplace_back(identifier, button);
    }
  }
  putBarFirstInTabOrder();
  restyleBar();
}

// The items are made after the content; Tab visits them first all the same,
// as they stand above it.
void ToolbarWindow::putBarFirstInTabOrder() {
  // With no buttons the existing focus chain is left as it is.
  if (_buttons.empty()) return;
  std::vector<QWidget*> rest;
  // Collects every focusable widget outside the bar, in current chain order, walking from the
  // window until the chain wraps back to it.
  for (QWidget* widget = nextInFocusChain(); widget && widget != this; widget = widget->nextInFocusChain()) {
    if (widget->focusPolicy() != Qt::NoFocus && !_bar->isAncestorOf(widget)) rest.push_back(widget);
  }
  QWidget* previous = nullptr;
  for (const auto& [identifier, button] : _buttons) {
    // Buttons are chained in bar order, then the collected widgets follow the last button, keeping
    // their previous relative order.
    if (previous) setTabOrder(previous, button);
    previous = button;
  }
  for (QWidget* widget : rest) {
    setTabOrder(previous, widget);
    previous = widget;
  }
}

void ToolbarWindow::restyleBar() {
  if (!_toolbar) return;
  auto* row = static_cast<QHBoxLayout*>(_bar->layout());
  while (QLayoutItem* item = row->takeAt(0)) delete item;
  // The preference style centres the buttons with a stretch on each side; other styles keep only
  // the trailing stretch, which left-aligns them.
  const bool centred = _toolbarStyle == WindowToolbarStyle::preference;
  if (centred) row->addStretch(1);
  const bool small = _toolbar->_sizeMode == ToolbarSizeMode::small;
  const int iconPoints = small ? 20 : 28;
  const QColor tint = palette().color(QPalette::WindowText);
  // Index `i` pairs `_buttons[i]` with `_items[i]`, as rebuildBar() created them.
  for (size_t i = 0; i < _buttons.size(); ++i) {
    QToolButton* button = _buttons[i].second;
    const ToolbarItem& item = *_toolbar->_items[i];
    const QString label = QString::fromStdString(item.label());
    switch (_toolbar->_displayMode) {
      case ToolbarDisplayMode::iconOnly: button->setToolButtonStyle(Qt::ToolButtonIconOnly); break;
      case ToolbarDisplayMode::labelOnly: button->setToolButtonStyle(Qt::ToolButtonTextOnly); break;
      // defaultMode and iconAndLabel both show text under the icon.
      default: button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    }
    // Labels are plain: "&" would otherwise make a shortcut.
    button->setText(QString(label).replace("&", "&&"));
    button->setAccessibleName(label);
    button->setToolTip(QString::fromStdString(item.toolTip()));
    button->setIconSize(QSize(iconPoints, iconPoints));
    if (item.image()) {
      // The icon is drawn at device pixels: a regular-size bar at ratio 2 scales to 56×56 pixels
      // shown in a 28-point slot, aspect kept, tinted with the palette's window text colour.
      const qreal ratio = devicePixelRatioF();
      button->setIcon(
          QIcon(item.image()
                    ->pixmap(ratio, tint)
                    .scaled(QSize(iconPoints, iconPoints) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    } else {
      button->setIcon(QIcon());
    }
    QFont font = button->font();
    font.setPointSizeF(small ? 8.5 : 9.5);
    button->setFont(font);
    button->setMinimumWidth(small ? 56 : 72);
    // Blocking signals keeps this programmatic check from emitting toggled and running the item's
    // action.
    const QSignalBlocker blocker(button);
    // When nothing is selected, or the selection names no shown button, every button ends up
    // unchecked.
    button->setChecked(_toolbar->_selected == _buttons[i].first);
    row->addWidget(button);
  }
  row->addStretch(1);
  // layoutChildren() then gives a hidden bar zero height.
  _bar->setVisible(_toolbar->_visible);
  layoutChildren();
}

void ToolbarWindow::setFrame(const QRect& frame, bool /*display*/, bool /*animate*/) {
  // The display and animate flags are ignored; the geometry changes at once.
  setGeometry(frame);
  layoutChildren();
}

int ToolbarWindow::toolbarHeight() const {
  if (!_toolbar || !_toolbar->isVisible() || !_contentView) return 0;
  // contentRectForFrameRect() returns the frame unchanged, so this is window height minus content
  // height: 400 high with 360 of content gives 40.
  return contentRectForFrameRect(frame()).height() - _contentView->height();
}

QToolButton* ToolbarWindow::buttonForItem(const std::string& identifier) const {
  for (const auto& [id, button] : _buttons) {
    if (id == identifier) return button;
  }
  return nullptr;
}

void ToolbarWindow::layoutChildren() {
  const bool barShown = _toolbar && _toolbar->isVisible();
  // The bar takes its size hint's height, or 0 without a toolbar or when the toolbar is hidden.
  const int barHeight = barShown ? _bar->sizeHint().height() : 0;
  _bar->setGeometry(0, 0, width(), barHeight);
  // A hairline under the bar, inside its height.
  _separator->setGeometry(0, barHeight - 1, width(), 1);
  _separator->setVisible(barShown);
  _separator->raise();
  // Clamped at 0, so a window shorter than the bar gives the content zero height rather than a
  // negative one.
  _contentView->setGeometry(0, barHeight, width(), std::max(0, height() - barHeight));
}

void ToolbarWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutChildren();
}

void ToolbarWindow::closeEvent(QCloseEvent* event) {
  // The callback runs on each close event, before the base handler.
  if (_willClose) _willClose();
  QWidget::closeEvent(event);
}

void ToolbarWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Template icons follow the text colour of the appearance.
  if (event->type() == QEvent::PaletteChange && _toolbar) restyleBar();
}

}  // namespace platform::appkit
