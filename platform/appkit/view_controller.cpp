/*
 * Keeps a process-wide registry from interface names to builder functions. loadInterface() runs
 * the builder on every call, so each call yields a fresh widget tree. ViewController::view() loads
 * once, aborts through interfaceError() for an unknown name, then calls viewDidLoad().
 */
#include "platform/appkit/view_controller.h"

#include <cstdlib>
#include <map>

#include "platform/log/log.h"

namespace platform::appkit {
namespace {

std::map<std::string, InterfaceBuilder, std::less<>>& builders() {
  // A function-local static is created on first use, so registrations from static initialisers in
  // other files find it ready.
  static std::map<std::string, InterfaceBuilder, std::less<>> registry;
  return registry;
}

}  // namespace

bool registerInterface(std::string name, InterfaceBuilder builder) {
  // Registering a name again replaces its builder.
  builders()[std::move(name)] = std::move(builder);
  return true;
}

std::unique_ptr<QWidget> loadInterface(std::string_view name) {
  auto found = builders().find(name);
  if (found == builders().end()) return nullptr;
  return found->second();
}

void interfaceError(const std::string& message) {
  log::write("Fatal error: " + message, log::Level::error);
  std::abort();
}

ViewController::ViewController(std::string nibName) : _nibName(std::move(nibName)) {}

// A view that went into another window belongs to it; one that did not is
// ours to delete.
ViewController::~ViewController() {
  // QPointer becomes null if the view was destroyed elsewhere, so it is never deleted twice.
  if (_view && !_view->parent()) delete _view.data();
}

QWidget* ViewController::view() {
  if (_view) return _view;
  std::unique_ptr<QWidget> view = loadInterface(_nibName);
  if (!view) interfaceError("Missing interface file \"" + _nibName + "\"");
  _view = view.release();
  viewDidLoad();
  return _view;
}

}  // namespace platform::appkit
