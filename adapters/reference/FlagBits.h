/*
 * Holds one row per documented parameter: a component, a method name, an input name and a Markdown
 * text of its values. MethodReference prints each component's rows in array order under "Flag bits
 * and selectors", as `| method | param | text |`. Before it writes anything, its main looks up
 * each row in that component's method table and exits 1 when the method has no input of that name,
 * so renaming a .def parameter means renaming it here too. The BRIX_REF_ macros are string
 * literals that adjacent-literal concatenation joins into the rows' texts, and they are undefined
 * at the end so that files including this one don't see them.
 */
#pragma once
// What the flag words and selector numbers of the component methods mean,
// as const data for the method reference (MethodReference.cpp). The .def
// rows give names and kinds; these rows add what a page writer must know
// about a parameter's values. A row names its component, its method and the
// parameter it describes; MethodReference checks that each one exists.
namespace brix::component::reference {

// MethodReference maps Gpki to its first table and every other value to its second, so a further
// component would need its own table there as well.
enum class Component { Gpki, WebAtm };

struct FlagRow {
  Component component;
  // Must match a method name in that component's table exactly, compared with strcmp.
  const char* method;
  // Only the method's first inputCount() parameters are searched for this name.
  const char* param;
  // Lands in a single Markdown table cell, so a line break or an unescaped '|' would split the
  // row. It is passed to the printer as a %s argument, so a '%' needs no doubling.
  const char* bits;  // Markdown: "`0x2` ... ; `0x20` ..."
};

// The data bits, the session bits and the PKCS #7 bits of the signing methods.
#define BRIX_REF_DATA_BITS                                                                     \
  "`0x2`: `sData` is base64, its decoded bytes are signed (text that is not base64: 5008); "  \
  "`0x20`: `sData` is a file path, the file's bytes are signed"
// Used by SESSION_BITS and directly by the GPKI_SignData and GPKI_PureSign rows, which pair it
// with their own 0x1000 text.
#define BRIX_REF_CHOICE_BITS                                                                   \
  "certificate choice: `0x4` the latest end of validity instead of start, "                   \
  "`0x10` certificates valid now only, `0x80` the object labelled \"cert1\" first"
// Reaches the rows only through SESSION_BITS.
#define BRIX_REF_NO_LOGIN                                                                      \
  "`0x1000`: the session does not log in and no PIN is asked for (a key that needs a login "  \
  "then answers 9063, CKR_USER_NOT_LOGGED_IN)"
// For the one-shot signing methods, where 0x1000 also sets base64 as 0x2 does. Their rows list
// CHOICE_BITS beside this text instead of SESSION_BITS, whose 0x1000 text would leave out the
// base64 part.
#define BRIX_REF_NO_LOGIN_BASE64                                                               \
  "`0x1000`: both at once: `sData` is base64 as for `0x2` (not base64: 5008) and the session " \
  "does not log in, and no PIN is asked for (a key that needs a login then answers 9063, "    \
  "CKR_USER_NOT_LOGGED_IN)"
// Used for GPKI_SignInit and the five GPKI_XMLSignTemplate forms; GPKI_SignDataInit's row points
// to GPKI_SignInit's row in words.
#define BRIX_REF_SESSION_BITS BRIX_REF_CHOICE_BITS "; " BRIX_REF_NO_LOGIN
// Used only by the two CMS signing methods, GPKI_SignData and GPKI_SignDataUpdate.
#define BRIX_REF_PKCS7_BITS                                                                    \
  "PKCS #7: `0x100` no certificates, `0x200` chain from a store (answers 5005 here), "        \
  "`0x400` with signed attributes, `0x4000` detached (content left out)"
// Shared by iHashFlag of GPKI_SignData and GPKI_SignDataUpdate and by iHashFlags of CAPI_PFXSign;
// GPKI_PureSign has its own text. For example, a low byte 0x84 reads as RSASSA-PSS with SHA-256
// (low four bits 4), while a plain 4 means SHA-256.
#define BRIX_REF_P7_HASH                                                                       \
  "low four bits the digest: 1 MD5, 0 or 2 SHA-1, 3 SHA-224, 4 SHA-256, 5 SHA-384, "          \
  "6 SHA-512 (7 to 15 fail); a low byte `0x80`-`0x8F`: RSASSA-PSS with that digest"
// Shared by DetectReplug and VerifyPIN. VerifyPIN's row adds that the advanced-reader list may
// clear 0x38000, which is 0x8000|0x10000|0x20000, exactly the three bits described here.
#define BRIX_REF_REPLUG                                                                        \
  "`0x8000`: the image verification-code dialog first (`0x100000`: its large layout); "       \
  "`0x10000` or `0x20000` (unless `0x8000000`): the prompt to remove and re-insert the card"
// CAPISign's iFlags; Brix_CAPIPFXSign's row points to it in words.
#define BRIX_REF_CAPI_SIGN                                                                     \
  "`0x2000`: `strData` is shown as HTML in the confirmation dialog; `0x40000`: the "          \
  "terminating zero byte is signed too; `0x8000`: the verification-code dialog first; "       \
  "`0x10000`: the data is hashed (else it is the digest); `0x20000`: no DigestInfo; "          \
  "`0x4000`: detached"

// A text of the form "as `X`" is never checked, because only method and param are, so X must be
// kept in step by hand. Bits are written in hex, but a page sends them in decimal: 0x2|0x1000, for
// example, is sent as 4098.
inline constexpr FlagRow kFlagRows[] = {
    {Component::Gpki, "GPKI_EnumCerts", "iFlags",
     "0: every certificate; else only those whose key usage has every bit of `iFlags` "
     "(`0x80` digitalSignature: a \"cert1\" object that has it is the only one)"},
    {Component::Gpki, "GPKI_EnumCertsToString", "iFlags", "as `GPKI_EnumCerts`"},
    {Component::Gpki, "GPKI_SignData", "iFlags",
     BRIX_REF_DATA_BITS "; " BRIX_REF_NO_LOGIN_BASE64 "; " BRIX_REF_CHOICE_BITS "; " BRIX_REF_PKCS7_BITS},
    {Component::Gpki, "GPKI_SignData", "iHashFlag", BRIX_REF_P7_HASH},
    {Component::Gpki, "GPKI_SignDataUpdate", "iFlags",
     BRIX_REF_DATA_BITS "; `0x1000`: `sData` is base64 as for `0x2`; " BRIX_REF_PKCS7_BITS},
    {Component::Gpki, "GPKI_SignDataUpdate", "iHashFlag", BRIX_REF_P7_HASH},
    {Component::Gpki, "GPKI_PureSign", "iFlags",
     BRIX_REF_DATA_BITS "; " BRIX_REF_NO_LOGIN_BASE64 "; " BRIX_REF_CHOICE_BITS},
    {Component::Gpki, "GPKI_PureSign", "iHashFlag",
     "bits 0-3 the digest (1 MD5, 0 or 2 SHA-1, 3 SHA-224, 4 SHA-256, 5 SHA-384, 6 SHA-512; "
     "above 6: 5005); `0x10000`: hash the data first (else it is a digest of exactly that "
     "length); `0x20000`: no DigestInfo"},
    {Component::Gpki, "GPKI_SignInit", "lFlags", BRIX_REF_SESSION_BITS},
    {Component::Gpki, "GPKI_SignDataInit", "lFlags", "as `GPKI_SignInit`"},
    {Component::Gpki, "GPKI_RSADecrypt", "iFlags",
     "the clear bytes come back as: `0x1000000` upper-case hex; else `0x1000` base64; else text"},
    {Component::Gpki, "GPKI_RSAEncryptByCert", "iFlags",
     "`0x20`: `strData` is a file path; else `0x1000000`: `strData` is hex; else `0x1000`: "
     "`strData` is base64; else its text is encrypted"},
    {Component::Gpki, "GPKI_EncryptByCert", "iFlags", "`0x20`: `strData` is a file path, the file's bytes are enveloped"},
    {Component::Gpki, "CAPI_PFXSign", "iFlags", "`0x20`: `bData` is a file path, the file's bytes are signed"},
    {Component::Gpki, "CAPI_PFXSign", "iHashFlags", BRIX_REF_P7_HASH},
    {Component::Gpki, "CAPICertGetSubject", "iFlags",
     "0: the whole subject name; else one attribute, the first bit set of `0x10000` CN, "
     "`0x20000` e-mail, `0x40000` O, `0x80000` OU, `0x100000` C, `0x200000` serialNumber"},
    {Component::Gpki, "CAPISign", "iFlags", BRIX_REF_CAPI_SIGN},
    {Component::Gpki, "Brix_CAPIPFXSign", "iFlags", "as `CAPISign`"},
    {Component::Gpki, "Brix_CAPIPFXSign", "iKeyType",
     "0: `CAPISign`; 1: a PFX file the user picks, then `CAPI_PFXSign`; 2: `CAPISign`, and "
     "the PFX file when it finds no certificate (5010); other values: 5001"},
    {Component::Gpki, "DetectReplug", "iFlags", BRIX_REF_REPLUG},
    {Component::Gpki, "DetectReplug", "iReplugTime",
     "low byte: the countdown in seconds; next byte: the seconds of the wait dialog"},
    {Component::Gpki, "GPKI_XMLSignTemplate", "iFlags", BRIX_REF_SESSION_BITS},
    {Component::Gpki, "GPKI_XMLSignTemplateFile", "iFlags", BRIX_REF_SESSION_BITS},
    {Component::Gpki, "GPKI_XMLSignTemplateDigest", "iFlags", BRIX_REF_SESSION_BITS},
    {Component::Gpki, "GPKI_XMLSignTemplateFile2File", "iFlags", BRIX_REF_SESSION_BITS},
    {Component::Gpki, "GPKI_XMLSignTemplateDigest2File", "iFlags", BRIX_REF_SESSION_BITS},
    {Component::WebAtm, "VerifyPIN", "iFlags",
     BRIX_REF_REPLUG "; the advanced-reader list may clear `0x38000`"},
    {Component::WebAtm, "VerifyPIN", "iReplugTime", "the time-out of the re-insert prompt"},
    {Component::WebAtm, "VerifyPINEx", "iFlags", "as `VerifyPIN`"},
    {Component::WebAtm, "VerifyPINEx", "iReplugTime", "the time-out of the re-insert prompt"},
    {Component::WebAtm, "DetectAdvReader", "iFlags", "as `VerifyPIN`"},
    {Component::WebAtm, "DetectAdvReader", "iReplugTime", "the time-out of the re-insert prompt"},
    {Component::WebAtm, "GetTAC", "iFlags", "`0x1000000`: `bData` is hex"},
    {Component::WebAtm, "ReadRecord", "iFlags", "`0x1000000`: the record's fields come back as hex"},
    {Component::WebAtm, "GenerateTAC", "iFlags",
     "read by the PCodes 2561-2564 only: `0x10000` or `0x20000` (unless `0x8000000`): the "
     "prompt to remove and re-insert the card"},
};

#undef BRIX_REF_DATA_BITS
#undef BRIX_REF_SESSION_BITS
#undef BRIX_REF_CHOICE_BITS
#undef BRIX_REF_NO_LOGIN
#undef BRIX_REF_NO_LOGIN_BASE64
#undef BRIX_REF_PKCS7_BITS
#undef BRIX_REF_P7_HASH
#undef BRIX_REF_REPLUG
#undef BRIX_REF_CAPI_SIGN

}  // namespace brix::component::reference
