// The card probe alone, for a page loaded once the card is in its reader.
async function run(lines, q) {
  const echo = await call({FunctionName: "Echo", PathID: "712ABD3EF76D4A82B64EA429DC13076C",
                           minServerVersion: "1.0.0.0"});
  const sid = echo.SessionID;
  const type = await call({FunctionName: "GPKI_DetectCard", SessionId: sid, iFlags: "0"});
  lines.push("detect type=" + type.result + " status=" + await status(sid));
  await call({FunctionName: "LumacrestRelease", SessionId: sid});
}
