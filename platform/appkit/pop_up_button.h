// The pop-up button: a drop-down list whose screen-reader name says what it
// sets ("Temperature unit"), while its value is the item it shows
// ("Celsius"). Qt's own combo box on Linux answers its shown item as its
// name too, so a screen reader would read "Celsius" and never what it is
// for. Everything else is QComboBox's, the list it opens included.
//
// Threads: main thread only.
#pragma once

#include <QComboBox>

namespace platform::appkit {

class PopUpButton : public QComboBox {
 public:
  explicit PopUpButton(QWidget* parent = nullptr);
};

}  // namespace platform::appkit
