// Certificate methods on certificates the test hands over in the query:
// fields, government PKI attributes, encryption for a certificate, base64
// in named code pages; then signing with certificates the page does not
// hold: CAPISign with the certificate in the user's store, CAPI_PFXSign
// with a PFX file under each hash flag, and Brix_CAPIPFXSign by key type,
// whose file chooser and password pad the test scripts. Each step writes
// "TAG status=S" and "TAG=" with the result as base64 of its UTF-8 bytes,
// so any text fits on one line.
async function run(lines, q) {
  const sid = await gpkiSession(lines);
  const step = (tag, name, args) => record(lines, sid, tag, name, args);
  const rsa = q.get("rsa");
  await step("serial", "CAPICertGetSerialNumber", {strCert: rsa, iFlags: "0"});
  await step("issuer", "CAPICertGetIssuer", {strCert: rsa, iFlags: "0"});
  for (const [tag, flags] of [["subject", 0], ["subject-CN", 0x10000], ["subject-E", 0x20000],
                              ["subject-O", 0x40000], ["subject-OU", 0x80000], ["subject-C", 0x100000]])
    await step(tag, "CAPICertGetSubject", {strCert: rsa, iFlags: String(flags)});
  await step("notBefore", "CAPICertGetNotBefore", {strCert: rsa, iFlags: "0"});
  await step("notAfter", "CAPICertGetNotAfter", {strCert: rsa, iFlags: "0"});
  await step("version", "CAPICertGetVersion", {strCert: rsa, iFlags: "0"});
  await step("publicKey", "CAPICertGetPublicKey", {strCert: rsa, iFlags: "0"});
  await step("keyLength", "CryptCertGetKeyLength", {bCert: rsa, iFlags: "0"});
  await step("keyUsage", "CryptCertGetKeyUsage", {bCert: rsa, iFlags: "0"});
  await step("sigAlgo", "CryptCertGetSignatureAlgorithm", {strCert: rsa, iFlags: "0"});
  await step("keyUsageExtension", "CryptCertGetExtension", {strCert: rsa, iFlags: "7"});
  await step("p7Algo", "CryptSignatureGetAlgorithm", {strSignature: q.get("p7"), iFlags: "0", index: "0"});

  const citizen = q.get("citizen");
  await step("certType", "GPKI_GetCertType", {strCert: citizen, iFlags: "0"});
  await step("2.16.886.1.100.2.1", "GPKI_GetCertTypeOID", {strCert: citizen, iFlags: "0"});
  await step("2.16.886.1.100.2.2", "GPKI_GetCardHolderRank", {strCert: citizen, iFlags: "0"});
  await step("2.16.886.1.100.2.51", "GPKI_GetTailOfCitizenID", {strCert: citizen, iFlags: "0"});
  await step("2.16.886.1.100.2.101", "GPKI_GetOrganizationID", {strCert: citizen, iFlags: "0"});
  await step("2.16.886.1.100.2.102", "GPKI_GetEntityOID", {cert: citizen, iFlags: "0"});
  for (const oid of q.get("oids").split(",").concat(["2.16.886.1.100.2.99"]))
    await step("attr " + oid, "GPKI_CertGetSubjectDirectoryAttrs", {strCert: citizen, strOID: oid, iFlags: "0"});
  await step("typeless", "GPKI_GetCertType", {strCert: q.get("typeless"), iFlags: "0"});

  const text = utf8(q.get("text"));
  await step("encrypted", "GPKI_EncryptByCert", {strCert: q.get("recipient"), strData: text, iFlags: "7"});
  await step("encrypted file", "GPKI_EncryptByCert",
             {strCert: q.get("recipient"), strData: q.get("file"), iFlags: String(0x20 | 7)});
  for (const page of ["MS950", "UTF8"]) {
    const encoded = await step("base64 " + page, "GPKI_Base64Encode", {srcData: text, codePage: page});
    await step("decoded " + page, "GPKI_Base64Decode", {base64String: encoded, outCodePage: page});
  }

  const capi = {strData: text, signcodepage: "UTF8", strSubject: q.get("subject"), bstrIssuer: "",
                strProvider: "", strPIN: "", iFlags: "0", iHashFlag: "4", iKeyUsage: "0"};
  await step("capi UTF8", "CAPISign", capi);
  await step("capi MS950", "CAPISign", {...capi, signcodepage: "MS950"});
  await step("capi with zero", "CAPISign", {...capi, iFlags: String(0x40000)});
  await step("capi nobody", "CAPISign", {...capi, strSubject: "CN=Nobody Here"});

  for (const hash of ["2", "4", "5", "6"])
    await step("pfx " + hash, "CAPI_PFXSign", {sPFXfilepath: q.get("pfx"), strPassWd: q.get("password"),
                                               bData: text, iFlags: "0", iHashFlags: hash, iKeyUsage: "0"});
  await step("pfx wrong password", "CAPI_PFXSign", {sPFXfilepath: q.get("pfx"), strPassWd: "9999", bData: text,
                                                    iFlags: "0", iHashFlags: "4", iKeyUsage: "0"});

  await step("brix 0", "Brix_CAPIPFXSign", {...capi, iKeyType: "0"});
  const nobody = {...capi, strSubject: "CN=Nobody Here", iHashFlag: "6"};
  await step("brix 0 nobody", "Brix_CAPIPFXSign", {...nobody, iKeyType: "0"});
  await step("brix 2 nobody", "Brix_CAPIPFXSign", {...nobody, iKeyType: "2"});
  await step("brix 1", "Brix_CAPIPFXSign", {...nobody, iKeyType: "1"});
  await step("brix 1 cancelled", "Brix_CAPIPFXSign", {...nobody, iKeyType: "1"});
  await step("brix 3", "Brix_CAPIPFXSign", {...nobody, iKeyType: "3"});
}
