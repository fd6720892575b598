// Runs a script in a web view's page from the GTK main thread, for the
// window tests and the shell's benchmarks.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace pemvo::desktop {

// Runs `body` as the body of an async function in the page, spinning the main
// loop until it settles: its result as JSON text ("error: ..." when it
// threw), or nothing once `limit` has passed.
inline std::optional<std::string> run_page_script(WebKitWebView* view, const std::string& body,
                                                  std::chrono::steady_clock::duration limit) {
  struct Out {
    bool done = false;
    std::string json;
  };
  // Shared with the callback, which may still come after a timeout.
  auto out = std::make_shared<Out>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user) {
        std::unique_ptr<std::shared_ptr<Out>> o(static_cast<std::shared_ptr<Out>*>(user));
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (v) {
          char* s = jsc_value_to_json(v, 0);
          (*o)->json = s ? s : "undefined";
          g_free(s);
          g_object_unref(v);
        } else {
          (*o)->json = std::string("error: ") + error->message;
          g_error_free(error);
        }
        (*o)->done = true;
      },
      new std::shared_ptr<Out>(out));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!out->done) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    g_main_context_iteration(nullptr, TRUE);
  }
  return out->json;
}

}  // namespace pemvo::desktop
