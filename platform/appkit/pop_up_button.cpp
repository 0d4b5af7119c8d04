#include "platform/appkit/pop_up_button.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>

namespace platform::appkit {
namespace {

// Qt's combo box as screen readers see it (its list as the one child, Press
// and "Show Menu" open and close the list), but named by its accessible
// name; without one, by the shown item as before.
class PopUpButtonAccessible final : public QAccessibleWidget {
 public:
  explicit PopUpButtonAccessible(PopUpButton* button) : QAccessibleWidget(button, QAccessible::ComboBox) {
    addControllingSignal(QStringLiteral("activated(int)"));
  }

  int childCount() const override { return 1; }
  QAccessibleInterface* child(int index) const override {
    return index == 0 ? QAccessible::queryAccessibleInterface(box()->view()) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return child && child->object() == box()->view() ? 0 : -1;
  }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return box()->currentText();
    if (t == QAccessible::Name && box()->accessibleName().isEmpty()) return box()->currentText();
    return QAccessibleWidget::text(t);
  }

  QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
  void doAction(const QString& action) override {
    if (action != showMenuAction() && action != pressAction()) return;
    if (box()->view()->isVisible()) {
      box()->hidePopup();
    } else {
      box()->showPopup();
    }
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  QComboBox* box() const { return static_cast<QComboBox*>(widget()); }
};

QAccessibleInterface* accessiblePopUpButton(const QString&, QObject* object) {
  auto* button = dynamic_cast<PopUpButton*>(object);
  return button ? new PopUpButtonAccessible(button) : nullptr;
}

}  // namespace

PopUpButton::PopUpButton(QWidget* parent) : QComboBox(parent) {
  // Installed after Qt's own factories, so asked before them.
  static const bool installed = [] {
    QAccessible::installFactory(accessiblePopUpButton);
    return true;
  }();
  (void)installed;
}

}  // namespace platform::appkit
