// The preferences window: a toolbar window with five panes (General, Charge
// Control, Appearance, Alerts, Updates) shown one at a time, the window
// resized to the pane with its top-left corner kept. Its controls are bound
// to the settings keys, to the login item and to the presenter's view model;
// its buttons go to the presenter.
//
// Threads: main thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kalvento/AppContext.h"
#include "platform/appkit/toolbar_window.h"

class QNLoginItem;
class PreferencesViewViewModel;

// What the window controller's buttons ask of the presenter.
class PreferencesViewPresenter {
 public:
  virtual ~PreferencesViewPresenter() = default;
  virtual std::shared_ptr<PreferencesViewViewModel> viewModel() const = 0;
  virtual void onCheckForUpdates() = 0;
  virtual void onDownloadUpdate() = 0;
  virtual void onInstallHelperApp() = 0;
  virtual void onRemoveHelperApp() = 0;
  virtual void onResetChargeControlSettingsToDefaults() = 0;
};

class PreferencesViewComponent {
 public:
  virtual ~PreferencesViewComponent() = default;
  virtual std::shared_ptr<PreferencesViewPresenter> presenter() const = 0;
  virtual void setPresenter(std::shared_ptr<PreferencesViewPresenter> presenter) = 0;
};

class PreferencesViewController final : public platform::appkit::ToolbarDelegate, public PreferencesViewComponent {
 public:
  struct Pane {
    long tag;
    const char* identifier;
    const char* title;
    const char* symbol;
    const char* symbolDescription;
    const char* svgFile;  // empty: none
    const char* view;     // outlet name
  };
  // The five panes of the toolbar in tag order, then the debug pane (tag 6).
  static const std::vector<Pane>& panes();
  static const std::vector<std::string>& itemIdentifiers();
  static constexpr const char* kToolbarIdentifier = "Kalvento.preferences.toolbar";
  // The margin added to every pane's height.
  static constexpr int kPaneMargin = 20;

  // The window loads when it is first needed; its controls are bound to the
  // context's settings and login item.
  explicit PreferencesViewController(const AppContext& context);
  ~PreferencesViewController() override;
  PreferencesViewController(const PreferencesViewController&) = delete;
  PreferencesViewController& operator=(const PreferencesViewController&) = delete;

  std::shared_ptr<PreferencesViewPresenter> presenter() const override { return _presenter.lock(); }
  // Held weakly: the presenter owns this controller, and whoever made the
  // presenter keeps it.
  void setPresenter(std::shared_ptr<PreferencesViewPresenter> presenter) override;
  QNLoginItem& loginItem() const { return *_context.loginItem; }

  // Loads the window the first time.
  platform::appkit::ToolbarWindow* window();
  bool isWindowLoaded() const { return _window != nullptr; }
  void showWindow();

  // The toolbar items' action; a sender without a tag counts as an unknown tag.
  void changePanes(const platform::appkit::ToolbarItem* sender);
  void changePanesToTag(std::optional<long> tag);

  void installHelper();
  void removeHelper();
  void resetChargeControlSettingsToDefaults();
  void checkForUpdates();
  void downloadUpdate();
  void windowWillClose();

  // Debug pane actions: nothing.
  void onSimulateSleep() {}
  void onSimulateWakeFromSleep() {}
  void onTest() {}
  void onResetAll() {}

  // Outlets (valid once the window is loaded).
  QWidget* view(int number) const;  // 1 to 6
  QWidget* contentView() const { return _contentView; }

  // ToolbarDelegate
  std::vector<std::string> toolbarDefaultItemIdentifiers(platform::appkit::Toolbar& toolbar) override;
  std::vector<std::string> toolbarAllowedItemIdentifiers(platform::appkit::Toolbar& toolbar) override;
  std::vector<std::string> toolbarSelectableItemIdentifiers(platform::appkit::Toolbar& toolbar) override;
  std::shared_ptr<platform::appkit::ToolbarItem> itemForItemIdentifier(platform::appkit::Toolbar& toolbar,
                                                                       const std::string& identifier,
                                                                       bool willBeInsertedIntoToolbar) override;

 private:
  void awakeFromNib();
  void setUpToolbar();
  void showPane(const std::string& title, QWidget* view);
  void fitWindowToPane(QWidget* view);
  void refitShownPane();
  void bindSettings();
  void bindViewModel();

  std::weak_ptr<PreferencesViewPresenter> _presenter;
  const AppContext& _context;
  QPointer<platform::appkit::ToolbarWindow> _window;
  QPointer<QWidget> _views[6];
  QRect _paneFrames[6];  // each pane's frame as the interface made it
  QPointer<QWidget> _contentView;
  bool _placed = false;  // centred on its first showing
  QPointer<QWidget> _paneStore;
  bool _viewModelBound = false;
};
