/*
 * Supplies MethodReference with a table of result notes, a table of notes on the GenerateTAC
 * groups and the request bodies of a balance inquiry. The result notes print one bullet "-
 * `method`: text." per row, in array order, under each component's "Results and state". Each group
 * note ties a group to the Do...TAC method with the same TAC data. Before writing anything, main
 * exits 1 when a note names a method missing from its component's table, or when a group from
 * WebATMTacRows.h has no note or reads a different number of values than its method has keys. The
 * macros are undefined after kNoteRows, their only user.
 */
#pragma once
// What the results of some component methods look like and what a method
// leaves behind, as const data for the method reference
// (MethodReference.cpp), and the WebATM example that the reference shows
// and a test sends to the card model. MethodReference checks that every
// method named here has a row.
#include "adapters/WebATMTacRows.h"
#include "adapters/reference/FlagBits.h"

namespace brix::component::reference {

// Only the method is checked, by name against the table of this component; nothing checks the
// text.
struct NoteRow {
  Component component;
  const char* method;
  // printTable appends the final full stop itself, so the text ends without one.
  const char* text;  // Markdown
};

// Used by CAPICertGetNotBefore and CAPICertGetNotAfter.
#define BRIX_REF_DATE                                                                          \
  "`yyyyMMddHHmmss+0000`, e.g. `20270112170221+0000` (UTC; `iFlags` not 0: the local "          \
  "standard time and its offset, e.g. `+0800`)"
// Used for both the subject and the issuer name. The source's `\\r\\n` shows in the page as the
// four characters \r\n inside a code span, not as a line break.
#define BRIX_REF_NAME                                                                          \
  "one RDN per line in the certificate's order (`\\r\\n` between lines), each `key=value` "    \
  "(`CN`, `O`, `OU`, `C`, `L`, `S`, `E`, `SERIALNUMBER` and more, else the dotted OID), the "   \
  "attributes of a multi-valued RDN joined by ` + `, values unquoted"
// Starts the note of every method that returns a SignedData: GPKI_SignData, GPKI_SignDataUpdate,
// CAPISign, CAPI_PFXSign and Brix_CAPIPFXSign.
#define BRIX_REF_CMS                                                                           \
  "base64 of a DER CMS (PKCS #7) SignedData (a decoder should allow line breaks)"
// Only GPKI_SignData's note carries this text. GPKI_PureSign and GPKI_SignInit refer to that note
// in words, so the rule for choosing the certificate is written in one place.
#define BRIX_REF_SIGNER                                                                        \
  "the certificate it signs with is the token's, chosen by the component: the certificate "     \
  "object labelled `cert1` when the token has one (with or without `0x80`); else, of the "      \
  "certificates whose key usage has digitalSignature (`0x10`: valid now only), the one whose "  \
  "validity starts latest (`0x4`: ends latest), the search stopping after the first such one " \
  "(in the token's order) that lacks keyEncipherment; none: 5010. No method takes a "           \
  "certificate to sign with: a page "                                                            \
  "cannot sign with another certificate of the token (`GPKI_EnumCerts` lists them all, in the " \
  "token's order); `CAPISign` signs with a certificate of the user's stores that `strSubject`, " \
  "`bstrIssuer` and `iKeyUsage` choose"
// Used by GPKI_SignData and GPKI_SignDataUpdate.
#define BRIX_REF_CODEPAGE                                                                      \
  "`signcodepage` decides the bytes of a text `sData`: a name beginning with `MS950` (any "     \
  "case) signs its Big5 bytes, anything else (`UTF-8`, empty) its UTF-8 bytes"

// Each row's text is joined from literals and macros by adjacent-literal concatenation. A row
// naming a method of the other component fails main's check, because the lookup uses the table of
// the row's own component.
inline constexpr NoteRow kNoteRows[] = {
    {Component::Gpki, "GPKI_EnumCerts",
     "each element is one certificate in PEM: `-----BEGIN CERTIFICATE-----`, its base64 in "
     "lines, `-----END CERTIFICATE-----`, and the element's `;` after it"},
    {Component::Gpki, "CAPICertGetSubject", "with `iFlags` 0 the whole subject name: " BRIX_REF_NAME},
    {Component::Gpki, "CAPICertGetIssuer", "the whole issuer name: " BRIX_REF_NAME},
    {Component::Gpki, "CAPICertGetNotBefore", BRIX_REF_DATE},
    {Component::Gpki, "CAPICertGetNotAfter", BRIX_REF_DATE},
    {Component::Gpki, "GPKI_SignData", BRIX_REF_CMS "; " BRIX_REF_CODEPAGE "; " BRIX_REF_SIGNER},
    {Component::Gpki, "GPKI_PureSign", "signs with the certificate that `GPKI_SignData` would choose"},
    {Component::Gpki, "GPKI_SignInit",
     "chooses the certificate as `GPKI_SignData` does (`GPKI_GetCachedCert` then gives it)"},
    {Component::Gpki, "GPKI_SignDataUpdate",
     BRIX_REF_CMS "; " BRIX_REF_CODEPAGE "; after its sign session ended unused for 60 seconds it answers "
                  "9063 (not logged in: the login is ended through the session that made it, whether "
                  "this call or another page's call ended it), and after `GPKI_SignFinal` 9110: open a new "
                  "sign session with the PIN"},
    {Component::Gpki, "CAPISign",
     BRIX_REF_CMS "; when the key's provider has a PIN (`brix-capi set-pin`), `strPIN` is tried only "
                  "while the provider has seen no wrong PIN since its last right one (for a site kept "
                  "for the component, while its next wrong PIN would not block it); otherwise, and after a "
                  "refused one, the person is asked in the PIN window, which names the site (5001 without a "
                  "display or while the site has a window up, 5070 cancelled, 5071 a wrong PIN typed, 5072 "
                  "the provider blocked); a right PIN keeps the site. A call that shows no window never waits "
                  "for another site's window. With a token's key, while another page's sign session holds "
                  "the token's login: 9066, the key untouched"},
    {Component::Gpki, "CAPI_PFXSign", BRIX_REF_CMS},
    {Component::Gpki, "Brix_CAPIPFXSign", BRIX_REF_CMS},
    {Component::WebAtm, "ConnectCard",
     "the session holds the card (an exclusive PC/SC connection) until its `DisconnectCard`: "
     "meanwhile another session's `ConnectCard` to that reader answers 3005; with no card in "
     "the reader 3005 as well, with no reader at all 3011. A page holds the card only while it "
     "uses it: the connection of a site that is not kept for the component (README, \"What a "
     "page may try\") that sent the card no command for 30 seconds gives way to another site's "
     "`ConnectCard`; the holder's next call that needs the card then answers 17 (as a card taken "
     "out of the reader) and the ones after it 13, until it connects again. A kept site's "
     "connection never gives way to another site, nor does one whose call still runs (a PIN "
     "pad waiting for the person, say)"},
    {Component::WebAtm, "VerifyPIN",
     "a `PIN` that the page gives goes to the card only while the card has refused no PIN "
     "since it last took the right one (refused: the card answered 6608, 6610, 6620, 63Cx or "
     "6983), or, for a site kept for the component, while the card says it has more than one "
     "try left (asked with a VERIFY without data, which spends no try; a card that does not "
     "say counts as at its last). Otherwise the person is asked for the PIN as for an empty "
     "`PIN`: on the PIN pad, which names the site (without a display: 5001); the PIN the person "
     "types is tried. With an empty `PIN` and a reader of the advanced-reader list, the "
     "reader's keypad takes the PIN: that list is the page's, so the keypad's VERIFY follows "
     "the rule of a page's PIN (on a reader without a keypad it reaches the card as a wrong "
     "PIN), and where the rule keeps it from the card the person types the PIN on the PIN pad. "
     "So a site that is not kept costs the card at most one try, and no page its last. A PIN "
     "the card takes (90 00), given by the page or typed by the person, keeps the site for the "
     "component as a right gate answer with the user's own values does; a wrong one counts "
     "nothing against the site. `ChangePIN` (its `oldPIN`; a PIN pad that is not answered "
     "gives 5001 there), the transactions and `GenerateTAC` follow the same rule for their "
     "`PIN` and `bPIN`"},
    {Component::WebAtm, "GetTSAC", "the last transaction's TAC as 16 upper-case hex digits; empty after "
     "a transaction that failed"},
    {Component::WebAtm, "GetTSN",
     "the card's answer to the last TAC command from its second byte up to its first zero "
     "byte: binary bytes, not text. They are read as text of the process's code page (Big5, "
     "code page 950, unless `BRIX_ACP` names another) and arrive converted from it: bytes "
     "that are no character there come back as `?`; empty after a transaction that failed"},
};

#undef BRIX_REF_DATE
#undef BRIX_REF_NAME
#undef BRIX_REF_CMS
#undef BRIX_REF_CODEPAGE
#undef BRIX_REF_SIGNER

// The transaction of each GenerateTAC group, by the group's first PCode, and
// the Do...TAC method whose TAC data its values make: value n is that
// method's n-th key (MethodReference checks that the counts agree). The
// component reads none of the values beyond its rule: they go into the TAC
// data as sent.
struct TacGroupNote {
  // noteOf compares this with a group's codes[0], so it must be the group's first PCode, e.g. 2521
  // rather than 2522. A note that matches no group is not rejected; it is simply never printed.
  int pcode;
  // Printed before the method's name in the group's table row, as in "transfer: `DoTransferTAC`".
  const char* transaction;
  // Must point at one of the objects in kTacMethods. pcodesOf finds a method's PCodes by comparing
  // this pointer with that method's address, and the address is the same in every translation unit
  // because the rows are inline variables. The method's key count must equal the group's value
  // count: 3 for 2500, 7 for 2521, 8 for 2531, 6 for 2561.
  const brix::webatm::TacMethod* sameData;
};

// Row order does not matter, since both lookups search the whole array.
inline constexpr TacGroupNote kTacGroupNotes[] = {
    {2500, "balance inquiry", &brix::webatm::kDoInquiryTac},
    {2521, "transfer", &brix::webatm::kDoTransferTac},
    {2531, "tax payment", &brix::webatm::kDoPayTaxTac},
    {2561, "fee payment", &brix::webatm::kDoPayFeeTac},
};

// A balance inquiry against a card in a reader, once the gate is open:
// each request body (the placeholders in <> filled in) and the `result` it
// answers.
struct ExampleRow {
  // Printed inside a code span in a table cell, so it must not contain a backtick or a '|'.
  const char* request;
  const char* result;  // Markdown
};

// The rows are in call order: ConnectCard comes first because the card calls after it answer 13
// without one, and DisconnectCard comes last. In GenTAC, value 1 (CheckID 12345678, 8 characters)
// and value 2 (AccountNo 0000000000012345, 16 characters) together make exactly the 24 characters
// that the inquiry group's rule requires. DoInquiryTAC then sends the same values as its keys.
inline constexpr ExampleRow kWebAtmExample[] = {
    {R"({"FunctionName":"ConnectCard","SessionId":"<session>","readerName":"<reader>"})", "`0`"},
    {R"({"FunctionName":"GenerateTAC","SessionId":"<session>","bPIN":"<PIN>","bPCode":"2500","GenTAC":"PCode:2500;CheckID:12345678;AccountNo:0000000000012345","UserConirmData":"","iFlags":"0"})",
     "`0`"},
    {R"({"FunctionName":"GetTSAC","SessionId":"<session>"})", "the TAC, 16 hex digits"},
    {R"({"FunctionName":"DoInquiryTAC","SessionId":"<session>","PIN":"<PIN>","bTermainalDeviceCheckID":"12345678","bAccountNo":"0000000000012345","bPCode":"2500"})",
     "`0`"},
    {R"({"FunctionName":"GetTSAC","SessionId":"<session>"})", "the TAC, 16 hex digits"},
    {R"({"FunctionName":"DisconnectCard","SessionId":"<session>"})", "`0`"},
};

}  // namespace brix::component::reference
