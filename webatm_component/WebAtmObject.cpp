/*
 * Implements the WebATM object's scripted methods over one smart-card connection. A page must
 * first pass the server gate (GetServerAuth, then VerifyServerResponse, which sets
 * m_bServerVerified) before the card methods do anything. ConnectCard then opens an exclusive
 * connection registered with CardHolders, which may later take an idle connection away through
 * giveWayIfIdle. Card methods hold a CardCall for their whole run and send every command through
 * transmit. transmit selects the application first when m_bApplicationSelected is false and renews
 * the connection once after a card reset. Methods return S_OK and give their code through the out
 * parameter, many also through record for GetErrorCode.
 */
#include "webatm_component/WebAtmObject.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/core/CallingPage.h"
#include "platform/core/Folders.h"
#include "platform/core/Wipe.h"
#include "platform/ole/SafeArray.h"
#include "platform/pcsc/PcscCodes.h"
#include "platform/ui/ModuleVersion.h"
#include "support/GateAnswerCheck.h"
#include "support/ZQConvert.h"
#include "support/ZQDialogs.h"
#include "support/ZQFileVersion.h"
#include "support/ZQLog.h"
#include "token/ZQDetect.h"
#include "token/ZQDetectAdvanced.h"
#include "token/ZQXCAPI.h"
#include "webatm_component/CardAccess.h"
#include "webatm_component/CardClock.h"
#include "webatm_component/CardStatus.h"
#include "webatm_component/ServerChallenge.h"
#include "webatm_component/TransactionDialogs.h"

namespace brix::webatm {

using namespace brix::ole;

namespace {

constexpr int kLogDebug = 4;

// Key texts of the advanced-reader list.
constexpr const char* kAdvancedId1 = "6E44192A-7B51-07FF-0B98-EDA9690F4994";
constexpr const char* kAdvancedId2 = "BrixWebATM";

// SELECT by AID with Lc 8. transmit compares commands byte for byte with this array to recognise a
// selection.
constexpr unsigned char kSelectAid[] = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00,
                                        0x00, 0x01, 0x72, 0x95, 0x00, 0x01, 0x00};
constexpr unsigned char kGetChallenge[] = {0x00, 0x86, 0x00, 0x00, 0x08};
// File ids selected by GetAccount (kAccountFile) and ChangePIN (kPinFile).
constexpr unsigned char kAccountFile[] = {0x10, 0x01};
constexpr unsigned char kPinFile[] = {0x00, 0xC2};

}  // namespace

WebAtmObject::WebAtmObject(ServerModule& module)
    : DispatchObject(module, component::IID_IBrixWebATMATL) {}

WebAtmObject::~WebAtmObject() { closeConnection(); }

// Holds m_cardCall for the whole method and clears m_bCardStepped; exchange sets it when a command
// goes to the card.
WebAtmObject::CardCall::CardCall(WebAtmObject& object) : object_(object), lock_(object.m_cardCall) {
  object_.m_bCardStepped = false;
}

// Only a call that sent a command to a card that is still open refreshes the holder's last-use
// time, so calls that stop before the card leave the idle clock running.
WebAtmObject::CardCall::~CardCall() {
  if (object_.m_bCardStepped && object_.m_pCard != nullptr) {
    CardHolders::process().used(object_, cardClockMs());
  }
}

// Called through CardHolders on behalf of another site. try_to_lock means a connection in use by a
// running method is never taken, and false tells the caller so.
bool WebAtmObject::giveWayIfIdle() {
  const std::unique_lock call(m_cardCall, std::try_to_lock);
  if (!call.owns_lock()) return false;
  ZQLOG(kLogDebug, "the card connection, unused for %lld s, gives way to another site",
        static_cast<long long>(CardHolders::kIdleMs / 1000));
  ZQSCReleaseCard(m_pCard);
  m_pCard = nullptr;
  m_bApplicationSelected = false;
  // Marks the loss, so the next card method reports ZQSC_CARD_REMOVED once instead of the plain
  // no-connection code.
  m_bTakenAway = true;
  return true;
}

// The first call after giveWayIfIdle returns ZQSC_CARD_REMOVED and clears the mark; later calls
// return kNoConnection.
int WebAtmObject::noConnection() {
  if (!m_bTakenAway) return kNoConnection;
  m_bTakenAway = false;
  return ZQSC_CARD_REMOVED;
}

int WebAtmObject::exchange(const char* what, const unsigned char* command, std::uint32_t length,
                           unsigned char* answer, std::uint32_t* answerLength,
                           std::uint32_t* statusWord) {
  *statusWord = 0;
  *answerLength = kAnswerSpace;
  // Set before sending, so CardCall's destructor counts even a failed exchange as use of the card.
  m_bCardStepped = true;
  const int rc = sendRawAPDU(m_pCard, command, length, answer, answerLength, statusWord);
  ZQLOG(kLogDebug, "%s rtn %d uiSW12 0x%X", what, rc, *statusWord);
  return rc;
}

// A reset card (put back, powered again, reset by another program) has the
// MF as its current DF and nothing of the application selected or verified
// (ISO/IEC 7816-4), so every command there would be refused until the
// application is selected again: that is done here, before the command,
// whatever method sends it. The smart-card service refuses every command
// on a connection whose card was reset, before it reaches the card, until
// the connection is renewed; so after renewing, the same command is sent
// once more.
int WebAtmObject::transmit(const char* what, const unsigned char* command, std::uint32_t length,
                           unsigned char* answer, std::uint32_t* answerLength,
                           std::uint32_t* statusWord) {
  // Only an exact copy of kSelectAid counts as a selection. This also keeps selectApplication's
  // own transmit from selecting again recursively.
  const bool selecting = length == sizeof kSelectAid && std::memcmp(command, kSelectAid, length) == 0;
  int rc = kOk;
  // At most two passes. The second runs only after ZQSC_CARD_RESET on the first pass and a
  // successful reopen.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!selecting && !m_bApplicationSelected) {
      ZQLOG(kLogDebug, "%s: the application first, on a new connection or a reset card", what);
      rc = selectApplication(statusWord);
      if (rc != kOk) {
        *answerLength = 0;
        return rc;
      }
    }
    rc = exchange(what, command, length, answer, answerLength, statusWord);
    // A selection records its own outcome; any other command leaves the flag as the last selection
    // set it.
    if (selecting) m_bApplicationSelected = rc == ZQSC_OK;
    if (rc != ZQSC_CARD_RESET || attempt > 0) break;
    ZQLOG(kLogDebug, "%s: the card was reset, the connection is renewed", what);
    const bool exclusive = m_bExclusive;
    // Clears m_bApplicationSelected, so the second pass selects the application before sending the
    // command again. The reopen keeps the earlier exclusive mode.
    closeConnection();
    // When the reopen fails, the reset code from the first pass is returned.
    if (openConnection(m_szReaderName, exclusive) != kOk) break;
  }
  return rc;
}

// statusWord may be null; otherwise it receives the SELECT's status word.
int WebAtmObject::selectApplication(std::uint32_t* statusWord) {
  unsigned char answer[kAnswerSpace] = {};
  std::uint32_t n = 0;
  std::uint32_t sw = 0;
  const int rc = transmit("SELECT AID", kSelectAid, sizeof kSelectAid, answer, &n, &sw);
  if (statusWord != nullptr) *statusWord = sw;
  return rc;
}

int WebAtmObject::selectFile(std::span<const unsigned char> id, std::uint32_t* statusWord) {
  // SELECT EF: 00 A4 02 00, Lc, the file id.
  unsigned char command[5 + kFileIdMax] = {0x00, 0xA4, 0x02, 0x00, static_cast<unsigned char>(id.size())};
  // Lc is the id's length. The buffer has room for ids up to kFileIdMax bytes, and SelectEF
  // refuses longer ones.
  std::memcpy(command + 5, id.data(), id.size());
  unsigned char answer[kAnswerSpace] = {};
  std::uint32_t n = 0;
  return transmit("SELECT EF", command, static_cast<std::uint32_t>(5 + id.size()), answer, &n, statusWord);
}

int WebAtmObject::readRecord(int index, std::string& data, std::uint32_t* statusWord) {
  // P1 is the record number taken modulo 256, so index 257 reads record 1. P2 4 reads by that
  // number in the current file, and Le 0 asks for the whole record.
  const unsigned char command[] = {0x00, 0xB2, static_cast<unsigned char>(index & 0xFF), 0x04,
                                   0x00};
  unsigned char answer[kAnswerSpace] = {};
  std::uint32_t n = 0;
  const int rc = transmit("READ RECORD", command, sizeof command, answer, &n, statusWord);
  // data is assigned only on success; otherwise it keeps what the caller had.
  if (rc == 0) data.assign(reinterpret_cast<const char*>(answer), n);
  return rc;
}

// Sends VERIFY with an 8-byte PIN block. With keypad set and no PIN, the block is eight 0xFF bytes
// instead of an encoded PIN.
int WebAtmObject::verify(const std::string& pin, PinFrom from, bool keypad, bool withoutRow6E00) {
  unsigned char command[13] = {0x00, 0x20, 0x00, 0x10, 0x08};
  unsigned char block[8];
  if (keypad && pin.empty()) {
    std::memset(block, 0xFF, sizeof block);
  } else {
    const int rc = pinBlock(pin, block);
    // A PIN that pinBlock rejects returns before anything is sent.
    if (rc != kOk) return rc;
  }
  std::memcpy(command + 5, block, sizeof block);
  secureZero(block, sizeof block);
  unsigned char answer[kAnswerSpace] = {};
  std::uint32_t n = 0;
  std::uint32_t sw = 0;
  int rc = kOk;
  {
    // The PinStep, scoped to this block, decides whether the card's tries may be spent on this
    // PIN, and records the card's answer. triesLeft is handed to it as a callback.
    PinStep step(m_szReaderName, from, !callingPageSite().empty());
    if (!step.mayGo(support::callingSiteKept(GateComponent::WebAtm), [this] { return triesLeft(); })) {
      secureZero(command, sizeof command);
      ZQLOG(kLogDebug, "VERIFY: the card refused a PIN since its last right one: the person types it");
      return kPinIsThePersons;
    }
    rc = transmit("VERIFY", command, sizeof command, answer, &n, &sw);
    secureZero(command, sizeof command);
    // Only answers that came from the card, OK or a status word, are recorded as its verdict.
    if (rc == ZQSC_OK || rc == ZQSC_STATUS_WORD) step.answered(pinAnswerOf(sw));
  }
  // Only a right PIN lets the calling site be kept.
  if (rc == ZQSC_OK && pinAnswerOf(sw) == PinAnswer::Right) {
    support::keepCallingSiteForRightPin(GateComponent::WebAtm);
  }
  return statusResult(withoutRow6E00 ? StatusTable::TransactionNo6E00 : StatusTable::Transaction,
                      rc, sw);
}

// A page PIN is checked and tried first. The person is asked on the counting pad only when there
// is no page PIN or the result is kPinIsThePersons. For example, a page PIN "12" fails
// pinLengthCheck, and kBadPinLength is returned without asking.
int WebAtmObject::verifyPageOrPersonPin(const std::string& pagePin, bool withoutRow6E00,
                                        const std::function<int(const std::string&)>& check) {
  int rc = kPinIsThePersons;
  if (!pagePin.empty()) {
    rc = check(pagePin);
    if (rc == kOk) rc = verify(pagePin, PinFrom::Page, false, withoutRow6E00);
  }
  if (rc != kPinIsThePersons) return rc;
  PinText typed;
  rc = prompts_->askPin(true, typed.value);
  if (rc == kOk) rc = check(typed.value);
  if (rc == kOk) rc = verify(typed.value, PinFrom::Person, false, withoutRow6E00);
  return rc;
}

// VERIFY without data asks the card for its remaining tries. Only a status-word answer carries
// them; anything else gives -1.
int WebAtmObject::triesLeft() {
  static constexpr unsigned char kAskTries[] = {0x00, 0x20, 0x00, 0x10};
  unsigned char answer[kAnswerSpace] = {};
  std::uint32_t n = 0;
  std::uint32_t sw = 0;
  const int rc = transmit("VERIFY without data", kAskTries, sizeof kAskTries, answer, &n, &sw);
  return rc == ZQSC_STATUS_WORD ? triesLeftOf(sw) : -1;
}

// Sets m_bPinPadReader when any ';'-separated name in the decrypted list occurs inside the reader
// name. It then lets ZQCrypto_CheckFlag adjust the flags and runs the verification-code and
// remove/re-insert prompts the flags ask for.
int WebAtmObject::advancedReaderPolicy(const std::string& reader, const std::string& list, INT iFlags,
                                       INT iReplugTime, std::uint32_t replugMask) {
  m_bPinPadReader = false;
  // An empty list names no reader: nothing is exempted, nothing to decrypt.
  if (!list.empty()) {
    ZQXCAPIBlob bytes{0, nullptr};
    int rc = ZQXCAPI_Decode(list.data(), static_cast<int>(list.size()), &bytes, nullptr);
    if (rc != 0) return rc;
    char* plain = nullptr;
    rc = DecryptMessage(kAdvancedId1, kAdvancedId2, bytes.data, bytes.length, &plain);
    ZQXCAPI_Free(bytes.data);
    if (rc != 0) return rc;
    std::string_view names(plain);
    // For the list "ABC;;XYZ" and the reader "Maker XYZ 1", the empty piece is skipped and "XYZ"
    // matches as a substring.
    while (!names.empty()) {
      const std::size_t end = names.find(';');
      const std::string_view piece = names.substr(0, end);
      if (!piece.empty() && reader.find(piece) != std::string::npos) m_bPinPadReader = true;
      if (end == std::string_view::npos) break;
      names.remove_prefix(end + 1);
    }
    std::free(plain);
  }

  // A reader of the list in use needs neither the verification code nor
  // the remove/re-insert prompt.
  auto flags = static_cast<std::uint32_t>(iFlags);
  ZQLOG(kLogDebug, "reader '%s' list '%s' iFlags 0x%X", reader.c_str(), list.c_str(), flags);
  int rc = ZQCrypto_CheckFlag(kAdvancedId1, kAdvancedId2, 0, reader.c_str(), list.c_str(), &flags);
  ZQLOG(kLogDebug, "ZQCrypto_CheckFlag rtn %d iFlags 0x%X", rc, flags);
  if (rc != 0) return rc;
  // Bit 0x8000 shows UI_CaptchaDlg, which is passed the flags' 0x100000 bit.
  if ((flags & 0x8000) != 0) {
    rc = UI_CaptchaDlg(static_cast<int>(flags & 0x100000), 1);
    if (rc != 0) return rc;
  }
  // The remove/re-insert prompt runs when either bit of 0x30000 is set and 0x8000000 is clear, and
  // its result becomes the method's. replugMask chooses which flag bits the prompt gets.
  if ((flags & 0x30000) != 0 && (flags & 0x8000000) == 0) {
    rc = ZQCrypto_DetectRemoveAndInsert("", reader.c_str(), static_cast<std::uint32_t>(iReplugTime),
                                        flags & replugMask);
  }
  return rc;
}

// ---- gate -------------------------------------------------------------------

HRESULT WebAtmObject::GetServerAuth(BSTR* auth) {
  std::string challenge;
  std::string expected;
  const ChallengeSettings settings = readChallengeSettings(folders::windowsDir() + "/BrixWebATM.ini");
  if (!makeServerChallenge(settings, challenge, expected)) {
    // An empty expected response makes VerifyServerResponse refuse every answer until a new
    // challenge is built.
    m_szExpectedResponse[0] = '\0';
    ZQLOG(1, "CBrixWebATMATL::GetServerAuth the challenge could not be built");
    record(kFailed);
    return S_OK;
  }
  std::snprintf(m_szChallenge, sizeof m_szChallenge, "%s", challenge.c_str());
  std::snprintf(m_szExpectedResponse, sizeof m_szExpectedResponse, "%s", expected.c_str());
  // Whether the settings equal the built-in ones is passed along when the answer is recorded.
  m_bExpectedFromBuiltInValues = support::sameChallengeValues(settings, defaultChallengeSettings());
  if (auth != nullptr) *auth = textResult(m_iCodePage, m_szChallenge);
  record(kOk);
  return S_OK;
}

// An empty answer gives kBadArgument and keeps the pending challenge. With no pending challenge
// the result is kServerAnswerWrong. Otherwise the answer is compared only when mayCompareAnswer
// allows it.
HRESULT WebAtmObject::VerifyServerResponse(BSTR bResponse, INT* Ret) {
  const std::string answer = text950(bResponse);
  LONG rc = kOk;
  if (answer.empty()) {
    rc = kBadArgument;
  } else if (m_szExpectedResponse[0] == '\0') {
    rc = kServerAnswerWrong;
  } else {
    if (!support::mayCompareAnswer(GateComponent::WebAtm)) {
      rc = kServerAnswerWrong;
    } else {
      // For an expected "ABCD" and the answer "ABC", diff starts at 1 for the length, and the
      // missing fourth byte is compared with 0.
      const std::size_t n = std::strlen(m_szExpectedResponse);
      // Compared without stopping at the first difference.
      unsigned diff = answer.size() != n ? 1u : 0u;
      for (std::size_t i = 0; i < n; ++i) {
        diff |= static_cast<unsigned char>(m_szExpectedResponse[i]) ^
                static_cast<unsigned char>(i < answer.size() ? answer[i] : 0);
      }
      support::recordAnswer(GateComponent::WebAtm, diff == 0, m_bExpectedFromBuiltInValues);
      if (diff == 0) {
        m_bServerVerified = true;
      } else {
        rc = kServerAnswerWrong;
      }
    }
    // A challenge takes one answer, right, wrong or refused uncompared while
    // the origin waits: a replay or a second guess needs a new challenge.
    secureZero(m_szExpectedResponse, sizeof m_szExpectedResponse);
  }
  ZQLOG(kLogDebug, "CBrixWebATMATL::VerifyServerResponse rtn %ld", static_cast<long>(rc));
  if (Ret != nullptr) *Ret = record(rc);
  return S_OK;
}

// Only reports whether the gate was passed. When it was not, the URL is kept in m_szURL and
// kServerAnswerWrong is returned.
HRESULT WebAtmObject::VerifyURL(BSTR bOutURL, INT /*iFlags*/, INT* Ret) {
  LONG rc = kOk;
  if (!m_bServerVerified) {
    std::snprintf(m_szURL, sizeof m_szURL, "%s", text950(bOutURL).c_str());
    rc = kServerAnswerWrong;
  }
  if (Ret != nullptr) *Ret = record(rc);
  return S_OK;
}

// ---- connection -------------------------------------------------------------

int WebAtmObject::openConnection(const char* reader, bool exclusive) {
  // Any earlier connection is released first, so its holder entry never outlives it.
  closeConnection();
  m_bExclusive = exclusive;
  const int rc = openCard(reader, exclusive, &m_pCard);
  // Registers the connection whenever openCard produced a card handle, even when it returned an
  // error.
  holdConnection(reader);
  return rc;
}

void WebAtmObject::holdConnection(const char* reader) {
  if (m_pCard != nullptr) CardHolders::process().held(*this, reader, callingPageSite(), cardClockMs());
}

void WebAtmObject::closeConnection() {
  // First out of the holders: from then on no other site's ConnectCard
  // touches this connection.
  CardHolders::process().released(*this);
  ZQSCReleaseCard(m_pCard);
  m_pCard = nullptr;
  // A new connection starts with nothing selected, so transmit selects the application again.
  m_bApplicationSelected = false;
}

// Opens exclusively, and only after the gate. Before that, CardHolders may make way for this site
// on the reader, given a predicate telling whether a site answered the gate right.
HRESULT WebAtmObject::ConnectCard(BSTR readerName, LONG* ReturnVal) {
  const CardCall call(*this);
  const std::string reader = text950(readerName);
  LONG rc = kOk;
  if (reader.empty()) {
    rc = kBadArgument;
  } else if (!m_bServerVerified) {
    rc = kGateClosed;
  } else {
    m_bTakenAway = false;
    CardHolders::process().makeWayFor(*this, reader, callingPageSite(), cardClockMs(), [](const std::string& site) {
      return gateAnswerLimit().answeredRight(GateComponent::WebAtm, site);
    });
    rc = openConnection(reader.c_str(), true);
    // The reader name is kept only on success; transmit's reopen and VerifyPIN open it again.
    if (rc == kOk) std::snprintf(m_szReaderName, sizeof m_szReaderName, "%s", reader.c_str());
  }
  ZQLOG(kLogDebug, "CBrixWebATMATL::ConnectCard rtn %ld", static_cast<long>(rc));
  if (ReturnVal != nullptr) *ReturnVal = record(rc);
  return S_OK;
}

HRESULT WebAtmObject::DisconnectCard(LONG* ReturnVal) {
  const CardCall call(*this);
  closeConnection();
  // Clears the taken-away mark, so the next card method reports kNoConnection rather than a
  // removed card.
  m_bTakenAway = false;
  if (ReturnVal != nullptr) *ReturnVal = record(kOk);
  return S_OK;
}

HRESULT WebAtmObject::GetCardStatus(INT* Ret) {
  const CardCall call(*this);
  INT rc = kNoConnection;
  if (m_pCard != nullptr) {
    const std::uint32_t state = m_pCard->cardState;
    // pcsc-lite leaves a connected card "negotiable" even with its protocol
    // in use; with an active protocol it is as ready as "specific".
    const bool ready = state == pcsc::kSpecific ||
                       (state == pcsc::kNegotiable && m_pCard->dwActiveProtocol != 0);
    // Ready gives kOk, a state below kSpecific gives kNoCard, and any other state gives
    // kNoConnection. Nothing is recorded, so GetErrorCode keeps the previous code.
    rc = ready ? kOk : state < pcsc::kSpecific ? kNoCard : kNoConnection;
  }
  if (Ret != nullptr) *Ret = rc;
  return S_OK;
}

HRESULT WebAtmObject::GetReaderList(VARIANT* rtns) {
  char* readers = nullptr;
  std::uint32_t length = 0;
  const int listed = ZQSCListReaders(nullptr, &readers, &length);
  if (listed != 0) {
    record(listed);
    return S_OK;
  }
  std::vector<std::string> names;
  // The readers come as NUL-separated names ending at an empty name or at length: "A\0B\0\0" gives
  // A and B.
  for (std::uint32_t i = 0; i < length && readers[i] != '\0';) {
    names.emplace_back(readers + i);
    i += static_cast<std::uint32_t>(names.back().size()) + 1;
  }
  std::free(readers);
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(names.size()));
  if (psa == nullptr) {
    record(kNoMemory);
    return S_OK;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    // SafeArrayPutElement stores its own copy of the element in the array.
    Variant element;
    element.get()->vt = VT_BSTR;
    element.get()->bstrVal = textResult(m_iCodePage, names[i]);
    const LONG index = static_cast<LONG>(i);
    // On any failure the whole array is destroyed and nothing is returned.
    if (element.get()->bstrVal == nullptr || FAILED(SafeArrayPutElement(psa, &index, element.get()))) {
      SafeArrayDestroy(psa);
      record(kFailed);
      return S_OK;
    }
  }
  // With no out pointer the array is built and then destroyed, and the call still records kOk.
  if (rtns != nullptr) {
    VariantInit(rtns);
    rtns->vt = static_cast<VARTYPE>(VT_ARRAY | VT_VARIANT);
    rtns->parray = psa;
  } else {
    SafeArrayDestroy(psa);
  }
  record(kOk);
  return S_OK;
}

// ---- PIN --------------------------------------------------------------------

namespace {

// VerifyPIN's PIN: 6 to 12 characters long.
int pinLengthCheck(const std::string& p) { return p.size() < 6 || p.size() > 12 ? kBadPinLength : kOk; }

}  // namespace

// After the gate and the reader policy, reopens the connection in shared mode and selects the
// application. A keypad reader shows the keypad window and sends the page's PIN or the keypad
// block. Other readers use the page's or the person's PIN with the 6 to 12 length check.
HRESULT WebAtmObject::VerifyPIN(BSTR bReaderName, BSTR bAdvReaderList, BSTR PIN, INT iFlags,
                                INT iReplugTime, LONG* ReturnVal) {
  const CardCall call(*this);
  PinText pin(PIN);
  ZQLOG(kLogDebug, "CBrixWebATMATL::VerifyPIN PIN length %zu", pin.value.size());
  LONG rc = kOk;
  if (!m_bServerVerified) {
    rc = kGateClosed;
  } else if (m_pCard == nullptr) {
    rc = noConnection();
  } else {
    rc = advancedReaderPolicy(text950(bReaderName), text950(bAdvReaderList), iFlags, iReplugTime, 0x30000);
    // Reopened non-exclusively on the reader kept by ConnectCard.
    if (rc == kOk) rc = openConnection(m_szReaderName, false);
    // A failed selection reports kSelectAidFailed instead of transmit's code.
    if (rc == kOk && selectApplication() != 0) rc = kSelectAidFailed;
    if (rc == kOk && m_bPinPadReader) {
      ReaderPinPadWindow::process().start(u"", browserOwner(g_wszBrowserName));
      // The page's PIN, or with none its word that the reader's keypad
      // gives the person's: the list that names keypad readers is the
      // page's, and on a reader without one the keypad's block reaches the
      // card as a wrong PIN. Either is the page's until the card took it.
      rc = verify(pin.value, PinFrom::Page, true, false);
      if (rc == kPinIsThePersons) {
        // The person types it in the PIN window that names the site.
        ReaderPinPadWindow::process().operationEnd();
        rc = verifyPageOrPersonPin("", false, pinLengthCheck);
      }
    } else if (rc == kOk) {
      rc = verifyPageOrPersonPin(pin.value, false, pinLengthCheck);
    }
  }
  // Reached on every path out, including errors before the window started. A flag set with no
  // window up is cleared by the next start.
  ReaderPinPadWindow::process().operationEnd();  // the keypad window closes
  ZQLOG(kLogDebug, "CBrixWebATMATL::VerifyPIN rtn %ld", static_cast<long>(rc));
  if (ReturnVal != nullptr) *ReturnVal = record(rc);
  return S_OK;
}

// 64 bytes of test transaction data for VerifyPINEx's fixed TAC command.
constexpr unsigned char kTestTransaction[64] = {
    0x32, 0x30, 0x32, 0x36, 0x30, 0x31, 0x30, 0x31, 0x31, 0x32, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30,
    0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x31,
    0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30,
    0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30};

// Runs the gate, policy and selection as in VerifyPIN, but on the current connection. A non-keypad
// reader asks for the PIN on the pad without a countdown and verifies it with the 6E00 row left
// out. Then the fixed transaction is sent as a TAC command.
HRESULT WebAtmObject::VerifyPINEx(BSTR strName, BSTR bAdvReaderList, INT iFlags, INT iReplugTime,
                                  LONG* ReturnVal) {
  const CardCall call(*this);
  LONG rc = kOk;
  if (!m_bServerVerified) {
    rc = kGateClosed;
  } else if (m_pCard == nullptr) {
    rc = noConnection();
  } else {
    rc = advancedReaderPolicy(text950(strName), text950(bAdvReaderList), iFlags, iReplugTime, 0x30000);
    if (rc == kOk) rc = selectApplication();
    // On a keypad reader no PIN is verified here.
    if (rc == kOk && !m_bPinPadReader) {
      PinText pin;
      char* entered = nullptr;
      UI_SetPasswdDlgProc(PasswdDlg_NoCount);
      rc = UI_PasswdDlg(0, 0, &entered);
      if (rc == kOk && entered != nullptr) {
        pin.value = entered;
        secureZero(entered, std::strlen(entered));
      }
      std::free(entered);
      if (rc == kOk) rc = verify(pin.value, PinFrom::Person, false, true);
    }
    if (rc == kOk) {
      // sizeof command sends all 70 bytes: the 5-byte header, 64 data bytes and a final 0.
      unsigned char command[70] = {0x00, 0xE2, 0x10, 0x80, 0x40};
      std::memcpy(command + 5, kTestTransaction, sizeof kTestTransaction);
      unsigned char answer[kAnswerSpace] = {};
      std::uint32_t n = 0;
      std::uint32_t sw = 0;
      rc = statusResult(StatusTable::TransactionNo6E00,
                        transmit("TAC", command, sizeof command, answer, &n, &sw), sw);
    }
  }
  if (ReturnVal != nullptr) *ReturnVal = record(rc);
  return S_OK;
}

// Both PINs must be 6 to 12 characters. The old PIN is verified, or typed by the person when the
// page may not spend the card's tries, before the new block is written.
HRESULT WebAtmObject::ChangePIN(BSTR oldPIN, BSTR newPIN, LONG* ReturnVal) {
  const CardCall call(*this);
  PinText oldPin(oldPIN);
  PinText newPin(newPIN);
  LONG rc = kOk;
  auto badLength = [](const std::string& p) { return p.size() < 6 || p.size() > 12; };
  if (!m_bServerVerified) {
    rc = kGateClosed;
  } else if (m_pCard == nullptr) {
    rc = noConnection();
  } else if (badLength(oldPin.value) || badLength(newPin.value)) {
    rc = kBadPinLength;
  } else {
    // WRITE RECORD to record 1 of the current file (P2 4) with the 8-byte block, sent only after
    // the old PIN verified and the PIN file is selected.
    unsigned char write[13] = {0x00, 0xD2, 0x01, 0x04, 0x08};
    unsigned char block[8];
    // The old PIN's block is built only to check that it encodes. It is wiped at once and the
    // buffer is reused for the new PIN.
    rc = pinBlock(oldPin.value, block);
    secureZero(block, sizeof block);
    if (rc == kOk) rc = pinBlock(newPin.value, block);
    std::memcpy(write + 5, block, sizeof block);
    secureZero(block, sizeof block);
    if (rc == kOk) rc = selectApplication();
    if (rc == kOk) {
      // The plain result: any status word but 90 00 is 5001, and so is a PIN
      // the person did not give on the pad when the card's tries were not
      // the page's to spend.
      const int v = verifyPageOrPersonPin(oldPin.value, false, [&](const std::string& p) {
        return badLength(p) ? kBadPinLength : kOk;
      });
      // For example, v 18 is passed on as is, while 5070 from a cancelled pad becomes kFailed.
      rc = v == 0 ? kOk : (v >= 17 && v <= 20) ? v : kFailed;
    }
    std::uint32_t sw = 0;
    if (rc == kOk) rc = selectFile(kPinFile, &sw);
    if (rc == kOk) {
      unsigned char answer[kAnswerSpace] = {};
      std::uint32_t n = 0;
      rc = statusResult(StatusTable::TransactionNo69F0No6E00,
                        transmit("PIN write", write, sizeof write, answer, &n, &sw), sw);
    }
    // The write command holding the new block is wiped on every path through this branch.
    secureZero(write, sizeof write);
  }
  ZQLOG(kLogDebug, "CBrixWebATMATL::ChangePIN rtn %ld", static_cast<long>(rc));
  if (ReturnVal != nullptr) *ReturnVal = record(rc);
  return S_OK;
}

// Takes no CardCall because it uses no connection. It runs only the policy, giving the prompt the
// whole flag word.
HRESULT WebAtmObject::DetectAdvReader(BSTR bReader, BSTR bAdvReaderList, INT iFlags,
                                      INT iReplugTime, INT* Ret) {
  LONG rc = kOk;
  if (!m_bServerVerified) {
    rc = kGateClosed;
  } else {
    // The prompt gets the whole flag word here.
    rc = advancedReaderPolicy(text950(bReader), text950(bAdvReaderList), iFlags, iReplugTime, 0xFFFFFFFFu);
  }
  if (Ret != nullptr) *Ret = record(rc);
  return S_OK;
}

// ---- reads ------------------------------------------------------------------

HRESULT WebAtmObject::SelectEF(BSTR EFID, INT* Ret) {
  const std::string id = text950(EFID);
  const CardCall call(*this);
  LONG rc = kOk;
  if (!m_bServerVerified) {
    rc = kGateClosed;
  } else if (m_pCard == nullptr) {
    rc = noConnection();
  } else {
    // Set from the text whether or not the selection succeeds. While it is set, ReadRecord parses
    // records in the 1080 layout.
    m_bEF1080Selected = id == "1080";
    // Two hex digits a byte: "10" selects the one-byte id 10, "1080" the
    // two-byte id 10 80. A digit left over or more than two bytes would
    // select some other file, so they are refused.
    unsigned char* bytes = nullptr;
    int count = 0;
    rc = ZQXCAPI_HexDecode(id.data(), static_cast<int>(id.size()), &bytes, &count);
    if (rc == kOk && (id.size() % 2 != 0 || count > static_cast<int>(kFileIdMax))) rc = kBadArgument;
    if (rc == kOk) rc = selectApplication();
    std::uint32_t sw = 0;
    if (rc == kOk) {
      rc = statusResult(StatusTable::Read,
                        selectFile({bytes, static_cast<std::size_t>(count)}, &sw), sw);
    }
    ZQXCAPI_Free(bytes);
  }
  if (Ret != nullptr) *Ret = record(rc);
  return S_OK;
}

// Selects the application and the account file, then reads record index. When a selection fails,
// that step's code still goes through the status table with its status word.
HRESULT WebAtmObject::GetAccount(INT index, BSTR* Ret) {
  const CardCall call(*this);
  LONG rc = kOk;
  std::string data;
  if (!m_bServerVerified) {
    rc = kGateClosed;
  } else if (m_pCard == nullptr) {
    rc = noConnection();
  } else {
    std::uint32_t sw = 0;
    rc = selectApplication();
    if (rc == kOk) rc = selectFile(kAccountFile, &sw);
    if (rc == kOk) rc = statusResult(StatusTable::Read, readRecord(index, data, &sw), sw);
    else rc = statusResult(StatusTable::Read, rc, sw);
  }
  if (rc == kOk && Ret != nullptr) {
    *Ret = textResult(m_iCodePage, hexText(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
  }
  record(rc);
  return S_OK;
}

// For example, GenRandom expects 8 bytes, so a 90 00 answer with 6 bytes gives kFailed and no
// text.
HRESULT WebAtmObject::readAsHex(const char* what, const unsigned char* command, std::uint32_t length,
                               std::uint32_t expected, BSTR* Ret) {
  const CardCall call(*this);
  LONG rc = kOk;
  unsigned char answer[kAnswerSpace] = {};
  std::uint32_t n = 0;
  if (!m_bServerVerified) {
    rc = kGateClosed;
  } else if (m_pCard == nullptr) {
    rc = noConnection();
  } else {
    std::uint32_t sw = 0;
    rc = selectApplication();
    if (rc == kOk) rc = statusResult(StatusTable::Read, transmit(what, command, length, answer, &n, &sw), sw);
    // A card that answers 90 00 with fewer or more bytes than asked for has
    // not given what the page asked for.
    if (rc == kOk && n != expected) {
      ZQLOG(kLogDebug, "%s answered %u bytes, not %u", what, n, expected);
      rc = kFailed;
    }
  }
  if (rc == kOk && Ret != nullptr) *Ret = textResult(m_iCodePage, hexText(answer, n));
  record(rc);
  return S_OK;
}

HRESULT WebAtmObject::GenRandom(BSTR* Ret) {
  return readAsHex("GET CHALLENGE", kGetChallenge, sizeof kGetChallenge, 8, Ret);
}

HRESULT WebAtmObject::GetSN(BSTR* Ret) { return readAsHex("READ BINARY", kReadSerial, sizeof kReadSerial, 16, Ret); }

// Unlike GetAccount it selects no file, reading from whichever file is current. transmit still
// selects the application first when none is selected.
HRESULT WebAtmObject::ReadRecord(INT index, INT iFlags, BSTR* Ret) {
  const CardCall call(*this);
  LONG rc = kOk;
  std::string data;
  if (!m_bServerVerified) {
    rc = kGateClosed;
  } else if (m_pCard == nullptr) {
    rc = noConnection();
  } else {
    std::uint32_t sw = 0;
    rc = statusResult(StatusTable::Read, readRecord(index, data, &sw), sw);
  }
  std::string out;
  // Bit 0x1000000 returns the fields as hex text instead of raw bytes.
  const bool asHex = (iFlags & 0x1000000) != 0;
  auto part = [&](std::size_t at, std::size_t length) {
    const std::string piece = data.substr(at, length);
    return asHex ? hexText(reinterpret_cast<const unsigned char*>(piece.data()), piece.size()) : piece;
  };
  if (rc == kOk && m_bEF1080Selected) {
    // 2 unused, L1, field 1, L2, field 2, 2 unused, 8 bytes. A record whose
    // lengths point past its end is refused rather than read beyond it.
    const std::size_t l1 = data.size() > 2 ? static_cast<unsigned char>(data[2]) : 0;
    // With data 00 00 02 41 42 01 43 00 00 followed by 8 bytes: l1 is 2, at2 5, l2 1 and at8 9.
    // The record must be at least 17 bytes, and out is "AB|C|" followed by the 8 bytes.
    const std::size_t at2 = 3 + l1;
    const std::size_t l2 = data.size() > at2 ? static_cast<unsigned char>(data[at2]) : 0;
    const std::size_t at8 = at2 + 1 + l2 + 2;
    if (data.size() < 3 || data.size() <= at2 || data.size() < at8 + 8) {
      rc = kFailed;
    } else {
      out = part(3, l1) + "|" + part(at2 + 1, l2) + "|" + part(at8, 8);
    }
  } else if (rc == kOk) {
    // Records of other files drop their first two bytes; a record of two bytes or fewer gives
    // empty text.
    out = data.size() > 2 ? part(2, data.size() - 2) : std::string();
  }
  if (rc == kOk && Ret != nullptr) *Ret = textResult(m_iCodePage, out);
  record(rc);
  return S_OK;
}

// ---- other ------------------------------------------------------------------

HRESULT WebAtmObject::GetErrorCode(LONG* ReturnVal) {
  // Returns the last code passed to record; methods that do not record leave it unchanged.
  if (ReturnVal != nullptr) *ReturnVal = m_lLastError;
  return S_OK;
}

HRESULT WebAtmObject::GetVersion(LONG /*flag*/, BSTR* ver) {
  char version[128] = {};
  // Reads the file version of the module that contains pinBlock's code.
  const int rc = ZQGetFileVersion(ui::moduleContaining(reinterpret_cast<const void*>(&pinBlock)), version,
                                  sizeof version);
  if (rc == 0 && ver != nullptr) *ver = textResult(m_iCodePage, version);
  record(rc);
  return S_OK;
}

HRESULT WebAtmObject::GetTSAC(BSTR* Ret) {
  if (Ret != nullptr) *Ret = textResult(m_iCodePage, m_szTAC);
  return S_OK;
}

HRESULT WebAtmObject::GetTSN(BSTR* Ret) {
  if (Ret != nullptr) *Ret = textResult(m_iCodePage, m_szTSN);
  return S_OK;
}

// Keeps the name, cut to 255 UTF-16 units, in g_wszBrowserName. findBrowserWindow matches it
// exactly against "Chrome", "FireFox" and "Edge".
HRESULT WebAtmObject::UserBrowser(BSTR bBrowser, INT* Ret) {
  LONG rc = kOk;
  if (bBrowser == nullptr || bBrowser[0] == 0) {
    rc = kBadArgument;
  } else {
    std::u16string name(reinterpret_cast<const char16_t*>(bBrowser));
    if (name.size() > 255) name.resize(255);
    g_wszBrowserName = name;
  }
  if (Ret != nullptr) *Ret = record(rc);
  return S_OK;
}

}  // namespace brix::webatm
