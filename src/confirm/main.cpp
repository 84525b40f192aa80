// omconfirm: asks the person at the computer whether a technician may take remote control, and
// posts the answer to the web server. Without an answer the window closes after the countdown
// and nothing is posted: the dialog never answers for the user.
#include <gtk/gtk.h>

#include <string>

#include "conf.h"
#include "countdown.h"
#include "log.h"
#include "scoped_env.h"
#include "server.h"
#include "settings.h"
#include "tasks.h"
#include "web_api.h"

namespace ombrix::confirm {
namespace {

struct Dialog {
  std::string question;
  Countdown countdown;
  GtkWidget* window = nullptr;
  GtkWidget* timeLabel = nullptr;
  GtkWidget* yes = nullptr;
  GtkWidget* no = nullptr;
};

void closeWindow(Dialog& d) {
  if (d.window) gtk_widget_destroy(d.window);
}

// Runs off the GTK thread, so the window stays responsive while the post waits for the server.
// The configuration is read only now; without it the program cannot answer and ends.
void postAnswer(bool allow) {
  auto conf = TryRead();
  if (!conf.ok()) {
    // Opening the log reads the file again and ends the program with the CRITICAL entry; the
    // entry below is for a file that came back in between.
    StartLog();
    Fatal({.Error = conf.error(),
           .Msg = "Não foi possível ler o arquivo de configuração: ",
           .STDOut = true});
  }
  // The server's reply is not looked at: a failure leaves no trace in the dialog.
  [[maybe_unused]] const Error err = Publish(webapi::kRemoteConfirmation, AnswerBody(allow));
}

gboolean onPosted(gpointer data) {
  auto& d = *static_cast<Dialog*>(data);
  d.countdown.Posted();
  closeWindow(d);
  return G_SOURCE_REMOVE;
}

void confirmCallback(Dialog& d, bool allow) {
  if (!d.countdown.Answer()) return;
  // One answer only.
  gtk_widget_set_sensitive(d.yes, FALSE);
  gtk_widget_set_sensitive(d.no, FALSE);
  Dialog* dp = &d;
  Go("envio da resposta", [dp, allow] {
    postAnswer(allow);
    g_idle_add(onPosted, dp);
  });
}

// One tick a second on the GTK loop, so only the GTK thread touches the widgets.
gboolean ticker(gpointer data) {
  auto& d = *static_cast<Dialog*>(data);
  switch (d.countdown.Tick()) {
    case Countdown::Step::Show:
      gtk_label_set_text(GTK_LABEL(d.timeLabel), d.countdown.Label().c_str());
      return G_SOURCE_CONTINUE;
    case Countdown::Step::Stop:
      return G_SOURCE_REMOVE;  // the post in progress closes the window when it ends
    case Countdown::Step::Close:
      closeWindow(d);
      return G_SOURCE_REMOVE;
  }
  return G_SOURCE_REMOVE;
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  // TRUE keeps the window: an answer being posted finishes first.
  return static_cast<Dialog*>(data)->countdown.CloseRequested() ? FALSE : TRUE;
}

void onDestroy(GtkWidget*, gpointer data) {
  static_cast<Dialog*>(data)->window = nullptr;
}

GtkWidget* iconButton(const char* label, const char* icon) {
  GtkWidget* button = gtk_button_new_with_label(label);
  gtk_button_set_image(GTK_BUTTON(button),
                       gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON));
  gtk_button_set_always_show_image(GTK_BUTTON(button), TRUE);
  return button;
}

GtkWidget* getBtns(Dialog& d) {
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_column_homogeneous(GTK_GRID(grid), TRUE);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 6);
  d.yes = iconButton("Sim", "object-select-symbolic");
  gtk_style_context_add_class(gtk_widget_get_style_context(d.yes),
                              GTK_STYLE_CLASS_SUGGESTED_ACTION);
  d.no = iconButton("Não", "window-close-symbolic");
  g_signal_connect_swapped(d.yes, "clicked",
                           G_CALLBACK(+[](Dialog* dp) { confirmCallback(*dp, true); }), &d);
  g_signal_connect_swapped(d.no, "clicked",
                           G_CALLBACK(+[](Dialog* dp) { confirmCallback(*dp, false); }), &d);
  gtk_grid_attach(GTK_GRID(grid), d.yes, 0, 0, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), d.no, 1, 0, 1, 1);
  return grid;
}

void onActivate(GtkApplication* app, gpointer data) {
  auto& d = *static_cast<Dialog*>(data);
  if (d.window) return;
  d.window = gtk_application_window_new(app);
  GtkWindow* window = GTK_WINDOW(d.window);
  gtk_window_set_title(window, "Acesso Remoto");
  gtk_window_set_default_size(window, 400, 150);
  gtk_widget_set_size_request(d.window, 400, 150);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_keep_above(window, TRUE);
  g_signal_connect(d.window, "delete-event", G_CALLBACK(onDelete), &d);
  g_signal_connect(d.window, "destroy", G_CALLBACK(onDestroy), &d);

  // Tight margins leave the question five lines inside the fixed height.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_container_set_border_width(GTK_CONTAINER(box), 4);

  d.timeLabel = gtk_label_new(d.countdown.Label().c_str());
  gtk_widget_set_halign(d.timeLabel, GTK_ALIGN_END);
  gtk_box_pack_start(GTK_BOX(box), d.timeLabel, FALSE, FALSE, 0);

  // Plain text, never markup. A long question wraps at word boundaries and scrolls inside the
  // fixed window instead of growing it.
  GtkWidget* question = gtk_label_new(d.question.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(question), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(question), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_justify(GTK_LABEL(question), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(question), 1);
  gtk_widget_set_hexpand(question, TRUE);
  gtk_widget_set_valign(question, GTK_ALIGN_CENTER);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  // A scroll bar in sight says that more of the question lies below.
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller), FALSE);
  gtk_container_add(GTK_CONTAINER(scroller), question);
  gtk_widget_set_vexpand(scroller, TRUE);
  gtk_box_pack_start(GTK_BOX(box), scroller, TRUE, TRUE, 0);

  gtk_box_pack_end(GTK_BOX(box), getBtns(d), FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(d.window), box);

  g_timeout_add(1000, ticker, &d);
  gtk_widget_show_all(d.window);
  // No button holds the focus at first, so a key pressed while typing elsewhere answers nothing.
  gtk_window_set_focus(window, nullptr);
}

}  // namespace
}  // namespace ombrix::confirm

int main(int argc, char** argv) {
  using namespace ombrix;
  InitSettings(Program::Confirm);
  // Never rotated: the dialog lives for half a minute and only writes CRITICAL entries.
  InitLog("omconfirm", 0644);
  confirm::Dialog dialog;
  dialog.question = confirm::ShownQuestion(argc > 1 ? argv[1] : "");
  // The question is ours to show; the toolkit sees no arguments it could take as options, only
  // the program's name (its window class and accessible name).
  char* app_argv[] = {argv[0], nullptr};
  {
    // The dialog draws nothing with OpenGL, and GTK's probe for it at start-up maps the whole GL
    // stack (Mesa's driver and LLVM). The switch is read once, while GTK initialises, whatever
    // the user's environment says; the application below finds GTK initialised.
    const ScopedEnv noGl("GDK_GL", "disable");
    int gtk_argc = 1;
    char** gtk_argv = app_argv;
    gtk_init(&gtk_argc, &gtk_argv);
  }
  // Each question gets a window of its own, even while another dialog is open.
  GtkApplication* app = gtk_application_new("com.ombrix.confirm", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(confirm::onActivate), &dialog);
  const int status = g_application_run(G_APPLICATION(app), 1, app_argv);
  g_object_unref(app);
  return status;
}
