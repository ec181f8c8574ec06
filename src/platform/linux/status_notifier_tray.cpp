/*
 * Puts the agent's icon and menu on the session bus as a StatusNotifierItem with a
 * com.canonical.dbusmenu menu, and finds out which kind of tray the desktop offers. The setters
 * store what the tray shows and then signal that it changed; hosts answer by reading properties or
 * the menu layout, which the vtable callbacks build afresh from that stored state through
 * `_items()`. Clicks come back as bus calls, which are matched to an item of the current list
 * before its function runs. Registering with the watcher waits for the answer to the name request
 * and is done again whenever a watcher appears. `DesktopHosts` has connections of its own, which
 * `choose_tray_host` can poll through a probe before any tray exists.
 */
#include "platform/linux/status_notifier_tray.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <dlfcn.h>
#include <unistd.h>

#include "platform/tray_look.hpp"

namespace quavir_agent::platform {
namespace {

constexpr const char* WATCHER = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* ITEM = "org.kde.StatusNotifierItem";
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU = "com.canonical.dbusmenu";
// Used twice: the menu is served at this path, and the item's "Menu" property hands it to the
// host. The two must agree or the host finds no menu.
constexpr const char* MENU_PATH = "/MenuBar";
constexpr async::Seconds CALL_LIMIT_S{10.0};
// The same page is opened again by a click this long after the last.
constexpr async::Seconds OPEN_AGAIN_AFTER_S{2.0};

// The menu's items, by number (0 is the menu itself).
enum MenuId : std::int32_t {
  ROOT = 0,
  STATUS_LINE,
  REASON_LINE,
  FIRST_SEPARATOR,
  ACTION,
  DASHBOARD,
  SECOND_SEPARATOR,
  UNLINK,
  UNLINK_WHAT,
  UNLINK_CONFIRMED,
  UNLINK_CANCELLED,
  ABOUT,
  ABOUT_VERSION,
  ABOUT_DASHBOARD,
  THIRD_SEPARATOR,
  QUIT,
  STATUS_MENU,
  // Choice `i` gets number 100 + i, so the third is 102. The fixed items above run up to 16 and
  // must stay below 100, or a click would reach the wrong item.
  FIRST_STATUS_CHOICE = 100,  // the "Status" submenu's choices, in order
};

// A label as the menu protocol reads it: an underscore marks a mnemonic, so a plain one doubles.
std::string menu_label(std::string_view text) {
  // "my_pc" becomes "my__pc", which a host shows with one underscore.
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '_') {
      out += '_';
    }
  }
  return out;
}

// An empty list of names asks for all properties, as the menu protocol has it.
bool wanted(const std::vector<std::string>& names, std::string_view name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// Reads an array of strings ("as") at the message's position.
int read_strings(sd_bus_message* message, std::vector<std::string>& out) {
  int r = sd_bus_message_enter_container(message, 'a', "s");
  if (r < 0) {
    return r;
  }
  // `text` points into the message, so each string is copied out. Reading gives 0 at the end of
  // the array, which ends the loop without an error; only then can the container be left, and what
  // follows it be read.
  const char* text = nullptr;
  while ((r = sd_bus_message_read_basic(message, 's', &text)) > 0) {
    out.emplace_back(text);
  }
  return r < 0 ? r : sd_bus_message_exit_container(message);
}

int read_numbers(sd_bus_message* message, std::vector<std::int32_t>& out) {
  int r = sd_bus_message_enter_container(message, 'a', "i");
  if (r < 0) {
    return r;
  }
  std::int32_t number = 0;
  while ((r = sd_bus_message_read_basic(message, 'i', &number)) > 0) {
    out.push_back(number);
  }
  return r < 0 ? r : sd_bus_message_exit_container(message);
}

// Appends one (width, height, bytes) entry for each icon size. On a failure the containers stay
// open and the negative code goes up to the caller, so the reply must then be dropped, not sent.
int append_pixmaps(sd_bus_message* reply, desktop::TrayWord word) {
  int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
  for (const int size : desktop::ICON_SIZES) {
    if (r < 0) {
      break;
    }
    const auto pixels = desktop::icon_pixels(word, size);
    if ((r = sd_bus_message_open_container(reply, 'r', "iiay")) < 0 ||
        (r = sd_bus_message_append(reply, "ii", size, size)) < 0 ||
        (r = sd_bus_message_append_array(reply, 'y', pixels.data(), pixels.size())) < 0) {
      break;
    }
    r = sd_bus_message_close_container(reply);
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

// The item's bus name: the protocol's prefix, the process and the item's number in it.
std::string item_service() {
  // Process 4242 gives "org.kde.StatusNotifierItem-4242-1". The process id keeps the names of two
  // processes apart on one bus.
  std::string name(ITEM);
  name.append("-").append(std::to_string(::getpid())).append("-1");
  return name;
}

// Takes over the caller's reference to `reply`, whether or not sending works. The 1 tells sd-bus
// that the call has been handled, so that it sends no answer of its own.
int send_reply(sd_bus_message* reply) {
  const int r = sd_bus_send(sd_bus_message_get_bus(reply), reply, nullptr);
  sd_bus_message_unref(reply);
  return r < 0 ? r : 1;
}

}  // namespace

// The vtables' callbacks: `userdata` is the tray while it lives, null once it has gone.
struct StatusNotifierTray::Calls {
  // On null it fills `error`, and the caller must return a negative code at once: that is how the
  // host gets an error instead of a read through a dead tray.
  static StatusNotifierTray* tray(void* userdata, sd_bus_error* error) {
    if (!userdata) {
      sd_bus_error_set_const(error, SD_BUS_ERROR_UNKNOWN_OBJECT, "The tray icon has gone");
    }
    return static_cast<StatusNotifierTray*>(userdata);
  }

  // Answers for the properties of ITEM_VTABLE, told apart by name. A name without a branch here is
  // answered with a string, so a new property of another type needs its own branch as well as its
  // vtable entry, or the reply would not match the declared signature.
  static int item_property(sd_bus*, const char*, const char*, const char* property,
                           sd_bus_message* reply, void* userdata, sd_bus_error* error) {
    auto* self = tray(userdata, error);
    if (!self) {
      return -ENOENT;
    }
    const std::string_view name(property);
    if (name == "Category") {
      return sd_bus_message_append(reply, "s", "ApplicationStatus");
    }
    if (name == "Id") {
      return sd_bus_message_append(reply, "s", "quavir-agent");
    }
    if (name == "Title") {
      return sd_bus_message_append(reply, "s", "QUAVIR");
    }
    if (name == "Status") {
      return sd_bus_message_append(reply, "s", "Active");
    }
    if (name == "WindowId") {
      return sd_bus_message_append(reply, "i", 0);
    }
    // False tells the host that the item has an action of its own: a plain click then calls
    // Activate, and the menu is kept for the other button.
    if (name == "ItemIsMenu") {
      return sd_bus_message_append(reply, "b", 0);
    }
    if (name == "Menu") {
      return sd_bus_message_append(reply, "o", MENU_PATH);
    }
    if (name == "IconPixmap") {
      return append_pixmaps(reply, self->word_);
    }
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
      return sd_bus_message_append(reply, "a(iiay)", 0);
    }
    // The struct holds an icon name, pixmaps, a title and a text. The status line is the title and
    // the reason the text, which is why a change of either emits NewToolTip.
    if (name == "ToolTip") {
      int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
      if (r >= 0) {
        r = sd_bus_message_append(reply, "s", "");
      }
      if (r >= 0) {
        r = sd_bus_message_append(reply, "a(iiay)", 0);
      }
      if (r >= 0) {
        r = sd_bus_message_append(reply, "ss", self->payload_.c_str(), self->reason_.c_str());
      }
      return r < 0 ? r : sd_bus_message_close_container(reply);
    }
    // IconName, OverlayIconName, AttentionIconName, AttentionMovieName, IconThemePath.
    return sd_bus_message_append(reply, "s", "");
  }

  static int activate(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    auto* self = tray(userdata, error);
    if (!self) {
      return -ENOENT;
    }
    // The answer goes out before the click's work, so the host does not wait for it and a failure
    // in the work cannot change the reply.
    const int r = sd_bus_reply_method_return(call, "");
    self->_click();
    return r;
  }

  // Answers with success and does nothing, so that a host which sends these calls gets no error.
  // The context menu needs no work here because the host draws it from the "Menu" object.
  static int ignore(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "");
  }

  // The values are constant and `userdata` is not read, so these are answered even once the tray
  // has gone.
  static int menu_property(sd_bus*, const char*, const char*, const char* property,
                           sd_bus_message* reply, void*, sd_bus_error*) {
    const std::string_view name(property);
    if (name == "Version") {
      return sd_bus_message_append(reply, "u", 3u);
    }
    if (name == "IconThemePath") {
      return sd_bus_message_append(reply, "as", 0);
    }
    return sd_bus_message_append(reply, "s", name == "TextDirection" ? "ltr" : "normal");
  }

  static int append_properties(sd_bus_message* reply, const std::vector<Item>& items,
                               std::int32_t id, const std::vector<std::string>& names) {
    // `r` carries the first failure through the whole function: each later step looks at it and
    // does nothing once it is negative.
    int r = sd_bus_message_open_container(reply, 'a', "{sv}");
    // An item is a submenu when another names it as its parent; nothing in the item itself says
    // so. The root has no entry in `items`, so "children-display" is the one property it can get.
    const bool parent = std::any_of(items.begin(), items.end(),
                                    [id](const Item& item) { return item.parent == id; });
    const auto item = std::find_if(items.begin(), items.end(),
                                   [id](const Item& candidate) { return candidate.id == id; });
    auto add_text = [&](const char* key, const std::string& value) {
      if (r >= 0 && wanted(names, key)) {
        r = sd_bus_message_append(reply, "{sv}", key, "s", value.c_str());
      }
    };
    auto add_flag = [&](const char* key, bool value) {
      if (r >= 0 && wanted(names, key)) {
        r = sd_bus_message_append(reply, "{sv}", key, "b", value ? 1 : 0);
      }
    };
    if (parent) {
      add_text("children-display", "submenu");
    }
    if (item != items.end()) {
      if (item->separator) {
        add_text("type", "separator");
      } else {
        add_text("label", menu_label(item->label));
      }
      // Only departures from the protocol's defaults are written: an item without "enabled" or
      // "visible" counts as both.
      if (!item->enabled) {
        add_flag("enabled", false);
      }
      if (!item->visible) {
        add_flag("visible", false);
      }
      // A negative toggle means the item has no mark. 0 and 1 are the unchecked and checked states
      // of a radio item, as the status choices use them.
      if (item->toggle >= 0) {
        add_text("toggle-type", "radio");
        if (r >= 0 && wanted(names, "toggle-state")) {
          r = sd_bus_message_append(reply, "{sv}", "toggle-state", "i", item->toggle);
        }
      }
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
  }

  // One item and, `depth` levels down (-1: all), what is under it: (ia{sv}av).
  static int append_layout(sd_bus_message* reply, const std::vector<Item>& items, std::int32_t id,
                           int depth, const std::vector<std::string>& names) {
    int r = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
    if (r >= 0) {
      r = sd_bus_message_append(reply, "i", id);
    }
    if (r >= 0) {
      r = append_properties(reply, items, id, names);
    }
    if (r >= 0) {
      r = sd_bus_message_open_container(reply, 'a', "v");
    }
    // Children are written in the order of `items`, which is therefore the order on screen. With
    // depth 0 the array stays empty, but it is still opened and closed because the signature
    // requires it.
    for (const auto& item : items) {
      if (r < 0 || depth == 0) {
        break;
      }
      if (item.parent != id) {
        continue;
      }
      // Each child is wrapped in a variant, since the array is "av". Depth 1 from the root gives
      // the top items, each called with depth 0, so "About" is marked as a submenu but its
      // children are left out; -1 stays -1 and goes all the way down.
      if ((r = sd_bus_message_open_container(reply, 'v', "(ia{sv}av)")) >= 0 &&
          (r = append_layout(reply, items, item.id, depth < 0 ? -1 : depth - 1, names)) >= 0) {
        r = sd_bus_message_close_container(reply);
      }
    }
    if (r >= 0) {
      r = sd_bus_message_close_container(reply);
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
  }

  // The root is accepted on its own because it is not in the list that `_items()` builds.
  static bool known(const std::vector<Item>& items, std::int32_t id) {
    return id == ROOT || std::any_of(items.begin(), items.end(),
                                     [id](const Item& item) { return item.id == id; });
  }

  static int get_layout(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    auto* self = tray(userdata, error);
    if (!self) {
      return -ENOENT;
    }
    std::int32_t parent = 0;
    std::int32_t depth = -1;
    std::vector<std::string> names;
    // The arguments must be read in the order of the signature "iias": parent and depth first,
    // then the names.
    int r = sd_bus_message_read(call, "ii", &parent, &depth);
    if (r < 0 || (r = read_strings(call, names)) < 0) {
      return r;
    }
    // One snapshot serves both the check and the reply, so a parent that was found is still there
    // when the layout is written.
    const auto items = self->_items();
    if (!known(items, parent)) {
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "No menu item %d", parent);
    }
    sd_bus_message* reply = nullptr;
    if ((r = sd_bus_message_new_method_return(call, &reply)) < 0) {
      return r;
    }
    // The revision comes first. It is the number LayoutUpdated last announced, by which the host
    // knows whether its layout is current.
    if ((r = sd_bus_message_append(reply, "u", self->revision_)) < 0 ||
        (r = append_layout(reply, items, parent, depth, names)) < 0) {
      sd_bus_message_unref(reply);
      return r;
    }
    return send_reply(reply);
  }

  static int get_group_properties(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    auto* self = tray(userdata, error);
    if (!self) {
      return -ENOENT;
    }
    std::vector<std::int32_t> ids;
    std::vector<std::string> names;
    int r = read_numbers(call, ids);
    if (r < 0 || (r = read_strings(call, names)) < 0) {
      return r;
    }
    const auto items = self->_items();
    // No numbers at all asks for every item. The root is not added then; it is answered only when
    // named.
    if (ids.empty()) {
      for (const auto& item : items) {
        ids.push_back(item.id);
      }
    }
    sd_bus_message* reply = nullptr;
    if ((r = sd_bus_message_new_method_return(call, &reply)) < 0) {
      return r;
    }
    r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (const auto id : ids) {
      if (r < 0) {
        break;
      }
      // An unknown number is skipped rather than failing the call, so the host still gets the
      // properties of the others.
      if (!known(items, id)) {
        continue;
      }
      if ((r = sd_bus_message_open_container(reply, 'r', "ia{sv}")) >= 0 &&
          (r = sd_bus_message_append(reply, "i", id)) >= 0 &&
          (r = append_properties(reply, items, id, names)) >= 0) {
        r = sd_bus_message_close_container(reply);
      }
    }
    if (r < 0 || (r = sd_bus_message_close_container(reply)) < 0) {
      sd_bus_message_unref(reply);
      return r;
    }
    return send_reply(reply);
  }

  static int get_property(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    auto* self = tray(userdata, error);
    if (!self) {
      return -ENOENT;
    }
    std::int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(call, "is", &id, &name);
    if (r < 0) {
      return r;
    }
    const auto items = self->_items();
    const auto item = std::find_if(items.begin(), items.end(),
                                   [id](const Item& candidate) { return candidate.id == id; });
    const std::string_view property(name);
    // Only these four can be asked for singly. The root is refused too, as it is not an item of
    // the list.
    if (item == items.end() || (property != "label" && property != "enabled" &&
                                property != "visible" && property != "type")) {
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "No property %s of item %d", name,
                               id);
    }
    // Labels pass through `menu_label` here as they do in the layout, so both ways of reading give
    // the same text.
    if (property == "label") {
      return sd_bus_reply_method_return(call, "v", "s", menu_label(item->label).c_str());
    }
    if (property == "type") {
      return sd_bus_reply_method_return(call, "v", "s", item->separator ? "separator" : "standard");
    }
    return sd_bus_reply_method_return(call, "v", "b",
                                      property == "enabled" ? item->enabled : item->visible);
  }

  // Runs what the item `id` does when `event` is "clicked".
  static void act(StatusNotifierTray& self, std::int32_t id, std::string_view event) {
    if (event != "clicked") {
      return;
    }
    // The list is built at the moment of the click, so an item that was hidden, disabled or
    // removed since the host drew its menu does nothing. The list also owns its copy of the
    // function, which stays valid while that function changes the menu.
    const auto items = self._items();
    const auto item = std::find_if(items.begin(), items.end(), [id](const Item& candidate) {
      return candidate.id == id && candidate.enabled && candidate.visible;
    });
    if (item != items.end() && item->clicked) {
      item->clicked();
    }
  }

  static int event(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    auto* self = tray(userdata, error);
    if (!self) {
      return -ENOENT;
    }
    std::int32_t id = 0;
    const char* kind = nullptr;
    int r = sd_bus_message_read(call, "is", &id, &kind);
    if (r < 0) {
      return r;
    }
    // The host is answered before the item's work runs, as in `activate`. The rest of the
    // arguments, a variant and a timestamp, is left unread because nothing here depends on it.
    const std::string what(kind);
    r = sd_bus_reply_method_return(call, "");
    act(*self, id, what);
    return r;
  }

  static int event_group(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    auto* self = tray(userdata, error);
    if (!self) {
      return -ENOENT;
    }
    // Every event is read before any is acted on, so a malformed message fails as a whole and no
    // click of it runs. The kinds are copied because they point into the message.
    std::vector<std::pair<std::int32_t, std::string>> events;
    int r = sd_bus_message_enter_container(call, 'a', "(isvu)");
    while (r >= 0 && (r = sd_bus_message_enter_container(call, 'r', "isvu")) > 0) {
      std::int32_t id = 0;
      const char* kind = nullptr;
      if ((r = sd_bus_message_read(call, "is", &id, &kind)) < 0) {
        break;
      }
      events.emplace_back(id, kind);
      // The variant and the timestamp must be skipped, since a struct can only be left once all of
      // it has been read.
      if ((r = sd_bus_message_skip(call, "vu")) < 0 ||
          (r = sd_bus_message_exit_container(call)) < 0) {
        break;
      }
    }
    if (r < 0) {
      return r;
    }
    const auto items = self->_items();
    sd_bus_message* reply = nullptr;
    if ((r = sd_bus_message_new_method_return(call, &reply)) < 0) {
      return r;
    }
    // The reply lists the numbers that match no item. An event for a known item which is disabled
    // or hidden is not listed, though `act` ignores it.
    r = sd_bus_message_open_container(reply, 'a', "i");
    for (const auto& [id, kind] : events) {
      if (r >= 0 && !known(items, id)) {
        r = sd_bus_message_append(reply, "i", id);
      }
    }
    if (r < 0 || (r = sd_bus_message_close_container(reply)) < 0) {
      sd_bus_message_unref(reply);
      return r;
    }
    r = send_reply(reply);
    // `act` builds the items again for each event, so a later event sees what an earlier one
    // changed.
    for (const auto& [id, kind] : events) {
      act(*self, id, kind);
    }
    return r;
  }

  static int about_to_show(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "b", 0);  // the layout is always up to date
  }

  // Two empty arrays: no menu needs an update before it is shown, and no number is reported as
  // unknown.
  static int about_to_show_group(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "aiai", 0, 0);
  }
};

namespace {

using Calls = StatusNotifierTray::Calls;

// What the item offers on the bus; the signatures must match what the callbacks append. Properties
// marked constant may be cached by a host. The others may change, and a host learns of it from the
// New... signals, as no change notification is set for them here.
const sd_bus_vtable ITEM_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", Calls::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", Calls::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", Calls::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", Calls::item_property, 0, 0),
    SD_BUS_PROPERTY("WindowId", "i", Calls::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "s", Calls::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", Calls::item_property, 0, 0),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", Calls::item_property, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", Calls::item_property, 0, 0),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", Calls::item_property, 0, 0),
    SD_BUS_PROPERTY("AttentionIconName", "s", Calls::item_property, 0, 0),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", Calls::item_property, 0, 0),
    SD_BUS_PROPERTY("AttentionMovieName", "s", Calls::item_property, 0, 0),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", Calls::item_property, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", Calls::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", Calls::item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", Calls::activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", Calls::ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", Calls::ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", Calls::ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

// The menu's side of the bus. Of its signals the tray sends LayoutUpdated, which makes the host
// ask GetLayout again; the text and visibility of items travel that way too.
const sd_bus_vtable MENU_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", Calls::menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", Calls::menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", Calls::menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", Calls::menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", Calls::get_layout,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", Calls::get_group_properties,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", Calls::get_property, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", Calls::event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", Calls::event_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", Calls::about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", Calls::about_to_show_group,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

StatusNotifierTray::StatusNotifierTray(std::shared_ptr<dbus::SystemBus> bus, Options options)
    : bus_(std::move(bus)),
      options_(std::move(options)),
      service_(item_service()),
      payload_(desktop::STARTING_TEXT) {
  // Both objects are served before the name is requested and the item registered, so a watcher or
  // host that looks at once finds them.
  item_slot_ = bus_->serve(ITEM_PATH, ITEM, ITEM_VTABLE, this);
  menu_slot_ = bus_->serve(MENU_PATH, MENU, MENU_VTABLE, this);
  // The rule lets through only ownership changes of the watcher's name, and only from the bus
  // itself. An empty new owner means that the name was given up or its process has gone.
  std::string rule =
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='";
  rule.append(WATCHER).append("'");
  watchers_ = bus_->subscribe(rule, [this](sd_bus_message* signal) {
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) >= 0) {
      _watcher_changed(new_owner && *new_owner);
    }
  });
  bus_->on_lost(
      [this] { _info("The session bus has gone: the agent goes on without a tray icon"); });
  // A refused name does not stop the tray: `_register` runs either way and then goes by the object
  // path.
  name_call_ = bus_->request_name(service_, [this](bool given) {
    named_ = given;
    name_answered_ = true;
    _register();
  });
}

StatusNotifierTray::~StatusNotifierTray() {
  // The bus is shared and may outlive the tray, while this callback holds `this`; it has to be
  // cleared first.
  bus_->on_lost({});
  // The watcher drops the item as soon as its name goes, rather than with the connection.
  if (named_) {
    auto* call = bus_->method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "ReleaseName");
    if (call && sd_bus_message_append(call, "s", service_.c_str()) >= 0) {
      bus_->send(call);
    } else {
      // Reached when the message could not be made or filled; sd-bus accepts null here.
      sd_bus_message_unref(call);
    }
  }
}

// Runs `setup` and returns. There is no toolkit loop to enter: the constructor has already put
// everything on the bus, and its callbacks do the rest.
void StatusNotifierTray::start(std::function<void()> setup) {
  if (setup) {
    setup();
  }
}

void StatusNotifierTray::set_status(std::string text, desktop::TrayWord word) {
  // Both comparisons come before the move, which replaces the old text. A new word with the same
  // text sends only NewIcon; a new text touches the tooltip and the menu's first line, but not the
  // icon.
  const bool new_text = text != payload_;
  const bool new_icon = word != word_;
  payload_ = std::move(text);
  word_ = word;
  if (new_icon) {
    _emit("NewIcon");
  }
  if (new_text) {
    _emit("NewToolTip");
    _menu_changed();
  }
}

void StatusNotifierTray::set_reason(std::string reason) {
  if (reason == reason_) {
    return;
  }
  reason_ = std::move(reason);
  _emit("NewToolTip");
  _menu_changed();
}

void StatusNotifierTray::set_action(std::string label, std::function<void()> picked) {
  // The function is replaced even when the label stays the same, but only the label is visible in
  // the menu. An empty label hides the item and makes a click on the icon open the dashboard.
  const bool changed = label != action_label_;
  action_label_ = std::move(label);
  action_ = std::move(picked);
  if (changed) {
    _menu_changed();
  }
}

void StatusNotifierTray::register_quit(std::function<void()> quit) {
  quit_ = std::move(quit);
}

void StatusNotifierTray::register_unlink(std::function<void()> unlink) {
  // Only going from none to some, or back, shows or hides the item; swapping one function for
  // another leaves the menu as it was.
  const bool changed = static_cast<bool>(unlink) != static_cast<bool>(unlink_);
  unlink_ = std::move(unlink);
  if (changed) {
    _menu_changed();
  }
}

void StatusNotifierTray::register_open_page(std::function<void(std::string url)> open) {
  open_page_ = std::move(open);
}

void StatusNotifierTray::set_status_menu(
    std::vector<desktop::StatusChoice> choices, std::string checked,
    std::function<void(std::string key, std::string text)> chosen) {
  status_choices_ = std::move(choices);
  status_checked_ = std::move(checked);
  status_chosen_ = std::move(chosen);
  _menu_changed();
}

void StatusNotifierTray::_register() {
  // Without the wait, a watcher that appears early would be given the path although the name was
  // about to be granted. The answer to the name request calls this again, so nothing is lost by
  // returning.
  if (!name_answered_ || !bus_->is_open()) {
    return;
  }
  // By its name; by its path (the watcher takes the sender for the name) when it has none.
  const std::string item = named_ ? service_ : std::string(ITEM_PATH);
  auto* call = bus_->method_call(WATCHER, WATCHER_PATH, WATCHER, "RegisterStatusNotifierItem");
  if (call && sd_bus_message_append(call, "s", item.c_str()) < 0) {
    sd_bus_message_unref(call);
    call = nullptr;
  }
  register_call_ =
      bus_->call(call, CALL_LIMIT_S, [this](sd_bus_message* reply, const sd_bus_error* error) {
        _registered(reply != nullptr, error ? dbus::describe(*error) : std::string());
      });
}

void StatusNotifierTray::_registered(bool done, const std::string& why_not) {
  // `was` keeps a watcher that was merely replaced from being announced as new. With no tray at
  // the start the log reads "No system tray yet", then "has appeared"; a tray that is there from
  // the first try is not mentioned.
  const bool was = registered_;
  registered_ = done;
  if (done && !was && said_waiting_) {
    _info("A system tray has appeared: the icon is shown");
  }
  if (!done && !said_waiting_) {
    said_waiting_ = true;
    // No watcher is the usual case, and needs no more words; anything else is said.
    _info("No system tray yet: the icon appears once the desktop shows one" +
          (why_not.find(SD_BUS_ERROR_SERVICE_UNKNOWN) == std::string::npos ? " (" + why_not + ")"
                                                                           : std::string()));
  }
}

void StatusNotifierTray::_watcher_changed(bool present) {
  if (present) {
    _register();  // a watcher that came, or came again, knows nothing of the item
    return;
  }
  // Said only when the icon had been registered. Setting `said_waiting_` makes the next successful
  // registration log that a tray has appeared.
  if (registered_) {
    registered_ = false;
    said_waiting_ = true;
    _info("The system tray has gone: the icon appears again once the desktop shows one");
  }
}

void StatusNotifierTray::_menu_changed() {
  // Raised before the signal, so that a host which asks for the layout on receiving it gets the
  // announced number. The root as parent says that the whole menu may have changed.
  ++revision_;
  auto* signal = bus_->signal(MENU_PATH, MENU, "LayoutUpdated");
  if (signal && sd_bus_message_append(signal, "ui", revision_, std::int32_t{ROOT}) < 0) {
    sd_bus_message_unref(signal);
    signal = nullptr;
  }
  bus_->send(signal);
}

void StatusNotifierTray::_emit(const char* member) {
  bus_->send(bus_->signal(ITEM_PATH, ITEM, member));
}

void StatusNotifierTray::_click() {
  // The same rule that makes the action visible in the menu decides here, so a click does what the
  // menu offers first and otherwise opens the dashboard.
  if (!action_label_.empty() && action_) {
    _call(action_);
  } else {
    _open(options_.dashboard_url);
  }
}

void StatusNotifierTray::_open(const std::string& url) const {
  // A burst of clicks (a host that passes on each of a double click) opens the page once.
  const auto now = async::monotonic();
  // An ignored click does not move the time forward. With clicks at 0, 1.5 and 2.1 seconds the
  // second is dropped and the third opens the page, being 2.1 seconds after the last opening.
  // Another address opens at once.
  if (url == last_opened_ && now - last_opened_at_ < OPEN_AGAIN_AFTER_S) {
    return;
  }
  last_opened_ = url;
  last_opened_at_ = now;
  if (open_page_) {
    open_page_(url);
  } else {
    _info("Open " + url + " in a web browser");
  }
}

void StatusNotifierTray::_call(const std::function<void()>& function) const {
  // A copy: the function may change what the tray holds.
  if (auto copy = function) {
    copy();
  }
}

void StatusNotifierTray::_info(const std::string& message) const {
  if (options_.info) {
    options_.info(message);
  }
}

// Builds the menu from the tray's present state. The fields are number, parent, label, enabled,
// visible, separator, function and toggle; the order of the list is the order on screen, whatever
// the numbers. Items without a use at the moment stay in the list as invisible, so their numbers
// remain known to the host. The functions hold `this`, so the list must not outlive the tray.
std::vector<StatusNotifierTray::Item> StatusNotifierTray::_items() const {
  std::vector<Item> items;
  items.push_back({STATUS_LINE, ROOT, payload_, false});
  items.push_back({REASON_LINE, ROOT, reason_, false, !reason_.empty()});
  items.push_back({FIRST_SEPARATOR, ROOT, {}, true, true, true});
  items.push_back({ACTION, ROOT, action_label_, true, !action_label_.empty(), false,
                   [this] { _call(action_); }});
  items.push_back({STATUS_MENU, ROOT, "Status", true, !status_choices_.empty()});
  for (std::size_t i = 0; i < status_choices_.size(); ++i) {
    // The function below takes its own copy of the key, because `choice` refers into
    // `status_choices_`, which the chosen work may replace through `set_status_menu`.
    const auto& choice = status_choices_[i];
    items.push_back({static_cast<std::int32_t>(FIRST_STATUS_CHOICE + i), STATUS_MENU, choice.label,
                     true, true, false,
                     [this, key = choice.key] {
                       if (auto chosen = status_chosen_) {
                         chosen(key, {});  // no toolkit here to ask for a text
                       }
                     },
                     choice.key == status_checked_ ? 1 : 0});
  }
  items.push_back({DASHBOARD, ROOT, "Open Dashboard", true, true, false,
                   [this] { _open(options_.dashboard_url); }});
  items.push_back({SECOND_SEPARATOR, ROOT, {}, true, true, true});
  // The item has no function itself: it opens a submenu, and only "Unlink" inside it runs the
  // work, which makes the submenu the confirmation. "Cancel" has an empty function, as the host
  // closes the menu by itself.
  items.push_back({UNLINK, ROOT, "Unlink this computer\u2026", true, static_cast<bool>(unlink_)});
  items.push_back(
      {UNLINK_WHAT, UNLINK, "QUAVIR forgets this computer\u2019s link to your account", false});
  items.push_back(
      {UNLINK_CONFIRMED, UNLINK, "Unlink", true, true, false, [this] { _call(unlink_); }});
  items.push_back({UNLINK_CANCELLED, UNLINK, "Cancel", true, true, false, [] {}});
  items.push_back({ABOUT, ROOT, "About"});
  items.push_back({ABOUT_VERSION, ABOUT, "QUAVIR agent " + options_.version, false});
  items.push_back({ABOUT_DASHBOARD, ABOUT, options_.dashboard_url, true, true, false,
                   [this] { _open(options_.dashboard_url); }});
  items.push_back({THIRD_SEPARATOR, ROOT, {}, true, true, true});
  items.push_back({QUIT, ROOT, "Quit", true, true, false, [this] { _call(quit_); }});
  return items;
}

// The few entry points of libxcb this asks through, and its connection.
struct DesktopHosts::X {
  // These structs mirror libxcb's own, which are passed by value or read through a pointer, so the
  // fields' order and sizes must stay as they are. The 4-byte atom or owner lies 8 bytes into its
  // reply.
  struct Cookie {
    unsigned int sequence;
  };
  struct AtomReply {
    std::uint8_t response_type, pad0;
    std::uint16_t sequence;
    std::uint32_t length, atom;
  };
  struct OwnerReply {
    std::uint8_t response_type, pad0;
    std::uint16_t sequence;
    std::uint32_t length, owner;
  };
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  using InternAtom = Cookie (*)(void*, std::uint8_t, std::uint16_t, const char*);
  using InternAtomReply = AtomReply* (*)(void*, Cookie, void**);
  using GetOwner = Cookie (*)(void*, std::uint32_t);
  using GetOwnerReply = OwnerReply* (*)(void*, Cookie, void**);

  // The order matters: `disconnect` is code inside the library, so it must run before the library
  // is unloaded. It also tidies up after an `open` that stopped halfway, since each handle is
  // stored as soon as it exists.
  ~X() {
    if (connection) {
      disconnect(connection);
    }
    if (library) {
      ::dlclose(library);
    }
  }

  // Opens the library and the connection, and learns the selection's name; false when it cannot.
  bool open() {
    const char* display = std::getenv("DISPLAY");
    // Without a display there is nothing to ask, and the library is not loaded at all. Loading it
    // at run time lets the agent start on a system that lacks it.
    if (!display || !*display || !(library = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL))) {
      return false;
    }
    connect = reinterpret_cast<Connect>(::dlsym(library, "xcb_connect"));
    has_error = reinterpret_cast<HasError>(::dlsym(library, "xcb_connection_has_error"));
    disconnect = reinterpret_cast<Disconnect>(::dlsym(library, "xcb_disconnect"));
    intern = reinterpret_cast<InternAtom>(::dlsym(library, "xcb_intern_atom"));
    intern_reply = reinterpret_cast<InternAtomReply>(::dlsym(library, "xcb_intern_atom_reply"));
    get_owner = reinterpret_cast<GetOwner>(::dlsym(library, "xcb_get_selection_owner"));
    owner_reply =
        reinterpret_cast<GetOwnerReply>(::dlsym(library, "xcb_get_selection_owner_reply"));
    if (!connect || !has_error || !disconnect || !intern || !intern_reply || !get_owner ||
        !owner_reply) {
      return false;
    }
    int screen = 0;
    connection = connect(nullptr, &screen);
    // libxcb reports a failed connection through an error state rather than null. Such a
    // connection must be released as well, which the destructor does.
    if (!connection || has_error(connection) != 0) {
      return false;
    }
    // The selection is named for its screen: screen 0 gives "_NET_SYSTEM_TRAY_S0". The 0 passed to
    // `intern` asks the server to create the atom when it is missing, so the number is valid even
    // before any tray has run.
    const auto name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    auto* reply = intern_reply(
        connection, intern(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr);
    if (!reply) {
      return false;
    }
    selection = reply->atom;
    // libxcb allocates replies with malloc and leaves them to the caller to free.
    std::free(reply);
    return true;
  }

  // Asks the server anew on each call, as a tray may come or go between two. A missing reply
  // counts as no tray, and an owner of 0 is X's way of saying nobody holds the selection.
  bool owned() {
    if (!connection || has_error(connection) != 0) {
      return false;
    }
    auto* reply = owner_reply(connection, get_owner(connection, selection), nullptr);
    const bool found = reply && reply->owner != 0;
    std::free(reply);
    return found;
  }

  void* library = nullptr;
  void* connection = nullptr;
  std::uint32_t selection = 0;
  // The result of `open`, kept so that `x_tray` does not ask through a connection that was never
  // ready.
  bool usable = false;
  Connect connect = nullptr;
  HasError has_error = nullptr;
  Disconnect disconnect = nullptr;
  InternAtom intern = nullptr;
  InternAtomReply intern_reply = nullptr;
  GetOwner get_owner = nullptr;
  GetOwnerReply owner_reply = nullptr;
};

DesktopHosts::DesktopHosts() = default;

DesktopHosts::~DesktopHosts() {
  if (bus_) {
    sd_bus_flush_close_unref(bus_);
  }
}

// Has three answers: true or false for whether the watcher's name is owned, and none when the bus
// cannot be reached or does not answer. `choose_tray_host` treats none and false differently.
std::optional<bool> DesktopHosts::watcher() {
  if (!bus_tried_) {
    // Set before the attempt, so a bus that cannot be opened is not tried again at every poll.
    bus_tried_ = true;
    if (sd_bus_open_user(&bus_) < 0) {
      bus_ = nullptr;
    } else {
      // In microseconds, so 2 seconds. The call below blocks, and this bounds how long a silent
      // bus can hold up the caller.
      sd_bus_set_method_call_timeout(bus_, 2'000'000);
    }
  }
  if (!bus_) {
    return std::nullopt;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // An int and not a bool, because sd-bus writes a whole int for type "b".
  int owned = 0;
  const int r =
      sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", WATCHER);
  const bool answered = r >= 0 && sd_bus_message_read(reply, "b", &owned) >= 0;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  if (!answered) {
    return std::nullopt;
  }
  return owned != 0;
}

bool DesktopHosts::x_tray() {
  // One attempt for the object's life: after a failure `x_` stays set with `usable` false, and
  // later calls return false at once.
  if (!x_) {
    x_ = std::make_unique<X>();
    x_->usable = x_->open();
  }
  return x_->usable && x_->owned();
}

TrayHost choose_tray_host(bool wayland, const TrayProbe& probe, double grace_s, double step_s) {
  // `waited` adds up the sleeps, not the time the probes take. With a grace of 5 and a step of 0.5
  // it looks at most 11 times, at 0, 0.5 and so on to 5.0, with 10 sleeps between. `step_s` must
  // be above zero for the grace to run out.
  for (double waited = 0.0;; waited += step_s) {
    if (probe.stopped()) {
      return TrayHost::qt;
    }
    const auto watcher = probe.watcher();
    // A watcher wins over everything else, even when an X tray is there too.
    if (watcher.value_or(false)) {
      return TrayHost::status_notifier;
    }
    // Without an answer from the bus a StatusNotifier icon cannot work, so waiting is pointless;
    // an X tray that is already there needs no waiting either.
    if (!watcher || probe.x_tray()) {
      return TrayHost::qt;
    }
    // Under Wayland the choice falls at once even with no watcher: the tray registers by itself
    // when one appears. Otherwise the loop goes on, to give a desktop that is still starting time
    // to bring up either kind.
    if (wayland) {
      return TrayHost::status_notifier;
    }
    if (waited >= grace_s) {
      return TrayHost::qt;
    }
    probe.sleep(step_s);
  }
}

}  // namespace quavir_agent::platform
