// Downloads: only the page's own exports are saved, where the user chooses.
#include <iostream>

#include "engine/linux/gtk_webkit_engine.h"
#include "engine/navigation_rules.h"

namespace velmo::host::gtk {

// Only exports the page made itself (a blob of the application origin) are saved, where the
// user chooses in the system's save dialog; every other download is cancelled.
void GtkWebkitEngine::onDownloadStarted(WebKitWebContext*, WebKitDownload* download,
                                        gpointer self) {
  auto* engine = static_cast<GtkWebkitEngine*>(self);
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  if (uri == nullptr || !isOwnBlob(uri, engine->appOrigin_)) {
    std::cerr << "velmo: a download was refused" << std::endl;
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), self);
}

gboolean GtkWebkitEngine::onDecideDestination(WebKitDownload* download, gchar* suggestedName,
                                              gpointer self) {
  auto* engine = static_cast<GtkWebkitEngine*>(self);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Enregistrer le fichier", engine->window_ != nullptr ? GTK_WINDOW(engine->window_) : nullptr,
      GTK_FILE_CHOOSER_ACTION_SAVE, "_Enregistrer", "_Annuler");
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  if (suggestedName != nullptr) {
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggestedName);
  }
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    gchar* target = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(chooser));
    webkit_download_set_allow_overwrite(download, TRUE);  // the dialog asked already
    webkit_download_set_destination(download, target);
    g_free(target);
  } else {
    webkit_download_cancel(download);
  }
  g_object_unref(chooser);
  return TRUE;
}

}  // namespace velmo::host::gtk
