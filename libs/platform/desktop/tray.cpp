/*
 * Puts an icon with a one-level menu into the desktop's panel by publishing two D-Bus objects on
 * the session bus, the item and its menu. Tray::start connects, registers both objects, and then
 * asks for a bus name and watches for the panel's watcher; once both are there, the item is
 * announced. From then on GDBus calls the handlers with the Impl as user data, and they answer
 * from its stored menu or pass clicks on to the caller's callbacks. Handlers and name callbacks
 * run in the main context that is the thread default where start was called, so nothing arrives
 * unless that context is being iterated.
 */
#include "platform/tray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>

namespace pemvo::platform {

namespace {

// The announcement to the watcher carries a bus name and no path; hosts then look for the item at
// this conventional path.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming arguments against these signatures before it calls a handler, so the
// g_variant_get formats below must agree with them. start picks the interfaces by position, item
// first and menu second, so their order here matters.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
  </interface>
</node>
)XML";

}  // namespace

// Everything one tray owns. Its address is handed to GDBus as raw user data, so the object must
// stay where it is on the heap until the destructor has withdrawn every registration.
struct Tray::Impl {
  TrayMenu menu;
  std::string bus_name;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  // 0 means not made: GLib's ids are non-zero, which lets the destructor undo a start that stopped
  // halfway.
  guint item_reg = 0, menu_reg = 0, own_id = 0, watch_id = 0;
  // Set once our bus name is acquired; the announcement waits for both this flag and the next one.
  bool named = false;
  bool watcher_present = false;

  // Also runs on the early returns of start, hence a test before each step. The objects are
  // unregistered through the connection, so its reference has to go last.
  ~Impl() {
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (own_id) g_bus_unown_name(own_id);
    if (item_reg) g_dbus_connection_unregister_object(bus, item_reg);
    if (menu_reg) g_dbus_connection_unregister_object(bus, menu_reg);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
  }

  // Menu item n (1-based) has id n; 0 is the root.
  GVariant* item_properties(int id) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else {
      g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(menu.items[id - 1].label.c_str()));
      g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(TRUE));
      g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&b);
  }

  // Builds the (id, properties, children) node of the menu protocol. For a menu of two items,
  // layout(0) gives the root with nodes 1 and 2 as children, and each of these has an empty child
  // list, so the recursion ends after one level.
  GVariant* layout(int id) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0) {
      for (size_t i = 0; i < menu.items.size(); ++i) {
        g_variant_builder_add(&children, "v", layout(static_cast<int>(i + 1)));
      }
    }
    // The plain av takes the builder's address and finishes it, while the @ form takes a value
    // that is already built.
    return g_variant_new("(i@a{sv}av)", id, item_properties(id), &children);
  }

  // Accepts the root as well: with 3 items, 0 to 3 are valid. Code that indexes items must rule
  // out 0 itself.
  bool valid(int id) const { return id >= 0 && static_cast<size_t>(id) <= menu.items.size(); }

  // Translates the position used on the bus into the caller's own id: if the second item carries
  // id 50, a click on 2 calls on_item(50). The root and ids out of range are ignored.
  void clicked(int id) {
    if (id >= 1 && valid(id) && menu.on_item) menu.on_item(menu.items[id - 1].id);
  }

  // Called when the name is acquired and whenever the watcher appears; whichever comes last gets
  // past the test, so the order does not matter. A watcher that restarts is told again. The call
  // is not waited for and has no reply callback, so a refusal goes unnoticed here.
  void register_with_watcher() {
    if (!named || !watcher_present) return;
    g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }
};

namespace {

void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant*, GDBusMethodInvocation* invocation, gpointer user) {
  auto* self = static_cast<Tray::Impl*>(user);
  // Activate is the primary (left) click; the host opens the menu itself on
  // the right button.
  if (g_strcmp0(method, "Activate") == 0 && self->menu.on_activate) self->menu.on_activate();
  // Every call must be answered, so the methods without an action here (SecondaryActivate,
  // ContextMenu, Scroll) get the same empty reply.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                        GError** error, gpointer user) {
  auto* self = static_cast<Tray::Impl*>(user);
  const std::string p = name;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(self->menu.id.c_str());
  if (p == "Title") return g_variant_new_string(self->menu.tooltip.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "IconName") return g_variant_new_string("");
  if (p == "IconPixmap") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    const TrayPixmap& icon = self->menu.icon;
    // Without pixel data the array stays empty instead of holding an image of no bytes. Otherwise
    // it holds one image, whose bytes GLib copies out of the icon.
    if (!icon.argb.empty()) {
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.argb.data(), icon.argb.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", icon.width, icon.height, bytes);
    }
    return g_variant_builder_end(&b);
  }
  // False tells the host that the item has an action of its own, so a primary click is sent as
  // Activate instead of opening the menu.
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  if (p == "ToolTip") {
    // An empty array has no element to take its type from, so the type is spelled out.
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         self->menu.tooltip.c_str(), "");
  }
  // GDBus expects a getter that returns null to have set the error, which it sends to the caller.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// Each branch replies exactly once, because a reply uses up the invocation; a new branch must
// return after its own.
void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer user) {
  auto* self = static_cast<Tray::Impl*>(user);
  const std::string m = method;
  if (m == "GetLayout") {
    gint32 parent = 0, depth = 0;
    // The requested depth and property names do not narrow the answer; the subtree is sent whole.
    g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
    if (!self->valid(parent)) {
      return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                   "no menu item %d", parent);
    }
    // The revision can stay at 1 because the menu does not change after start has stored it.
    // AboutToShow answers FALSE for the same reason.
    return g_dbus_method_invocation_return_value(invocation,
                                                 g_variant_new("(u@(ia{sv}av))", 1u, self->layout(parent)));
  }
  if (m == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai@as)", &ids, nullptr);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id = 0;
    while (g_variant_iter_loop(ids, "i", &id)) {
      // Unknown ids are left out rather than failing the call: asked for 1 and 9 in a menu of
      // three, the reply describes only 1.
      if (self->valid(id)) g_variant_builder_add(&b, "(i@a{sv})", id, self->item_properties(id));
    }
    g_variant_iter_free(ids);
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &b));
  }
  if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    // An invalid id and a property the item lacks both leave value null and share the error below.
    GVariant* props = self->valid(id) ? self->item_properties(id) : nullptr;
    GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    // No container has taken this floating value, so it is sunk and then released here.
    if (props) g_variant_unref(g_variant_ref_sink(props));
    if (!value) {
      return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                   "no property %s", name);
    }
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }
  if (m == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    // Replying before the callback runs keeps the host from waiting on whatever the caller does
    // with the click.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (g_strcmp0(event, "clicked") == 0) self->clicked(id);
    return;
  }
  if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    std::vector<int> clicked;
    gint32 id = 0;
    const gchar* event = nullptr;
    GVariant* data = nullptr;
    guint32 ts = 0;
    // The loop releases data on each turn and at its end; leaving it early would make that release
    // our job.
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event, &data, &ts)) {
      if (g_strcmp0(event, "clicked") == 0) clicked.push_back(id);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    // The clicks were gathered first so that the single reply goes out before any callback, as for
    // Event. They run in the order received.
    for (int c : clicked) self->clicked(c);
    return;
  }
  if (m == "AboutToShow") return g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  if (m == "AboutToShowGroup") {
    GVariant* empty1 = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
    GVariant* empty2 = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", empty1, empty2));
  }
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                        method);
}

GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                        GError** error, gpointer) {
  const std::string p = name;
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// The empty third slot is the property setter, not needed because the introspection declares all
// properties read-only.
const GDBusInterfaceVTable kItemVTable = {item_call, item_property, nullptr, {}};
const GDBusInterfaceVTable kMenuVTable = {menu_call, menu_property, nullptr, {}};

// Tells apart several trays in one process; the increment comes first, so process 4321 gets names
// ending in -4321-1, then -4321-2.
std::atomic<int> g_tray_count{0};

}  // namespace

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as deleting it requires.
Tray::~Tray() = default;
const std::string& Tray::bus_name() const { return impl_->bus_name; }

// Blocks while connecting to the bus, but returns before the name is acquired or the item
// announced: success means the objects are published, not that a panel shows them.
base::Result<std::unique_ptr<Tray>> Tray::start(TrayMenu menu) {
  auto impl = std::make_unique<Impl>();
  impl->menu = std::move(menu);
  GError* error = nullptr;
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!impl->bus) {
    base::Error e(std::string("the session bus cannot be reached: ") + (error ? error->message : "?"));
    g_clear_error(&error);
    return e;
  }
  impl->node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!impl->node) {
    base::Error e(error->message);
    g_clear_error(&error);
    return e;
  }
  impl->item_reg = g_dbus_connection_register_object(impl->bus, kItemPath, impl->node->interfaces[0],
                                                     &kItemVTable, impl.get(), nullptr, &error);
  // Tried only after the first registration succeeded, since a GError that is already set must not
  // be passed on to another call.
  if (impl->item_reg) {
    impl->menu_reg = g_dbus_connection_register_object(impl->bus, kMenuPath, impl->node->interfaces[1],
                                                       &kMenuVTable, impl.get(), nullptr, &error);
  }
  if (!impl->item_reg || !impl->menu_reg) {
    base::Error e(std::string("the tray item cannot be published: ") + error->message);
    g_clear_error(&error);
    return e;
  }
  // The objects are registered before the name is requested, so a host that sees the name finds
  // them in place.
  impl->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                   std::to_string(++g_tray_count);
  // Stays valid after the move below, which transfers ownership without relocating the Impl.
  Impl* raw = impl.get();
  impl->own_id = g_bus_own_name_on_connection(
      impl->bus, impl->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer user) {
        auto* self = static_cast<Impl*>(user);
        self->named = true;
        self->register_with_watcher();
      },
      nullptr, raw, nullptr);
  // A watcher that appears later (a panel started after us) gets the item too.
  impl->watch_id = g_bus_watch_name_on_connection(
      impl->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer user) {
        auto* self = static_cast<Impl*>(user);
        self->watcher_present = true;
        self->register_with_watcher();
      },
      +[](GDBusConnection*, const gchar*, gpointer user) { static_cast<Impl*>(user)->watcher_present = false; },
      raw, nullptr);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

}  // namespace pemvo::platform
