#pragma once
// The dialog host: one per process. Dialog procedures are plain functions
// written once against Dialog and the messages below; the back ends (the
// headless scripted host, GTK3) build the windows from the templates, route
// input to the procedures and never know a dialog's logic.
//
// The host is chosen once per process by BRIX_UI:
//   headless       no windows; dialogs run only when a test queued a script
//   script:<file>  headless, driven by a script file (ScriptFile.h)
//   gtk            GTK3 windows (libbrix_ui_gtk.so)
// Without BRIX_UI: gtk when a display is set and the plug-in loads, else
// headless. A dialog that cannot be shown never waits: runModal answers -1
// at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Export.h"
#include "platform/ui/Canvas.h"
#include "platform/ui/FileChooser.h"
#include "platform/ui/KeyState.h"
#include "platform/ui/Resources.h"

namespace brix::ui {

using WinId = OwnerWindow;

enum class MsgCode : std::uint32_t {
  Init = 1,      // l: the runModal param; answer 0
  Command,       // w: control id (1 OK, 2 Cancel, ...)
  Timer,         // w: timer id
  Paint,         // canvas, rect: the client area
  DrawItem,      // w: owner-drawn control id; canvas, rect: the control at 0,0
  CtlColor,      // w: control id; answer kColourSet | background colour, or 0
  MouseMove,     // w: control id under the mouse
  MouseLeave,    // w: control id the mouse left
  ActivateApp,   // w: 1 when the application became active
  Close,         // the window's close button; unanswered (0) it is Command 2
  Destroy,       // last message
  DeviceChange,  // w, l: the event
  ColumnClick,   // w: list id; l: the column whose header was clicked
  RowActivate,   // w: list id; l: the row double-clicked (or Enter)
  Size,          // w: a kSize value; rect: the new client area
  User = 0x400,  // and above: the dialog's own
};

inline constexpr std::intptr_t kColourSet = 0x1000000;

// How the window changed size (MsgCode::Size).
inline constexpr std::uintptr_t kSizeRestored = 0;
inline constexpr std::uintptr_t kSizeMinimised = 1;
inline constexpr std::uintptr_t kSizeMaximised = 2;

struct Message {
  MsgCode code;
  std::uintptr_t w = 0;
  std::intptr_t l = 0;
  Canvas* canvas = nullptr;
  Rect rect{};
};

struct Selection {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Selection&) const = default;
};

// Orders two list rows by their data; ctx is what the dialog passed to sort.
using RowCompare = int (*)(std::intptr_t a, std::intptr_t b, std::intptr_t ctx);

// The open dialog as its procedure sees it. Control ids come from the
// template; calls naming a missing control do nothing.
class Dialog {
 public:
  virtual WinId window() const = 0;
  virtual int templateId() const = 0;
  virtual const ResourceModule& resources() const = 0;

  virtual void setTitle(std::u16string_view title) = 0;
  virtual std::u16string title() const = 0;
  virtual Rect clientRect() const = 0;
  virtual void resizeClient(int w, int h) = 0;
  // Centres the window on the primary screen by its client size and shows it.
  virtual void center() = 0;
  virtual void setTopmost(bool on) = 0;
  virtual void end(std::intptr_t result) = 0;
  // Repaints a control, or the whole dialog with its controls (id 0), now.
  virtual void invalidate(int id) = 0;
  virtual void setTimer(std::uint32_t id, std::uint32_t ms) = 0;
  virtual void killTimer(std::uint32_t id) = 0;

  virtual bool has(int id) const = 0;
  virtual Rect itemRect(int id) const = 0;
  // Moves and sizes a control (pixels in the client area).
  virtual void place(int id, Rect r) = 0;
  virtual void setText(int id, std::u16string_view text) = 0;
  // Not for password fields: copies stay in the caller's string.
  virtual std::u16string text(int id) const = 0;
  // Copies at most capacity - 1 characters and a terminator; gives the count.
  virtual std::size_t copyText(int id, char16_t* out, std::size_t capacity) const = 0;
  virtual void setVisible(int id, bool on) = 0;
  virtual bool visible(int id) const = 0;
  virtual void setEnabled(int id, bool on) = 0;
  virtual void setReadOnly(int id, bool on) = 0;
  virtual void setPasswordChar(int id, char16_t c) = 0;
  // Characters the user may type into an edit; 0 = no limit.
  virtual void setLimit(int id, std::size_t chars) = 0;
  virtual Selection selection(int id) const = 0;
  virtual void setSelection(int id, Selection s) = 0;
  virtual void replaceSelection(int id, std::u16string_view text) = 0;
  virtual void setFocus(int id) = 0;
  virtual int focus() const = 0;
  // Tells a text view that the dialog enables (or disables) it; only the
  // notice: the control's enabled state does not change.
  virtual void notifyEnable(int id, bool on) = 0;
  // Sets the font a control draws its text with (face, pixel height,
  // weight); fonts the toolkit lacks fall back as it chooses.
  virtual void setFont(int id, const Font& font) = 0;

  // Widgets of another library shown in a control (a browser view): the
  // toolkit the host builds its windows with ("gtk3"), or null when it shows
  // none (headless).
  virtual const char* nativeToolkit() const = 0;
  // Puts a widget of that toolkit (GTK: a GtkWidget*) in place of text view
  // `id`'s own view, in the control's rectangle; text set later no longer
  // shows. The dialog owns the widget from then on and destroys it with its
  // window. False, with the widget untouched, when the host shows no widgets
  // or `id` is no text view.
  virtual bool embedNative(int id, void* widget) = 0;

  // Lists (ControlKind::List), in report view: rows carry the dialog's data
  // and are counted in the order shown.
  virtual void listAddColumn(int id, std::u16string_view header, int width) = 0;
  virtual int listColumnCount(int id) const = 0;
  // 0 for a missing column.
  virtual int listColumnWidth(int id, int column) const = 0;
  virtual void listSetColumnWidth(int id, int column, int width) = 0;
  // Appends a row; its index.
  virtual int listAddRow(int id, std::intptr_t data) = 0;
  virtual void listSetCell(int id, int row, int column, std::u16string_view text) = 0;
  virtual int listRowCount(int id) const = 0;
  virtual std::intptr_t listRowData(int id, int row) const = 0;
  virtual void listSetMultiSelect(int id, bool on) = 0;
  // Selects a row (single choice: the only one) and makes it the mark.
  virtual void listSelect(int id, int row) = 0;
  // The row last selected, -1 for none.
  virtual int listSelectionMark(int id) const = 0;
  // Selected rows in the order shown.
  virtual std::vector<int> listSelectedRows(int id) const = 0;
  // Reorders the rows (stable) by their data; selection follows the rows.
  virtual void listSort(int id, RowCompare compare, std::intptr_t ctx) = 0;

  // Drop-down lists (ControlKind::Combo); kStyleSorted keeps entries sorted.
  // The index the entry got.
  virtual int comboAdd(int id, std::u16string_view text) = 0;
  virtual int comboCount(int id) const = 0;
  virtual std::u16string comboItem(int id, int index) const = 0;
  virtual void comboSelect(int id, int index) = 0;
  // -1 for none.
  virtual int comboSelected(int id) const = 0;

 protected:
  ~Dialog() = default;
};

using Proc = std::intptr_t (*)(Dialog& dialog, const Message& message);

class Host {
 public:
  virtual ~Host() = default;
  virtual const char* name() const = 0;
  // Shows the dialog and waits for it to end; its end() value, or -1 when
  // it cannot be shown (no display, no script, no such template). Callable
  // from any thread, and from a dialog procedure (nested dialogs).
  virtual std::intptr_t runModal(const ResourceModule& resources, int templateId, Proc proc,
                                 WinId owner, void* param) = 0;
  // Deliver a message to an open dialog from any thread: send waits for the
  // answer (0 when the dialog is gone), post does not (false when gone).
  virtual std::intptr_t send(WinId dialog, const Message& message) = 0;
  virtual bool post(WinId dialog, MsgCode code, std::uintptr_t w, std::intptr_t l) = 0;
  virtual OpenFileOutcome openFile(const OpenFileRequest& request, std::u16string& path) = 0;
  // The window with the keyboard focus (0: none of ours).
  virtual WinId focusWindow() = 0;
  // Our open dialogs, innermost last.
  virtual std::vector<WinId> toplevels() = 0;
  virtual Rect screen() = 0;
  virtual KeyState& keyState() = 0;
  // Saves a picture of an open dialog as PNG; false when this host draws
  // nothing (headless) or the dialog is gone.
  virtual bool snapshot(WinId dialog, const std::string& pngPath) = 0;
  // What a person reads in an open dialog: the title its window shows, then
  // the texts of its labels and buttons (the site line among them) in the
  // order they were made; empty when it is gone.
  virtual std::vector<std::u16string> shownTexts(WinId dialog) = 0;
  // The program ends: every open dialog ends unanswered (below), and every
  // dialog asked for from now on answers -1 at once.
  virtual void endAll() = 0;
};

// A dialog that waits for the user ends unanswered after its life (the
// GTK host: kDialogLifeMs, or BRIX_TEST_DIALOG_LIFE_MS milliseconds in the
// environment, which tests set; on a test's dialog clock when there is one,
// Countdown.h), and when the program ends: the host gives
// it Cancel (Command 2) as if the user pressed it, and a dialog that takes
// no Cancel ends with kEndedUnanswered, the value a Cancel button gives.
inline constexpr std::intptr_t kEndedUnanswered = 2;
inline constexpr int kDialogLifeMs = 5 * 60 * 1000;
// The life of a dialog from the environment; kDialogLifeMs without a
// positive number there.
BRIX_API int dialogLifeMs();

// While a dialog waits for the user, the thread that asked for it only
// waits: a host runs that wait as a wait for a person (ThreadWait), so the
// program may hand what the thread holds to other work. A host shows one
// dialog at a time (DialogTurn): a dialog asked for from another thread
// while one is shown waits its turn in the line. Every window names the
// site of the page whose call asked for it (DialogSite.h). A host holds no
// lock of its own while a dialog procedure runs, and hands nothing to
// another thread without a bound on the wait.

// Host::endAll on the process's host (nothing when no host was made yet: no
// dialog was ever asked for), and every wait for a dialog's turn ends.
BRIX_API void endAllDialogs();

// The process's host, chosen on first use.
BRIX_API Host& host();

}  // namespace brix::ui
