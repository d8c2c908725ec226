#pragma once
// What the TAC transactions ask of the cardholder: the windows they show
// and the remove/re-insert prompt. The transactions own this interface;
// the component's windows implement it (defaultTransactionPrompts) and
// tests put their own.
#include <cstdint>
#include <string>

namespace brix::webatm {

class TransactionPrompts {
 public:
  // The card in `reader` is pulled out and put back: 0, or the prompt's
  // code (5070 cancelled, 5073 timed out, 5074, 5001 not shown).
  virtual int removeAndInsert(const char* reader, std::uint32_t times, std::uint32_t flags) = 0;
  // The on-screen PIN pad, with its 60-second countdown when `countdown`:
  // 0 with the PIN in `pin`, or the pad's code (5070, 5073, 5909).
  virtual int askPin(bool countdown, std::string& pin) = 0;
  // The reader-keypad instruction window, titled `title`, on its own thread
  // over the browser; it closes at endKeypadWindow() or after its countdown.
  virtual void startKeypadWindow(const std::u16string& title) = 0;
  // The operation ended (every way out of a transaction method).
  virtual void endKeypadWindow() = 0;
  // The transaction confirmation showing `message` while the card in
  // `reader` is pulled out and put back: 0 confirmed, 5070, 5073.
  virtual int confirmTransaction(const char* reader, const std::u16string& message) = 0;
  // The modal reader-keypad prompt titled `title`; its result is not used.
  virtual void keypadPrompt(const std::u16string& title) = 0;

 protected:
  ~TransactionPrompts() = default;
};

// The component's own windows.
TransactionPrompts& defaultTransactionPrompts();

}  // namespace brix::webatm
