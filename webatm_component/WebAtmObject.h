#pragma once
// CBrixWebATMATL: the WebATM component's one class. It drives a financial
// chip card in a PC/SC reader behind the server-challenge gate: connect,
// PIN verify and change, accounts, records, serial and card random.
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "adapters/WebATMInterface.h"
#include "platform/ole/Server.h"
#include "token/ZQSCUtil.h"
#include "webatm_component/CardHolders.h"
#include "webatm_component/CardStatus.h"
#include "webatm_component/PinTries.h"
#include "webatm_component/TransactionPrompts.h"

namespace brix::webatm {

#define WEBATM_DECL(dir, kind, name) BRIX_ROW_CAT(WEBATM_DECL_, dir)(kind, name)
#define WEBATM_DECL_In(kind, name) BRIX_COMPONENT_IN_TYPE_##kind name
#define WEBATM_DECL_Ret(kind, name) BRIX_COMPONENT_RET_TYPE_##kind name

struct TacGroup;   // a GenerateTAC PCode group (adapters/WebATMTacRows.h)
struct TacMethod;  // a Do...TAC method's row (adapters/WebATMTacRows.h)

class WebAtmObject final
    : public ole::DispatchObject<WebAtmObject, component::IBrixWebATMATL>, public CardHolder {
 public:
  explicit WebAtmObject(ole::ServerModule& module);
  ~WebAtmObject();

#define BRIX_IN(kind, name) (In, kind, name)
#define BRIX_OPT(kind, name) (In, kind, name)
#define BRIX_RET(kind, name) (Ret, kind, name)
#define BRIX_METHOD(index, dispid, name, gate, mutex, status, keyCheck, ...) \
  ole::HRESULT name(BRIX_ROW_MAP_COMMA(WEBATM_DECL, __VA_ARGS__)) override;
#include "adapters/WebATMMethods.def"
#undef BRIX_METHOD
#undef BRIX_RET
#undef BRIX_OPT
#undef BRIX_IN

 private:
  // A method's turn on the object's connection: the object's card calls
  // run one at a time, and none while its connection gives way to another
  // site (giveWayIfIdle). A call that sent a card command counts as a card
  // step of the connection's holder when it ends.
  class CardCall;
  bool giveWayIfIdle() override;
  // 13 without a connection; 17 (as a card taken out) for the first card
  // call after the connection gave way to another site.
  int noConnection();

  // One command on the connection; the result and status word are logged.
  // Every command goes through here, and here the card's reset is handled:
  // on a connection where the application is not known to be selected (a
  // new one, the card put back, the card reset by another program) the
  // application is selected before the command, and a command that finds
  // the card reset renews the connection, selects and is sent once more.
  int transmit(const char* what, const unsigned char* command, std::uint32_t length,
               unsigned char* answer, std::uint32_t* answerLength, std::uint32_t* statusWord);
  // One command as it is, without the above.
  int exchange(const char* what, const unsigned char* command, std::uint32_t length,
               unsigned char* answer, std::uint32_t* answerLength, std::uint32_t* statusWord);
  int selectApplication(std::uint32_t* statusWord = nullptr);
  // The connection: opened to `reader` (3011, 3005 or 3999 as openCard) or
  // closed; either way nothing is known selected on it.
  int openConnection(const char* reader, bool exclusive);
  void closeConnection();
  // A connection just made is the calling page's hold on the card.
  void holdConnection(const char* reader);
  // Behind the gate and on the connection: the application selected, then
  // one read command whose answer of exactly `expected` bytes becomes hex
  // text (any other length is 5001).
  ole::HRESULT readAsHex(const char* what, const unsigned char* command, std::uint32_t length,
                         std::uint32_t expected, ole::BSTR* Ret);
  // A file id is at most two bytes.
  static constexpr std::size_t kFileIdMax = 2;
  int selectFile(std::span<const unsigned char> id, std::uint32_t* statusWord);
  int readRecord(int index, std::string& data, std::uint32_t* statusWord);
  // VERIFY with `pin` (keypad: the block all FF for an empty one); the
  // transaction status table's result, or kPinIsThePersons when a PIN the
  // page gave may not go to the card (PinTries.h). A right PIN keeps the
  // calling page's site for the component.
  int verify(const std::string& pin, PinFrom from, bool keypad, bool withoutRow6E00);
  static constexpr int kPinIsThePersons = -2;  // never a method's result
  // VERIFY with the page's PIN, or with one the person types on the PIN pad
  // (its countdown) when the page gave none or the card's tries are not the
  // page's to spend. `check` tells a PIN that may not be sent (0, or the
  // method's code) before it is.
  int verifyPageOrPersonPin(const std::string& pagePin, bool withoutRow6E00,
                            const std::function<int(const std::string&)>& check);
  // The card's further PIN tries: a VERIFY without data (ISO/IEC 7816-4:
  // 63 Cx, no try spent); -1 when the card does not say.
  int triesLeft();
  // The advanced-reader policy before a PIN step: m_bPinPadReader from the
  // bank's list, the list's exemption, the verification code (0x8000) and
  // the remove/re-insert prompt, which gets the flags in `replugMask`.
  int advancedReaderPolicy(const std::string& reader, const std::string& list, ole::INT iFlags,
                           ole::INT iReplugTime, std::uint32_t replugMask);
  ole::LONG record(ole::LONG result) { return m_lLastError = result; }

  // ---- TAC transactions (TacTransactions.cpp, GenerateTac.cpp) ----
 public:
  // The windows the transactions show; tests put their own.
  void setTransactionPrompts(TransactionPrompts& prompts) { prompts_ = &prompts; }
  struct TacFields;  // what a transaction method hands to the common steps
  // A Do...TAC method's key texts by name.
  using TacKeys = std::vector<std::pair<const char*, std::string>>;

 private:
  ole::LONG transaction(const TacMethod& row, const std::string& pin, const TacKeys& given);
  ole::LONG transaction(const TacFields& fields);
  ole::LONG generateTac(const TacGroup& group, const std::string& pin, const std::string& genTac,
                        const std::string& confirmData, int flags);
  // Empties m_szTAC and m_szTSN as a transaction starts, so that a failed
  // one never leaves the last one's TAC for GetTSAC and GetTSN.
  void forgetLastTac();
  // The TAC command over `data`: m_szTAC and m_szTSN from a full answer.
  int doGetTac(const std::string& data, StatusTable table);
  int doVerifyPin(const std::string& pin);
  // READ BINARY of the 16-byte serial; the transmission result.
  int readSerial(const char* title, std::string& serial, std::uint32_t* statusWord);
  // Releases the connection and opens a shared one to the same reader.
  int reconnect();
  TransactionPrompts* prompts_ = &defaultTransactionPrompts();

  int m_iCodePage = 0;
  ole::LONG m_lLastError = 0;
  ZQSCCard* m_pCard = nullptr;
  // The reader this object's ConnectCard connected to: its own, never
  // another page's (objects of many pages run side by side in one process).
  char m_szReaderName[256] = {};
  bool m_bExclusive = false;            // the connection's share mode
  bool m_bApplicationSelected = false;  // SELECT of the application answered 90 00 on it
  char m_szChallenge[40] = {};
  char m_szExpectedResponse[40] = {};
  bool m_bExpectedFromBuiltInValues = false;  // the pending challenge uses the built-in values
  char m_szTAC[40] = {};
  char m_szTSN[41] = {};  // up to 40 bytes and the terminator
  char m_szURL[1024] = {};
  bool m_bServerVerified = false;
  bool m_bEF1080Selected = false;
  // The PIN is typed on the reader's keypad. Kept between calls: the reader
  // policy and each TAC transaction set it, GenerateTAC and GetTAC follow it.
  bool m_bPinPadReader = false;
  std::mutex m_cardCall;       // held by a card call (CardCall) and by giveWayIfIdle
  bool m_bTakenAway = false;   // the connection gave way; the next card call hears it
  bool m_bCardStepped = false; // the running card call sent a command
};

class WebAtmObject::CardCall {
 public:
  explicit CardCall(WebAtmObject& object);
  ~CardCall();
  CardCall(const CardCall&) = delete;
  CardCall& operator=(const CardCall&) = delete;

 private:
  WebAtmObject& object_;
  std::lock_guard<std::mutex> lock_;
};

}  // namespace brix::webatm
