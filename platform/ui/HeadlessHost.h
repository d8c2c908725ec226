#pragma once
// The headless dialog host: models each dialog's controls from its template
// and runs it against a script instead of a screen. Always built; every test
// uses it, and BRIX_UI=script:<file> drives real programs with it.
//
// A dialog runs only when a script is queued for its template (first in,
// first out; nested dialogs take their own). The script runs on the thread
// that asked for the dialog, which is the dialog's thread: every message is
// delivered there, those that other threads send or post as the script goes
// on (each of its steps, advance(0)). Without one runModal answers -1
// at once, as a dialog that cannot be shown. A script that returns without
// ending its dialog is a failure: it is recorded (takeFailures) and the
// dialog ends with -1, so nothing ever waits for a person.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Export.h"
#include "platform/ui/Host.h"

namespace brix::ui {

class HeadlessDialog;
class HeadlessHost;

namespace test {

// A script's handle on the open dialog: what a person would see and do.
class BRIX_API Session {
 public:
  int templateId() const;
  WinId window() const;
  // The title the window shows: the dialog's own, then the site that asks.
  std::u16string title() const;
  // The line of the window's text that names the site that asks (empty
  // when no page asks).
  std::u16string siteLine() const;
  std::u16string text(int id) const;
  bool visible(int id) const;  // shown and inside the client area
  bool enabled(int id) const;
  bool readOnly(int id) const;
  char16_t passwordChar(int id) const;
  std::size_t limit(int id) const;
  Selection selection(int id) const;
  int focus() const;
  Rect clientRect() const;
  Rect itemRect(int id) const;
  // Top left of the window on the screen, after center().
  Rect placement() const;
  bool shown() const;
  bool topmost() const;
  // The background the dialog chose for a control (CtlColor), if any.
  std::optional<std::uint32_t> background(int id);
  // Times the dialog asked for a repaint of itself or a control.
  int repaints() const;

  // The text the dialog draws on an owner-drawn control (empty if none).
  std::u16string keyLabel(int id);
  std::vector<DrawOp> paint();
  std::vector<DrawOp> drawItem(int id);

  // Clicks a shown, enabled control (false when it cannot be clicked).
  bool click(int id);
  // Types at the focused control (or `id`) as a keyboard would: read-only
  // fields take nothing, and the field's limit holds.
  void type(std::u16string_view text);
  void type(int id, std::u16string_view text);
  void select(int id, Selection s);
  // Clicks, for each character, the shown owner-drawn key that shows it;
  // false (and stops) when no key shows a character.
  bool pressOnscreen(std::u16string_view chars);
  void hover(int id);
  void leave(int id);
  void close();
  void activateApp(bool active);
  // Moves the virtual clock on, firing due timers in order.
  void advance(std::uint32_t ms);
  std::intptr_t send(const Message& message);

  // The last enable notice the dialog sent a control, if any.
  std::optional<bool> enableNotice(int id) const;
  // The font the dialog set on a control, if any (the face lives as long as
  // the dialog).
  std::optional<Font> font(int id) const;

  // Lists: what is shown, and what a person does with the mouse.
  struct ListColumn {
    std::u16string header;
    int width;
    bool operator==(const ListColumn&) const = default;
  };
  std::vector<ListColumn> columns(int id) const;
  std::u16string cell(int id, int row, int column) const;
  int rowCount(int id) const;
  std::vector<int> selectedRows(int id) const;
  int selectionMark(int id) const;
  bool multiSelect(int id) const;
  // A click on a row (with Ctrl when `add`, which a single-choice list ignores).
  bool selectRow(int id, int row, bool add = false);
  // Ctrl-click away every selection.
  void clearRows(int id);
  bool clickColumn(int id, int column);
  // Double-click on a row.
  bool activateRow(int id, int row);
  // Drags a column's edge to a new width.
  void dragColumn(int id, int column, int width);
  // Drop-down lists.
  std::vector<std::u16string> items(int id) const;
  int chosen(int id) const;
  bool choose(int id, int index);
  // The user resizes the window's client area (or maximises it: kSizeMaximised).
  void resize(int w, int h, std::uintptr_t how = kSizeRestored);

  bool ended() const;
  std::intptr_t result() const;
  FakeKeyState& keys();

 private:
  friend class brix::ui::HeadlessDialog;
  friend class brix::ui::HeadlessHost;
  explicit Session(HeadlessDialog& dialog) : d_(dialog) {}
  HeadlessDialog& d_;
};

using Script = std::function<void(Session&)>;

}  // namespace test

class BRIX_API HeadlessHost final : public Host {
 public:
  HeadlessHost();
  ~HeadlessHost() override;

  const char* name() const override { return "headless"; }
  std::intptr_t runModal(const ResourceModule& resources, int templateId, Proc proc, WinId owner,
                         void* param) override;
  // From another thread than the dialog's, waits until the dialog's thread
  // delivered it (the script's next step), the dialog ended (0), or a
  // dialog's life passed (0).
  std::intptr_t send(WinId dialog, const Message& message) override;
  bool post(WinId dialog, MsgCode code, std::uintptr_t w, std::intptr_t l) override;
  OpenFileOutcome openFile(const OpenFileRequest& request, std::u16string& path) override;
  WinId focusWindow() override;
  std::vector<WinId> toplevels() override;
  Rect screen() override;
  KeyState& keyState() override;
  bool snapshot(WinId, const std::string&) override { return false; }
  std::vector<std::u16string> shownTexts(WinId dialog) override;
  // Dialogs asked for later answer -1; a scripted dialog runs to its end.
  void endAll() override { ending_.store(true); }

  void queue(int templateId, test::Script script);
  void queueOpenFile(OpenFileOutcome outcome, std::u16string path);
  std::size_t pending() const;
  void clearScripts();
  // Failures recorded since the last call (scripts that left their dialog
  // open, script lines that could not be carried out).
  std::vector<std::string> takeFailures();
  void recordFailure(std::string what);
  FakeKeyState& keys();
  void setScreen(Rect screen);
  // The open-file requests seen so far.
  std::vector<OpenFileRequest> takeOpenFileRequests();

  struct State;

 private:
  std::unique_ptr<State> s_;
  std::atomic<bool> ending_{false};
};

// The process's headless host (the one host() gives unless GTK was chosen).
BRIX_API HeadlessHost& headlessHost();

}  // namespace brix::ui
