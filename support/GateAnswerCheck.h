#pragma once
// The components' side of the limit on wrong challenge answers
// (platform/core/GateAnswerLimit.h): the page is the one whose request the
// calling thread serves (platform/core/CallingPage.h), counted by its site.
// A call made for no page (the object used in-process by its own host) is
// not limited: the service always names the page.
#include "platform/core/GateAnswerLimit.h"

namespace brix::support {

// True when the calling page's answer to the component may be compared now;
// false (and a log line with the wait left) while its site waits out wrong
// answers.
bool mayCompareAnswer(GateComponent component);

// Counts a compared answer for the calling page's site; a right one also
// tells the service that the page opened its session's gate, and whether
// with the component's built-in values, which anyone knows.
void recordAnswer(GateComponent component, bool right, bool builtInValues);

// The card or token took the calling page's PIN (typed by the person into a
// window that named the site, or given by the page): no page can make the
// person's PIN, so the site is kept for the component from now on, as by a
// right answer with the user's own values. A wrong PIN counts nothing here.
void keepCallingSiteForRightPin(GateComponent component);

// True when the calling page's site is kept for the component; false
// outside of a page's call.
bool callingSiteKept(GateComponent component);

}  // namespace brix::support
