// The open panel's dialog on the UI thread (GTK 3, in the toolkit module): a
// modal window with the current folder and an Up button, a list of our own
// (GtkTreeView over a GtkListStore: icon and name), the places Home (the
// user's home folder) and, for a run that offers them, Applications (the
// registered applications, each row with its own icon and display name),
// the accessory view under
// the list (a pop-up button becomes a GtkComboBoxText with its titles and
// selection), and Cancel and Open. GTK's file chooser is not used: it always
// enters directories, and here a package is one item.
//
// The dialog decides nothing that the model decides: what a folder holds and
// what the pop-up does come back from the modal run as listings (OpenPanel.h).
// It does decide what the user's gestures mean: double click and Return on a
// plain directory enter it, on a choosable item they answer Open; Open on a
// plain directory that cannot be chosen enters it; Escape, Cancel and
// closing the window answer Cancel. Once it has answered it destroys itself
// at once and says nothing more.
//
// It is a plain GtkWindow, not a GtkDialog: without a parent window GTK logs
// a message on standard error for every GtkDialog it maps.
//
// Left out: icons of files and folders from the bundles (the icon theme's
// generic icons are used; only the applications' rows have their own), a
// path bar (the folder is shown as text, Up goes to the parent), sorting by
// other columns, multiple selection, keyboard shortcuts beyond those above.
#include "OpenPanel.h"

#include "UIThread.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <sstream>

namespace vostrel::panel {

namespace {

enum Column { ColIcon, ColName, ColPath, ColKind, ColChoosable, ColEnabled, ColPixbuf, ColumnCount };

std::mutex observerLock;
PictureObserver& observer() {
  static auto* o = new PictureObserver;  // never destroyed: the UI thread may outlive exit
  return *o;
}

std::atomic<unsigned long> pictures{0};

const char* iconFor(Kind kind, const std::string& name) {
  switch (kind) {
    case Kind::Folder:
      return "folder";
    case Kind::Package:
      return name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0 ? "application-x-executable"
                                                                              : "package-x-generic";
    case Kind::File:
      break;
  }
  return "text-x-generic";
}

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Folder:
      return "folder";
    case Kind::Package:
      return "package";
    case Kind::File:
      break;
  }
  return "file";
}

}  // namespace

struct Dialog {
  std::shared_ptr<Session> session;
  Setup setup;
  GtkWidget* window = nullptr;
  GtkWidget* folder = nullptr;  // the current folder, as text
  GtkWidget* up = nullptr;
  GtkWidget* home = nullptr;
  GtkWidget* apps = nullptr;  // nullptr when the run offers no applications
  GtkWidget* list = nullptr;
  GtkTreeViewColumn* column = nullptr;
  GtkListStore* store = nullptr;
  GtkWidget* popup = nullptr;  // nullptr when the accessory is no pop-up button
  GtkWidget* open = nullptr;
  GtkWidget* cancel = nullptr;
  std::string directory;
  bool applications = false;  // the applications are shown, not `directory`
  bool applying = false;  // the model's state is being put into the widgets
  bool answered = false;
  bool pictureWanted = false;
  GdkFrameClock* clock = nullptr;
  gulong afterPaint = 0;
};

namespace {

struct Selected {
  bool any = false;
  std::string path;
  Kind kind = Kind::File;
  bool choosable = false;
};

Selected selectedRow(Dialog* d) {
  Selected s;
  GtkTreeModel* model = nullptr;
  GtkTreeIter iter;
  if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(d->list)), &model, &iter)) return s;
  gchar* path = nullptr;
  gint kind = 0;
  gboolean choosable = FALSE;
  gtk_tree_model_get(model, &iter, ColPath, &path, ColKind, &kind, ColChoosable, &choosable, -1);
  s.any = true;
  s.path = path ? path : "";
  s.kind = static_cast<Kind>(kind);
  s.choosable = choosable != FALSE;
  g_free(path);
  return s;
}

void wantPicture(Dialog* d) {
  d->pictureWanted = true;
  gtk_widget_queue_draw(d->window);
}

void updateButtons(Dialog* d) {
  Selected s = selectedRow(d);
  gtk_widget_set_sensitive(d->open, s.any && (s.choosable || s.kind == Kind::Folder));
  gtk_widget_set_sensitive(d->up, !d->applications && d->directory != "/");
}

// The answer: said once, then the dialog goes. Nothing may touch `d` after.
void answer(Dialog* d, long code, std::string path) {
  if (d->answered) return;
  d->answered = true;
  d->session->ask({Question::Kind::Answer, std::move(path), {}, code});
  gtk_widget_destroy(d->window);
}

void enter(Dialog* d, std::string folder, std::string select) {
  if (d->answered) return;
  d->session->ask({Question::Kind::Enter, std::move(folder), std::move(select), 0});
}

void goUp(Dialog* d) {
  if (d->applications || d->directory.empty() || d->directory == "/") return;
  std::size_t slash = d->directory.find_last_of('/');
  enter(d, slash == 0 ? "/" : d->directory.substr(0, slash), d->directory);
}

void openSelected(Dialog* d) {
  Selected s = selectedRow(d);
  if (!s.any) return;
  if (s.choosable)
    answer(d, 1 /* NSOKButton */, s.path);
  else if (s.kind == Kind::Folder)
    enter(d, s.path, {});
}

void onRowActivated(GtkTreeView*, GtkTreePath* path, GtkTreeViewColumn*, Dialog* d) {
  GtkTreeIter iter;
  if (!gtk_tree_model_get_iter(GTK_TREE_MODEL(d->store), &iter, path)) return;
  gchar* full = nullptr;
  gint kind = 0;
  gboolean choosable = FALSE;
  gtk_tree_model_get(GTK_TREE_MODEL(d->store), &iter, ColPath, &full, ColKind, &kind, ColChoosable, &choosable, -1);
  std::string item = full ? full : "";
  g_free(full);
  if (static_cast<Kind>(kind) == Kind::Folder)
    enter(d, item, {});
  else if (choosable)
    answer(d, 1 /* NSOKButton */, item);
}

void onPopupChanged(GtkComboBox* combo, Dialog* d) {
  if (d->applying || d->answered) return;
  gint index = gtk_combo_box_get_active(combo);
  if (index < 0) return;
  d->session->ask({Question::Kind::Pick, {}, {}, index});
  wantPicture(d);
}

// Runs after the focused widget has had the key: Escape that closed the
// list's search or the pop-up's menu does not get here.
gboolean onKeyPress(GtkWidget*, GdkEventKey* event, Dialog* d) {
  GdkModifierType mods = static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
  if (event->keyval == GDK_KEY_Escape && mods == 0) {
    answer(d, 0 /* NSCancelButton */, {});
    return TRUE;
  }
  if ((event->keyval == GDK_KEY_BackSpace && mods == 0) || (event->keyval == GDK_KEY_Up && mods == GDK_MOD1_MASK)) {
    goUp(d);
    return TRUE;
  }
  return FALSE;
}

Point centreOf(Dialog* d, GtkWidget* widget, int x, int y) {
  Point p;
  GdkWindow* window = gtk_widget_get_window(d->window);
  if (!window) return p;
  int ox = 0, oy = 0, wx = 0, wy = 0;
  gdk_window_get_origin(window, &ox, &oy);
  if (!gtk_widget_translate_coordinates(widget, d->window, x, y, &wx, &wy)) return p;
  return {ox + wx, oy + wy};
}

Point centreOf(Dialog* d, GtkWidget* widget) {
  return centreOf(d, widget, gtk_widget_get_allocated_width(widget) / 2, gtk_widget_get_allocated_height(widget) / 2);
}

Picture takePicture(Dialog* d) {
  Picture p;
  p.number = ++pictures;
  p.window = d->window;
  p.title = gtk_window_get_title(GTK_WINDOW(d->window));
  p.directory = d->directory;
  p.applications = d->applications;
  p.home = centreOf(d, d->home);
  if (d->apps) {
    p.appsShown = true;
    p.apps = centreOf(d, d->apps);
  }
  p.focused = gtk_window_has_toplevel_focus(GTK_WINDOW(d->window));
  p.up = centreOf(d, d->up);
  p.upEnabled = gtk_widget_is_sensitive(d->up);
  p.open = centreOf(d, d->open);
  p.openEnabled = gtk_widget_is_sensitive(d->open);
  p.cancel = centreOf(d, d->cancel);
  p.list = centreOf(d, d->list);

  GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(d->list));
  GtkTreeModel* model = GTK_TREE_MODEL(d->store);
  GtkTreeIter iter;
  for (bool more = gtk_tree_model_get_iter_first(model, &iter); more; more = gtk_tree_model_iter_next(model, &iter)) {
    gchar* name = nullptr;
    gint kind = 0;
    gboolean choosable = FALSE, enabled = FALSE;
    GdkPixbuf* own = nullptr;
    gtk_tree_model_get(model, &iter, ColName, &name, ColKind, &kind, ColChoosable, &choosable, ColEnabled, &enabled,
                       ColPixbuf, &own, -1);
    PictureRow row;
    row.name = name ? name : "";
    g_free(name);
    row.kind = static_cast<Kind>(kind);
    row.choosable = choosable != FALSE;
    row.enabled = enabled != FALSE;
    row.selected = gtk_tree_selection_iter_is_selected(selection, &iter);
    if (own) {
      row.ownIcon = true;
      int w = gdk_pixbuf_get_width(own), h = gdk_pixbuf_get_height(own);
      int channels = gdk_pixbuf_get_n_channels(own);
      const guchar* px = gdk_pixbuf_read_pixels(own) + (h / 2) * gdk_pixbuf_get_rowstride(own) + (w / 2) * channels;
      row.iconCentre = (static_cast<unsigned long>(px[0]) << 24) | (static_cast<unsigned long>(px[1]) << 16) |
                       (static_cast<unsigned long>(px[2]) << 8) | (channels == 4 ? px[3] : 255u);
      g_object_unref(own);
    }
    GtkTreePath* path = gtk_tree_model_get_path(model, &iter);
    GdkRectangle cell{};
    gtk_tree_view_get_cell_area(GTK_TREE_VIEW(d->list), path, d->column, &cell);
    gtk_tree_path_free(path);
    int wx = 0, wy = 0;
    gtk_tree_view_convert_bin_window_to_widget_coords(GTK_TREE_VIEW(d->list), cell.x + cell.width / 2,
                                                      cell.y + cell.height / 2, &wx, &wy);
    row.at = centreOf(d, d->list, wx, wy);
    p.rows.push_back(std::move(row));
  }

  if (d->popup) {
    p.hasPopup = true;
    p.popup = centreOf(d, d->popup);
    GtkTreeModel* items = gtk_combo_box_get_model(GTK_COMBO_BOX(d->popup));
    for (bool more = gtk_tree_model_get_iter_first(items, &iter); more; more = gtk_tree_model_iter_next(items, &iter)) {
      gchar* title = nullptr;
      gtk_tree_model_get(items, &iter, 0, &title, -1);
      p.popupTitles.emplace_back(title ? title : "");
      g_free(title);
    }
    p.popupSelected = gtk_combo_box_get_active(GTK_COMBO_BOX(d->popup));
  }
  return p;
}

// Writes N.png, then N.txt, each under a temporary name first, so that a
// reader that waits for the text finds both whole.
void writePicture(Dialog* d, const Picture& p) {
  GdkWindow* window = gtk_widget_get_window(d->window);
  std::string base = d->setup.pictureDir + "/open-panel-" + std::to_string(p.number);
  if (GdkPixbuf* pixbuf =
          gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window))) {
    std::string temporary = base + ".png.part";
    if (gdk_pixbuf_save(pixbuf, temporary.c_str(), "png", nullptr, nullptr))
      std::rename(temporary.c_str(), (base + ".png").c_str());
    g_object_unref(pixbuf);
  }
  std::string temporary = base + ".txt.part";
  if (FILE* f = std::fopen(temporary.c_str(), "w")) {
    std::string text = describe(p);
    bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) == 0 && written) std::rename(temporary.c_str(), (base + ".txt").c_str());
  }
}

void onAfterPaint(GdkFrameClock*, Dialog* d) {
  if (!d->pictureWanted || d->answered) return;
  d->pictureWanted = false;
  PictureObserver current;
  {
    std::lock_guard<std::mutex> hold(observerLock);
    current = observer();
  }
  if (!current && d->setup.pictureDir.empty()) return;
  Picture p = takePicture(d);
  if (!d->setup.pictureDir.empty()) writePicture(d, p);
  if (current) current(p);
}

gboolean onFocusChange(GtkWidget*, GdkEvent*, Dialog* d) {
  wantPicture(d);
  return FALSE;
}

gboolean onDelete(GtkWidget*, GdkEvent*, Dialog* d) {
  answer(d, 0 /* NSCancelButton */, {});
  return TRUE;
}

// The window goes, by the dialog's own answer or otherwise: a run that has
// not been answered yet is answered Cancel, so that it never waits forever.
void onDestroy(GtkWidget*, Dialog* d) {
  if (!d->answered) {
    d->answered = true;
    d->session->ask({Question::Kind::Answer, {}, {}, 0 /* NSCancelButton */});
  }
  if (d->clock) {
    // GDK may have let go of the clock's handlers with the GDK window.
    if (g_signal_handler_is_connected(d->clock, d->afterPaint)) g_signal_handler_disconnect(d->clock, d->afterPaint);
    g_object_unref(d->clock);
    d->clock = nullptr;
  }
  if (d->session->dialog == d) d->session->dialog = nullptr;
  // Signal emissions on the dying widgets may still hold `d`: it goes once
  // they are over.
  ui::post([d] {
    g_object_unref(d->store);
    delete d;
  });
}

// An item's own pixels as a pixbuf of the rows' size; nullptr: none.
GdkPixbuf* pixbufOf(const Row& row) {
  if (row.iconWidth <= 0 || row.iconHeight <= 0 ||
      row.iconRGBA.size() != static_cast<std::size_t>(row.iconWidth) * static_cast<std::size_t>(row.iconHeight) * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(row.iconRGBA.data(), row.iconRGBA.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, row.iconWidth, row.iconHeight, row.iconWidth * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// The icon cell: the item's own pixels where it has them, else the theme's
// icon for its kind.
void drawIcon(GtkTreeViewColumn*, GtkCellRenderer* cell, GtkTreeModel* model, GtkTreeIter* iter, gpointer) {
  gchar* themed = nullptr;
  GdkPixbuf* own = nullptr;
  gboolean enabled = FALSE;
  gtk_tree_model_get(model, iter, ColIcon, &themed, ColPixbuf, &own, ColEnabled, &enabled, -1);
  if (own)
    g_object_set(cell, "pixbuf", own, "sensitive", enabled, nullptr);
  else
    g_object_set(cell, "icon-name", themed, "sensitive", enabled, nullptr);
  if (own) g_object_unref(own);
  g_free(themed);
}

GtkWidget* named(GtkWidget* widget, const char* name) {
  gtk_widget_set_name(widget, name);
  return widget;
}

void build(Dialog* d) {
  d->window = named(gtk_window_new(GTK_WINDOW_TOPLEVEL), "vostrel-open-panel");
  GtkWindow* window = GTK_WINDOW(d->window);
  gtk_window_set_title(window, d->setup.title.c_str());
  gtk_window_set_modal(window, TRUE);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_default_size(window, 560, 420);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_container_add(GTK_CONTAINER(d->window), box);

  GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  d->up = named(gtk_button_new_with_mnemonic("_Up"), "open-panel-up");
  gtk_button_set_image(GTK_BUTTON(d->up), gtk_image_new_from_icon_name("go-up", GTK_ICON_SIZE_BUTTON));
  d->folder = named(gtk_label_new(""), "open-panel-folder");
  gtk_label_set_ellipsize(GTK_LABEL(d->folder), PANGO_ELLIPSIZE_START);
  gtk_label_set_xalign(GTK_LABEL(d->folder), 0);
  gtk_widget_set_hexpand(d->folder, TRUE);
  gtk_box_pack_start(GTK_BOX(top), d->up, FALSE, FALSE, 0);
  d->home = named(gtk_button_new_with_mnemonic("_Home"), "open-panel-home");
  gtk_button_set_image(GTK_BUTTON(d->home), gtk_image_new_from_icon_name("user-home", GTK_ICON_SIZE_BUTTON));
  gtk_box_pack_start(GTK_BOX(top), d->home, FALSE, FALSE, 0);
  if (d->setup.hasApplications) {
    d->apps = named(gtk_button_new_with_mnemonic("_Applications"), "open-panel-applications");
    gtk_button_set_image(GTK_BUTTON(d->apps),
                         gtk_image_new_from_icon_name("application-x-executable", GTK_ICON_SIZE_BUTTON));
    gtk_box_pack_start(GTK_BOX(top), d->apps, FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(top), d->folder, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), top, FALSE, FALSE, 0);

  d->store = gtk_list_store_new(ColumnCount, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_INT, G_TYPE_BOOLEAN,
                                G_TYPE_BOOLEAN, GDK_TYPE_PIXBUF);
  d->list = named(gtk_tree_view_new_with_model(GTK_TREE_MODEL(d->store)), "open-panel-list");
  GtkTreeView* list = GTK_TREE_VIEW(d->list);
  gtk_tree_view_set_headers_visible(list, FALSE);
  gtk_tree_view_set_search_column(list, ColName);
  gtk_tree_view_set_enable_search(list, TRUE);
  d->column = gtk_tree_view_column_new();
  GtkCellRenderer* icon = gtk_cell_renderer_pixbuf_new();
  GtkCellRenderer* name = gtk_cell_renderer_text_new();
  gtk_tree_view_column_pack_start(d->column, icon, FALSE);
  gtk_tree_view_column_pack_start(d->column, name, TRUE);
  gtk_tree_view_column_set_cell_data_func(d->column, icon, drawIcon, nullptr, nullptr);
  gtk_tree_view_column_set_attributes(d->column, name, "text", ColName, "sensitive", ColEnabled, nullptr);
  gtk_tree_view_append_column(list, d->column);
  gtk_tree_selection_set_mode(gtk_tree_view_get_selection(list), GTK_SELECTION_BROWSE);
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
  gtk_widget_set_vexpand(scrolled, TRUE);
  gtk_container_add(GTK_CONTAINER(scrolled), d->list);
  gtk_box_pack_start(GTK_BOX(box), scrolled, TRUE, TRUE, 0);

  if (d->setup.hasAccessory) {
    GtkWidget* accessory;
    if (d->popup) {
      accessory = d->popup;
    } else {
      accessory = named(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0), "open-panel-accessory");
    }
    gtk_widget_set_size_request(accessory, std::max(d->setup.accessoryWidth, 1), std::max(d->setup.accessoryHeight, 1));
    gtk_widget_set_halign(accessory, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(box), accessory, FALSE, FALSE, 0);
  }

  GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
  gtk_box_set_spacing(GTK_BOX(buttons), 8);
  d->cancel = named(gtk_button_new_with_mnemonic("_Cancel"), "open-panel-cancel");
  d->open = named(gtk_button_new_with_mnemonic("_Open"), "open-panel-open");
  gtk_container_add(GTK_CONTAINER(buttons), d->cancel);
  gtk_container_add(GTK_CONTAINER(buttons), d->open);
  gtk_widget_set_can_default(d->open, TRUE);
  gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);

  g_signal_connect(d->list, "row-activated", G_CALLBACK(onRowActivated), d);
  g_signal_connect_swapped(gtk_tree_view_get_selection(list), "changed", G_CALLBACK(+[](Dialog* d) {
                             updateButtons(d);
                             wantPicture(d);
                           }),
                           d);
  g_signal_connect_swapped(d->open, "clicked", G_CALLBACK(openSelected), d);
  g_signal_connect_swapped(d->cancel, "clicked", G_CALLBACK(+[](Dialog* d) { answer(d, 0, {}); }), d);
  g_signal_connect_swapped(d->up, "clicked", G_CALLBACK(goUp), d);
  // A place's button hands the input focus back to the list, so that the
  // keys go on moving through the rows.
  g_signal_connect_swapped(d->home, "clicked", G_CALLBACK(+[](Dialog* d) {
                             gtk_widget_grab_focus(d->list);
                             enter(d, d->setup.home, {});
                           }),
                           d);
  if (d->apps)
    g_signal_connect_swapped(d->apps, "clicked", G_CALLBACK(+[](Dialog* d) {
                               gtk_widget_grab_focus(d->list);
                               enter(d, {}, {});
                             }),
                             d);
  if (d->popup) g_signal_connect(d->popup, "changed", G_CALLBACK(onPopupChanged), d);
  g_signal_connect_after(d->window, "key-press-event", G_CALLBACK(onKeyPress), d);
  g_signal_connect(d->window, "focus-in-event", G_CALLBACK(onFocusChange), d);
  g_signal_connect(d->window, "focus-out-event", G_CALLBACK(onFocusChange), d);
  g_signal_connect(d->window, "delete-event", G_CALLBACK(onDelete), d);
  g_signal_connect(d->window, "destroy", G_CALLBACK(onDestroy), d);
}

// Puts a listing into the widgets. The pop-up's state is the model's and is
// set without sending anything back.
void apply(Dialog* d, Listing l) {
  Selected before = selectedRow(d);
  bool sameFolder = l.directory == d->directory && l.applications == d->applications;
  d->directory = l.directory;
  d->applications = l.applications;
  gtk_label_set_text(GTK_LABEL(d->folder), d->applications ? "Applications" : d->directory.c_str());

  d->applying = true;
  gtk_list_store_clear(d->store);
  std::string select = !l.select.empty() ? l.select : sameFolder && before.any ? before.path : std::string();
  GtkTreePath* cursor = nullptr;
  for (const Row& row : l.rows) {
    GtkTreeIter iter;
    GdkPixbuf* own = pixbufOf(row);
    const char* themed = d->applications ? "application-x-executable" : iconFor(row.kind, row.name);
    gtk_list_store_insert_with_values(d->store, &iter, -1, ColIcon, themed, ColName, row.name.c_str(), ColPath,
                                      row.path.c_str(), ColKind, static_cast<gint>(row.kind), ColChoosable,
                                      row.choosable, ColEnabled, row.choosable || row.kind == Kind::Folder, ColPixbuf,
                                      own, -1);
    if (own) g_object_unref(own);
    if (!cursor && row.path == select) cursor = gtk_tree_model_get_path(GTK_TREE_MODEL(d->store), &iter);
  }
  if (!cursor && !l.rows.empty()) cursor = gtk_tree_path_new_first();
  if (cursor) {
    gtk_tree_view_set_cursor(GTK_TREE_VIEW(d->list), cursor, nullptr, FALSE);
    gtk_tree_path_free(cursor);
  }

  if (d->popup) {
    GtkComboBoxText* combo = GTK_COMBO_BOX_TEXT(d->popup);
    GtkTreeModel* items = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
    std::vector<std::string> shown;
    GtkTreeIter iter;
    for (bool more = gtk_tree_model_get_iter_first(items, &iter); more; more = gtk_tree_model_iter_next(items, &iter)) {
      gchar* title = nullptr;
      gtk_tree_model_get(items, &iter, 0, &title, -1);
      shown.emplace_back(title ? title : "");
      g_free(title);
    }
    if (shown != l.popupTitles) {
      gtk_combo_box_text_remove_all(combo);
      for (const std::string& t : l.popupTitles) gtk_combo_box_text_append_text(combo, t.c_str());
    }
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), static_cast<gint>(l.popupSelected));
  }
  d->applying = false;
  updateButtons(d);
  wantPicture(d);
}

}  // namespace

void setPictureObserver(PictureObserver o) {
  std::lock_guard<std::mutex> hold(observerLock);
  observer() = std::move(o);
}

std::string describe(const Picture& p) {
  std::ostringstream out;
  auto point = [&](const char* what, Point at, bool enabled) {
    out << what << ' ' << at.x << ' ' << at.y << ' ' << (enabled ? 1 : 0) << '\n';
  };
  out << "picture " << p.number << '\n'
      << "title " << p.title << '\n'
      << "directory " << p.directory << '\n'
      << "applications " << (p.applications ? 1 : 0) << '\n'
      << "focused " << (p.focused ? 1 : 0) << '\n';
  point("up", p.up, p.upEnabled);
  point("open", p.open, p.openEnabled);
  point("cancel", p.cancel, true);
  point("list", p.list, true);
  point("home", p.home, true);
  if (p.appsShown) point("applications-button", p.apps, true);
  if (p.hasPopup) {
    point("popup", p.popup, true);
    out << "popup-selected " << p.popupSelected << '\n';
    for (const std::string& t : p.popupTitles) out << "popup-item " << t << '\n';
  }
  for (const PictureRow& r : p.rows) {
    out << "row " << r.at.x << ' ' << r.at.y << ' ' << kindName(r.kind) << ' ' << (r.enabled ? 1 : 0) << ' '
        << (r.choosable ? 1 : 0) << ' ' << (r.selected ? 1 : 0) << ' ' << r.name << '\n';
    if (r.ownIcon) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%08lx", r.iconCentre & 0xffffffffUL);
      out << "row-icon " << hex << ' ' << r.name << '\n';
    }
  }
  return out.str();
}

void showDialog(const std::shared_ptr<Session>& session, Setup setup, Listing listing) {
  auto* d = new Dialog;
  d->session = session;
  d->setup = std::move(setup);
  if (listing.hasPopup) d->popup = named(gtk_combo_box_text_new(), "open-panel-popup");
  build(d);
  session->dialog = d;
  apply(d, std::move(listing));
  gtk_widget_show_all(d->window);
  gtk_widget_grab_focus(d->list);
  // The clock goes with the window's GDK window, before "destroy" comes.
  if (GdkFrameClock* clock = gtk_widget_get_frame_clock(d->window)) {
    d->clock = GDK_FRAME_CLOCK(g_object_ref(clock));
    d->afterPaint = g_signal_connect(d->clock, "after-paint", G_CALLBACK(onAfterPaint), d);
  }
  gtk_window_present(GTK_WINDOW(d->window));
}

void applyListing(const std::shared_ptr<Session>& session, Listing listing) {
  if (Dialog* d = session->dialog; d && !d->answered) apply(d, std::move(listing));
}

void closeDialog(const std::shared_ptr<Session>& session) {
  if (Dialog* d = session->dialog) {
    d->answered = true;
    gtk_widget_destroy(d->window);
  }
}

}  // namespace vostrel::panel
