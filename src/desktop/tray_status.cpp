/*
 * Looks a word's colour up in STATUS_COLOURS; an unlisted word gets the last entry's.
 */
#include "desktop/tray_status.hpp"

namespace quavir_agent::desktop {
Rgb colour_of(TrayWord word) {
  for (const auto& entry : STATUS_COLOURS) {
    if (entry.word == word) {
      return entry.colour;
    }
  }
  return STATUS_COLOURS.back().colour;
}

}  // namespace quavir_agent::desktop
