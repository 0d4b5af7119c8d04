// Interface files and view controllers. An interface file is a C++ builder
// registered under the file's name; it makes the widgets and gives every
// control a test or a controller reaches an object name. A view controller
// loads its interface on first use of view() and then runs viewDidLoad();
// outlets are found by object name, and a missing one ends the program (a
// programming error of the interface, never a run-time condition).
//
// Threads: main thread only.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QPointer>

namespace platform::appkit {

using InterfaceBuilder = std::function<std::unique_ptr<QWidget>()>;

// Registers the builder of the interface file `name`; answers true, so a
// source file can register its interface in a static initialiser.
bool registerInterface(std::string name, InterfaceBuilder builder);
// A new copy of the interface; null when no builder has that name.
std::unique_ptr<QWidget> loadInterface(std::string_view name);

// Ends the program: a missing outlet or interface is a programming error.
[[noreturn]] void interfaceError(const std::string& message);

// The control named `name` under `root`; ends the program when there is none.
template <class T>
T* requireOutlet(QWidget* root, const char* name) {
  T* outlet = root ? root->findChild<T*>(QString::fromUtf8(name)) : nullptr;
  if (!outlet) interfaceError(std::string("Missing outlet \"") + name + "\"");
  return outlet;
}

class ViewController {
 public:
  explicit ViewController(std::string nibName);
  virtual ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  const std::string& nibName() const { return _nibName; }
  // Loads the interface the first time (a missing one ends the program),
  // then runs viewDidLoad().
  QWidget* view();
  bool isViewLoaded() const { return _view != nullptr; }

 protected:
  virtual void viewDidLoad() {}

 private:
  std::string _nibName;
  QPointer<QWidget> _view;
};

}  // namespace platform::appkit
