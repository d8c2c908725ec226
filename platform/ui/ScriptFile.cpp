/*
 * Parses a headless-host script in two passes. Every line is first parsed and syntax-checked into
 * a list, and only when all lines pass are they queued on the host, in file order. So a malformed
 * line leaves nothing queued. A dialog line becomes a closure that replays its actions on the test
 * session once that dialog opens; an open_file line queues a chooser outcome. At run time, an
 * action that fails, or any action after the dialog has ended, records one failure and drops that
 * line's remaining actions.
 */
#include "platform/ui/ScriptFile.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/core/Utf16.h"
#include "platform/ui/Canvas.h"

namespace brix::ui {

namespace {

struct Action {
  std::string name;
  std::string value;
};

// The whole text must be a decimal number: "12" passes, while "12a", "" and "+3" fail, since
// from_chars takes no leading plus. "-3" parses, so callers reject negatives themselves.
bool toNumber(std::string_view text, long& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Splits on whitespace, so no value can hold a space. "type=ab cd" gives two words, and "cd" is
// then rejected as an unknown action.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// choose=<id>:<index>
bool choice(std::string_view value, long& id, long& index) {
  // "3:0" gives id 3 and index 0; "3:", ":1" and "3" fail.
  const auto colon = value.find(':');
  return colon != std::string_view::npos && toNumber(value.substr(0, colon), id) &&
         toNumber(value.substr(colon + 1), index) && id >= 0 && index >= 0;
}

// Checks syntax only; whether the control or entry exists shows only when the dialog runs. pad and
// type accept any value, even an empty one.
bool checkAction(const Action& a) {
  long n = 0;
  long m = 0;
  if (a.name == "click" || a.name == "advance") return toNumber(a.value, n) && n >= 0;
  if (a.name == "pad" || a.name == "type") return true;
  if (a.name == "choose") return choice(a.value, n, m);
  if (a.name == "close" || a.name == "type_painted") return a.value.empty();
  if (a.name == "caps") return a.value == "on" || a.value == "off";
  return false;
}

void perform(HeadlessHost& host, test::Session& s, const std::vector<Action>& actions) {
  for (const Action& a : actions) {
    if (s.ended()) {
      host.recordFailure("script action '" + a.name + "' after the dialog ended");
      return;
    }
    // Starts true, so type, close, advance and caps never count as failures here.
    long n = 0;
    bool done = true;
    if (a.name == "pad") {
      done = s.pressOnscreen(utf8ToUtf16(a.value));
    } else if (a.name == "type") {
      s.type(utf8ToUtf16(a.value));
    } else if (a.name == "type_painted") {
      std::u16string painted;
      for (const DrawOp& op : s.paint()) {
        if (op.kind == DrawOp::Kind::Text) painted += op.text;
      }
      done = !painted.empty();
      if (done) s.type(painted);
    } else if (a.name == "choose") {
      long index = 0;
      // The value already passed checkAction at load time, so the results of these reparses are
      // not checked again.
      choice(a.value, n, index);
      done = s.choose(static_cast<int>(n), static_cast<int>(index));
    } else if (a.name == "click") {
      toNumber(a.value, n);
      done = s.click(static_cast<int>(n));
    } else if (a.name == "close") {
      s.close();
    } else if (a.name == "advance") {
      toNumber(a.value, n);
      s.advance(static_cast<std::uint32_t>(n));
    } else if (a.name == "caps") {
      // Stores the state directly instead of calling toggleCapsLock, so no toggle is counted.
      s.keys().on.store(a.value == "on");
    }
    if (!done) {
      host.recordFailure("script action '" + a.name + "' could not be carried out in dialog " +
                         std::to_string(s.templateId()));
      return;
    }
  }
}

}  // namespace

bool loadScriptText(HeadlessHost& host, std::string_view text, std::string& error) {
  struct Line {
    bool openFile = false;
    int templateId = 0;
    OpenFileOutcome outcome = OpenFileOutcome::Failed;
    std::string path;
    std::vector<Action> actions;
  };
  std::vector<Line> lines;
  std::istringstream in{std::string(text)};
  int number = 0;
  // number counts every line, blank and comment lines too, so the line in an error message matches
  // the file.
  for (std::string raw; std::getline(in, raw);) {
    ++number;
    const std::string where = "line " + std::to_string(number) + ": ";
    // '#' anywhere cuts the rest of the line, so no value can contain '#'.
    if (const auto hash = raw.find('#'); hash != std::string::npos) raw.erase(hash);
    const std::vector<std::string> w = words(raw);
    if (w.empty()) continue;
    Line line;
    if (w[0] == "open_file") {
      line.openFile = true;
      // open_file takes exactly one argument. "path=" with nothing after it is refused by the
      // length check.
      if (w.size() == 2 && w[1] == "cancel") {
        line.outcome = OpenFileOutcome::Cancelled;
      } else if (w.size() == 2 && w[1].rfind("path=", 0) == 0 && w[1].size() > 5) {
        line.outcome = OpenFileOutcome::Chosen;
        line.path = w[1].substr(5);
      } else {
        error = where + "open_file wants path=<file> or cancel";
        return false;
      }
    } else {
      long id = 0;
      // The template id must be a positive number, so "0 click=1" and "close" alone are errors.
      if (!toNumber(w[0], id) || id <= 0) {
        error = where + "a dialog template id or open_file must come first";
        return false;
      }
      line.templateId = static_cast<int>(id);
      for (std::size_t i = 1; i < w.size(); ++i) {
        const auto eq = w[i].find('=');
        // Splits at the first '=' only: "a=b=c" gives name "a" and value "b=c". A word without '='
        // gets an empty value, which close and type_painted require.
        Action a{w[i].substr(0, eq), eq == std::string::npos ? "" : w[i].substr(eq + 1)};
        if (!checkAction(a)) {
          error = where + "unknown or malformed action '" + w[i] + "'";
          return false;
        }
        line.actions.push_back(std::move(a));
      }
    }
    lines.push_back(std::move(line));
  }
  // Second pass, reached only when every line parsed.
  for (Line& line : lines) {
    if (line.openFile) {
      host.queueOpenFile(line.outcome, utf8ToUtf16(line.path));
    } else {
      // The host is captured by reference, so it must outlive the queued closures. The actions
      // move into the closure.
      host.queue(line.templateId, [&host, actions = std::move(line.actions)](test::Session& s) {
        perform(host, s, actions);
      });
    }
  }
  return true;
}

bool loadScriptFile(HeadlessHost& host, const std::string& path, std::string& error) {
  // Binary mode keeps the bytes as they are; the whole file is read before parsing starts.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read the script file " + path;
    return false;
  }
  std::ostringstream all;
  all << in.rdbuf();
  return loadScriptText(host, all.str(), error);
}

}  // namespace brix::ui
