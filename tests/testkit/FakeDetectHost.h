#pragma once
// A scripted dialog host for the remove/re-insert prompt. runModal() runs
// the procedure's Init, then works through the script: a step waits until
// the prompt shows its text (any text when empty) and then acts (unplug a
// device, tick the timer, press Cancel). Between steps it delivers the
// device changes that the watcher and the reader monitor post. A dialog
// that gets no event for 30 s ends with -1 and marks the host failed, so no
// test hangs.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "token/ZQDetect.h"

namespace brix::testkit {

class FakeDetectHost : public token::DetectHost {
 public:
  class Dialog;
  using Action = std::function<void(Dialog&, token::DetectDialogProc&)>;
  struct Step {
    std::u16string expect;
    Action action;
  };

  class Dialog : public token::DetectDialog, public token::DeviceChangeSink {
   public:
    void center() override { centered = true; }
    void setTopmost() override { topmost = true; }
    void invalidate() override { ++paints; }
    void setTimer(std::uint32_t ms) override { timerMs = ms; }
    void killTimer() override { timerMs = 0; }
    void end(int r) override {
      if (!ended) result = r;
      ended = true;
    }
    token::DeviceChangeSink& deviceChanges() override { return *this; }
    void messageBox(const std::string& text, const std::string& caption, std::uint32_t style) override {
      boxes.push_back(caption + ": " + text + " " + std::to_string(style));
    }
    void postDeviceChange() override {
      std::lock_guard lock(mutex_);
      ++posted_;
      wake_.notify_all();
    }
    // One posted change, or false after the bound.
    bool takePosted(std::chrono::seconds bound) {
      std::unique_lock lock(mutex_);
      if (!wake_.wait_for(lock, bound, [&] { return posted_ > 0; })) return false;
      --posted_;
      return true;
    }

    bool centered = false, topmost = false, ended = false;
    int paints = 0, result = 0;
    std::uint32_t timerMs = 0;
    std::vector<std::string> boxes;

   private:
    std::mutex mutex_;
    std::condition_variable wake_;
    int posted_ = 0;
  };

  // The dialog's timer fires once.
  static void tick(Dialog& d, token::DetectDialogProc& p) {
    if (d.timerMs == 0) return;
    d.timerMs = 0;
    p.onTimer(d);
  }
  static void cancel(Dialog& d, token::DetectDialogProc& p) { p.onCancel(d); }

  explicit FakeDetectHost(const token::ZQDetectState& state) : state_(state) {}

  int language() override { return language_; }
  void setLanguage(const char* name) override {
    languageCalls.emplace_back(name);
    language_ = std::string(name) == "english" ? ZQDETECT_ENGLISH : systemLanguage;
  }
  void messageBox(const std::string& text, std::uint32_t style) override {
    boxes.push_back(text + " " + std::to_string(style));
  }

  bool hasTemplate(int templateId) override { return templates.count(templateId) != 0; }
  int runModal(int templateId, token::DetectDialogProc& proc) override {
    opened.push_back(templateId);
    if (templates.count(templateId) == 0 || !display) return -1;
    Dialog d;
    proc.onInit(d);
    note();
    while (!d.ended) {
      if (next_ < script.size() && (script[next_].expect.empty() || script[next_].expect == state_.promptText)) {
        const Action action = script[next_++].action;
        action(d, proc);
        note();
        continue;
      }
      if (!d.takePosted(std::chrono::seconds(30))) {
        failed = true;
        d.end(-1);
        break;
      }
      proc.onDeviceChange(d);
      note();
    }
    dialogBoxes.insert(dialogBoxes.end(), d.boxes.begin(), d.boxes.end());
    lastTopmost = d.topmost;
    return d.result;
  }

  std::set<int> templates = {30010, 30011, 30013};
  bool display = true;  // false: no dialog can be shown
  int systemLanguage = ZQDETECT_ENGLISH;
  std::vector<Step> script;
  std::vector<std::u16string> shown;  // each text the prompt showed, in order
  std::vector<int> opened;
  std::vector<std::string> languageCalls, boxes, dialogBoxes;
  bool failed = false;
  bool lastTopmost = false;

  void setLanguageNow(int language) { language_ = language; }

 private:
  void note() {
    if (!state_.promptText.empty() && (shown.empty() || shown.back() != state_.promptText))
      shown.push_back(state_.promptText);
  }

  const token::ZQDetectState& state_;
  int language_ = 0;
  std::size_t next_ = 0;
};

}  // namespace brix::testkit
