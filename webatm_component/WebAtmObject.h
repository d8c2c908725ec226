#pragma once
// CBrixWebATMATL: the WebATM component's one class. It drives a financial
// chip card in a PC/SC reader behind the server-challenge gate: connect,
// PIN verify and change, accounts, records, serial and card random.
#include <string>

#include "adapters/WebATMInterface.h"
#include "platform/ole/Server.h"
#include "token/ZQSCUtil.h"

namespace brix::webatm {

#define WEBATM_DECL(dir, kind, name) BRIX_ROW_CAT(WEBATM_DECL_, dir)(kind, name)
#define WEBATM_DECL_In(kind, name) BRIX_COMPONENT_IN_TYPE_##kind name
#define WEBATM_DECL_Ret(kind, name) BRIX_COMPONENT_RET_TYPE_##kind name

class WebAtmObject final
    : public ole::DispatchObject<WebAtmObject, component::IBrixWebATMATL> {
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
  // One command on the connection; the result and status word are logged.
  int transmit(const char* what, const unsigned char* command, std::uint32_t length,
               unsigned char* answer, std::uint32_t* answerLength, std::uint32_t* statusWord);
  int selectApplication();
  int selectFile(unsigned char hi, unsigned char lo, std::uint32_t* statusWord);
  int readRecord(int index, std::string& data, std::uint32_t* statusWord);
  int verify(const std::string& pin, bool keypad, bool withoutRow6E00);
  // The advanced-reader policy's reader check: m_bPinPadReader from the list.
  int advancedReaderPolicy(const std::string& reader, const std::string& list);
  ole::LONG record(ole::LONG result) { return m_lLastError = result; }

  int m_iCodePage = 0;
  ole::LONG m_lLastError = 0;
  ZQSCCard* m_pCard = nullptr;
  char m_szChallenge[40] = {};
  char m_szExpectedResponse[40] = {};
  char m_szTAC[40] = {};
  char m_szTSN[40] = {};
  char m_szURL[1024] = {};
  bool m_bServerVerified = false;
  bool m_bEF1080Selected = false;
  bool m_bPinPadReader = false;
};

}  // namespace brix::webatm
