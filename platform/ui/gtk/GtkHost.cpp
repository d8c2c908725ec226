// The GTK3 dialog host: one UI thread runs the GTK main loop; dialogs are
// built there from their templates and their procedures run there. Calls
// from other threads are handed to it and wait for their answer.
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/SecretBuffer.h"
#include "platform/core/ThreadWait.h"
#include "platform/core/Utf16.h"
#include "platform/core/Wipe.h"
#include "platform/ui/Countdown.h"
#include "platform/ui/DialogSite.h"
#include "platform/ui/DialogTurn.h"
#include "platform/ui/DialogUnits.h"
#include "platform/ui/GtkPlugin.h"
#include "platform/ui/Host.h"
#include "platform/ui/gtk/CairoCanvas.h"
#include "platform/ui/gtk/RunOnUi.h"
#include "platform/ui/gtk/WipedEntryBuffer.h"
#include "platform/ui/gtk/X11KeyState.h"

namespace brix::ui::gtk {

namespace {

// Drops the theme's minimum heights and most padding, so entries and buttons fit the pixel
// rectangles worked out from the template.
constexpr const char* kCss =
    "entry { min-height: 0; padding: 0 4px; }"
    "button { min-height: 0; min-width: 0; padding: 0 4px; }"
    // A text view told the dialog disables it looks disabled and still works.
    "textview.brix-notice-off text { background-color: #f0f0f0; }";

// UTF-16 into UTF-8 held in a wiping buffer (password fields).
void encodeUtf8(std::u16string_view text, SecretBuffer& out) {
  // Three bytes per UTF-16 unit covers every character up to U+FFFF. A valid surrogate pair is
  // joined, and a lone surrogate becomes U+FFFD. The text only ever passes through wiping buffers.
  SecretBuffer buf(text.size() * 3);
  std::size_t n = 0;
  unsigned char* p = buf.data();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F
      // 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      p[n++] = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
      p[n++] = static_cast<unsigned char>(0xC0 | (c >> 6));
      p[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      p[n++] = static_cast<unsigned char>(0xE0 | (c >> 12));
      p[n++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      p[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else {
      SecretBuffer wider(n + 4 * (text.size() - i) + 4);
      std::memcpy(wider.data(), buf.data(), n);
      buf = std::move(wider);
      p = buf.data();
      p[n++] = static_cast<unsigned char>(0xF0 | (c >> 18));
      p[n++] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
      p[n++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      p[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
  }
  // Only the n bytes written are handed on.
  out.assign(buf.data(), n);
}

// UTF-8 (valid: GTK keeps it so) into at most capacity - 1 UTF-16 units.
std::size_t decodeUtf8(const char* s, std::size_t bytes, char16_t* out, std::size_t capacity) {
  // capacity counts the terminator, and it must be at least 1, since out[n] is always written. A
  // surrogate pair that would not fit whole is left out: with capacity 3 and "a" plus U+1F600,
  // only "a" is kept.
  std::size_t n = 0;
  for (const char* p = s; p < s + bytes && n + 1 < capacity; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (c >= 0x10000) {
      if (n + 2 >= capacity) break;
      out[n++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out[n++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out[n++] = static_cast<char16_t>(c);
    }
  }
  out[n] = 0;
  return n;
}

// Turns 0x00BBGGRR into "#RRGGBB": 0x00336699 gives "#996633".
std::string hexColour(std::uint32_t c) {
  char text[8];
  std::snprintf(text, sizeof(text), "#%02X%02X%02X", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
  return text;
}

// A CSS rule giving `selector` the font (a Windows face name is looked up
// by fontconfig, which falls back to a font with the glyphs).
std::string fontCss(const char* selector, std::u16string_view face, const std::string& size, int weight) {
  // Quotes and backslashes are dropped, so the face name cannot end the CSS string early. Weights
  // of 600 and up become 700, all others 400: 650 gives 700, 500 gives 400.
  std::string family;
  for (char c : utf16ToUtf8(face)) {
    if (c != '"' && c != '\\') family += c;
  }
  return std::string(selector) + " { font-family: \"" + family + "\"; font-size: " + size +
         "; font-weight: " + std::to_string(weight >= 600 ? 700 : 400) + "; }";
}

class GtkHost;

// One template control as built in GTK. css is its background-colour provider and fontCss its font
// provider; teardown releases both. label holds the text of every kind but Edit, whose text lives
// only in its wiping buffer.
struct Control {
  int id = 0;
  ControlKind kind = ControlKind::Static;
  GtkWidget* widget = nullptr;
  BrixWipedBuffer* buffer = nullptr;  // edits
  GtkCssProvider* css = nullptr;
  GtkCssProvider* fontCss = nullptr;
  Rect rect;
  bool shown = true;
  std::u16string label;
  GtkWidget* inner = nullptr;     // the tree or text view inside a scrolled window
  GtkListStore* store = nullptr;  // lists: column 0 the row's data, then the cells
  std::vector<GtkTreeViewColumn*> columns;
  std::vector<std::u16string> items;  // drop-downs
  bool sorted = false;
};

// The height a control's widget asks for in its place. A combo box's
// template height is that of its list dropped down (which GTK shows in a
// window of its own): the box on the dialog is one line, its natural
// height, so that its frame stays around the box and never covers the
// controls below it.
int requestedHeight(const Control& c, int height) { return c.kind == ControlKind::Combo ? -1 : height; }

// Cells a list row can hold.
constexpr int kListColumns = 16;

// The row index of a top-level path, or -1 when there is no path.
int pathRow(GtkTreePath* path) { return path != nullptr ? gtk_tree_path_get_indices(path)[0] : -1; }

// One modal dialog. runHere creates it on the UI thread, it is built from its template, and every
// GTK event reaches the dialog procedure through deliver(). It lives until runHere has delivered
// Destroy and torn it down.
class HostDialog final : public Dialog {
 public:
  // client_ starts at the template's size in pixels.
  HostDialog(GtkHost& host, const ResourceModule& res, const DialogTemplate& tpl, Proc proc, WinId id,
             AskingSite site)
      : host_(host), res_(res), tpl_(tpl), proc_(proc), id_(id), site_(std::move(site)),
        client_(templateClientRect(tpl)) {}

  void build(GtkWindow* parent);
  void teardown();
  std::intptr_t deliver(const Message& m);
  void applyColours();
  bool ended() const { return ended_; }
  std::intptr_t result() const { return result_; }
  GtkWidget* toplevel() { return window_; }
  const AskingSite& site() const { return site_; }
  GtkWidget* surface() { return fixed_; }

  // Dialog
  WinId window() const override { return id_; }
  int templateId() const override { return tpl_.id; }
  const ResourceModule& resources() const override { return res_; }
  // The window's title names the site that asks after the dialog's own.
  void setTitle(std::u16string_view title) override {
    // title_ keeps the plain title, so title() returns it without the site name.
    title_.assign(title);
    gtk_window_set_title(GTK_WINDOW(window_), utf16ToUtf8(titleNamingSite(title_, site_)).c_str());
  }
  std::u16string title() const override { return title_; }
  Rect clientRect() const override { return client_; }
  // The background drawing area is resized with the client area, so the procedure's painting still
  // covers it.
  void resizeClient(int w, int h) override {
    client_.w = w;
    client_.h = h;
    gtk_widget_set_size_request(fixed_, w, h);
    gtk_widget_set_size_request(background_, w, h);
    gtk_window_resize(GTK_WINDOW(window_), w, h);
  }
  void center() override;
  void setTopmost(bool on) override { gtk_window_set_keep_above(GTK_WINDOW(window_), on); }
  // The user did not answer in time, or the program ends: Cancel, as if
  // pressed; a dialog that takes none ends unanswered all the same.
  void endUnanswered() {
    // Cancel is Command 2. When the procedure ends the dialog in answer, its own result stands,
    // because end() ignores later calls; otherwise the result is kEndedUnanswered.
    if (ended_) return;
    deliver(Message{MsgCode::Command, 2});
    end(kEndedUnanswered);
  }
  static gboolean onLifeEnded(gpointer self) {
    HostDialog* d = static_cast<HostDialog*>(self);
    // Zeroed first: returning G_SOURCE_REMOVE already removes this source, so runLoop must not
    // remove it again.
    d->life_ = 0;
    d->endUnanswered();
    return G_SOURCE_REMOVE;
  }
  // On a test's dialog clock, the life is read off that clock each second.
  static gboolean onLifeSecond(gpointer self) {
    // The dialog lives on while the clock's elapsed time is under the life. When the test clock is
    // gone, the dialog ends at once.
    const HostDialog* d = static_cast<HostDialog*>(self);
    const std::optional<std::int64_t> now = testDialogClockMs();
    if (now && *now - d->lifeStartMs_ < dialogLifeMs()) return G_SOURCE_CONTINUE;
    return onLifeEnded(self);
  }
  // Runs a nested main loop on the UI thread, so GTK keeps dispatching this dialog's events while
  // runModal waits. end() quits it. A dialog already ended, for example during Init, never enters
  // it. The life timer is removed afterwards unless it already fired.
  void runLoop() {
    if (ended_) return;
    if (const std::optional<std::int64_t> now = testDialogClockMs()) {
      lifeStartMs_ = *now;
      life_ = g_timeout_add(1000, onLifeSecond, this);
    } else {
      life_ = g_timeout_add(static_cast<guint>(dialogLifeMs()), onLifeEnded, this);
    }
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    if (life_ != 0) g_source_remove(life_);
    life_ = 0;
  }
  // Only the first call counts: its result stays and later calls change nothing.
  void end(std::intptr_t result) override {
    if (ended_) return;
    ended_ = true;
    result_ = result;
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }
  // id 0 means the whole window, and the edit and static colours are asked of the procedure again
  // first.
  void invalidate(int id) override {
    if (id == 0) {
      applyColours();
      gtk_widget_queue_draw(window_);
    } else if (Control* c = find(id)) {
      gtk_widget_queue_draw(c->widget);
    }
  }
  void setTimer(std::uint32_t id, std::uint32_t ms) override;
  void killTimer(std::uint32_t id) override {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    g_source_remove(it->second.source);
    timers_.erase(it);
  }

  bool has(int id) const override { return controls_.count(id) != 0; }
  Rect itemRect(int id) const override {
    auto it = controls_.find(id);
    return it == controls_.end() ? Rect{} : it->second.rect;
  }
  // An edit's text goes from UTF-16 into the wiping buffer through a wiping UTF-8 copy, never
  // through a std::string. The caret moves to the start.
  void setText(int id, std::u16string_view text) override {
    Control* c = find(id);
    if (c == nullptr) return;
    if (c->kind == ControlKind::Edit) {
      SecretBuffer utf8;
      encodeUtf8(text, utf8);
      brix_wiped_buffer_set_text(c->buffer, utf8.c_str(), utf8.size());
      gtk_editable_set_position(GTK_EDITABLE(c->widget), 0);
      return;
    }
    c->label.assign(text);
    const std::string utf8 = utf16ToUtf8(text);
    if (c->kind == ControlKind::Button) gtk_button_set_label(GTK_BUTTON(c->widget), utf8.c_str());
    if (c->kind == ControlKind::Static) gtk_label_set_text(GTK_LABEL(c->widget), utf8.c_str());
    // An empty caption removes the frame's label instead of showing an empty one.
    if (c->kind == ControlKind::Group) gtk_frame_set_label(GTK_FRAME(c->widget), utf8.empty() ? nullptr : utf8.c_str());
    if (c->kind == ControlKind::OwnerButton) gtk_widget_queue_draw(c->widget);
    if (c->kind == ControlKind::TextView && c->inner != nullptr) {
      gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(c->inner)), utf8.c_str(), -1);
    }
  }
  std::u16string text(int id) const override {
    auto it = controls_.find(id);
    if (it == controls_.end()) return {};
    if (it->second.kind != ControlKind::Edit) return it->second.label;
    gsize bytes = 0;
    const char* s = brix_wiped_buffer_peek(it->second.buffer, &bytes);
    // bytes + 1 units always suffice, since each UTF-8 character yields no more UTF-16 units than
    // it has bytes: "é" is 2 bytes and 1 unit. The resize drops the terminator.
    std::u16string out(bytes + 1, u'\0');
    out.resize(decodeUtf8(s, bytes, out.data(), out.size()));
    return out;
  }
  std::size_t copyText(int id, char16_t* out, std::size_t capacity) const override {
    // With capacity 0 nothing is written. Otherwise the output always ends in a 0 and the count
    // excludes it.
    if (capacity == 0) return 0;
    auto it = controls_.find(id);
    if (it == controls_.end()) {
      out[0] = 0;
      return 0;
    }
    if (it->second.kind != ControlKind::Edit) {
      // A non-edit's label is cut to capacity - 1: "Cancel" with capacity 4 gives "Can" and 3.
      const std::size_t n = std::min(it->second.label.size(), capacity - 1);
      it->second.label.copy(out, n);
      out[n] = 0;
      return n;
    }
    gsize bytes = 0;
    const char* s = brix_wiped_buffer_peek(it->second.buffer, &bytes);
    return decodeUtf8(s, bytes, out, capacity);
  }
  void setVisible(int id, bool on) override {
    if (Control* c = find(id)) {
      // shown records what the dialog asked for, and visible() reports it whether or not the
      // window is mapped.
      c->shown = on;
      gtk_widget_set_visible(c->widget, on);
    }
  }
  bool visible(int id) const override {
    auto it = controls_.find(id);
    return it != controls_.end() && it->second.shown;
  }
  void setEnabled(int id, bool on) override {
    if (Control* c = find(id)) gtk_widget_set_sensitive(c->widget, on);
  }
  void setReadOnly(int id, bool on) override {
    if (Control* c = find(id); c && c->kind == ControlKind::Edit) gtk_editable_set_editable(GTK_EDITABLE(c->widget), !on);
  }
  void setPasswordChar(int id, char16_t ch) override {
    if (Control* c = find(id); c && c->kind == ControlKind::Edit) {
      // Character 0 shows the text in clear; any other character masks it with that character.
      gtk_entry_set_visibility(GTK_ENTRY(c->widget), ch == 0);
      if (ch != 0) gtk_entry_set_invisible_char(GTK_ENTRY(c->widget), ch);
    }
  }
  void setLimit(int id, std::size_t chars) override {
    if (Control* c = find(id); c && c->kind == ControlKind::Edit) {
      brix_wiped_buffer_set_limit(c->buffer, static_cast<guint>(chars));
    }
  }
  Selection selection(int id) const override {
    auto it = controls_.find(id);
    if (it == controls_.end() || it->second.kind != ControlKind::Edit) return {};
    gint start = 0;
    gint end = 0;
    // With nothing selected, start and end both give the caret. Positions are GtkEditable
    // character offsets.
    if (!gtk_editable_get_selection_bounds(GTK_EDITABLE(it->second.widget), &start, &end)) {
      start = end = gtk_editable_get_position(GTK_EDITABLE(it->second.widget));
    }
    return Selection{static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
  }
  void setSelection(int id, Selection s) override {
    if (Control* c = find(id); c && c->kind == ControlKind::Edit) {
      gtk_editable_select_region(GTK_EDITABLE(c->widget), static_cast<gint>(s.start), static_cast<gint>(s.end));
    }
  }
  void replaceSelection(int id, std::u16string_view text) override {
    Control* c = find(id);
    if (c == nullptr || c->kind != ControlKind::Edit) return;
    GtkEditable* e = GTK_EDITABLE(c->widget);
    // The text replaces the selection, or is inserted at the caret when there is none, and the
    // caret then sits after it.
    gtk_editable_delete_selection(e);
    gint at = gtk_editable_get_position(e);
    SecretBuffer utf8;
    encodeUtf8(text, utf8);
    gtk_editable_insert_text(e, utf8.c_str(), static_cast<gint>(utf8.size()), &at);
    gtk_editable_set_position(e, at);
  }
  void setFocus(int id) override {
    if (Control* c = find(id)) {
      // focus_ is recorded even when the widget already has the focus; the grab is skipped then.
      focus_ = id;
      if (!gtk_widget_has_focus(c->widget)) gtk_widget_grab_focus(c->widget);
    }
  }
  int focus() const override { return focus_; }
  void place(int id, Rect r) override {
    if (Control* c = find(id)) {
      c->rect = r;
      // A combo box keeps its natural height here as well, whatever height the rectangle gives.
      gtk_widget_set_size_request(c->widget, r.w, requestedHeight(*c, r.h));
      gtk_fixed_move(GTK_FIXED(fixed_), c->widget, r.x, r.y);
    }
  }
  void notifyEnable(int id, bool on) override {
    Control* c = findKind(id, ControlKind::TextView);
    if (c == nullptr || c->inner == nullptr) return;
    GtkStyleContext* style = gtk_widget_get_style_context(c->inner);
    if (on) {
      gtk_style_context_remove_class(style, "brix-notice-off");
    } else {
      gtk_style_context_add_class(style, "brix-notice-off");
    }
  }
  void setFont(int id, const Font& font) override {
    Control* c = find(id);
    if (c == nullptr) return;
    // One provider per control, reloaded on each call. One level above application priority, it
    // overrides the window's template font. The height is in pixels, not points.
    if (c->fontCss == nullptr) {
      c->fontCss = gtk_css_provider_new();
      GtkWidget* w = c->inner != nullptr ? c->inner : c->widget;
      gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(c->fontCss),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    }
    gtk_css_provider_load_from_data(c->fontCss, fontCss("*", font.face, std::to_string(font.height) + "px", font.weight).c_str(),
                                    -1, nullptr);
  }
  const char* nativeToolkit() const override { return "gtk3"; }
  bool embedNative(int id, void* widget) override;

  void listAddColumn(int id, std::u16string_view header, int width) override {
    Control* c = findKind(id, ControlKind::List);
    // Column i shows store column i + 1, because column 0 holds each row's data. Columns beyond
    // kListColumns are ignored.
    if (c == nullptr || c->columns.size() >= kListColumns) return;
    const int index = static_cast<int>(c->columns.size());
    GtkTreeViewColumn* col = gtk_tree_view_column_new_with_attributes(
        utf16ToUtf8(header).c_str(), gtk_cell_renderer_text_new(), "text", index + 1, nullptr);
    gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
    // A width of 0 or less becomes 1.
    gtk_tree_view_column_set_fixed_width(col, width > 0 ? width : 1);
    gtk_tree_view_column_set_resizable(col, TRUE);
    gtk_tree_view_column_set_clickable(col, TRUE);
    // The column index is stored on the column, so onColumnClicked can report it.
    g_object_set_data(G_OBJECT(col), "brix-column", GINT_TO_POINTER(index));
    g_signal_connect(col, "clicked", G_CALLBACK(onColumnClicked), this);
    gtk_tree_view_append_column(GTK_TREE_VIEW(c->inner), col);
    c->columns.push_back(col);
  }
  int listColumnCount(int id) const override {
    const Control* c = findKind(id, ControlKind::List);
    return c ? static_cast<int>(c->columns.size()) : 0;
  }
  int listColumnWidth(int id, int column) const override {
    const Control* c = findKind(id, ControlKind::List);
    if (c == nullptr || column < 0 || column >= static_cast<int>(c->columns.size())) return 0;
    GtkTreeViewColumn* col = c->columns[static_cast<std::size_t>(column)];
    // The shown width once the column has one, else the fixed width it was given.
    const int shown = gtk_tree_view_column_get_width(col);
    return shown > 0 ? shown : gtk_tree_view_column_get_fixed_width(col);
  }
  void listSetColumnWidth(int id, int column, int width) override {
    Control* c = findKind(id, ControlKind::List);
    if (c == nullptr || column < 0 || column >= static_cast<int>(c->columns.size())) return;
    gtk_tree_view_column_set_fixed_width(c->columns[static_cast<std::size_t>(column)], width > 0 ? width : 1);
  }
  int listAddRow(int id, std::intptr_t data) override {
    Control* c = findKind(id, ControlKind::List);
    if (c == nullptr) return -1;
    GtkTreeIter it;
    // Rows are always appended, so the returned index is the new row count minus one; its cells
    // stay empty until listSetCell.
    gtk_list_store_append(c->store, &it);
    gtk_list_store_set(c->store, &it, 0, static_cast<gint64>(data), -1);
    return gtk_tree_model_iter_n_children(GTK_TREE_MODEL(c->store), nullptr) - 1;
  }
  void listSetCell(int id, int row, int column, std::u16string_view text) override {
    Control* c = findKind(id, ControlKind::List);
    GtkTreeIter it;
    if (c == nullptr || column < 0 || column >= kListColumns || !rowIter(*c, row, it)) return;
    gtk_list_store_set(c->store, &it, column + 1, utf16ToUtf8(text).c_str(), -1);
  }
  int listRowCount(int id) const override {
    const Control* c = findKind(id, ControlKind::List);
    return c ? gtk_tree_model_iter_n_children(GTK_TREE_MODEL(c->store), nullptr) : 0;
  }
  std::intptr_t listRowData(int id, int row) const override {
    const Control* c = findKind(id, ControlKind::List);
    GtkTreeIter it;
    if (c == nullptr || !rowIter(*c, row, it)) return 0;
    gint64 data = 0;
    gtk_tree_model_get(GTK_TREE_MODEL(c->store), &it, 0, &data, -1);
    return static_cast<std::intptr_t>(data);
  }
  void listSetMultiSelect(int id, bool on) override {
    if (Control* c = findKind(id, ControlKind::List)) {
      gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(c->inner)),
                                  on ? GTK_SELECTION_MULTIPLE : GTK_SELECTION_BROWSE);
    }
  }
  void listSelect(int id, int row) override {
    Control* c = findKind(id, ControlKind::List);
    if (c == nullptr || row < 0 || row >= listRowCount(id)) return;
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(c->inner));
    // In multiple mode the row is added to the selection; otherwise moving the cursor selects that
    // row alone.
    if (gtk_tree_selection_get_mode(sel) == GTK_SELECTION_MULTIPLE) {
      gtk_tree_selection_select_path(sel, path);
    } else {
      gtk_tree_view_set_cursor(GTK_TREE_VIEW(c->inner), path, nullptr, FALSE);
    }
    gtk_tree_path_free(path);
  }
  int listSelectionMark(int id) const override {
    const Control* c = findKind(id, ControlKind::List);
    if (c == nullptr) return -1;
    GtkTreePath* path = nullptr;
    gtk_tree_view_get_cursor(GTK_TREE_VIEW(c->inner), &path, nullptr);
    // The cursor row counts only while it is selected. Otherwise the highest selected row is used,
    // and -1 when none is. Example: cursor on unselected row 2 with rows 0 and 4 selected gives 4.
    int row = pathRow(path);
    GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(c->inner));
    if (path != nullptr && !gtk_tree_selection_path_is_selected(sel, path)) row = -1;
    if (path != nullptr) gtk_tree_path_free(path);
    if (row < 0) {
      const std::vector<int> rows = listSelectedRows(id);
      if (!rows.empty()) row = rows.back();
    }
    return row;
  }
  std::vector<int> listSelectedRows(int id) const override {
    std::vector<int> out;
    const Control* c = findKind(id, ControlKind::List);
    if (c == nullptr) return out;
    GList* rows = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(GTK_TREE_VIEW(c->inner)), nullptr);
    for (GList* l = rows; l != nullptr; l = l->next) out.push_back(pathRow(static_cast<GtkTreePath*>(l->data)));
    g_list_free_full(rows, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
    std::sort(out.begin(), out.end());
    return out;
  }
  void listSort(int id, RowCompare compare, std::intptr_t ctx) override {
    Control* c = findKind(id, ControlKind::List);
    // The comparison gets the rows' data values. The stable sort keeps rows that compare equal in
    // their order. Example: data 30, 10, 20 sorted ascending gives order 1, 2, 0.
    if (c == nullptr || compare == nullptr) return;
    const int n = listRowCount(id);
    if (n < 2) return;
    std::vector<gint> order(static_cast<std::size_t>(n));
    std::vector<std::intptr_t> data(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      order[static_cast<std::size_t>(i)] = i;
      data[static_cast<std::size_t>(i)] = listRowData(id, i);
    }
    // order[new position] = old position; the selection moves with the rows.
    std::stable_sort(order.begin(), order.end(), [&](gint a, gint b) {
      return compare(data[static_cast<std::size_t>(a)], data[static_cast<std::size_t>(b)], ctx) < 0;
    });
    gtk_list_store_reorder(c->store, order.data());
  }

  int comboAdd(int id, std::u16string_view text) override {
    Control* c = findKind(id, ControlKind::Combo);
    if (c == nullptr) return -1;
    auto at = c->items.end();
    // A sorted combo inserts after any entries that compare equal, with case folded for A to Z
    // only. ["apple", "cherry"] plus "Banana" puts it at index 1. items mirrors the GTK entries,
    // so comboItem never asks GTK.
    if (c->sorted) {
      at = std::upper_bound(c->items.begin(), c->items.end(), text,
                            [](std::u16string_view v, const std::u16string& e) { return itemLess(v, e); });
    }
    const int index = static_cast<int>(at - c->items.begin());
    c->items.insert(at, std::u16string(text));
    gtk_combo_box_text_insert(GTK_COMBO_BOX_TEXT(c->widget), index, nullptr, utf16ToUtf8(text).c_str());
    return index;
  }
  int comboCount(int id) const override {
    const Control* c = findKind(id, ControlKind::Combo);
    return c ? static_cast<int>(c->items.size()) : 0;
  }
  std::u16string comboItem(int id, int index) const override {
    const Control* c = findKind(id, ControlKind::Combo);
    if (c == nullptr || index < 0 || index >= static_cast<int>(c->items.size())) return {};
    return c->items[static_cast<std::size_t>(index)];
  }
  void comboSelect(int id, int index) override {
    // gtk_combo_box_set_active takes -1 to select nothing.
    if (Control* c = findKind(id, ControlKind::Combo)) gtk_combo_box_set_active(GTK_COMBO_BOX(c->widget), index);
  }
  int comboSelected(int id) const override {
    const Control* c = findKind(id, ControlKind::Combo);
    return c ? gtk_combo_box_get_active(GTK_COMBO_BOX(c->widget)) : -1;
  }

 private:
  // Folds only the ASCII capitals; other letters compare as they stand.
  static char16_t foldCase(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }
  static bool itemLess(std::u16string_view a, std::u16string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char16_t x, char16_t y) { return foldCase(x) < foldCase(y); });
  }
  const Control* findKind(int id, ControlKind kind) const {
    auto it = controls_.find(id);
    return it != controls_.end() && it->second.kind == kind ? &it->second : nullptr;
  }
  Control* findKind(int id, ControlKind kind) {
    auto it = controls_.find(id);
    return it != controls_.end() && it->second.kind == kind ? &it->second : nullptr;
  }
  static bool rowIter(const Control& c, int row, GtkTreeIter& it) {
    // A negative row is refused before GTK sees it; a row past the end fails inside GTK.
    return row >= 0 && gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(c.store), &it, nullptr, row);
  }
  static void onColumnClicked(GtkTreeViewColumn* col, gpointer self);
  static void onRowActivated(GtkTreeView* view, GtkTreePath* path, GtkTreeViewColumn*, gpointer self);

  // The map entry's address is the timer source's user data. std::map entries never move, so it
  // stays valid until killTimer or teardown removes the source and then the entry.
  struct TimerEntry {
    HostDialog* dialog;
    std::uint32_t id;
    guint source;
  };

  Control* find(int id) {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : &it->second;
  }
  void addControl(const ControlTemplate& t);

  static gboolean onPaint(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean onDrawItem(GtkWidget* w, cairo_t* cr, gpointer self);
  static gboolean onRelease(GtkWidget* w, GdkEventButton* e, gpointer self);
  static gboolean onEnter(GtkWidget* w, GdkEvent*, gpointer self);
  static gboolean onLeave(GtkWidget* w, GdkEventCrossing*, gpointer self);
  static void onClicked(GtkButton* b, gpointer self);
  static void onActivate(GtkEntry*, gpointer self);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onKey(GtkWidget*, GdkEventKey* e, gpointer self);
  static void onActive(GObject*, GParamSpec*, gpointer self);
  static gboolean onTimer(gpointer entry);
  static gboolean onConfigure(GtkWidget* w, GdkEventConfigure* e, gpointer self);

  // res_ and tpl_ are references, so the resource module and its template must outlive the dialog.
  GtkHost& host_;
  const ResourceModule& res_;
  const DialogTemplate& tpl_;
  Proc proc_;
  WinId id_;
  AskingSite site_;
  Rect client_;
  std::u16string title_;
  GtkWidget* window_ = nullptr;
  GtkWidget* siteLine_ = nullptr;  // under the client area
  // fixed_ holds the controls at their pixel positions. background_ is its first child, the area
  // the procedure paints under them.
  GtkWidget* fixed_ = nullptr;
  GtkWidget* background_ = nullptr;
  GtkCssProvider* fontCss_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint life_ = 0;  // the source that ends the dialog unanswered
  std::int64_t lifeStartMs_ = 0;  // on a test's dialog clock
  bool ended_ = false;
  std::intptr_t result_ = -1;
  int focus_ = 0;
  // Controls by id; a repeated id in a template keeps the first control in the map.
  std::map<int, Control> controls_;
  std::map<std::uint32_t, TimerEntry> timers_;
};

// Runs GTK on one UI thread started by start(). Calls from other threads are carried to it by onUi
// and wait there. open_ lists the dialogs now running, outermost first; openLock_ guards it,
// because find and the window queries are called from any thread.
class GtkHost final : public Host {
 public:
  bool start();

  const char* name() const override { return "gtk"; }
  std::intptr_t runModal(const ResourceModule& res, int templateId, Proc proc, WinId owner, void* param) override {
    std::intptr_t result = -1;
    // Returns -1 once endAll has begun, when this thread cannot get the dialog turn, when the
    // template or procedure is missing, or when the UI thread does not take the call up.
    if (ending_.load()) return result;
    // A dialog asked for from a call's thread waits for the one shown, and
    // its thread holds nothing while the user answers; a dialog procedure's
    // own dialog (on the dialog thread) is part of its dialog.
    std::optional<DialogTurn> turn;
    std::optional<ThreadWait> waiting;
    if (std::this_thread::get_id() != uiThread_) {
      turn.emplace();
      if (!turn->held()) return result;
      waiting.emplace(WaitKind::Person);
    }
    // Read on the asking thread: the page whose call asks.
    AskingSite site = askingSiteOfThread();
    onUi([&] {
      // Checked again on the UI thread, because endAll may have begun while this call waited to be
      // taken up.
      if (!ending_.load()) result = runHere(res, templateId, proc, param, std::move(site));
    });
    return result;
  }
  // From another thread: 0 when the UI thread does not take it up within a
  // dialog's life (a procedure there waits for the sender).
  std::intptr_t send(WinId id, const Message& m) override {
    // An id with no open dialog also answers 0.
    std::intptr_t answer = 0;
    onUi([&] {
      if (HostDialog* d = find(id)) answer = d->deliver(m);
    });
    return answer;
  }
  bool post(WinId id, MsgCode code, std::uintptr_t w, std::intptr_t l) override {
    // False only when the id is not open at post time. Delivery comes later on the default main
    // context, and GLib runs it at once when called from the thread that owns that context. A
    // dialog gone by then receives nothing, and the unique_ptr frees the message.
    if (find(id) == nullptr) return false;
    struct Posted {
      GtkHost* host;
      WinId id;
      Message m;
    };
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
          std::unique_ptr<Posted> posted(static_cast<Posted*>(p));
          if (HostDialog* d = posted->host->find(posted->id)) d->deliver(posted->m);
          return G_SOURCE_REMOVE;
        },
        new Posted{this, id, Message{code, w, l}});
    return true;
  }
  OpenFileOutcome openFile(const OpenFileRequest& request, std::u16string& path) override;
  WinId focusWindow() override {
    // The innermost, most recently opened dialog; 0 when none is open.
    std::lock_guard<std::mutex> hold(openLock_);
    return open_.empty() ? 0 : static_cast<const Dialog*>(open_.back())->window();
  }
  std::vector<WinId> toplevels() override {
    std::lock_guard<std::mutex> hold(openLock_);
    std::vector<WinId> ids;
    for (HostDialog* d : open_) ids.push_back(static_cast<const Dialog*>(d)->window());
    return ids;
  }
  Rect screen() override {
    // 1024x768 stays as the answer when there is no monitor or the UI thread does not take the
    // call.
    Rect r{0, 0, 1024, 768};
    onUi([&] {
      GdkDisplay* display = gdk_display_get_default();
      GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
      if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
      if (monitor == nullptr) return;
      GdkRectangle g{};
      gdk_monitor_get_geometry(monitor, &g);
      r = Rect{g.x, g.y, g.width, g.height};
    });
    return r;
  }
  KeyState& keyState() override { return *keys_; }
  bool snapshot(WinId id, const std::string& pngPath) override {
    bool saved = false;
    // Renders the client area, fixed_ and its controls, into an ARGB image of the client size and
    // writes a PNG. False for an unknown id, a call not taken up, or a failed write.
    onUi([&] {
      HostDialog* d = find(id);
      if (d == nullptr) return;
      const Rect client = d->clientRect();
      cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, client.w, client.h);
      cairo_t* cr = cairo_create(surface);
      gtk_widget_draw(d->surface(), cr);
      cairo_destroy(cr);
      saved = cairo_surface_write_to_png(surface, pngPath.c_str()) == CAIRO_STATUS_SUCCESS;
      cairo_surface_destroy(surface);
    });
    return saved;
  }

  std::vector<std::u16string> shownTexts(WinId id) override {
    std::vector<std::u16string> texts;
    // The title comes first, then every visible label depth first, button captions among them.
    // Entries are not containers and not labels, so typed text is never listed.
    onUi([&] {
      HostDialog* d = find(id);
      if (d == nullptr) return;
      const char* title = gtk_window_get_title(GTK_WINDOW(d->toplevel()));
      texts.push_back(utf8ToUtf16(title != nullptr ? title : ""));
      collectTexts(d->toplevel(), texts);
    });
    return texts;
  }

  void endAll() override {
    // Set before anything else, so runModal calls that begin from now on return -1.
    ending_.store(true);
    onUi([&] {
      std::vector<HostDialog*> open;
      {
        std::lock_guard<std::mutex> hold(openLock_);
        // Copied so the lock is not held while procedures run: endUnanswered delivers Cancel, and
        // a procedure may call find or focusWindow, which take the same non-recursive mutex.
        open = open_;
      }
      for (HostDialog* d : open) d->endUnanswered();
    });
  }
  HostDialog* find(WinId id) {
    // A linear search under the lock, so it works from any thread.
    std::lock_guard<std::mutex> hold(openLock_);
    for (HostDialog* d : open_) {
      if (static_cast<const Dialog*>(d)->window() == id) return d;
    }
    return nullptr;
  }
  GtkWindow* innermost() {
    std::lock_guard<std::mutex> hold(openLock_);
    // The innermost open dialog's window, used as the parent of the next window.
    return open_.empty() ? nullptr : GTK_WINDOW(open_.back()->toplevel());
  }

 private:
  // Runs `work` on the UI thread and waits for it. It is dropped, not run,
  // when the UI thread does not take it up within a dialog's life and a
  // little more; once begun it runs to its end (a dialog's loop ends by its
  // life at the latest).
  bool onUi(const std::function<void()>& work) {
    // On the UI thread the work runs directly, since waiting for that thread from itself could
    // never end. Returns false when the work was dropped.
    if (std::this_thread::get_id() == uiThread_) {
      work();
      return true;
    }
    return runOnUiThread(work, std::chrono::milliseconds(dialogLifeMs()) + std::chrono::seconds(1));
  }

  std::intptr_t runHere(const ResourceModule& res, int templateId, Proc proc, void* param, AskingSite site) {
    // The steps run in order: build, Init, show only if Init left the dialog open, register in
    // open_, nested loop, unregister. Destroy is then delivered whether or not the dialog was ever
    // shown, before teardown. The result is read before the unique_ptr frees the dialog.
    const DialogTemplate* tpl = res.findTemplate(templateId);
    if (tpl == nullptr || proc == nullptr) return -1;
    // A dialog a procedure opens names the site its parent names.
    if (!site.named()) {
      std::lock_guard<std::mutex> hold(openLock_);
      if (!open_.empty()) site = open_.back()->site();
    }
    // nextId_ is touched only on the UI thread, so it needs no lock. Ids grow with each dialog and
    // are not reused.
    auto dialog = std::make_unique<HostDialog>(*this, res, *tpl, proc, nextId_++, std::move(site));
    // The parent is taken before this dialog joins open_, so it is the dialog that was innermost
    // until now.
    dialog->build(innermost());
    dialog->deliver(Message{MsgCode::Init, 0, reinterpret_cast<std::intptr_t>(param)});
    if (!dialog->ended()) {
      // The colours are asked for after Init, so they reflect any state Init set.
      dialog->applyColours();
      gtk_widget_show(dialog->toplevel());
      {
        std::lock_guard<std::mutex> hold(openLock_);
        open_.push_back(dialog.get());
      }
      dialog->runLoop();
      std::lock_guard<std::mutex> hold(openLock_);
      std::erase(open_, dialog.get());
    }
    dialog->deliver(Message{MsgCode::Destroy});
    dialog->teardown();
    return dialog->result();
  }

  // The texts of the labels and buttons inside `w`, depth first.
  static void collectTexts(GtkWidget* w, std::vector<std::u16string>& texts) {
    // A hidden widget is skipped with all its children.
    if (!gtk_widget_get_visible(w)) return;
    if (GTK_IS_LABEL(w)) {
      texts.push_back(utf8ToUtf16(gtk_label_get_text(GTK_LABEL(w))));
      return;
    }
    if (!GTK_IS_CONTAINER(w)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* c = children; c != nullptr; c = c->next) collectTexts(GTK_WIDGET(c->data), texts);
    g_list_free(children);
  }

  // Set on the UI thread before start() learns the outcome, and compared by onUi to run work
  // directly.
  std::thread::id uiThread_;
  // Created on the UI thread in start(), so keyState() is valid only on a started host.
  std::unique_ptr<X11KeyState> keys_;
  std::mutex openLock_;
  std::vector<HostDialog*> open_;
  std::atomic<bool> ending_{false};
  WinId nextId_ = 0x20010;
};

// ------------------------------------------------------------- HostDialog

void HostDialog::build(GtkWindow* parent) {
  // The order matters: setTitle and the signal hookups need the window. The site line is packed at
  // the end of the column, below the client area. The background goes into fixed_ before any
  // control, so the controls stack above it.
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_modal(GTK_WINDOW(window_), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(window_), tpl_.sizable);
  // The template's font for every control (inherited down the window).
  fontCss_ = gtk_css_provider_new();
  // The template font applies at application priority, below the per-control providers. pointSize
  // 9 gives "9pt" at weight 400.
  const std::string font = fontCss("window", tpl_.font, std::to_string(tpl_.pointSize) + "pt", 400);
  gtk_css_provider_load_from_data(fontCss_, font.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(fontCss_),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  if (parent != nullptr) gtk_window_set_transient_for(GTK_WINDOW(window_), parent);
  setTitle(tpl_.caption);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(onKey), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(onActive), this);

  fixed_ = gtk_fixed_new();
  gtk_widget_set_size_request(fixed_, client_.w, client_.h);
  // The client area on top, where the template places its controls; the
  // line that names the site that asks below it.
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), column);
  gtk_widget_show(column);
  if (site_.named()) {
    siteLine_ = gtk_label_new(utf16ToUtf8(site_.line).c_str());
    gtk_label_set_xalign(GTK_LABEL(siteLine_), 0.0f);
    gtk_label_set_line_wrap(GTK_LABEL(siteLine_), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(siteLine_), PANGO_WRAP_WORD_CHAR);
    // With wrapping on, a maximum width of one character makes the site line wrap at the window's
    // width instead of widening the window to fit its text.
    gtk_label_set_max_width_chars(GTK_LABEL(siteLine_), 1);
    gtk_label_set_selectable(GTK_LABEL(siteLine_), FALSE);
    gtk_widget_set_margin_start(siteLine_, 4);
    gtk_widget_set_margin_end(siteLine_, 4);
    gtk_widget_set_margin_top(siteLine_, 2);
    gtk_widget_set_margin_bottom(siteLine_, 2);
    gtk_box_pack_end(GTK_BOX(column), siteLine_, FALSE, FALSE, 0);
    gtk_widget_show(siteLine_);
  }
  if (tpl_.sizable) {
    // The controls follow the window as the dialog places them; they never
    // hold it at their size, so it may shrink too.
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_EXTERNAL, GTK_POLICY_EXTERNAL);
    gtk_container_add(GTK_CONTAINER(scroller), fixed_);
    gtk_box_pack_start(GTK_BOX(column), scroller, TRUE, TRUE, 0);
    gtk_window_set_default_size(GTK_WINDOW(window_), client_.w, client_.h);
    gtk_widget_show(scroller);
    // Only a resizable dialog reports size changes to its procedure.
    g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigure), this);
  } else {
    gtk_box_pack_start(GTK_BOX(column), fixed_, FALSE, FALSE, 0);
  }
  background_ = gtk_drawing_area_new();
  gtk_widget_set_size_request(background_, client_.w, client_.h);
  g_signal_connect(background_, "draw", G_CALLBACK(onPaint), this);
  gtk_fixed_put(GTK_FIXED(fixed_), background_, 0, 0);
  gtk_widget_show(fixed_);
  gtk_widget_show(background_);
  for (const ControlTemplate& t : tpl_.controls) addControl(t);
}

void HostDialog::addControl(const ControlTemplate& t) {
  // controlRect turns the template's dialog units into pixels. A hidden control is still built, so
  // it can be shown later.
  Control c;
  c.id = t.id;
  c.kind = t.kind;
  c.rect = controlRect(t);
  c.shown = (t.style & kStyleHidden) == 0;
  c.label.assign(t.text);
  const std::string label = utf16ToUtf8(t.text);
  switch (t.kind) {
    case ControlKind::Button:
      c.widget = gtk_button_new_with_label(label.c_str());
      g_signal_connect(c.widget, "clicked", G_CALLBACK(onClicked), this);
      break;
    case ControlKind::OwnerButton:
      c.widget = gtk_drawing_area_new();
      gtk_widget_add_events(c.widget, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_ENTER_NOTIFY_MASK |
                                          GDK_LEAVE_NOTIFY_MASK | GDK_POINTER_MOTION_MASK);
      g_signal_connect(c.widget, "draw", G_CALLBACK(onDrawItem), this);
      g_signal_connect(c.widget, "button-release-event", G_CALLBACK(onRelease), this);
      g_signal_connect(c.widget, "enter-notify-event", G_CALLBACK(onEnter), this);
      g_signal_connect(c.widget, "motion-notify-event", G_CALLBACK(onEnter), this);
      g_signal_connect(c.widget, "leave-notify-event", G_CALLBACK(onLeave), this);
      break;
    case ControlKind::Edit: {
      GtkEntryBuffer* buffer = brix_wiped_buffer_new();
      c.buffer = BRIX_WIPED_BUFFER(buffer);
      c.widget = gtk_entry_new_with_buffer(buffer);
      g_object_unref(buffer);  // the entry holds it
      if ((t.style & kStylePassword) != 0) {
        gtk_entry_set_visibility(GTK_ENTRY(c.widget), FALSE);
        gtk_entry_set_invisible_char(GTK_ENTRY(c.widget), u'*');
      }
      gtk_editable_set_editable(GTK_EDITABLE(c.widget), (t.style & kStyleReadOnly) == 0);
      gtk_entry_set_has_frame(GTK_ENTRY(c.widget), TRUE);
      // A one-character natural width keeps the entry from asking for more than its template
      // width.
      gtk_entry_set_width_chars(GTK_ENTRY(c.widget), 1);
      g_signal_connect(c.widget, "activate", G_CALLBACK(onActivate), this);
      break;
    }
    case ControlKind::Static:
      c.widget = gtk_label_new(label.c_str());
      gtk_label_set_xalign(GTK_LABEL(c.widget), 0.0f);
      break;
    case ControlKind::Group:
      c.widget = gtk_frame_new(label.empty() ? nullptr : label.c_str());
      break;
    case ControlKind::List: {
      GType types[kListColumns + 1];
      types[0] = G_TYPE_INT64;
      for (int i = 1; i <= kListColumns; ++i) types[i] = G_TYPE_STRING;
      // Column 0 is the row's int64 data and columns 1 to kListColumns the cell texts.
      c.store = gtk_list_store_newv(kListColumns + 1, types);
      c.inner = gtk_tree_view_new_with_model(GTK_TREE_MODEL(c.store));
      g_object_unref(c.store);  // the view holds it
      gtk_tree_view_set_grid_lines(GTK_TREE_VIEW(c.inner), (t.style & kStyleGridLines) != 0
                                                               ? GTK_TREE_VIEW_GRID_LINES_BOTH
                                                               : GTK_TREE_VIEW_GRID_LINES_NONE);
      gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(c.inner)), GTK_SELECTION_BROWSE);
      // The id is also stored on the inner tree view, because the row and column signals report
      // the view, not the scrolled window.
      g_object_set_data(G_OBJECT(c.inner), "brix-id", GINT_TO_POINTER(t.id));
      g_signal_connect(c.inner, "row-activated", G_CALLBACK(onRowActivated), this);
      c.widget = gtk_scrolled_window_new(nullptr, nullptr);
      gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(c.widget), GTK_SHADOW_IN);
      gtk_container_add(GTK_CONTAINER(c.widget), c.inner);
      gtk_widget_show(c.inner);
      break;
    }
    case ControlKind::Combo:
      c.widget = gtk_combo_box_text_new();
      c.sorted = (t.style & kStyleSorted) != 0;
      break;
    case ControlKind::TextView:
      c.inner = gtk_text_view_new();
      gtk_text_view_set_editable(GTK_TEXT_VIEW(c.inner), FALSE);
      gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(c.inner), GTK_WRAP_WORD_CHAR);
      gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(c.inner)), label.c_str(), -1);
      c.widget = gtk_scrolled_window_new(nullptr, nullptr);
      gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(c.widget), GTK_SHADOW_IN);
      gtk_container_add(GTK_CONTAINER(c.widget), c.inner);
      gtk_widget_show(c.inner);
      break;
  }
  // The id on the outer widget is what the click, draw and pointer handlers read back.
  g_object_set_data(G_OBJECT(c.widget), "brix-id", GINT_TO_POINTER(t.id));
  gtk_widget_set_size_request(c.widget, c.rect.w, requestedHeight(c, c.rect.h));
  gtk_fixed_put(GTK_FIXED(fixed_), c.widget, c.rect.x, c.rect.y);
  if (c.shown) gtk_widget_show(c.widget);
  if ((t.style & kStyleDisabled) != 0) gtk_widget_set_sensitive(c.widget, FALSE);
  // emplace keeps an existing entry, so of two controls with the same id only the first stays in
  // controls_.
  controls_.emplace(t.id, std::move(c));
}

bool HostDialog::embedNative(int id, void* widget) {
  // The TextView's scrolled window gives way to a framed box holding the caller's widget. The kind
  // stays TextView, so a later call can embed again. With inner cleared, setText, notifyEnable and
  // setFont no longer reach the old text view, and text() returns an empty label.
  Control* c = findKind(id, ControlKind::TextView);
  if (c == nullptr || widget == nullptr) return false;
  // A framed box in the control's place; the control's own view goes.
  GtkWidget* frame = gtk_frame_new(nullptr);
  gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_IN);
  gtk_container_add(GTK_CONTAINER(frame), GTK_WIDGET(widget));
  gtk_widget_show(GTK_WIDGET(widget));
  g_object_set_data(G_OBJECT(frame), "brix-id", GINT_TO_POINTER(id));
  gtk_widget_set_size_request(frame, c->rect.w, c->rect.h);
  // The providers belong to the old widget's style context, which is destroyed just below.
  if (c->css != nullptr) g_object_unref(c->css);
  if (c->fontCss != nullptr) g_object_unref(c->fontCss);
  c->css = c->fontCss = nullptr;
  gtk_widget_destroy(c->widget);
  c->widget = frame;
  c->inner = nullptr;
  c->label.clear();
  gtk_fixed_put(GTK_FIXED(fixed_), frame, c->rect.x, c->rect.y);
  gtk_widget_set_visible(frame, c->shown);
  return true;
}

// The user resized the window: the dialog places its controls again.
gboolean HostDialog::onConfigure(GtkWidget* w, GdkEventConfigure* e, gpointer self) {
  // The 4 added are the site line's top and bottom margins, 2 each. A 400x320 window with a
  // 36-pixel site line gives a 400x280 client area. Moves keep the size and send no Size message.
  HostDialog* d = static_cast<HostDialog*>(self);
  // The site line keeps its height under the client area.
  const int line = d->siteLine_ != nullptr ? gtk_widget_get_allocated_height(d->siteLine_) + 4 : 0;
  const int height = e->height > line ? e->height - line : 0;
  if (d->ended_ || (e->width == d->client_.w && height == d->client_.h)) return FALSE;
  d->client_.w = e->width;
  d->client_.h = height;
  gtk_widget_set_size_request(d->background_, e->width, height);
  const GdkWindowState state = gdk_window_get_state(gtk_widget_get_window(w));
  // The window's state decides between minimised, maximised and restored.
  Message m{MsgCode::Size, (state & GDK_WINDOW_STATE_ICONIFIED) != 0   ? kSizeMinimised
                           : (state & GDK_WINDOW_STATE_MAXIMIZED) != 0 ? kSizeMaximised
                                                                       : kSizeRestored};
  m.rect = d->client_;
  d->deliver(m);
  return FALSE;
}

void HostDialog::onColumnClicked(GtkTreeViewColumn* col, gpointer self) {
  HostDialog* d = static_cast<HostDialog*>(self);
  GtkWidget* view = gtk_tree_view_column_get_tree_view(col);
  const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), "brix-id"));
  const int column = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(col), "brix-column"));
  // wParam is the list's control id and lParam the column index set in listAddColumn.
  d->deliver(Message{MsgCode::ColumnClick, static_cast<std::uintptr_t>(id), column});
}

void HostDialog::onRowActivated(GtkTreeView* view, GtkTreePath* path, GtkTreeViewColumn*, gpointer self) {
  HostDialog* d = static_cast<HostDialog*>(self);
  const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), "brix-id"));
  // lParam is the activated row's index.
  d->deliver(Message{MsgCode::RowActivate, static_cast<std::uintptr_t>(id), pathRow(path)});
}

void HostDialog::teardown() {
  // Timers go first, so none fires into a dialog being torn down. Destroying the window also
  // destroys every control widget.
  for (auto& [id, t] : timers_) g_source_remove(t.source);
  timers_.clear();
  for (auto& [id, c] : controls_) {
    if (c.css != nullptr) g_object_unref(c.css);
    if (c.fontCss != nullptr) g_object_unref(c.fontCss);
  }
  g_object_unref(fontCss_);
  fontCss_ = nullptr;
  gtk_widget_destroy(window_);
  window_ = nullptr;
}

std::intptr_t HostDialog::deliver(const Message& m) {
  // A Close that the procedure answers with 0, leaving the dialog open, is handled as Cancel
  // (Command 2). The answer to that Cancel is what comes back.
  std::intptr_t answer = proc_(*this, m);
  if (m.code == MsgCode::Close && answer == 0 && !ended_) answer = proc_(*this, Message{MsgCode::Command, 2});
  if (ended_ && loop_ != nullptr) g_main_loop_quit(loop_);
  return answer;
}

void HostDialog::applyColours() {
  for (auto& [id, c] : controls_) {
    // Only edits and statics are asked. An answer without kColourSet leaves any colour set earlier
    // in place. With the bit set, the low 24 bits are the colour in 0x00BBGGRR form.
    if (c.kind != ControlKind::Edit && c.kind != ControlKind::Static) continue;
    const std::intptr_t answer = proc_(*this, Message{MsgCode::CtlColor, static_cast<std::uintptr_t>(id)});
    if ((answer & kColourSet) == 0) continue;
    const std::string css = "* { background-color: " + hexColour(static_cast<std::uint32_t>(answer & 0xFFFFFF)) +
                            "; background-image: none; }";
    if (c.css == nullptr) {
      c.css = gtk_css_provider_new();
      gtk_style_context_add_provider(gtk_widget_get_style_context(c.widget), GTK_STYLE_PROVIDER(c.css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    }
    gtk_css_provider_load_from_data(c.css, css.c_str(), -1, nullptr);
  }
}

void HostDialog::center() {
  // Centres the client size, without frame or site line, on the monitor: a 1920x1080 screen at 0,0
  // and a 400x300 client give 760,390.
  const Rect screen = host_.screen();
  gtk_window_move(GTK_WINDOW(window_), screen.x + screen.w / 2 - client_.w / 2,
                  screen.y + screen.h / 2 - client_.h / 2);
}

void HostDialog::setTimer(std::uint32_t id, std::uint32_t ms) {
  // A timer with the same id is replaced. 0 ms runs as 1 ms, and the timer repeats until it is
  // killed or the dialog is torn down.
  killTimer(id);
  TimerEntry& t = timers_[id];
  t = TimerEntry{this, id, 0};
  t.source = g_timeout_add(ms == 0 ? 1 : ms, onTimer, &t);
}

gboolean HostDialog::onTimer(gpointer entry) {
  TimerEntry* t = static_cast<TimerEntry*>(entry);
  t->dialog->deliver(Message{MsgCode::Timer, t->id});
  return G_SOURCE_CONTINUE;
}

gboolean HostDialog::onPaint(GtkWidget*, cairo_t* cr, gpointer self) {
  HostDialog* d = static_cast<HostDialog*>(self);
  // The canvas wraps the draw signal's cairo context and is valid only during this call; the paint
  // rectangle is the whole client area.
  CairoCanvas canvas(cr);
  Message m{MsgCode::Paint};
  m.canvas = &canvas;
  m.rect = d->client_;
  d->deliver(m);
  return FALSE;
}

gboolean HostDialog::onDrawItem(GtkWidget* w, cairo_t* cr, gpointer self) {
  HostDialog* d = static_cast<HostDialog*>(self);
  CairoCanvas canvas(cr);
  Message m{MsgCode::DrawItem, static_cast<std::uintptr_t>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "brix-id")))};
  m.canvas = &canvas;
  // The rectangle is local to the button, from 0,0; returning TRUE keeps GTK from drawing over it.
  m.rect = Rect{0, 0, gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w)};
  d->deliver(m);
  return TRUE;
}

gboolean HostDialog::onRelease(GtkWidget* w, GdkEventButton* e, gpointer self) {
  HostDialog* d = static_cast<HostDialog*>(self);
  // A click is a left-button release inside the widget: pressing inside and releasing outside
  // sends nothing.
  const int inside = e->x >= 0 && e->y >= 0 && e->x < gtk_widget_get_allocated_width(w) &&
                     e->y < gtk_widget_get_allocated_height(w);
  if (e->button == 1 && inside && !d->ended_) {
    d->deliver(Message{MsgCode::Command, static_cast<std::uintptr_t>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "brix-id")))});
  }
  return TRUE;
}

gboolean HostDialog::onEnter(GtkWidget* w, GdkEvent*, gpointer self) {
  // Connected to both enter and motion, so every pointer move over the button sends MouseMove.
  static_cast<HostDialog*>(self)->deliver(
      Message{MsgCode::MouseMove, static_cast<std::uintptr_t>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "brix-id")))});
  return FALSE;
}

gboolean HostDialog::onLeave(GtkWidget* w, GdkEventCrossing*, gpointer self) {
  static_cast<HostDialog*>(self)->deliver(
      Message{MsgCode::MouseLeave, static_cast<std::uintptr_t>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "brix-id")))});
  return FALSE;
}

void HostDialog::onClicked(GtkButton* b, gpointer self) {
  HostDialog* d = static_cast<HostDialog*>(self);
  // Clicks that still arrive after the dialog has ended are ignored.
  if (!d->ended_) {
    d->deliver(Message{MsgCode::Command, static_cast<std::uintptr_t>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "brix-id")))});
  }
}

// Enter in a field presses OK, as in any dialog.
void HostDialog::onActivate(GtkEntry*, gpointer self) {
  HostDialog* d = static_cast<HostDialog*>(self);
  // Only when the dialog has a control with id 1.
  if (!d->ended_ && d->has(1)) d->deliver(Message{MsgCode::Command, 1});
}

gboolean HostDialog::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  HostDialog* d = static_cast<HostDialog*>(self);
  // The procedure's answer goes through deliver's rule for Close.
  if (!d->ended_) d->deliver(Message{MsgCode::Close});
  return TRUE;  // the window goes when the dialog ends
}

// Escape is Cancel.
gboolean HostDialog::onKey(GtkWidget*, GdkEventKey* e, gpointer self) {
  HostDialog* d = static_cast<HostDialog*>(self);
  // Other keys return FALSE so GTK handles them. Escape sends Cancel even when the dialog has no
  // control 2.
  if (e->keyval != GDK_KEY_Escape || d->ended_) return FALSE;
  d->deliver(Message{MsgCode::Command, 2});
  return TRUE;
}

void HostDialog::onActive(GObject* w, GParamSpec*, gpointer self) {
  // wParam is 1 when the window became active and 0 when it lost that.
  static_cast<HostDialog*>(self)->deliver(
      Message{MsgCode::ActivateApp, gtk_window_is_active(GTK_WINDOW(w)) ? 1u : 0u});
}

// ------------------------------------------------------------- GtkHost

bool GtkHost::start() {
  // GTK is initialised on a thread of its own, which becomes the UI thread. The caller waits on
  // state until initialisation has either succeeded (1) or found no display (2). On success the
  // thread is detached and runs gtk_main for the life of the process; otherwise it has already
  // finished and is joined.
  std::mutex m;
  std::condition_variable cv;
  int state = 0;  // 1 running, 2 no display
  std::thread ui([&] {
    // Only the X11 back end is allowed, the one the X11 key state reads.
    gdk_set_allowed_backends("x11");
    const bool ok = gtk_init_check(nullptr, nullptr);
    if (ok) {
      uiThread_ = std::this_thread::get_id();
      markDialogThread();
      keys_ = std::make_unique<X11KeyState>();
      // A field keeps its caret when the dialog gives it the focus again.
      g_object_set(gtk_settings_get_default(), "gtk-entry-select-on-focus", FALSE, nullptr);
      GtkCssProvider* css = gtk_css_provider_new();
      gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
      gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(css);
    }
    {
      std::lock_guard<std::mutex> hold(m);
      // uiThread_ and keys_ are set before this, under the same handshake, so the caller sees them
      // once it wakes.
      state = ok ? 1 : 2;
    }
    cv.notify_all();
    if (ok) gtk_main();  // for the life of the process
  });
  std::unique_lock<std::mutex> hold(m);
  cv.wait(hold, [&] { return state != 0; });
  if (state == 1) {
    ui.detach();
    return true;
  }
  hold.unlock();
  ui.join();
  return false;
}

OpenFileOutcome GtkHost::openFile(const OpenFileRequest& request, std::u16string& path) {
  // Failed stays when the UI thread does not take the call. Any response but Open, including the
  // timeout and closing the window, gives Cancelled. An accepted choice without a local file name
  // gives Failed.
  OpenFileOutcome outcome = OpenFileOutcome::Failed;
  // The chooser names the page that asks, as every dialog does (or, asked
  // for by a dialog procedure, its parent's).
  AskingSite site = askingSiteOfThread();
  onUi([&] {
    if (!site.named()) {
      std::lock_guard<std::mutex> hold(openLock_);
      if (!open_.empty()) site = open_.back()->site();
    }
    GtkWidget* chooser = gtk_file_chooser_dialog_new(
        utf16ToUtf8(titleNamingSite(request.title, site)).c_str(), innermost(), GTK_FILE_CHOOSER_ACTION_OPEN,
        "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_keep_above(GTK_WINDOW(chooser), TRUE);
    if (site.named()) {
      GtkWidget* line = gtk_label_new(utf16ToUtf8(site.line).c_str());
      gtk_label_set_xalign(GTK_LABEL(line), 0.0f);
      gtk_file_chooser_set_extra_widget(GTK_FILE_CHOOSER(chooser), line);
      gtk_widget_show(line);
    }
    // Unanswered, it ends as a dialog does after its life: cancelled.
    struct Life {
      GtkWidget* chooser;
      guint source;
    } life{chooser, 0};
    // life lives on this frame. gtk_dialog_run below blocks here until a response, and the source
    // is removed afterwards if it has not fired.
    life.source = g_timeout_add(
        static_cast<guint>(dialogLifeMs()),
        [](gpointer p) -> gboolean {
          Life* l = static_cast<Life*>(p);
          l->source = 0;
          gtk_dialog_response(GTK_DIALOG(l->chooser), GTK_RESPONSE_CANCEL);
          return G_SOURCE_REMOVE;
        },
        &life);
    // filterIndex counts from 1: with filters A and B, 2 selects B, and 0 leaves GTK's default.
    std::uint32_t index = 1;
    for (const FileFilter& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, utf16ToUtf8(f.caption).c_str());
      std::string patterns = utf16ToUtf8(f.pattern);
      // Splits the patterns on ';' and skips empty pieces: "*.pfx;*.p12" gives two patterns, and
      // "a;" gives only "a".
      for (std::size_t start = 0; start <= patterns.size();) {
        const std::size_t semi = std::min(patterns.find(';', start), patterns.size());
        const std::string one = patterns.substr(start, semi - start);
        if (!one.empty()) gtk_file_filter_add_pattern(filter, one.c_str());
        start = semi + 1;
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
      if (index++ == request.filterIndex) gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    if (!request.initialFolder.empty()) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), utf16ToUtf8(request.initialFolder).c_str());
    }
    // gtk_dialog_run spins its own nested loop on the UI thread until a response arrives.
    const gint response = gtk_dialog_run(GTK_DIALOG(chooser));
    if (life.source != 0) g_source_remove(life.source);
    outcome = OpenFileOutcome::Cancelled;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
        path = utf8ToUtf16(file);
        g_free(file);
        outcome = OpenFileOutcome::Chosen;
      } else {
        outcome = OpenFileOutcome::Failed;
      }
    }
    gtk_widget_destroy(chooser);
  });
  return outcome;
}

}  // namespace

}  // namespace brix::ui::gtk

// extern "C" lets dlsym find the entry by its plain name. When start finds no X display the host
// is freed and null is returned; a started host is never freed.
extern "C" __attribute__((visibility("default"))) brix::ui::Host* brixCreateGtkHost() {
  auto* host = new brix::ui::gtk::GtkHost();  // lives as long as the process
  if (host->start()) return host;
  delete host;
  return nullptr;
}
