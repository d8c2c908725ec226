#pragma once
// Script files for the headless host (BRIX_UI=script:<file>): one line per
// dialog, in the order the dialogs will open; '#' starts a comment.
//
//   28000 pad=135790 click=1      template id, then actions in order
//   28001 type=secret click=1
//   28000 close
//   open_file path=/home/me/a.pfx (or: open_file cancel)
//
// Actions: pad=<keys> (clicks the on-screen keys showing them), type=<text>
// (types at the focused field), type_painted (types the text the dialog
// paints, as a person reads a verification code), choose=<id>:<index> (picks
// an entry of a drop-down as it lists them), click=<id>, close,
// advance=<ms> (virtual time), caps=on|off (the Caps Lock state). An action that cannot be
// carried out is recorded as a failure; the dialog then ends with -1 like
// any dialog its script leaves open.
#include <string>
#include <string_view>

#include "platform/core/Export.h"
#include "platform/ui/HeadlessHost.h"

namespace brix::ui {

// Queues the file's lines on the host; false (with `error` set) when the
// file cannot be read or a line is malformed; nothing is queued then.
BRIX_API bool loadScriptFile(HeadlessHost& host, const std::string& path, std::string& error);
BRIX_API bool loadScriptText(HeadlessHost& host, std::string_view text, std::string& error);

}  // namespace brix::ui
