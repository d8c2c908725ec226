// The token methods a bank page runs around its signing: a wrong PIN and
// the tries it reports, the PIN typed on the PIN pad, a sign session of
// three parts, the slots and readers with the reader choice dialog, the
// card probe, the verification code before a replug and a PIN change.
// Query: top (the reader to preselect), pin and newpin (for the change).
async function run(lines, q) {
  const sid = await gpkiSession(lines);
  const value = async (request) => (await call({SessionId: sid, ...request})).result;

  lines.push("wrong PIN result=" + await value({FunctionName: "GPKI_VerifyPIN", bPIN: "000000", iFlags: "0"}));
  lines.push("error count=" + await value({FunctionName: "GPKI_GetErrorPINCount"}));
  lines.push("pad PIN result=" + await value({FunctionName: "GPKI_VerifyPIN", bPIN: "", iFlags: "0"}));
  lines.push("error count after=" + await value({FunctionName: "GPKI_GetErrorPINCount"}));

  // The sign session: the PIN on the pad once, then three parts, each its
  // own SignedData (UTF-8 with attributes, code page 950 detached, base64
  // bytes with SHA-512).
  lines.push("init result=" + await value({FunctionName: "GPKI_SignInit", sOptPIN: "", lFlags: "0"}));
  const cached = await value({FunctionName: "GPKI_GetCachedCert"});
  lines.push("cached status=" + await status(sid));
  lines.push("cached=" + btoa(cached));
  const parts = [
    {sData: utf8("first part \u4e2d"), signcodepage: "UTF8", iFlags: "1024", iHashFlag: "4"},
    {sData: utf8("second part \u6587"), signcodepage: "MS950", iFlags: "16384", iHashFlag: "5"},
    {sData: btoa("third part\u0000\u00ff"), signcodepage: "UTF8", iFlags: "2", iHashFlag: "6"},
  ];
  for (let i = 0; i < parts.length; ++i) {
    const signed = await value({FunctionName: "GPKI_SignDataUpdate", ...parts[i]});
    lines.push("update" + i + " status=" + await status(sid));
    lines.push("update" + i + "=" + signed.replace(/\s/g, ""));
  }
  lines.push("final result=" + await value({FunctionName: "GPKI_SignFinal", lFlags: "0"}));
  await call({SessionId: sid, FunctionName: "GPKI_SignDataUpdate", ...parts[0]});
  lines.push("update after final status=" + await status(sid));

  // Slots and readers; the reader choice as the cardholder picks it, as the
  // page preselects it, and cancelled.
  lines.push("slots=" + await value({FunctionName: "GPKI_GetSlotCount"}));
  lines.push("readers=" + await value({FunctionName: "GetReaderList"}));
  for (const [name, top] of [["picked", ""], ["preselected", q.get("top")], ["cancelled", ""]]) {
    const slot = await value({FunctionName: "GPKI_SelectReader", bTopMostDevice: top, iFlags: "0"});
    lines.push(name + " slot=" + slot + " status=" + await status(sid));
  }
  const preselected = lines.find(l => l.startsWith("preselected slot=")).split(/[= ]/)[2];
  lines.push("set slot result=" + await value({FunctionName: "GPKI_SetReaderSlot", iFlags: "0", slot: preselected}));
  lines.push("serial=" + await value({FunctionName: "GPKI_GetSerialNumber"}));

  await call({SessionId: sid, FunctionName: "GPKI_DetectCard", iFlags: "0"});
  lines.push("detect status=" + await status(sid));

  // The verification code read and typed, then mistyped; prompt bits that
  // 0x8000000 switches off show nothing.
  for (const name of ["replug code", "replug wrong code"]) {
    lines.push(name + " result=" + await value({FunctionName: "DetectReplug", iFlags: "32768", iReplugTime: "0"}));
  }
  // The code, then the prompt to pull the token or card and put it back,
  // which nobody answers within its two seconds.
  lines.push("replug prompt result=" +
             await value({FunctionName: "DetectReplug", iFlags: String(0x8000 | 0x10000), iReplugTime: "2"}));
  lines.push("replug off result=" +
             await value({FunctionName: "DetectReplug", iFlags: String(0x8000000 | 0x30000), iReplugTime: "0"}));

  lines.push("change result=" +
             await value({FunctionName: "GPKI_ChangePIN", OldPIN: q.get("pin"), NewPIN: q.get("newpin"), iFlags: "0"}));
  lines.push("new PIN result=" + await value({FunctionName: "GPKI_VerifyPIN", bPIN: q.get("newpin"), iFlags: "0"}));
  await call({FunctionName: "LumacrestRelease", SessionId: sid});
}
