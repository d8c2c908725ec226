// CAPISign through the token provider: the token's certificate found in the
// user's store and in the named provider, signed on the token with the
// page's PIN; a wrong PIN signs nothing. Each step writes "TAG status=S"
// and "TAG=" with the signature as the component gave it, in base64.
async function run(lines, q) {
  const sid = await gpkiSession(lines);
  async function step(tag, name, args) {
    const r = await call({FunctionName: name, SessionId: sid, ...args});
    lines.push(tag + " status=" + await status(sid));
    lines.push(tag + "=" + btoa(r.result || ""));
  }
  const sign = {strData: utf8(q.get("text")), signcodepage: "UTF8", strSubject: "CN=cert1", bstrIssuer: "",
                strProvider: "", strPIN: "000000", iFlags: "0", iHashFlag: "5", iKeyUsage: "0"};
  await step("wrong PIN", "CAPISign", sign);
  await step("store", "CAPISign", {...sign, strPIN: q.get("pin")});
  await step("provider", "CAPISign", {...sign, strPIN: q.get("pin"), strProvider: q.get("provider"),
                                      iFlags: String(0x4000), iHashFlag: "4"});
}
