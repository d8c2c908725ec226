#pragma once
// A one-entry cache: a thread's last question to a function of a text that
// always gives the same answer to the same text, with that answer. A page
// sends the same Origin with each of its requests and each server thread
// serves its connections one request at a time, so a thread that keeps its
// last one (thread_local) works an origin out once per page, with no lock
// and no table to look up.
#include <optional>
#include <string>

namespace brix::service {

class TextSeenLast {
 public:
  // compute(text) (a std::optional<std::string>), or the answer kept from
  // the last call when `text` is the same; an answer is kept, a refusal not.
  template <typename Compute>
  std::optional<std::string> answerFromOneEntryCache(const char* text, Compute compute) {
    if (known_ && question_ == text) return answer_;
    std::optional<std::string> answer = compute(text);
    if (answer) {
      question_ = text;
      answer_ = *answer;
      known_ = true;
    }
    return answer;
  }

 private:
  std::string question_;
  std::string answer_;
  bool known_ = false;
};

}  // namespace brix::service
