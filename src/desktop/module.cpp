// The desktop module's entry point: the one symbol the executable looks up.

#include <QtGlobal>

#if defined(QUAVIR_QT_BLE_DRIVER)
#include "desktop/ble_driver.hpp"
#include "desktop/qt_thread.hpp"
#endif
#include "desktop/qt_platform.hpp"
#include "desktop/tray.hpp"
#include "desktop/viewer.hpp"
#include "platform/desktop_module.hpp"

namespace quavir_agent::desktop {
namespace {

class QtDesktopModule final : public DesktopModule {
 public:
  std::shared_ptr<ble::driver::Driver> make_ble_driver(ModuleLog log, bool verbose) override {
#if defined(QUAVIR_QT_BLE_DRIVER)
    // Each call makes a new QtThread, shared from then on by the driver, its peripherals and their
    // handles.
    return make_qt_ble_driver(std::make_shared<QtThread>(std::move(log), verbose));
#else
    // Linux: the executable's own driver speaks to the Bluetooth daemon.
    (void)log;
    (void)verbose;
    return nullptr;
#endif
  }
  // Returns true only after run_viewer() has come back. False means the Qt platform could not be
  // prepared; the viewer was not started and `why_not` has the reason.
  bool run_simulation_viewer(StartSimulation start, ModuleLog log, std::string& why_not) override {
    if (auto problem = prepare_qt_platform()) {
      why_not = std::move(*problem);
      return false;
    }
    run_viewer(std::move(start), std::move(log));
    return true;
  }
  std::unique_ptr<Tray> make_tray(const std::string& dashboard_url, ModuleLog log,
                                  std::string& why_not) override {
    return make_qt_tray(dashboard_url, std::move(log), why_not);
  }
};

}  // namespace
}  // namespace quavir_agent::desktop

// extern "C" keeps the symbol's name unmangled, so that it can be looked up by name.
extern "C" Q_DECL_EXPORT quavir_agent::desktop::DesktopModule* quavir_desktop_module(
    int interface_version) {
  // Built on the first call and owned by this function: callers must not delete the pointer.
  static quavir_agent::desktop::QtDesktopModule module;
  // A caller with another interface version gets null, since its idea of the class's virtual
  // methods may differ.
  return interface_version == quavir_agent::desktop::MODULE_INTERFACE_VERSION ? &module : nullptr;
}
