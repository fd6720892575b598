/*
 * Puts the web page in a GTK window and carries everything that passes between the two.
 * Shell::create wires up one WebKit view: the app scheme answers with files built into the
 * program, the IPC scheme answers polls on numbered channels, and script messages go to the
 * dispatch function, whose answers return through the main loop. A channel is made by whichever
 * side names its id first, and all channels are closed when a new document commits or the Shell is
 * destroyed. The callbacks hold plain pointers to the Shell, so it has to outlive the view's
 * activity.
 */
#include "main/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "base/json_write.h"
#include "main/main_loop.h"
#include "main/shell_channel.h"
#include "platform/gpu.h"

// Called once by Shell::create before its first lookup, because resource() can only find bundles
// that are already registered.
extern "C" void pemvo_desktop_register_resource(void);

namespace pemvo::desktop {

// Leaves through _Exit, which runs no static destructors or atexit handlers and need not flush
// stdio; hence the explicit flush before it.
[[noreturn]] void startup_failure(std::string_view description) {
  std::string line = fmt::format("Pemvo Desktop 啟動失敗: {}\n", description);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

// Always through a source of the default context: g_main_context_invoke
// would run `fn` at once on the calling thread whenever the main thread is
// not inside the loop just then (before gtk_main, between two iterations).
void post_to_main(std::function<void()> fn) {
  // A GLib callback carries a single pointer, so the function moves to the heap. The destroy
  // notify frees it, whether the source has run or is discarded before its turn.
  auto* boxed = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority than ordinary events; raising this one keeps a steady
  // stream of events from holding posted work back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // Removes the source after one run; otherwise the loop would call `fn` again and again.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(source, g_main_context_default());
  // The context took its own reference on attach, so only the creator's is dropped here.
  g_source_unref(source);
}

namespace {

// Picks the type by a case-sensitive suffix. "/app.js" gives JavaScript, while "/app.mjs" ends in
// "mjs", not ".js", and falls through to the plain byte type.
const char* content_type_of(std::string_view path) {
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  if (ends(".wasm")) return "application/wasm";
  return "application/octet-stream";
}

// Returns a new reference that the caller must unref, or null when there is no such entry.
// "ui/index.html" is looked up as "/pemvo/desktop/ui/index.html".
GBytes* resource(const std::string& name) {
  return g_resources_lookup_data(("/pemvo/desktop/" + name).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                 nullptr);
}

// RGB(A) rows as the tray wants them: A, R, G, B for each pixel.
platform::TrayPixmap tray_pixmap(GdkPixbuf* pixbuf) {
  platform::TrayPixmap out;
  out.width = gdk_pixbuf_get_width(pixbuf);
  out.height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  // Rows may be padded, so each one is found by its stride and not by width times channels: three
  // RGB pixels fill 9 bytes, yet the next row may start at 12.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  out.argb.reserve(size_t(out.width) * size_t(out.height) * 4);
  for (int y = 0; y < out.height; ++y) {
    const guchar* p = pixels + ptrdiff_t(y) * stride;
    for (int x = 0; x < out.width; ++x, p += channels) {
      // The RGBA pixel 10, 20, 30, 40 becomes 40, 10, 20, 30. Without alpha the pixel is written
      // as opaque and p[3] is not read, since it would belong to the next pixel or lie past the
      // end.
      out.argb.insert(out.argb.end(), {alpha ? p[3] : guchar(255), p[0], p[1], p[2]});
    }
  }
  return out;
}

}  // namespace

void Shell::serve_app(WebKitURISchemeRequest* request, void*) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  // The path brings its own leading slash, so "ui" + "/index.html" forms the name. A path
  // containing ".." is not looked up and ends in the same not-found error as a missing file.
  GBytes* bytes = path.find("..") == std::string::npos ? resource("ui" + path) : nullptr;
  if (!bytes) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  finish_with_bytes(request, bytes, content_type_of(path), false, true);
  g_bytes_unref(bytes);
}

void Shell::serve_ipc(WebKitURISchemeRequest* request, void* self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  const std::string path = webkit_uri_scheme_request_get_path(request);
  constexpr std::string_view kChannel = "/channel/";
  if (path.rfind(kChannel, 0) == 0) {
    char* end = nullptr;
    const std::string digits = path.substr(kChannel.size());
    const uint64_t id = std::strtoull(digits.c_str(), &end, 10);
    // The whole rest of the path has to be a number: "/channel/12" polls channel 12, while
    // "/channel/12x" stops at the x and "/channel/" has no digits, so both get the error below.
    if (!digits.empty() && end && *end == '\0') {
      // long_poll creates an unknown channel, so the page's poll may arrive before the command
      // that sends on it.
      self->long_poll(id)->poll(request);
      return;
    }
  }
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Gives a command the sending side of the same object that serve_ipc polls under this id.
PageChannelPtr Shell::channel(uint64_t id) { return long_poll(id); }

// operator[] leaves an empty pointer for a new id, which is filled through the reference. The map
// has no lock here, so calls have to stay on one thread.
std::shared_ptr<LongPollChannel> Shell::long_poll(uint64_t id) {
  auto& slot = channels_[id];
  if (!slot) slot = LongPollChannel::create();
  return slot;
}

void Shell::close_channels() {
  // Clearing the map drops only its own share; commands may still hold a channel. Closing first
  // makes their later sends fail. Afterwards the same id yields a fresh channel.
  for (auto& [id, ch] : channels_) ch->close();
  channels_.clear();
}

namespace {

struct MessageContext {
  Shell* shell;
  Shell::Dispatch* dispatch;
};

// Takes one page call, an object with the strings "cmd" and "args", and hands it to the dispatch
// function. The answer may come after this handler has returned and from another thread, so the
// reply and its script context are kept alive by references until then.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer user) {
  auto* dispatch = static_cast<Shell::Dispatch*>(user);
  std::string command, args;
  // Tells a call without string args from one whose args are an empty string.
  bool have_args = false;
  if (jsc_value_is_object(message)) {
    JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
    JSCValue* a = jsc_value_object_get_property(message, "args");
    if (jsc_value_is_string(cmd)) {
      char* s = jsc_value_to_string(cmd);
      command = s;
      g_free(s);
    }
    if (jsc_value_is_string(a)) {
      char* s = jsc_value_to_string(a);
      args = s;
      g_free(s);
      have_args = true;
    }
    g_object_unref(cmd);
    g_object_unref(a);
  }
  // jsc_value_get_context lends its result, so a reference of our own is needed for the later
  // answer.
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  webkit_script_message_reply_ref(reply);
  // Answers exactly once, always on the main thread.
  Respond respond = [reply, context](IpcReply r) {
    // Script values and the reply belong to the main thread, so the answer hops there even if the
    // command finished elsewhere.
    post_to_main([reply, context, r = std::move(r)] {
      // The first character tells the page success from failure and the rest is JSON: a successful
      // {} travels as 1{}.
      const std::string text = (r.ok ? "1" : "0") + r.json;
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      // These two calls give back the references taken above. Each run of `respond` releases them,
      // so a command must call it once and no more; if it never does, the page's call stays
      // pending.
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };
  IpcArgs ipc_args;
  if (have_args) ipc_args = std::string_view(args);
  // False means that no command has this name. The answer is then given here, so a dispatch that
  // returns false must not have used `respond` itself.
  if (!(*dispatch)(command, ipc_args, respond)) {
    std::string not_found;
    // The payload has to be JSON in failures too, so the message is sent as a quoted string.
    base::json::append_quoted(not_found, command_not_found(command));
    respond(IpcReply{false, not_found});
  }
  // TRUE tells WebKit that the reply is taken care of, even if it has not been sent yet.
  return TRUE;
}

// Keeps the view on the app's own pages. Returning FALSE leaves a decision to WebKit's default;
// TRUE after an ignore drops the navigation.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view allowed = "pemvo://app/";
  // New windows are refused whatever their address, even for the app's own pages.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri ||
      std::string_view(uri).substr(0, allowed.size()) != allowed) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void enable_media_features(WebKitSettings* settings) {
  // VideoDecoder and AudioDecoder sit behind WebKit's WebCodecs switches.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(f);
    // Matching a part of the identifier switches on every feature that has WebCodecs in its name,
    // without a list to keep up.
    if (id.find("WebCodecs") != std::string_view::npos) webkit_settings_set_feature_enabled(settings, f, TRUE);
  }
  webkit_feature_list_unref(features);
}

}  // namespace

base::Result<std::unique_ptr<Shell>> Shell::create(Dispatch dispatch, bool allow_automation) {
  // A static initializer runs once per process, so creating a second Shell does not register the
  // bundle again.
  static const bool registered = (pemvo_desktop_register_resource(), true);
  (void)registered;
  // The Shell is on the heap from the start because its address, and that of dispatch_, goes into
  // callbacks below; returning the unique_ptr does not move the object.
  std::unique_ptr<Shell> self(new Shell());
  self->dispatch_ = std::move(dispatch);

  GBytes* bridge = resource("bridge.js");
  if (!bridge) return base::Error("the bridge script is missing from the program");
  std::string bridge_source(static_cast<const char*>(g_bytes_get_data(bridge, nullptr)),
                            g_bytes_get_size(bridge));
  g_bytes_unref(bridge);

  // Without a GPU, WebKit's DMA-BUF presenter hands each painted frame to
  // this process through buffers rendered and read back in software: a
  // remote screen reached the window some 40 ms after the page drew it.
  // Its shared-memory presenter takes about 15 ms. A choice made in the
  // environment wins.
  if (!platform::gpu_render_node_present()) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // The shared-memory presenter's cost grows with the area repainted (some
  // 25 ms for a whole 1080p picture): the page then draws only what changed.
  const char* dmabuf_off = g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  // Read back from the environment, so this covers both the value set above and one given by the
  // user. "0" counts as the DMA-BUF presenter being left on.
  if (dmabuf_off != nullptr && std::string_view(dmabuf_off) != "0") {
    static constexpr std::string_view kOff = "const drawChangedAreas = false;";
    const size_t at = bridge_source.find(kOff);
    // The replacement depends on the exact text in bridge.js. If that line is reworded, startup
    // fails here instead of silently redrawing everything.
    if (at == std::string::npos) return base::Error("the bridge script has no drawChangedAreas line");
    bridge_source.replace(at, kOff.size(), "const drawChangedAreas = true;");
  }

  WebKitWebContext* context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // WebCodecs exists only in a secure context.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
  // The page comes from the app scheme, so its polls on the IPC scheme are cross-origin requests
  // and need CORS enabled.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);
  webkit_web_context_register_uri_scheme(context, kAppScheme, &Shell::serve_app, self.get(), nullptr);
  webkit_web_context_register_uri_scheme(context, kIpcScheme, &Shell::serve_ipc, self.get(), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected at document start so that the bridge is there before the page's own scripts run, and
  // only in the top frame.
  WebKitUserScript* script =
      webkit_user_script_new(bridge_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler name is registered, so no message can arrive while nobody
  // listens.
  g_signal_connect(content, "script-message-with-reply-received::pemvo", G_CALLBACK(on_message),
                   &self->dispatch_);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "pemvo", nullptr);

  WebKitSettings* settings = webkit_settings_new();
  enable_media_features(settings);

  // The context, content manager and automation flag can only be given while the view is
  // constructed, hence g_object_new with properties.
  self->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", content, "settings", settings,
                                             "is-controlled-by-automation", gboolean(allow_automation),
                                             nullptr));
  if (allow_automation) {
    // A WebDriver session drives the one window there is.
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer user) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "pemvo-desktop");
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer shell) {
                                          // Hands the driver the existing view, which was
                                          // constructed as automation-controlled for this, instead
                                          // of opening another.
                                          return static_cast<Shell*>(shell)->view_;
                                        }),
                                        user);
                     }),
                     self.get());
  }
  // The view holds its own references to these three, so the local ones can go.
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  g_signal_connect(self->view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // Acts on the commit and not on the start of a load: a navigation that on_decide_policy refuses
  // never commits, so the current page keeps its channels.
  g_signal_connect(self->view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer user) {
                     // A new document: the old page's channels are gone with it.
                     if (event == WEBKIT_LOAD_COMMITTED) static_cast<Shell*>(user)->close_channels();
                   }),
                   self.get());

  self->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(self->window_), "Pemvo");
  gtk_window_set_default_size(GTK_WINDOW(self->window_), 1280, 800);
  GdkGeometry geometry{};
  geometry.min_width = 480;
  geometry.min_height = 360;
  gtk_window_set_geometry_hints(GTK_WINDOW(self->window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(self->window_), GTK_WIDGET(self->view_));
  // The icon is optional; without it the window and icon_ keep their defaults and startup goes on.
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource("/pemvo/desktop/ui/icon.png", nullptr)) {
    gtk_window_set_icon(GTK_WINDOW(self->window_), icon);
    self->icon_ = tray_pixmap(icon);
    g_object_unref(icon);
  }
  // Closing only hides: the page and its sessions live on in the tray.
  g_signal_connect(self->window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(w);
                     // TRUE stops GTK's default handling, which would destroy the window and the
                     // view in it.
                     return TRUE;
                   }),
                   nullptr);
  gtk_widget_show(GTK_WIDGET(self->view_));
  // Loading comes last, once the schemes, bridge script and signal handlers are in place. Only the
  // view has been shown, so the page loads while the window stays hidden until show().
  webkit_web_view_load_uri(self->view_, kStartPage);
  return self;
}

Shell::~Shell() {
  // Closing first makes senders that still hold a channel fail. Destroying the window then takes
  // down the view inside it; window_ is still null when create() gave up early.
  close_channels();
  if (window_) gtk_widget_destroy(window_);
}

void Shell::show() {
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void Shell::hide() { gtk_widget_hide(window_); }

bool Shell::visible() const { return gtk_widget_get_visible(window_); }

// Returns at once; `chosen` runs later from the dialog's response, with a path, with an empty
// optional if the user backed out, or with an error.
void Shell::save_dialog(std::string suggested,
                        std::function<void(base::Result<std::optional<std::filesystem::path>>)> chosen) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SAVE,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Save",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // GTK 3 replaces an existing file without a word unless asked.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested.c_str());
  auto* callback = new std::function<void(base::Result<std::optional<std::filesystem::path>>)>(std::move(chosen));
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkDialog* d, gint response, gpointer user) {
                     // Takes the boxed callback back, so it is freed when this handler ends.
                     std::unique_ptr<std::function<void(base::Result<std::optional<std::filesystem::path>>)>> cb(
                         static_cast<std::function<void(base::Result<std::optional<std::filesystem::path>>)>*>(user));
                     // Starts as a success without a path, which is what every response other than
                     // accept reports, closing the dialog included.
                     base::Result<std::optional<std::filesystem::path>> result = std::optional<std::filesystem::path>();
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d));
                       // Null for a location that has no local path, such as some network mounts;
                       // that becomes the error below.
                       char* path = file ? g_file_get_path(file) : nullptr;
                       if (path) {
                         result = std::optional<std::filesystem::path>(path);
                       } else {
                         result = base::Error("the chosen file is not a local path");
                       }
                       g_free(path);
                       if (file) g_object_unref(file);
                     }
                     // The dialog goes before the callback runs, but after its file has been read
                     // from it.
                     gtk_widget_destroy(GTK_WIDGET(d));
                     (*cb)(std::move(result));
                   }),
                   callback);
  gtk_widget_show(dialog);
}

}  // namespace pemvo::desktop
