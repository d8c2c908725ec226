// XML signing on the token: a template signed as text, its digests
// calculated (from the text and from a file) and then signed as base64 (into
// a text and into a file), the same template signed from a file and from a
// file into a file, the three Update forms in a sign session, a document
// with a DOCTYPE, and a
// Reference resolved in the folders the page sets; then CAPISign through
// the token provider: the token's certificate found in the user's store and
// in the named provider, signed on the token with the page's PIN, and then
// a wrong PIN that signs nothing. Each step writes "TAG status=S" and "TAG="
// with the result as base64 of its UTF-8 bytes.
async function run(lines, q) {
  const sid = await gpkiSession(lines);
  const step = (tag, name, args) => record(lines, sid, tag, name, args);
  const pin = q.get("pin");
  const template = utf8(q.get("template"));
  const sign = {bstrPIN: pin, bstrXML: template, bstrSignId: "sig1", iFlags: "0"};
  await step("signed", "GPKI_XMLSignTemplate", sign);
  const filled = await step("calc", "GPKI_XMLCalcTemplateDigest", {bstrXML: template, bstrSignId: "sig1"});
  await step("digest signed", "GPKI_XMLSignTemplateDigest", {...sign, bstrXML: filled});
  await step("file signed", "GPKI_XMLSignTemplateFile",
             {bstrPIN: pin, bstrXMLFilePath: q.get("file"), bstrSignId: "sig1", iFlags: "0"});
  await step("file to file", "GPKI_XMLSignTemplateFile2File",
             {bstrPIN: pin, bstrInXMLFilePath: q.get("file"), bstrOutXMLFilePath: q.get("out"), bstrSignId: "sig1",
              iFlags: "0"});
  await step("calc file", "GPKI_XMLCalcTemplateFileDigest", {bstrXMLFilePath: q.get("file"), bstrSignId: "sig1"});
  await step("digest to file", "GPKI_XMLSignTemplateDigest2File",
             {bstrPIN: pin, bstrXML: filled, bstrOutXMLFilePath: q.get("digestOut"), bstrSignId: "sig1", iFlags: "0"});
  // The Update forms in a sign session.
  await step("sign session", "GPKI_SignInit", {sOptPIN: pin, lFlags: "0"});
  const update = {bstrSignId: "sig1", iFlags: "0"};
  await step("update", "GPKI_XMLSignTemplateUpdate", {...update, bstrXML: template});
  await step("file update", "GPKI_XMLSignTemplateFileUpdate", {...update, bstrXMLFilePath: q.get("file")});
  await step("digest update", "GPKI_XMLSignTemplateDigestUpdate", {...update, bstrXML: filled});
  await step("session end", "GPKI_SignFinal", {lFlags: "0"});
  await step("doctype", "GPKI_XMLSignTemplate", {...sign, bstrXML: utf8(q.get("doctype"))});
  await step("no such Id", "GPKI_XMLSignTemplate", {...sign, bstrSignId: "nosuch"});

  await step("folders", "SetXMLReferenceDirs", {bstrMultiRefDir: q.get("folders")});
  await step("reference", "GPKI_XMLSignTemplate", {...sign, bstrXML: utf8(q.get("reference"))});
  await step("outside", "GPKI_XMLSignTemplate", {...sign, bstrXML: utf8(q.get("outside"))});

  const capi = {strData: utf8(q.get("text")), signcodepage: "UTF8", strSubject: "CN=cert1", bstrIssuer: "",
                strProvider: "", strPIN: "000000", iFlags: "0", iHashFlag: "5", iKeyUsage: "0"};
  await step("store", "CAPISign", {...capi, strPIN: pin});
  await step("provider", "CAPISign", {...capi, strPIN: pin, strProvider: q.get("provider"),
                                      iFlags: String(0x4000), iHashFlag: "4"});
  // Last: after a wrong PIN the page's PINs are no longer tried (the person
  // is asked, and this page has no display).
  await step("wrong PIN", "CAPISign", capi);
}
