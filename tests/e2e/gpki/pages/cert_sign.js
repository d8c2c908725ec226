// Signing with certificates the page does not hold: CAPISign with the
// certificate in the user's store, CAPI_PFXSign with a PFX file under each
// hash flag, and Brix_CAPIPFXSign by key type, whose file chooser and
// password pad the test scripts. Each step writes "TAG status=S" and
// "TAG=" with the signature as the component gave it, in base64.
async function run(lines, q) {
  const sid = await gpkiSession(lines);
  async function step(tag, name, args) {
    const r = await call({FunctionName: name, SessionId: sid, ...args});
    lines.push(tag + " status=" + await status(sid));
    lines.push(tag + "=" + btoa(r.result || ""));
  }
  const data = utf8(q.get("text"));
  const capi = {strData: data, signcodepage: "UTF8", strSubject: q.get("subject"), bstrIssuer: "",
                strProvider: "", strPIN: "", iFlags: "0", iHashFlag: "4", iKeyUsage: "0"};
  await step("capi UTF8", "CAPISign", capi);
  await step("capi MS950", "CAPISign", {...capi, signcodepage: "MS950"});
  await step("capi with zero", "CAPISign", {...capi, iFlags: String(0x40000)});
  await step("capi nobody", "CAPISign", {...capi, strSubject: "CN=Nobody Here"});

  for (const hash of ["2", "4", "5", "6"])
    await step("pfx " + hash, "CAPI_PFXSign", {sPFXfilepath: q.get("pfx"), strPassWd: q.get("password"),
                                               bData: data, iFlags: "0", iHashFlags: hash, iKeyUsage: "0"});
  await step("pfx wrong password", "CAPI_PFXSign", {sPFXfilepath: q.get("pfx"), strPassWd: "9999", bData: data,
                                                    iFlags: "0", iHashFlags: "4", iKeyUsage: "0"});

  await step("brix 0", "Brix_CAPIPFXSign", {...capi, iKeyType: "0"});
  const nobody = {...capi, strSubject: "CN=Nobody Here", iHashFlag: "6"};
  await step("brix 0 nobody", "Brix_CAPIPFXSign", {...nobody, iKeyType: "0"});
  await step("brix 2 nobody", "Brix_CAPIPFXSign", {...nobody, iKeyType: "2"});
  await step("brix 1", "Brix_CAPIPFXSign", {...nobody, iKeyType: "1"});
  await step("brix 1 cancelled", "Brix_CAPIPFXSign", {...nobody, iKeyType: "1"});
  await step("brix 3", "Brix_CAPIPFXSign", {...nobody, iKeyType: "3"});
}
