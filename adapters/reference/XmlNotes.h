/*
 * Holds, as compile-time Markdown text, what the method reference shows for the GPKI component's
 * XML signature methods. It covers the rules a signature template must follow, with the status
 * each broken rule answers, a table of the ten method forms, notes that come after the table, and
 * a sample template. The table's cells are assembled from shared literal macros, which are
 * undefined right after it so that none of them reach files that include this header. The arrays
 * are `inline constexpr`, so every file that includes the header uses one definition and nothing
 * is built at run time.
 */
#pragma once
// The GPKI component's XML signature methods for the method reference
// (MethodReference.cpp): the template they fill, the forms of the ten
// methods, and the template that the reference shows and a test signs.
// MethodReference checks that every method named here has a row.

namespace brix::component::reference {

// What the template must look like and what the methods do with it (Markdown).
inline constexpr char kXmlTemplateNotes[] =
    "The ten XML methods fill a signature template that the page puts into its\n"
    "document: an enveloped `ds:Signature` element (namespace\n"
    "`http://www.w3.org/2000/09/xmldsig#`, any prefix) whose `Id` attribute (else\n"
    "`id`) is `bstrSignId`. When no element carries that Id the method answers\n"
    "5050; an empty `bstrSignId` answers 5005. The template holds:\n"
    "\n"
    "- `SignedInfo` with a `CanonicalizationMethod`, a `SignatureMethod` and one or\n"
    "  more `Reference` elements, each with a `DigestMethod`, optionally\n"
    "  `Transforms`, and an empty `DigestValue`;\n"
    "- an empty `SignatureValue`;\n"
    "- optionally a `KeyInfo` (empty, or with an empty `X509Data`/`X509Certificate`):\n"
    "  its content is replaced by one `X509Data` holding the signing certificate\n"
    "  (base64 DER) in one `X509Certificate`; without a `KeyInfo` one is added\n"
    "  right after the `SignatureValue`, before any `Object`, in the order of the\n"
    "  XML-DSig schema (`SignedInfo`, `SignatureValue`, `KeyInfo`, `Object`s; a\n"
    "  template's own `KeyInfo` stays where it stands). The methods that only\n"
    "  digest leave it as it is.\n"
    "\n"
    "What the template may name:\n"
    "\n"
    "- `CanonicalizationMethod`: Canonical XML 1.0,\n"
    "  `http://www.w3.org/TR/2001/REC-xml-c14n-20010315` (without comments) or the\n"
    "  same followed by `#WithComments`. Any other, exclusive canonicalisation\n"
    "  (`http://www.w3.org/2001/10/xml-exc-c14n#`) included, answers 7717.\n"
    "- `SignatureMethod`: RSA with `http://www.w3.org/2000/09/xmldsig#rsa-sha1` or\n"
    "  `http://www.w3.org/2001/04/xmldsig-more#` followed by `rsa-sha256`,\n"
    "  `rsa-sha384`, `rsa-sha512` or `rsa-md5`. The signing key must be an RSA key:\n"
    "  `dsa-sha1`, an EC key or an identifier of no signature answers 7718.\n"
    "  `GPKI_XMLCalcTemplateDigest` and `GPKI_XMLCalcTemplateFileDigest` sign\n"
    "  nothing: they fill the digests of a `dsa-sha1` template too (a signing form\n"
    "  then answers 7718), while an identifier the engine does not know, ECDSA's\n"
    "  (`http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256` and the like) among\n"
    "  them, answers 7718 in every form.\n"
    "- `DigestMethod`: `http://www.w3.org/2000/09/xmldsig#sha1`,\n"
    "  `http://www.w3.org/2001/04/xmlenc#sha256`, `...xmlenc#sha512`,\n"
    "  `http://www.w3.org/2001/04/xmldsig-more#sha224`, `...xmldsig-more#sha384`\n"
    "  (the `rsa-sha256` identifier is read as SHA-256); any other answers 7719.\n"
    "- `Reference` `URI`: `\"\"` the whole document, `#name` the element whose `Id`\n"
    "  (else `id`) is `name` (when no element has it: 5050), or a file name,\n"
    "  looked up in the reference folders (below; a file not found there answers\n"
    "  5902 or 5050). A reference into the document takes the transforms\n"
    "  `http://www.w3.org/2000/09/xmldsig#enveloped-signature` (the\n"
    "  document without the `Signature`) and Canonical XML 1.0 with or without\n"
    "  comments (without transforms: Canonical XML without comments); other\n"
    "  transforms answer 5004.\n"
    "\n"
    "The document's text is read in the code page its prolog declares (`encoding`\n"
    "`UTF-8` or none: UTF-8; `big5`: Big5; `gb2312`: GB2312; any other name:\n"
    "Big5) and a text result is given back in it; a DOCTYPE is taken out for the\n"
    "signature and put back in the result (with CRLF line ends). The signing forms\n"
    "sign with the certificate that `GPKI_SignData` would choose (its `iFlags` bits\n"
    "above); every method takes the token lock `ZQGPKI`.\n"
    "\n"
    "Reference folders: `SetXMLReferenceDirs` sets the folders in which a\n"
    "`Reference` naming a file is looked up, in order, as one text with the\n"
    "folders separated by commas (`,`; empty pieces are skipped); each file form\n"
    "adds its file's folder. Only folders that are page file folders or lie\n"
    "beneath one are looked in (see \"Files a page may name\" in the README), and\n"
    "so are the files of the file forms.\n";

// The ten methods: where the document comes from, the token session, and the
// result (Markdown).
struct XmlFormRow {
  // The method's exported name as plain text, with no backticks, unlike the three Markdown cells
  // after it; it is the name that has to match a row.
  const char* method;
  // Where the method gets its document: the text `bstrXML`, base64 of bytes whose digests are
  // already filled, or a page file. This cell is what sets the `Template`, `Digest` and `File`
  // forms apart.
  const char* document;
  // Which token session signs: a session of the method's own, the one `GPKI_SignInit` opened, or
  // "none" for the two forms that only fill digests and so need no token or PIN.
  const char* token;
  // What the method gives back. Six rows return the signed text, the two digest-only rows return
  // base64 with the digests filled, and the two `2File` rows return a status.
  const char* result;
};

// Cells shared by several rows are written once here; each macro expands to adjacent string
// literals that the compiler joins into one cell string.
#define BRIX_REF_XML_TEXT "`bstrXML`, the document's text"
// The base64 input here is the output of `GPKI_XMLCalcTemplateDigest`, so the two forms chain: for
// example, row 3's result becomes row 8's `bstrXML`. Because the digests are not computed again,
// whatever digests the bytes carry are what gets signed.
#define BRIX_REF_XML_BASE64                                                                \
  "`bstrXML`, base64 of the document's bytes with its digests filled (what "              \
  "`GPKI_XMLCalcTemplateDigest` returns); its digests are not computed again"
// Used by the three rows that read `bstrXMLFilePath`; `GPKI_XMLSignTemplateFile2File` names its
// input `bstrInXMLFilePath` instead and so writes that cell out in full.
#define BRIX_REF_XML_FILE "the page file `bstrXMLFilePath`"
// Used by the five signing rows that do not end in `Update`. An empty PIN brings up a dialog, but
// inside the page's sign session no PIN is asked for at all.
#define BRIX_REF_XML_OWN                                                                        \
  "a session of its own, logged in with `bstrPIN` (empty: the PIN dialog; inside the page's own " \
  "sign session: that session's login, no PIN asked for or tried)"
// Used by the three `Update` rows. The session stays open after the call, so further calls can
// still sign in it.
#define BRIX_REF_XML_SESSION "the sign session that `GPKI_SignInit` opened (left open)"
// Used by six rows; the text comes back in the code page that the document's prolog declares, as
// the template notes explain.
#define BRIX_REF_XML_SIGNED "the signed document as text"
// Used only by the two `CalcTemplateDigest` rows, whose result feeds the three `TemplateDigest`
// rows.
#define BRIX_REF_XML_DIGESTS "base64 of the document's bytes with every `DigestValue` filled in, not signed"
// Used by the two `2File` rows, which put the signed document into a file and return only the
// status; 0 is the only status that means the file was written.
#define BRIX_REF_XML_FILE_OUT "the status; 0: the signed document written to the page file `bstrOutXMLFilePath`"

// The ten rows come in this order: the text forms (own session, `GPKI_SignInit` session, digest
// only), then the same three for a file, then `File2File`, then the three base64 forms. Each cell
// is shared through the macros above: the document-source cells by three rows each, except the
// `File2File` input; the session cells by five, three and two rows; and the result cells by six,
// two and two rows.
inline constexpr XmlFormRow kXmlFormRows[] = {
    {"GPKI_XMLSignTemplate", BRIX_REF_XML_TEXT, BRIX_REF_XML_OWN, BRIX_REF_XML_SIGNED},
    {"GPKI_XMLSignTemplateUpdate", BRIX_REF_XML_TEXT, BRIX_REF_XML_SESSION, BRIX_REF_XML_SIGNED},
    {"GPKI_XMLCalcTemplateDigest", BRIX_REF_XML_TEXT, "none", BRIX_REF_XML_DIGESTS},
    {"GPKI_XMLSignTemplateFile", BRIX_REF_XML_FILE, BRIX_REF_XML_OWN, BRIX_REF_XML_SIGNED},
    {"GPKI_XMLSignTemplateFileUpdate", BRIX_REF_XML_FILE, BRIX_REF_XML_SESSION, BRIX_REF_XML_SIGNED},
    {"GPKI_XMLCalcTemplateFileDigest", BRIX_REF_XML_FILE, "none", BRIX_REF_XML_DIGESTS},
    {"GPKI_XMLSignTemplateFile2File", "the page file `bstrInXMLFilePath`", BRIX_REF_XML_OWN, BRIX_REF_XML_FILE_OUT},
    {"GPKI_XMLSignTemplateDigest", BRIX_REF_XML_BASE64, BRIX_REF_XML_OWN, BRIX_REF_XML_SIGNED},
    {"GPKI_XMLSignTemplateDigestUpdate", BRIX_REF_XML_BASE64, BRIX_REF_XML_SESSION, BRIX_REF_XML_SIGNED},
    {"GPKI_XMLSignTemplateDigest2File", BRIX_REF_XML_BASE64, BRIX_REF_XML_OWN, BRIX_REF_XML_FILE_OUT},
};

#undef BRIX_REF_XML_TEXT
#undef BRIX_REF_XML_BASE64
#undef BRIX_REF_XML_FILE
#undef BRIX_REF_XML_OWN
#undef BRIX_REF_XML_SESSION
#undef BRIX_REF_XML_SIGNED
#undef BRIX_REF_XML_DIGESTS
#undef BRIX_REF_XML_FILE_OUT

// After the table (Markdown).
inline constexpr char kXmlFormNotes[] =
    "So `Template` fills the digests and signs; `CalcTemplateDigest` only fills the\n"
    "digests (no token, no PIN); `TemplateDigest` signs a document whose digests\n"
    "are filled, given as base64, so that a page can have `GPKI_XMLCalcTemplateDigest`\n"
    "fill them, its server complete or check the document, and the user sign it\n"
    "after; `Update` signs in the session of `GPKI_SignInit` (with its certificate\n"
    "and PIN) instead of one of its own; `File` reads the document from a page file\n"
    "and `2File` writes the signed document into one, whole or not at all (a file\n"
    "it may not write: 5903, before the PIN is asked). A failure leaves the text\n"
    "result empty; `get_lastError` reads its status.\n";

// A template that the methods sign as it stands (bstrSignId "sig1").
inline constexpr char kXmlTemplateExample[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Order xmlns=\"urn:bank:order\">\n"
    "  <Amount>1000</Amount>\n"
    "  <ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig1\">\n"
    "    <ds:SignedInfo>\n"
    "      <ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>\n"
    "      <ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>\n"
    "      <ds:Reference URI=\"\">\n"
    "        <ds:Transforms>\n"
    "          <ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>\n"
    "        </ds:Transforms>\n"
    "        <ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>\n"
    "        <ds:DigestValue></ds:DigestValue>\n"
    "      </ds:Reference>\n"
    "    </ds:SignedInfo>\n"
    "    <ds:SignatureValue></ds:SignatureValue>\n"
    "    <ds:KeyInfo><ds:X509Data><ds:X509Certificate></ds:X509Certificate></ds:X509Data></ds:KeyInfo>\n"
    "  </ds:Signature>\n"
    "</Order>\n";

}  // namespace brix::component::reference
