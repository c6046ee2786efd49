// Running work on the GTK thread from any thread.
#pragma once

#include <glib.h>

#include <utility>

namespace mvd {

// Runs fn on the GTK thread: at once when called there, else from its loop.
template <class Fn>
void on_gtk_thread(Fn fn) {
  auto* heap = new Fn(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<Fn*>(data); });
}

}  // namespace mvd
