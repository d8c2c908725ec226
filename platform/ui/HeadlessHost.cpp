/*
 * Runs dialogs without a display for tests: a queued script per template plays the person.
 * runModal takes the dialog turn, pops the template's next script, builds a HeadlessDialog from
 * the template, delivers Init, hands the script a test::Session, then delivers Destroy and returns
 * the result the procedure ended with. Other threads reach an open dialog through send and post,
 * which queue on that dialog under the host's one mutex; the dialog's own thread delivers them in
 * pumpPosted. Timers run on a virtual millisecond clock that moves only when a script calls
 * Session::advance. Open-file requests are recorded and answered from a queue of prepared answers.
 */
#include "platform/ui/HeadlessHost.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/core/ThreadWait.h"
#include "platform/ui/DialogSite.h"
#include "platform/ui/DialogTurn.h"
#include "platform/ui/DialogUnits.h"
#include "platform/ui/WipingAllocator.h"

namespace brix::ui {

namespace {

// One list column: its header and width as last set by the procedure or by a drag.
struct Column {
  std::u16string header;
  int width = 0;
};

// One list row: `data` is the caller's value, used to sort and to follow the mark; `cells` grows
// only as far as the highest column set.
struct Row {
  std::intptr_t data = 0;
  std::vector<std::u16string> cells;
  bool selected = false;
};

// The host's model of one control, built from its template entry and changed only by the
// procedure's calls or a Session's.
struct Control {
  int id = 0;
  ControlKind kind = ControlKind::Static;
  Rect rect;
  WipedText text;
  bool shown = true;
  bool enabled = true;
  bool readOnly = false;
  char16_t passwordChar = 0;
  // 0 means no limit on the characters typed.
  std::size_t limit = 0;
  Selection sel;
  std::optional<std::uint32_t> background;
  std::optional<bool> enableNotice;
  std::optional<std::u16string> fontFace;  // set by setFont, with:
  int fontHeight = 0;
  int fontWeight = 0;
  // List.
  std::vector<Column> columns;
  std::vector<Row> rows;
  // Row of the selection mark; -1 for none.
  int mark = -1;
  bool multi = false;
  // Drop-down.
  std::vector<std::u16string> items;
  // Index of the chosen entry, -1 for none; it follows its entry when an entry is inserted before
  // it.
  int chosen = -1;
  bool sorted = false;
};

// Only A to Z are folded; every other code unit compares by value.
char16_t foldCase(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// Case-insensitive order of drop-down entries.
bool itemLess(std::u16string_view a, std::u16string_view b) {
  // Example: "apple" goes before "Banana", since 'a' is less than 'b' once 'B' is folded.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char16_t x, char16_t y) { return foldCase(x) < foldCase(y); });
}

// `interval` is at least 1 ms; `due` is the virtual time of the next firing.
struct Timer {
  std::uint32_t interval;
  std::uint64_t due;
};

// Used to keep selection positions and copy counts within the text's length.
std::size_t clampTo(std::size_t v, std::size_t n) { return v < n ? v : n; }

// A message another thread sent to a dialog: its thread delivers it, and
// the sender waits for the answer.
struct Sent {
  // Shared between the sending thread and the dialog's thread, so it stays alive for whichever of
  // them lets go last. `done` is set under the host's lock when answered or dropped; a dropped
  // message keeps answer 0.
  Message message;
  std::intptr_t answer = 0;
  bool done = false;
};

}  // namespace

// The host's tables, and each open dialog's queues of posted and sent
// messages, are guarded by `lock`. It is held only to read or change them:
// never while a dialog procedure runs, so that a procedure may wait for a
// thread that posts to the dialog (the reader monitor a prompt stops).
// A dialog's procedure runs only on the thread that runs the dialog.
struct HeadlessHost::State {
  // Mutable so const readers such as pending() can take it.
  mutable std::mutex lock;
  std::condition_variable answered;  // a sent message was answered or dropped
  // Each runModal for a template takes that template's oldest script; a template without one fails
  // at once.
  std::map<int, std::deque<test::Script>> scripts;
  // Consumed one per openFile, oldest first.
  std::deque<std::pair<OpenFileOutcome, std::u16string>> fileAnswers;
  std::vector<OpenFileRequest> fileRequests;
  std::vector<std::string> failures;
  // Every dialog between its creation in runModal and its Destroy; the last one names the site of
  // dialogs opened inside it and is the focus window.
  std::vector<HeadlessDialog*> open;  // innermost last
  // Window ids are handed out by counting up from here, one per dialog run.
  WinId nextId = 0x10010;
  // Moves only in fireTimers, forward.
  std::uint64_t now = 0;  // virtual milliseconds
  // What center() centres on; a test may change it with setScreen.
  Rect screen{0, 0, 1024, 768};
  FakeKeyState keys;
};

// One dialog as held in memory: its controls, timers and queues of messages from other threads.
// The procedure's calls change the model directly; test::Session reads it and acts on it as the
// person would.
class HeadlessDialog final : public Dialog {
 public:
  HeadlessDialog(HeadlessHost& host, HeadlessHost::State& s, const ResourceModule& resources,
                 const DialogTemplate& tpl, Proc proc, WinId id, AskingSite site)
      : host_(host), s_(s), resources_(resources), tpl_(tpl), proc_(proc), id_(id), site_(std::move(site)) {
    // In pixels, from the template's dialog units.
    client_ = templateClientRect(tpl);
    title_.assign(tpl.caption);
    for (const ControlTemplate& c : tpl.controls) {
      // A second template entry with the same id reuses and overwrites the first entry's fields.
      Control& m = controls_[c.id];
      m.id = c.id;
      m.kind = c.kind;
      m.rect = controlRect(c);
      m.text.assign(c.text.begin(), c.text.end());
      m.shown = (c.style & kStyleHidden) == 0;
      m.enabled = (c.style & kStyleDisabled) == 0;
      m.readOnly = (c.style & kStyleReadOnly) != 0;
      // A password style shows '*' until the procedure sets another character.
      m.passwordChar = (c.style & kStylePassword) != 0 ? u'*' : 0;
      m.sorted = (c.style & kStyleSorted) != 0;
    }
  }

  // Dialog
  WinId window() const override { return id_; }
  int templateId() const override { return tpl_.id; }
  const ResourceModule& resources() const override { return resources_; }
  void setTitle(std::u16string_view title) override { title_.assign(title); }
  std::u16string title() const override { return title_; }
  Rect clientRect() const override { return client_; }
  void resizeClient(int w, int h) override {
    client_.w = w;
    client_.h = h;
  }
  void center() override {
    const Rect screen = s_.screen;
    // Example: a 287 x 206 client on the 1024 x 768 screen is placed at 369, 281.
    placement_ = Rect{screen.w / 2 - client_.w / 2, screen.h / 2 - client_.h / 2, client_.w, client_.h};
    shown_ = true;
  }
  void setTopmost(bool on) override { topmost_ = on; }
  // Only the first end counts; later results are ignored.
  void end(std::intptr_t result) override {
    if (!ended_) {
      ended_ = true;
      result_ = result;
    }
  }
  // Counts repaint requests only; drawing happens when a Session asks for paint().
  void invalidate(int) override { ++repaints_; }
  void setTimer(std::uint32_t id, std::uint32_t ms) override {
    // A 0 ms interval becomes 1, so each firing moves the clock forward and fireTimers cannot loop
    // at one instant.
    timers_[id] = Timer{ms == 0 ? 1 : ms, s_.now + (ms == 0 ? 1 : ms)};
  }
  void killTimer(std::uint32_t id) override { timers_.erase(id); }

  bool has(int id) const override { return controls_.count(id) != 0; }
  Rect itemRect(int id) const override {
    const Control* c = find(id);
    return c ? c->rect : Rect{};
  }
  void place(int id, Rect r) override {
    if (Control* c = find(id)) c->rect = r;
  }
  void setText(int id, std::u16string_view text) override {
    if (Control* c = find(id)) {
      WipedText fresh(text.begin(), text.end());
      c->text.swap(fresh);
      // New text puts the caret at its start.
      c->sel = Selection{0, 0};
    }
  }
  std::u16string text(int id) const override {
    const Control* c = find(id);
    return c ? std::u16string(c->text.begin(), c->text.end()) : std::u16string();
  }
  std::size_t copyText(int id, char16_t* out, std::size_t capacity) const override {
    // Writes at most capacity - 1 characters and a terminating 0; for example capacity 4 and text
    // "123456" copy "123" and return 3. With capacity 0 nothing is written.
    if (capacity == 0) return 0;
    const Control* c = find(id);
    const std::size_t n = c ? clampTo(c->text.size(), capacity - 1) : 0;
    for (std::size_t i = 0; i < n; ++i) out[i] = c->text[i];
    out[n] = 0;
    return n;
  }
  void setVisible(int id, bool on) override {
    if (Control* c = find(id)) c->shown = on;
  }
  bool visible(int id) const override {
    const Control* c = find(id);
    return c != nullptr && c->shown;
  }
  void setEnabled(int id, bool on) override {
    if (Control* c = find(id)) c->enabled = on;
  }
  void setReadOnly(int id, bool on) override {
    if (Control* c = find(id)) c->readOnly = on;
  }
  void setPasswordChar(int id, char16_t ch) override {
    if (Control* c = find(id)) c->passwordChar = ch;
  }
  void setLimit(int id, std::size_t chars) override {
    if (Control* c = find(id)) c->limit = chars;
  }
  Selection selection(int id) const override {
    const Control* c = find(id);
    return c ? c->sel : Selection{};
  }
  void setSelection(int id, Selection s) override {
    if (Control* c = find(id)) {
      const std::size_t n = c->text.size();
      // Both ends are clamped to the text; start may stay after end.
      c->sel = Selection{clampTo(s.start, n), clampTo(s.end, n)};
    }
  }
  void replaceSelection(int id, std::u16string_view text) override {
    if (Control* c = find(id)) replace(*c, text);
  }
  void setFocus(int id) override {
    // Focus moves only to a control the dialog has.
    if (has(id)) focus_ = id;
  }
  int focus() const override { return focus_; }
  void notifyEnable(int id, bool on) override {
    if (Control* c = find(id)) c->enableNotice = on;
  }
  void setFont(int id, const Font& font) override {
    if (Control* c = find(id)) {
      c->fontFace = std::u16string(font.face);
      c->fontHeight = font.height;
      c->fontWeight = font.weight;
    }
  }
  // No native toolkit here, so embedding always fails and the procedure must do without it.
  const char* nativeToolkit() const override { return nullptr; }
  bool embedNative(int, void*) override { return false; }

  void listAddColumn(int id, std::u16string_view header, int width) override {
    if (Control* c = findKind(id, ControlKind::List)) c->columns.push_back(Column{std::u16string(header), width});
  }
  int listColumnCount(int id) const override {
    const Control* c = findKind(id, ControlKind::List);
    return c ? static_cast<int>(c->columns.size()) : 0;
  }
  int listColumnWidth(int id, int column) const override {
    const Control* c = findKind(id, ControlKind::List);
    // An unknown list or a column out of range reads as width 0.
    if (c == nullptr || column < 0 || column >= static_cast<int>(c->columns.size())) return 0;
    return c->columns[static_cast<std::size_t>(column)].width;
  }
  void listSetColumnWidth(int id, int column, int width) override {
    Control* c = findKind(id, ControlKind::List);
    if (c == nullptr || column < 0 || column >= static_cast<int>(c->columns.size())) return;
    c->columns[static_cast<std::size_t>(column)].width = width;
  }
  int listAddRow(int id, std::intptr_t data) override {
    Control* c = findKind(id, ControlKind::List);
    if (c == nullptr) return -1;
    // The returned index is the row's place now; listSort may move it.
    c->rows.push_back(Row{data, {}, false});
    return static_cast<int>(c->rows.size()) - 1;
  }
  void listSetCell(int id, int row, int column, std::u16string_view text) override {
    Row* r = findRow(id, row);
    if (r == nullptr || column < 0) return;
    // Columns skipped on the way stay empty strings.
    if (r->cells.size() <= static_cast<std::size_t>(column)) r->cells.resize(static_cast<std::size_t>(column) + 1);
    r->cells[static_cast<std::size_t>(column)].assign(text);
  }
  int listRowCount(int id) const override {
    const Control* c = findKind(id, ControlKind::List);
    return c ? static_cast<int>(c->rows.size()) : 0;
  }
  std::intptr_t listRowData(int id, int row) const override {
    // The const_cast only reuses the lookup; nothing is changed.
    const Row* r = const_cast<HeadlessDialog*>(this)->findRow(id, row);
    return r ? r->data : 0;
  }
  void listSetMultiSelect(int id, bool on) override {
    if (Control* c = findKind(id, ControlKind::List)) c->multi = on;
  }
  void listSelect(int id, int row) override {
    Control* c = findKind(id, ControlKind::List);
    if (c == nullptr || row < 0 || row >= static_cast<int>(c->rows.size())) return;
    // In single selection the new row replaces any selected rows.
    if (!c->multi) {
      for (Row& r : c->rows) r.selected = false;
    }
    c->rows[static_cast<std::size_t>(row)].selected = true;
    c->mark = row;
  }
  int listSelectionMark(int id) const override {
    const Control* c = findKind(id, ControlKind::List);
    return c ? c->mark : -1;
  }
  std::vector<int> listSelectedRows(int id) const override {
    std::vector<int> out;
    if (const Control* c = findKind(id, ControlKind::List)) {
      for (std::size_t i = 0; i < c->rows.size(); ++i) {
        if (c->rows[i].selected) out.push_back(static_cast<int>(i));
      }
    }
    return out;
  }
  void listSort(int id, RowCompare compare, std::intptr_t ctx) override {
    Control* c = findKind(id, ControlKind::List);
    if (c == nullptr || compare == nullptr) return;
    // The mark follows its row's data through the sort; when several rows have that data, the last
    // of them after sorting gets the mark.
    const std::intptr_t markData = c->mark >= 0 ? c->rows[static_cast<std::size_t>(c->mark)].data : 0;
    const bool hadMark = c->mark >= 0;
    // Stable, so rows the compare calls equal keep their order.
    std::stable_sort(c->rows.begin(), c->rows.end(),
                     [&](const Row& a, const Row& b) { return compare(a.data, b.data, ctx) < 0; });
    if (hadMark) {
      for (std::size_t i = 0; i < c->rows.size(); ++i) {
        if (c->rows[i].data == markData) c->mark = static_cast<int>(i);
      }
    }
  }

  int comboAdd(int id, std::u16string_view text) override {
    Control* c = findKind(id, ControlKind::Combo);
    if (c == nullptr) return -1;
    auto at = c->items.end();
    if (c->sorted) {
      // In a sorted drop-down the entry goes after all entries equal to it, case folded; for
      // example "Banana" added to "apple", "cherry" lands at 1.
      at = std::upper_bound(c->items.begin(), c->items.end(), text,
                            [](std::u16string_view v, const std::u16string& e) { return itemLess(v, e); });
    }
    const int index = static_cast<int>(at - c->items.begin());
    c->items.insert(at, std::u16string(text));
    // Example: "cherry" chosen at 1 and "Banana" inserted at 1 moves the choice to 2, still
    // "cherry"; -1 stays -1.
    if (c->chosen >= index) ++c->chosen;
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
    Control* c = findKind(id, ControlKind::Combo);
    if (c == nullptr) return;
    // An index out of range clears the choice.
    c->chosen = index >= 0 && index < static_cast<int>(c->items.size()) ? index : -1;
  }
  int comboSelected(int id) const override {
    const Control* c = findKind(id, ControlKind::Combo);
    return c ? c->chosen : -1;
  }

  Control* findKind(int id, ControlKind kind) {
    Control* c = find(id);
    return c != nullptr && c->kind == kind ? c : nullptr;
  }
  const Control* findKind(int id, ControlKind kind) const {
    const Control* c = find(id);
    return c != nullptr && c->kind == kind ? c : nullptr;
  }
  Row* findRow(int id, int row) {
    Control* c = findKind(id, ControlKind::List);
    if (c == nullptr || row < 0 || row >= static_cast<int>(c->rows.size())) return nullptr;
    return &c->rows[static_cast<std::size_t>(row)];
  }

  // Host side, on the dialog's thread.
  // A Close the dialog leaves unanswered is Cancel, as in any dialog.
  std::intptr_t deliver(const Message& m) {
    // Every message the procedure gets goes through here, on the dialog's thread.
    const std::intptr_t answer = proc_(*this, m);
    // When the procedure neither answers a Close nor ends, a Command with 2 follows and its answer
    // is returned.
    if (m.code == MsgCode::Close && answer == 0 && !ended_) return proc_(*this, Message{MsgCode::Command, 2});
    return answer;
  }
  // Delivers what other threads sent, then what they posted, in the order
  // each came, until the dialog ended.
  void pumpPosted() {
    // Each round takes one message under the lock and delivers it without, so the procedure may
    // post or send to this dialog itself. Sent messages go before posted ones; whatever is left
    // when the dialog ends is settled by dropSent.
    while (!ended_) {
      std::shared_ptr<Sent> sent;
      Message posted{};
      {
        std::lock_guard<std::mutex> hold(s_.lock);
        if (!sent_.empty()) {
          sent = std::move(sent_.front());
          sent_.pop_front();
        } else if (!posted_.empty()) {
          posted = posted_.front();
          posted_.pop_front();
        } else {
          return;
        }
      }
      // A posted message's answer is not kept.
      if (!sent) {
        deliver(posted);
        continue;
      }
      const std::intptr_t answer = deliver(sent->message);
      {
        std::lock_guard<std::mutex> hold(s_.lock);
        // Answer and done are set together under the lock, so the waiting sender never sees done
        // without its answer.
        sent->answer = answer;
        sent->done = true;
      }
      s_.answered.notify_all();
    }
  }
  // The dialog ends: messages sent to it and not delivered are answered 0.
  // Under the host's lock.
  void dropSent() {
    // Marked done without an answer, so each waiting sender wakes with 0 once the host notifies.
    for (const std::shared_ptr<Sent>& sent : sent_) sent->done = true;
    sent_.clear();
    // Posted messages are never delivered after the end.
    posted_.clear();
  }
  void fireTimers(std::uint64_t until) {
    // Fires the earliest due timer at or before `until`, setting the clock to its due time, then
    // pumps what it posted, and repeats. A tie goes to the lower id. Example: a 1000 ms timer set
    // at 0, advanced by 2500, fires at 1000 and 2000 and leaves the clock at 2500.
    for (;;) {
      if (ended_) break;
      auto next = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.due <= until && (next == timers_.end() || it->second.due < next->second.due)) {
          next = it;
        }
      }
      if (next == timers_.end()) break;
      const std::uint32_t id = next->first;
      s_.now = next->second.due;
      // Rescheduled before delivery, so a procedure that kills or resets the timer while handling
      // it has the last word.
      next->second.due += next->second.interval;
      deliver(Message{MsgCode::Timer, id});
      pumpPosted();
    }
    // The clock reaches `until` even when nothing fired, and never goes back.
    if (s_.now < until) s_.now = until;
  }

  void replace(Control& c, std::u16string_view text) {
    const std::size_t n = c.text.size();
    // The selection is taken in either direction and clamped; for example "1234" with selection 3
    // to 1 and "x" gives "1x4" with the caret at 2.
    const std::size_t a = clampTo(std::min(c.sel.start, c.sel.end), n);
    const std::size_t b = clampTo(std::max(c.sel.start, c.sel.end), n);
    WipedText fresh;
    // Exactly the new length, so the text is built in one buffer.
    fresh.reserve(n - (b - a) + text.size());
    fresh.insert(fresh.end(), c.text.begin(), c.text.begin() + static_cast<std::ptrdiff_t>(a));
    fresh.insert(fresh.end(), text.begin(), text.end());
    fresh.insert(fresh.end(), c.text.begin() + static_cast<std::ptrdiff_t>(b), c.text.end());
    c.text.swap(fresh);
    c.sel = Selection{a + text.size(), a + text.size()};
  }

  Control* find(int id) {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : &it->second;
  }
  const Control* find(int id) const {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : &it->second;
  }

  HeadlessHost& host_;
  HeadlessHost::State& s_;
  const ResourceModule& resources_;
  const DialogTemplate& tpl_;
  Proc proc_;
  WinId id_;
  AskingSite site_;
  // The thread that constructed it, runModal's; send delivers directly only when called from this
  // thread.
  std::thread::id thread_ = std::this_thread::get_id();
  std::u16string title_;
  Rect client_;
  Rect placement_;
  bool shown_ = false;
  bool topmost_ = false;
  bool ended_ = false;
  // Stays -1 until the dialog ends.
  std::intptr_t result_ = -1;
  int focus_ = 0;
  int repaints_ = 0;
  std::map<int, Control> controls_;
  std::map<std::uint32_t, Timer> timers_;
  std::deque<Message> posted_;                // under the host's lock
  std::deque<std::shared_ptr<Sent>> sent_;   // under the host's lock
};

// ---------------------------------------------------------------- Session

namespace test {

int Session::templateId() const { return d_.templateId(); }
WinId Session::window() const { return d_.window(); }
// The title as a window shows it, with the asking site's name after the dialog's own.
std::u16string Session::title() const { return titleNamingSite(d_.title(), d_.site_); }
std::u16string Session::siteLine() const { return d_.site_.line; }
std::u16string Session::text(int id) const { return d_.text(id); }
// Hidden also when the control lies wholly outside the client area; for example a control at x 300
// in a 287-wide client is not visible, and so cannot be clicked.
bool Session::visible(int id) const {
  const Control* c = d_.find(id);
  if (c == nullptr || !c->shown) return false;
  const Rect client = d_.clientRect();
  return c->rect.x < client.w && c->rect.y < client.h && c->rect.x + c->rect.w > 0 &&
         c->rect.y + c->rect.h > 0;
}
bool Session::enabled(int id) const {
  const Control* c = d_.find(id);
  return c != nullptr && c->enabled;
}
bool Session::readOnly(int id) const {
  const Control* c = d_.find(id);
  return c != nullptr && c->readOnly;
}
char16_t Session::passwordChar(int id) const {
  const Control* c = d_.find(id);
  return c ? c->passwordChar : 0;
}
std::size_t Session::limit(int id) const {
  const Control* c = d_.find(id);
  return c ? c->limit : 0;
}
Selection Session::selection(int id) const { return d_.selection(id); }
int Session::focus() const { return d_.focus(); }
Rect Session::clientRect() const { return d_.clientRect(); }
Rect Session::itemRect(int id) const { return d_.itemRect(id); }
Rect Session::placement() const { return d_.placement_; }
bool Session::shown() const { return d_.shown_; }
bool Session::topmost() const { return d_.topmost_; }
int Session::repaints() const { return d_.repaints_; }

// Asks the procedure through CtlColor; only an answer with the kColourSet flag gives a colour, its
// low 24 bits.
std::optional<std::uint32_t> Session::background(int id) {
  const std::intptr_t answer = d_.deliver(Message{MsgCode::CtlColor, static_cast<std::uintptr_t>(id)});
  if ((answer & kColourSet) == 0) return std::nullopt;
  return static_cast<std::uint32_t>(answer & 0xFFFFFF);
}

// A fresh recording canvas per call, so each call returns only what this paint drew.
std::vector<DrawOp> Session::paint() {
  RecordingCanvas canvas;
  Message m{MsgCode::Paint};
  m.canvas = &canvas;
  m.rect = d_.clientRect();
  d_.deliver(m);
  return canvas.ops;
}

std::vector<DrawOp> Session::drawItem(int id) {
  RecordingCanvas canvas;
  const Control* c = d_.find(id);
  // Only owner-drawn buttons are drawn here, in the button's own coordinates.
  if (c == nullptr || c->kind != ControlKind::OwnerButton) return {};
  Message m{MsgCode::DrawItem, static_cast<std::uintptr_t>(id)};
  m.canvas = &canvas;
  m.rect = Rect{0, 0, c->rect.w, c->rect.h};
  d_.deliver(m);
  return canvas.ops;
}

// The first text the procedure draws on the button is taken as its label.
std::u16string Session::keyLabel(int id) {
  for (const DrawOp& op : drawItem(id)) {
    if (op.kind == DrawOp::Kind::Text) return op.text;
  }
  return {};
}

bool Session::click(int id) {
  // Refused, returning false, when the dialog ended or the control is hidden, outside the client
  // area or disabled.
  if (d_.ended_ || !visible(id) || !enabled(id)) return false;
  // Not null here, since visible() found the control.
  const Control* c = d_.find(id);
  if (c->kind != ControlKind::Button && c->kind != ControlKind::OwnerButton) return false;
  d_.deliver(Message{MsgCode::Command, static_cast<std::uintptr_t>(id)});
  // Pumped at once, so what the procedure posted while handling the click has happened when click
  // returns.
  d_.pumpPosted();
  return true;
}

void Session::type(std::u16string_view text) { type(d_.focus(), text); }

void Session::type(int id, std::u16string_view text) {
  Control* c = d_.find(id);
  if (c == nullptr || c->kind != ControlKind::Edit || d_.ended_) return;
  // Focus moves to the edit even when it then refuses the text.
  d_.focus_ = id;
  if (c->readOnly || !c->shown || !c->enabled) return;
  for (char16_t ch : text) {
    // Each character replaces the selection, so the selected characters do not count toward the
    // limit.
    const std::size_t selected = c->sel.end > c->sel.start ? c->sel.end - c->sel.start : c->sel.start - c->sel.end;
    // Example: limit 4 and "1234" with nothing selected gives 4 - 0 + 1 = 5, refused; with 2
    // selected, 3, accepted.
    if (c->limit != 0 && c->text.size() - selected + 1 > c->limit) continue;
    // The text changes without any message reaching the procedure.
    d_.replace(*c, std::u16string_view(&ch, 1));
  }
}

void Session::select(int id, Selection s) { d_.setSelection(id, s); }

// Each character clicks the visible owner-drawn button whose drawn label is exactly that
// character, searched in id order, so keys the procedure lays out in any order are still found.
// Stops with false at the first character with no such key or a refused click; earlier clicks stay
// done.
bool Session::pressOnscreen(std::u16string_view chars) {
  for (char16_t ch : chars) {
    int key = 0;
    for (const auto& [id, c] : d_.controls_) {
      // keyLabel makes the procedure draw the button again for every control tried.
      if (c.kind == ControlKind::OwnerButton && visible(id) && keyLabel(id) == std::u16string(1, ch)) {
        key = id;
        break;
      }
    }
    if (key == 0 || !click(key)) return false;
  }
  return true;
}

// Hover and leave are delivered without pumping posted messages.
void Session::hover(int id) { d_.deliver(Message{MsgCode::MouseMove, static_cast<std::uintptr_t>(id)}); }
void Session::leave(int id) { d_.deliver(Message{MsgCode::MouseLeave, static_cast<std::uintptr_t>(id)}); }

void Session::close() {
  if (d_.ended_) return;
  // Through deliver, so a Close the procedure ignores becomes a Command with 2.
  d_.deliver(Message{MsgCode::Close});
  d_.pumpPosted();
}

void Session::activateApp(bool active) {
  d_.deliver(Message{MsgCode::ActivateApp, active ? 1u : 0u});
}

void Session::advance(std::uint32_t ms) {
  // Messages already queued go first, then the timers due within `ms` of the virtual clock.
  d_.pumpPosted();
  d_.fireTimers(d_.s_.now + ms);
}

// The answer is the procedure's, returned after what it posted has been delivered.
std::intptr_t Session::send(const Message& message) {
  const std::intptr_t r = d_.deliver(message);
  d_.pumpPosted();
  return r;
}

// nullopt until the procedure calls notifyEnable on the control.
std::optional<bool> Session::enableNotice(int id) const {
  const Control* c = d_.find(id);
  return c ? c->enableNotice : std::nullopt;
}

std::optional<Font> Session::font(int id) const {
  const Control* c = d_.find(id);
  if (c == nullptr || !c->fontFace) return std::nullopt;
  // The face points into the control's stored string, so it is valid only while the dialog lives.
  return Font{*c->fontFace, c->fontHeight, c->fontWeight};
}

std::vector<Session::ListColumn> Session::columns(int id) const {
  std::vector<ListColumn> out;
  if (const Control* c = d_.findKind(id, ControlKind::List)) {
    for (const Column& col : c->columns) out.push_back(ListColumn{col.header, col.width});
  }
  return out;
}

std::u16string Session::cell(int id, int row, int column) const {
  const Row* r = const_cast<HeadlessDialog&>(d_).findRow(id, row);
  if (r == nullptr || column < 0 || static_cast<std::size_t>(column) >= r->cells.size()) return {};
  return r->cells[static_cast<std::size_t>(column)];
}

int Session::rowCount(int id) const { return d_.listRowCount(id); }
std::vector<int> Session::selectedRows(int id) const { return d_.listSelectedRows(id); }
int Session::selectionMark(int id) const { return d_.listSelectionMark(id); }
bool Session::multiSelect(int id) const {
  const Control* c = d_.findKind(id, ControlKind::List);
  return c != nullptr && c->multi;
}

// Adds to the selection only when asked and the list is multi-select; otherwise the row becomes
// the only one selected. No message reaches the procedure.
bool Session::selectRow(int id, int row, bool add) {
  Control* c = d_.findKind(id, ControlKind::List);
  if (c == nullptr || d_.ended_ || row < 0 || row >= static_cast<int>(c->rows.size())) return false;
  if (!add || !c->multi) {
    for (Row& r : c->rows) r.selected = false;
  }
  c->rows[static_cast<std::size_t>(row)].selected = true;
  c->mark = row;
  d_.focus_ = id;
  return true;
}

void Session::clearRows(int id) {
  if (Control* c = d_.findKind(id, ControlKind::List)) {
    for (Row& r : c->rows) r.selected = false;
    // The mark goes with the selection.
    c->mark = -1;
  }
}

bool Session::clickColumn(int id, int column) {
  if (d_.ended_ || column < 0 || column >= d_.listColumnCount(id)) return false;
  // The column goes as the message's third value.
  d_.deliver(Message{MsgCode::ColumnClick, static_cast<std::uintptr_t>(id), column});
  d_.pumpPosted();
  return true;
}

bool Session::activateRow(int id, int row) {
  // The row is selected alone before the procedure hears of the activation.
  if (!selectRow(id, row, false)) return false;
  d_.deliver(Message{MsgCode::RowActivate, static_cast<std::uintptr_t>(id), row});
  d_.pumpPosted();
  return true;
}

// Changes the width without telling the procedure.
void Session::dragColumn(int id, int column, int width) { d_.listSetColumnWidth(id, column, width); }

std::vector<std::u16string> Session::items(int id) const {
  const Control* c = d_.findKind(id, ControlKind::Combo);
  return c ? c->items : std::vector<std::u16string>{};
}
int Session::chosen(int id) const { return d_.comboSelected(id); }
bool Session::choose(int id, int index) {
  if (d_.ended_ || index < 0 || index >= d_.comboCount(id)) return false;
  // The choice changes without telling the procedure.
  d_.comboSelect(id, index);
  return true;
}

void Session::resize(int w, int h, std::uintptr_t how) {
  // The client size changes before the procedure gets Size with the new rectangle and `how`.
  d_.resizeClient(w, h);
  Message m{MsgCode::Size, how};
  m.rect = d_.clientRect();
  d_.deliver(m);
  d_.pumpPosted();
}

bool Session::ended() const { return d_.ended_; }
std::intptr_t Session::result() const { return d_.result_; }
// One key state for the host, shared by every dialog.
FakeKeyState& Session::keys() { return d_.s_.keys; }

}  // namespace test

// ---------------------------------------------------------------- Host

HeadlessHost::HeadlessHost() : s_(std::make_unique<State>()) {}
HeadlessHost::~HeadlessHost() = default;

// Returns -1 when the program ends, the turn is not held, the template or procedure is missing, or
// no script is queued for the template; otherwise the result the dialog ended with.
std::intptr_t HeadlessHost::runModal(const ResourceModule& resources, int templateId, Proc proc,
                                     WinId, void* param) {
  // Checked before the turn, so no call waits in line once the host ends.
  if (ending_.load()) return -1;
  // One dialog at a time, as on a display; a script's dialog inside its own
  // runs on the same thread and is part of it.
  const DialogTurn turn;
  // The turn is taken before the host's lock, so a wait for another dialog never holds it.
  if (!turn.held()) return -1;
  AskingSite site = askingSiteOfThread();
  test::Script script;
  std::unique_ptr<HeadlessDialog> dialog;
  {
    std::lock_guard<std::mutex> hold(s_->lock);
    const DialogTemplate* tpl = resources.findTemplate(templateId);
    if (tpl == nullptr || proc == nullptr) return -1;
    auto queued = s_->scripts.find(templateId);
    // A template without a script fails without its procedure ever running.
    if (queued == s_->scripts.end() || queued->second.empty()) return -1;  // nobody to answer
    script = std::move(queued->second.front());
    queued->second.pop_front();
    // A dialog opened inside another names the site its parent names.
    if (!site.named() && !s_->open.empty()) site = s_->open.back()->site_;
    // The id is counted up under the lock, so two threads never share one.
    dialog = std::make_unique<HeadlessDialog>(*this, *s_, resources, *tpl, proc, s_->nextId++, std::move(site));
    // In `open` before Init, so sends and posts from Init or other threads reach it.
    s_->open.push_back(dialog.get());
  }
  // `param` reaches the procedure as Init's third value.
  dialog->deliver(Message{MsgCode::Init, 0, reinterpret_cast<std::intptr_t>(param)});
  // A dialog that ends during Init never runs its script, and the popped script is dropped.
  dialog->pumpPosted();
  if (!dialog->ended_) {
    // The script stands for the person: the thread only waits meanwhile.
    const ThreadWait waiting(WaitKind::Person);
    // The Session refers to this dialog and is used only within this block.
    test::Session session(*dialog);
    script(session);
    // What the script's last action posted is delivered before the end is checked.
    dialog->pumpPosted();
  }
  if (!dialog->ended_) {
    recordFailure("the script of dialog " + std::to_string(templateId) +
                  " ended without ending its dialog");
    // Ending here makes the result -1, beside the recorded failure.
    dialog->end(-1);
  }
  // Destroy comes after the end, while the dialog is still in `open`.
  dialog->deliver(Message{MsgCode::Destroy});
  {
    std::lock_guard<std::mutex> hold(s_->lock);
    // Removed and drained in one hold of the lock, so no send can queue a message after the drain.
    std::erase(s_->open, dialog.get());
    dialog->dropSent();
  }
  // Wakes senders whose messages were dropped, so they return 0 at once rather than after a
  // dialog's life.
  s_->answered.notify_all();
  return dialog->result_;
}

// A message sent from the dialog's own thread (a procedure's, a script's)
// is delivered at once; from another thread it waits for the dialog's
// thread to deliver it, as the dialog's script goes on: at most until the
// dialog ends, and never longer than a dialog's life.
std::intptr_t HeadlessHost::send(WinId id, const Message& message) {
  std::unique_lock<std::mutex> hold(s_->lock);
  const auto it = std::find_if(s_->open.begin(), s_->open.end(), [&](HeadlessDialog* d) { return d->window() == id; });
  // An unknown or already closed window answers 0.
  if (it == s_->open.end()) return 0;
  HeadlessDialog* d = *it;
  if (d->thread_ == std::this_thread::get_id()) {
    // The lock is left before delivery, as the procedure may call the host again.
    hold.unlock();
    return d->deliver(message);
  }
  auto sent = std::make_shared<Sent>();
  sent->message = message;
  d->sent_.push_back(sent);
  // The wait is bounded by a dialog's life even when the dialog's thread never pumps.
  s_->answered.wait_for(hold, std::chrono::milliseconds(dialogLifeMs()), [&] { return sent->done; });
  // A timed-out message is withdrawn so it is not delivered later; when the dialog's thread has
  // already taken it, the shared Sent outlives this call and its answer is lost.
  if (!sent->done) std::erase(d->sent_, sent);  // never delivered now
  return sent->done ? sent->answer : 0;
}

// Posted messages wait for the dialog's thread to pump; false for a window not open.
bool HeadlessHost::post(WinId id, MsgCode code, std::uintptr_t w, std::intptr_t l) {
  std::lock_guard<std::mutex> hold(s_->lock);
  for (HeadlessDialog* d : s_->open) {
    if (d->window() == id) {
      d->posted_.push_back(Message{code, w, l});
      return true;
    }
  }
  return false;
}

OpenFileOutcome HeadlessHost::openFile(const OpenFileRequest& request, std::u16string& path) {
  std::lock_guard<std::mutex> hold(s_->lock);
  // The request is recorded even when no answer is queued, so a test can check what was asked.
  s_->fileRequests.push_back(request);
  // `path` is left as it was when the request fails.
  if (s_->fileAnswers.empty()) return OpenFileOutcome::Failed;
  auto answer = std::move(s_->fileAnswers.front());
  s_->fileAnswers.pop_front();
  path = std::move(answer.second);
  return answer.first;
}

// The innermost open dialog, or 0 when none is open.
WinId HeadlessHost::focusWindow() {
  std::lock_guard<std::mutex> hold(s_->lock);
  return s_->open.empty() ? 0 : s_->open.back()->window();
}

std::vector<WinId> HeadlessHost::toplevels() {
  std::lock_guard<std::mutex> hold(s_->lock);
  std::vector<WinId> ids;
  for (HeadlessDialog* d : s_->open) ids.push_back(d->window());
  return ids;
}

Rect HeadlessHost::screen() {
  std::lock_guard<std::mutex> hold(s_->lock);
  return s_->screen;
}

// The texts a person would read: the title with the site's name, the shown static, button and
// group texts in control id order, then the site line. Edits and lists are left out; an unknown
// window gives none.
std::vector<std::u16string> HeadlessHost::shownTexts(WinId id) {
  std::lock_guard<std::mutex> hold(s_->lock);
  std::vector<std::u16string> texts;
  for (HeadlessDialog* d : s_->open) {
    if (d->window() != id) continue;
    texts.push_back(titleNamingSite(d->title_, d->site_));
    for (const auto& [cid, c] : d->controls_) {
      const bool read = c.kind == ControlKind::Static || c.kind == ControlKind::Button || c.kind == ControlKind::Group;
      if (read && c.shown) texts.emplace_back(c.text.begin(), c.text.end());
    }
    if (d->site_.named()) texts.push_back(d->site_.line);
  }
  return texts;
}

KeyState& HeadlessHost::keyState() { return s_->keys; }
FakeKeyState& HeadlessHost::keys() { return s_->keys; }

void HeadlessHost::queue(int templateId, test::Script script) {
  std::lock_guard<std::mutex> hold(s_->lock);
  // Scripts for a template run in the order queued, one per dialog run.
  s_->scripts[templateId].push_back(std::move(script));
}

void HeadlessHost::queueOpenFile(OpenFileOutcome outcome, std::u16string path) {
  std::lock_guard<std::mutex> hold(s_->lock);
  s_->fileAnswers.emplace_back(outcome, std::move(path));
}

std::size_t HeadlessHost::pending() const {
  std::lock_guard<std::mutex> hold(s_->lock);
  // Unused file answers and scripts together; a test can check that every prepared answer was
  // used.
  std::size_t n = s_->fileAnswers.size();
  for (const auto& [id, q] : s_->scripts) n += q.size();
  return n;
}

void HeadlessHost::clearScripts() {
  std::lock_guard<std::mutex> hold(s_->lock);
  s_->scripts.clear();
  // Removes scripts not yet taken; a dialog already running keeps its script.
  s_->fileAnswers.clear();
}

std::vector<std::string> HeadlessHost::takeFailures() {
  std::lock_guard<std::mutex> hold(s_->lock);
  // Leaves the list empty, so each failure is reported once.
  return std::exchange(s_->failures, {});
}

void HeadlessHost::recordFailure(std::string what) {
  // Printed before the lock is taken.
  std::fprintf(stderr, "dialog host: %s\n", what.c_str());
  std::lock_guard<std::mutex> hold(s_->lock);
  s_->failures.push_back(std::move(what));
}

void HeadlessHost::setScreen(Rect screen) {
  std::lock_guard<std::mutex> hold(s_->lock);
  s_->screen = screen;
}

std::vector<OpenFileRequest> HeadlessHost::takeOpenFileRequests() {
  std::lock_guard<std::mutex> hold(s_->lock);
  return std::exchange(s_->fileRequests, {});
}

HeadlessHost& headlessHost() {
  // Never deleted, so it stays usable until the process exits.
  static HeadlessHost* instance = new HeadlessHost();  // lives as long as the process
  return *instance;
}

}  // namespace brix::ui
