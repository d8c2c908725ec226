/*
 * Delivers an instruction to a channel two ways, one after the other. First it serializes a
 * message and sends it as copy-data to the channel's endpoint, logging a missing window, a timeout
 * or a failure. Then it takes the instruction's Lock Mode mutex for the channel, holds it for
 * kLockModeHoldMs and releases it, so the receiver's poller sees one hold. The lock step runs even
 * when the message step failed.
 */
#include "runtime/IPCSender.h"

#include <chrono>
#include <string>
#include <thread>

#include "platform/core/NamedMutex.h"
#include "platform/core/Utf16.h"
#include "platform/ipc/MsgEndpoint.h"
#include "runtime/IPCReceiver.h"
#include "runtime/Message.h"
#include "runtime/Tool.h"

namespace brix::rt {
namespace {

constexpr const char* kSource = "Message.cpp";
constexpr std::size_t kWindowNameLogMax = 255;

}  // namespace

bool sendIPCMsgWin(const char* from, const char* to, const char* instruction,
                   const char* message) {
  if (from == nullptr) {
    logNullParameter("kcstrInputFrom", kSource, __LINE__);
    // A missing argument still returns true, so callers can't tell it from a delivered
    // instruction.
    return true;
  }
  if (to == nullptr) {
    logNullParameter("kcstrInputTo", kSource, __LINE__);
    return true;
  }
  if (instruction == nullptr) {
    logNullParameter("kcstrInputInstruction", kSource, __LINE__);
    return true;
  }
  logNormal("sendIPCMsgWin: ", "Windows API Mode");
  LumacrestMessagePtr m = createLumacrestMessage(from, to, instruction, message);
  // A null message gives empty text and takes the same "Create message fail" path.
  const std::string text = m ? serializeLumacrestMessage(*m) : std::string();
  if (text.empty()) {
    logWarning("sendIPCMsgWin: ", "Create message fail");
  } else {
    // The text with its terminator, as the copy-data record carries it.
    const std::string payload(text.c_str(), text.size() + 1);
    const auto sent = ipc::MsgEndpoint::sendCopyData(to, 0, payload, kCopyDataTimeoutMs);
    if (sent == ipc::MsgEndpoint::SendResult::NotFound) {
      logNormal("sendIPCMsgWin can't find window ", std::string(to).substr(0, kWindowNameLogMax).c_str());
    } else if (sent == ipc::MsgEndpoint::SendResult::Timeout ||
               sent == ipc::MsgEndpoint::SendResult::Error) {
      logWarning("sendIPCMsgWin: ", sent == ipc::MsgEndpoint::SendResult::Timeout
                                        ? "Send COPYDATA time out"
                                        : "Send COPYDATA fail");
    }
  }
  logNormal("sendIPCMsgWin: ", "Lock Mode");
  // Channel followed by instruction is the name the receiver's poller probes through
  // userMutexName(lockModeName(...)).
  const std::u16string name = utf8ToUtf16(lockModeName(to, instruction));
  std::unique_ptr<NamedMutex> lock = getMutexLock(name.c_str(), kLockModeHoldMs);
  // The 100 ms hold spans at least one 50 ms poller round; the sleep happens even when no lock was
  // obtained.
  std::this_thread::sleep_for(std::chrono::milliseconds(kLockModeHoldMs));
  if (lock) lock->release();
  return true;
}

}  // namespace brix::rt
