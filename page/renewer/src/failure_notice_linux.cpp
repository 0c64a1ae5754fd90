// The failure notice through the session's notification service (the freedesktop.org
// org.freedesktop.Notifications D-Bus interface): one notification with a default action; a click
// within the wait starts velmo on « Mes séries ». The renewer is a one-shot service, so it waits
// a bounded time for the click and then ends; the notification may stay on screen after it.
#include <gio/gio.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>

#include "failure_notice.h"

namespace velmo::renewer {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 10000;

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};

std::string takeError(GError* error) {
  if (!error) return "sans réponse";
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  std::string text = error->message ? error->message : "";
  g_error_free(error);
  return text;
}

// velmo beside this program (an installed pair), else the one on the PATH; always the same
// fixed argument, never a shell.
void openSeries() {
  std::string program = "velmo";
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string beside(self);
    beside = beside.substr(0, beside.rfind('/') + 1) + "velmo";
    if (::access(beside.c_str(), X_OK) == 0) program = beside;
  }
  gchar* argv[] = {program.data(), const_cast<gchar*>("--mes-series"), nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     &error)) {
    g_printerr("velmo-renew : velmo n'a pas pu être ouvert : %s\n", takeError(error).c_str());
  }
}

struct Waiting {
  guint32 id = 0;
  GMainLoop* loop = nullptr;
  bool clicked = false;
};

void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
              GVariant* parameters, gpointer data) {
  auto* waiting = static_cast<Waiting*>(data);
  if (g_strcmp0(name, "ActionInvoked") == 0 &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (id != waiting->id || waiting->id == 0) return;
    waiting->clicked = g_strcmp0(action, "default") == 0;
    g_main_loop_quit(waiting->loop);
  } else if (g_strcmp0(name, "NotificationClosed") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    // The click's ActionInvoked comes before its close; a close alone ends the wait.
    if (id == waiting->id && waiting->id != 0) g_main_loop_quit(waiting->loop);
  }
}

}  // namespace

std::string showFailureNotice(const FailureNotice& notice) {
  // Signals are dispatched to this context, which the wait below runs.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  std::string why;
  {
    GError* error = nullptr;
    std::unique_ptr<GDBusConnection, Unref> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
      why = "pas de bus de session : " + takeError(error);
    } else {
      bool markup = false, actions = false;
      std::unique_ptr<GVariant, VariantUnref> caps(g_dbus_connection_call_sync(
          bus.get(), kService, kPath, kService, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
          G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
      if (caps) {
        GVariantIter* iter = nullptr;
        const gchar* cap = nullptr;
        g_variant_get(caps.get(), "(as)", &iter);
        while (g_variant_iter_next(iter, "&s", &cap)) {
          markup = markup || g_strcmp0(cap, "body-markup") == 0;
          actions = actions || g_strcmp0(cap, "actions") == 0;
        }
        g_variant_iter_free(iter);
      }
      Waiting waiting;
      waiting.loop = g_main_loop_new(context, FALSE);
      // Listened to before the notice exists, so that no quick click is missed.
      const guint subscription =
          g_dbus_connection_signal_subscribe(bus.get(), kService, kService, nullptr, kPath, nullptr,
                                             G_DBUS_SIGNAL_FLAGS_NONE, onSignal, &waiting, nullptr);
      // A server that shows markup would read a failure line's "<" or "&" as tags.
      gchar* body =
          markup ? g_markup_escape_text(notice.body.c_str(), -1) : g_strdup(notice.body.c_str());
      GVariantBuilder actionList;
      g_variant_builder_init(&actionList, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&actionList, "s", "default");
      g_variant_builder_add(&actionList, "s", "Ouvrir « Mes séries »");
      GVariantBuilder hints;
      g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                            g_variant_new_string(VELMO_APPLICATION_ID));
      g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
      std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
          bus.get(), kService, kPath, kService, "Notify",
          g_variant_new("(susssasa{sv}i)", "velmo", 0u, VELMO_APPLICATION_ID, notice.title.c_str(),
                        body, &actionList, &hints, -1),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error));
      g_free(body);
      if (!reply) {
        why = "le service de notifications a refusé : " + takeError(error);
      } else {
        g_variant_get(reply.get(), "(u)", &waiting.id);
        if (actions && notice.waitSeconds > 0) {
          GSource* timeout = g_timeout_source_new_seconds(static_cast<guint>(notice.waitSeconds));
          g_source_set_callback(
              timeout,
              [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
              },
              waiting.loop, nullptr);
          g_source_attach(timeout, context);
          g_main_loop_run(waiting.loop);
          g_source_destroy(timeout);
          g_source_unref(timeout);
          if (waiting.clicked) openSeries();
        }
      }
      g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
      g_main_loop_unref(waiting.loop);
    }
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return why;
}

}  // namespace velmo::renewer
