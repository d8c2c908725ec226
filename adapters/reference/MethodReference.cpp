// brix-method-reference [FILE]: the method reference of both components
// (docs/methods.md) from their row tables (adapters/*.def), the flag,
// result and XML notes beside this file and the WebATM component's TAC rows
// (adapters/WebATMTacRows.h), on standard output or written whole into
// FILE. Exit 1 when a note names a method or parameter that no row has, a
// TAC row has no note or names a key its method lacks, or the file can't be
// written.
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "adapters/GPKIInterface.h"
#include "adapters/WebATMInterface.h"
#include "adapters/WebATMTacRows.h"
#include "adapters/reference/FlagBits.h"
#include "adapters/reference/MethodNotes.h"
#include "adapters/reference/XmlNotes.h"

namespace {

using namespace brix::component;
using reference::Component;
namespace webatm = brix::webatm;

struct Table {
  Component component;
  const char* title;
  const char* pathId;
  const Method* methods;
  std::size_t count;
};

const Table kTables[] = {
    {Component::Gpki, "`BrixZQGPKICryptATLLMQ` (certificates, signing, tokens)", "712ABD3EF76D4A82B64EA429DC13076C",
     kGpkiMethods, kGpkiMethodCount},
    {Component::WebAtm, "`BrixWebATMLMQ` (chip-card transactions)", "FEA8DF8D50064380BF60E9EA0ADF4B30",
     kWebAtmMethods, kWebAtmMethodCount},
};

const char* kindText(Kind kind) {
  switch (kind) {
    case Kind::BSTR: return "text";
    case Kind::LONG: return "number";
    case Kind::INT: return "number";
    case Kind::VARIANT: return "list";
    case Kind::None: break;
  }
  return "";
}

std::string resultText(const Method& m) {
  switch (m.result()) {
    case Kind::None: return "`0`";
    case Kind::VARIANT: return std::string("list `") + m.params[m.paramCount - 1].name + "`";
    default: return std::string(kindText(m.result())) + " `" + m.params[m.paramCount - 1].name + "`";
  }
}

const char* gateText(Gate gate) {
  switch (gate) {
    case Gate::No: return "no";
    case Gate::Yes: return "yes";
    case Gate::ViaSignInit: return "yes (through `GPKI_SignInit`)";
    case Gate::Special: return "own rule";
    case Gate::Sets: return "opens it";
  }
  return "";
}

const char* lockText(Mutex mutex) {
  switch (mutex) {
    case Mutex::None: return "—";
    case Mutex::ZQGPKI: return "ZQGPKI";
    case Mutex::PXGPKI: return "PXGPKI";
    case Mutex::ViaSignInit: return "ZQGPKI (through `GPKI_SignInit`)";
  }
  return "";
}

std::string keysText(const Method& m) {
  std::string out;
  for (std::size_t i = 0; i < m.inputCount(); ++i) {
    const Param& p = m.params[i];
    if (!out.empty()) out += ", ";
    out += std::string("`") + p.name + "` " + kindText(p.kind);
    if (p.dir == Dir::OptIn) out += " (optional)";
  }
  return out.empty() ? "—" : out;
}

std::string g_out;

__attribute__((format(printf, 1, 2))) void add(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    std::fputs("brix-method-reference: a text could not be formatted\n", stderr);
    std::exit(1);
  }
  const std::size_t at = g_out.size();
  g_out.resize(at + static_cast<std::size_t>(n) + 1);
  std::vsnprintf(g_out.data() + at, static_cast<std::size_t>(n) + 1, format, again);
  va_end(again);
  g_out.resize(at + static_cast<std::size_t>(n));
}

bool hasMethod(const Table& t, const char* method) {
  for (std::size_t i = 0; i < t.count; ++i) {
    if (std::strcmp(t.methods[i].name, method) == 0) return true;
  }
  return false;
}

bool hasInput(const Table& t, const char* method, const char* param) {
  for (std::size_t i = 0; i < t.count; ++i) {
    const Method& m = t.methods[i];
    if (std::strcmp(m.name, method) != 0) continue;
    for (std::size_t j = 0; j < m.inputCount(); ++j) {
      if (std::strcmp(m.params[j].name, param) == 0) return true;
    }
  }
  return false;
}

void printTable(const Table& t) {
  add("## %s\n\nPathID `%s`.\n\n", t.title, t.pathId);
  add("| Method | JSON keys | `result` | Gated | Token lock |\n|---|---|---|---|---|\n");
  for (std::size_t i = 0; i < t.count; ++i) {
    const Method& m = t.methods[i];
    add("| `%s` | %s | %s | %s | %s |\n", m.name, keysText(m).c_str(), resultText(m).c_str(),
                gateText(m.gate), lockText(m.mutex));
  }
  add("\n### Flag bits and selectors\n\n| Method | Key | Values |\n|---|---|---|\n");
  for (const reference::FlagRow& row : reference::kFlagRows) {
    if (row.component == t.component) add("| `%s` | `%s` | %s |\n", row.method, row.param, row.bits);
  }
  add("\n### Results and state\n\n");
  for (const reference::NoteRow& row : reference::kNoteRows) {
    if (row.component == t.component) add("- `%s`: %s.\n", row.method, row.text);
  }
  add("\n");
}

std::string pcodesText(const webatm::TacGroup& g) {
  std::string out;
  for (const int code : g.codes) {
    if (code == 0) continue;
    if (!out.empty()) out += ", ";
    out += std::to_string(code);
  }
  return out;
}

std::string valuesText(std::size_t from, std::size_t to) {
  if (from == to) return "value " + std::to_string(from);
  return "values " + std::to_string(from) + (to == from + 1 ? " and " : " to ") + std::to_string(to);
}

const reference::TacGroupNote* noteOf(const webatm::TacGroup& g) {
  for (const reference::TacGroupNote& n : reference::kTacGroupNotes) {
    if (n.pcode == g.codes[0]) return &n;
  }
  return nullptr;
}

std::string keyList(const char* const* keys, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && keys[i] != nullptr; ++i) {
    if (!out.empty()) out += ", ";
    out += std::string("`") + keys[i] + "`";
  }
  return out;
}

std::size_t keyCount(const webatm::TacMethod& m) {
  std::size_t n = 0;
  while (n < std::size(m.keys) && m.keys[n] != nullptr) ++n;
  return n;
}

// "value 0 `bPCode`, value 1 `bAmount`, ...": the method's key that each
// value of a GenerateTAC group stands for.
std::string valueKeys(const webatm::TacMethod& m) {
  std::string out;
  for (std::size_t i = 0; i < keyCount(m); ++i) {
    if (!out.empty()) out += ", ";
    out += "value " + std::to_string(i) + " `" + m.keys[i] + "`";
  }
  return out;
}

// The GenerateTAC PCodes whose TAC data is the method's.
std::string pcodesOf(const webatm::TacMethod& m) {
  for (const reference::TacGroupNote& n : reference::kTacGroupNotes) {
    if (n.sameData != &m) continue;
    for (const webatm::TacGroup& g : webatm::kTacGroups) {
      if (g.codes[0] == n.pcode) return pcodesText(g);
    }
  }
  return "";
}

// The XML signature methods: the template, the ten forms, an example.
void printXml() {
  add("### XML signatures: the template and the ten forms\n\n%s\n", reference::kXmlTemplateNotes);
  add("| Method | The document | Token | `result` |\n|---|---|---|---|\n");
  for (const reference::XmlFormRow& row : reference::kXmlFormRows) {
    add("| `%s` | %s | %s | %s |\n", row.method, row.document, row.token, row.result);
  }
  add("\n%s\n", reference::kXmlFormNotes);
  add("#### Example: a signature template\n\n"
      "With `bstrSignId` `sig1`, the whole document signed (but for the signature) with RSA\n"
      "and SHA-256:\n\n```xml\n%s```\n\n",
      reference::kXmlTemplateExample);
}

// One line per Do...TAC method, from the rows the component runs.
void printTacMethods() {
  add("### Transactions: `DoInquiryTAC`, `DoTransferTAC`, `DoPayTaxTAC`, `DoPayFeeTAC`\n\n"
      "Each sends one TAC command over its keys, joined in the order given (the TAC data), and\n"
      "keeps the TAC for `GetTSAC`. Every key listed must not be empty (else 5005); lengths the\n"
      "line does not fix are the bank's. `bAmount` is at most %zu digits (else 5005), sent\n"
      "left-padded with `0` to %zu digits and followed by `00`. With a `PIN` (6 to 12\n"
      "characters, else 5909) the PIN is verified on the card (wrong: 30); with `PIN` empty\n"
      "the reader's keypad takes it, while a window titled as below shows over the browser\n"
      "(without a display the method goes on without it). Transfers and payments with a\n"
      "`PIN` first ask the user to remove and re-insert the card (%u s; 5070 cancelled,\n"
      "5073 timed out, 5001 without a display to show the prompt) and compare the card's\n"
      "serial number (another card: 3002). Without a `ConnectCard` first: 13. `bPCode` is not\n"
      "checked: it goes into the TAC data first, as sent. The choice between the card's PIN\n"
      "check and the reader's keypad lasts beyond the call: `GetTAC` and `GenerateTAC` follow\n"
      "it (below). Each line names the PCodes of the\n"
      "`GenerateTAC` group whose values are the method's keys in the same order (the table\n"
      "below): the PCodes of that transaction.\n\n",
      webatm::kAmountDigits, webatm::kAmountDigits, webatm::kReinsertSeconds);
  for (const webatm::TacMethod* m : webatm::kTacMethods) {
    std::string line = "- `" + std::string(m->name) + "` (`bPCode` " + pcodesOf(*m) + "): TAC data " +
                       keyList(m->keys, std::size(m->keys));
    if (m->rule == webatm::TacRule::CheckIdAndAccount) {
      line += std::string(" (`") + m->keys[1] + "` and `" + m->keys[2] + "` together exactly " +
              std::to_string(webatm::kInquiryIdAndAccount) + " characters)";
    }
    line += ", at most " + std::to_string(m->limit) + " characters in all";
    if (m->alsoRequired[0] != nullptr) {
      line += "; " + keyList(m->alsoRequired, std::size(m->alsoRequired)) + " are required but not sent";
    }
    line += m->reinsert ? "; with a `PIN` the re-insert prompt (5001 without a display)" : "; no re-insert prompt";
    line += std::string("; keypad window \"") + m->title + "\"";
    if (m->without6E00) line += "; a card answer 6E00 gives 5001";
    add("%s.\n", line.c_str());
  }
  add("\n");
}

// When the reader's keypad takes the PIN of GetTAC and GenerateTAC.
constexpr char kKeypadChoice[] =
    "The reader's keypad is chosen by the last call that chose: a transaction\n"
    "(`DoInquiryTAC`, `DoTransferTAC`, `DoPayTaxTAC`, `DoPayFeeTAC`) with `PIN` empty chooses\n"
    "it, one with a `PIN` gives it up (a transaction refused for the gate, an empty key or no\n"
    "`ConnectCard` chooses nothing); `VerifyPIN`, `VerifyPINEx` and `DetectAdvReader` choose\n"
    "it when the bank's advanced-reader list names the reader and give it up otherwise. The\n"
    "choice lasts for the session's later calls; `GetTAC` and `GenerateTAC` never change it.\n";

// GetTAC: the TAC command over the page's data.
void printGetTac() {
  add("### `GetTAC`: the TAC command over the page's data\n\n"
      "`GetTAC` sends the card's TAC command over `bData` (with `iFlags` `0x1000000` the\n"
      "hex digits of `bData`, 5009 for a bad one, a last zero byte dropped; otherwise its code\n"
      "page 950 bytes; at most %zu bytes, else 5005) and returns the card's whole answer as\n"
      "hex; nothing is kept for `GetTSAC`. Unless the reader's keypad is chosen, the PIN is\n"
      "asked for first on the on-screen PIN pad (without a display: 5001) and verified on the\n"
      "card (wrong: 30); with the keypad chosen there is no pad and no PIN check, and the\n"
      "reader's keypad takes the PIN with the TAC command. Without a `ConnectCard` first: 13.\n\n"
      "%s\n",
      webatm::kTacDataMax, kKeypadChoice);
}

// GenerateTAC's GenTAC text and its PCode groups, from the rows the
// component runs.
void printGenTac() {
  add("### `GenerateTAC`: `bPCode` and `GenTAC`\n\n"
      "`GenTAC` is a list of `name:value` pieces joined by `;`, e.g.\n"
      "`PCode:2500;CheckID:12345678;AccountNo:0000000000012345`. The names are not\n"
      "read: the values count by their position, value 0 first. A value is what\n"
      "follows its piece's first `:` (the whole piece when it has none), blanks at\n"
      "both ends removed; empty pieces are skipped and a `;` at the end adds no\n"
      "value. `bPCode` (a number) chooses the group below; a PCode of no group\n"
      "answers 5004, a `GenTAC` with fewer values than its group reads 5005. The\n"
      "values are texts of code page 950 (ASCII digits in practice) that go into\n"
      "the card's TAC command as they are, in the order the table gives (the data\n"
      "column); lengths that the table does not fix are the bank's. The data is at\n"
      "most %zu bytes (else 5005). The amount (value 1 where the group has one) is\n"
      "at most %zu digits, sent left-padded with `0` to %zu digits and followed by\n"
      "`00`.\n\n",
      webatm::kTacDataMax, webatm::kAmountDigits, webatm::kAmountDigits);
  add("| `bPCode` | Transaction: TAC data as | Values read | Checked (else 5005) | TAC data | The values are | "
      "Keypad prompt |\n"
      "|---|---|---|---|---|---|---|\n");
  for (const webatm::TacGroup& g : webatm::kTacGroups) {
    std::string rule;
    std::string data;
    switch (g.rule) {
      case webatm::TacRule::CheckIdAndAccount:
        rule = "value 1 (the terminal check id) and value 2 (the account number) together exactly " +
               std::to_string(webatm::kInquiryIdAndAccount) + " characters";
        data = "value 0 (the PCode's text), " + valuesText(1, g.values - 1);
        break;
      case webatm::TacRule::LongValue2:
        rule = "value 2 at least " + std::to_string(webatm::kLongValue2Min) + " characters";
        data = "value 0 (the PCode's text), the amount of value 1, " + valuesText(2, g.values - 1);
        break;
      case webatm::TacRule::Amount:
        rule = "value 1 (the amount) at most " + std::to_string(webatm::kAmountDigits) + " characters";
        data = "value 0 (the PCode's text), the amount of value 1, " + valuesText(2, g.values - 1);
        break;
    }
    const reference::TacGroupNote* note = noteOf(g);
    add("| %s | %s: `%s` | %zu (%s) | %s | %s | %s | \"%s\" |\n", pcodesText(g).c_str(), note->transaction,
        note->sameData->name, g.values, valuesText(0, g.values - 1).c_str(), rule.c_str(), data.c_str(),
        valueKeys(*note->sameData).c_str(), g.title);
  }
  add("\nThe keypad prompt is the component's own title for the group; it need not name\n"
      "the group's transaction.\n"
      "\n`UserConirmData`, when not empty, is a list of lines joined by `;` that the\n"
      "user confirms in a dialog (a line is cut before its second `:`; without a display:\n"
      "5001); the card is then opened again and its serial number compared (another\n"
      "card: 3002); with `iFlags` `0x10000` or `0x20000` (unless `0x8000000`) the PCodes\n"
      "2561-2564 ask the user to remove and re-insert the card first (5001 without a\n"
      "display). The\n"
      "PIN comes from `bPIN` (6 to 12 digits: else 32, not digits 33; wrong: 30),\n"
      "or from the on-screen PIN pad when it is empty, unless the reader's keypad is\n"
      "chosen (after a transaction with `PIN` empty, until one with a `PIN`: see `GetTAC`\n"
      "above). With the keypad chosen, whatever `bPIN` holds, the keypad prompt (titled as\n"
      "in the table) shows instead and the reader's keypad takes the PIN with the TAC\n"
      "command; however the prompt ends (OK, or unanswered after its life), the call goes\n"
      "on to the TAC command, and without a display it goes on at once.\n"
      "Without a `ConnectCard` first: 13.\n\n");
  add("#### Example: a balance inquiry\n\n"
      "Once the gate is open (`GetServerAuth`, `VerifyServerResponse`), with a card in\n"
      "the reader `<reader>` (from `GetReaderList`) and its holder's `<PIN>`, a page\n"
      "posts these request bodies in turn; `DoInquiryTAC` sends the same inquiry with\n"
      "its fields as keys.\n\n"
      "| Request | `result` |\n|---|---|\n");
  for (const reference::ExampleRow& row : reference::kWebAtmExample) add("| `%s` | %s |\n", row.request, row.result);
  add("\n");
}

}  // namespace

constexpr char kUsage[] =
    "Usage: brix-method-reference [FILE]\n"
    "Writes the component method reference (Markdown) to FILE, whole or not at\n"
    "all, or to standard output without FILE.\n";

int main(int argc, char** argv) {
  // Usage and refusals come before anything is written: an option is never
  // taken for the file's name.
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "-h" || first == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!first.empty() && first[0] == '-') {
    std::fprintf(stderr, "brix-method-reference: unknown option '%s'\n%s", argv[1], kUsage);
    return 2;
  }
  if (argc > 2) {
    std::fprintf(stderr, "brix-method-reference: one FILE at most, not also '%s'\n%s", argv[2], kUsage);
    return 2;
  }
  for (const reference::FlagRow& row : reference::kFlagRows) {
    const Table& t = kTables[row.component == Component::Gpki ? 0 : 1];
    if (!hasInput(t, row.method, row.param)) {
      std::fprintf(stderr, "brix-method-reference: a flag note names %s(%s), which no row has\n", row.method,
                   row.param);
      return 1;
    }
  }
  for (const reference::NoteRow& row : reference::kNoteRows) {
    if (!hasMethod(kTables[row.component == Component::Gpki ? 0 : 1], row.method)) {
      std::fprintf(stderr, "brix-method-reference: a result note names %s, which no row has\n", row.method);
      return 1;
    }
  }
  for (const reference::XmlFormRow& row : reference::kXmlFormRows) {
    if (!hasMethod(kTables[0], row.method)) {
      std::fprintf(stderr, "brix-method-reference: an XML note names %s, which no row has\n", row.method);
      return 1;
    }
  }
  for (const webatm::TacGroup& g : webatm::kTacGroups) {
    const reference::TacGroupNote* note = noteOf(g);
    if (note == nullptr) {
      std::fprintf(stderr, "brix-method-reference: the PCode group %d has no note\n", g.codes[0]);
      return 1;
    }
    if (note->sameData == nullptr || keyCount(*note->sameData) != g.values) {
      std::fprintf(stderr, "brix-method-reference: the PCode group %d reads %zu values, not the keys of %s\n",
                   g.codes[0], g.values, note->sameData != nullptr ? note->sameData->name : "a method");
      return 1;
    }
  }
  for (const webatm::TacMethod* m : webatm::kTacMethods) {
    for (const auto* keys : {&m->keys[0], &m->alsoRequired[0]}) {
      const std::size_t count = keys == &m->keys[0] ? std::size(m->keys) : std::size(m->alsoRequired);
      for (std::size_t i = 0; i < count && keys[i] != nullptr; ++i) {
        if (!hasInput(kTables[1], m->name, keys[i])) {
          std::fprintf(stderr, "brix-method-reference: the TAC row of %s names %s, which it lacks\n", m->name,
                       keys[i]);
          return 1;
        }
      }
    }
  }
  add(
      "# Component methods\n\n"
      "Generated by `brix-method-reference` from `adapters/GPKIMethods.def`,\n"
      "`adapters/WebATMMethods.def`, `adapters/WebATMTacRows.h`,\n"
      "`adapters/reference/FlagBits.h`, `adapters/reference/MethodNotes.h` and\n"
      "`adapters/reference/XmlNotes.h`; do not edit (`cmake --build build --target\n"
      "method-reference` writes it again).\n\n"
      "A request names the method as `FunctionName` and gives its keys as texts\n"
      "(see \"For integrators\" in the README). A *text* key is passed as it is; a\n"
      "*number* key is a signed 32-bit number in decimal (a flag word too: `0x1000`\n"
      "is sent as `4096`; `true` counts as 1); a key left out counts as the empty\n"
      "text or 0. The answer's `result` is the method's return value\n"
      "as text: a number in decimal, a *list* as its elements each followed by `;`,\n"
      "`0` for a method without one. Many number results are the method's status;\n"
      "after an empty text or list, `get_lastError` (GPKI) or `GetErrorCode`\n"
      "(WebATM) reads the status of the method before. *Gated* methods answer 5908 until `VerifyServerResponse`\n"
      "accepted the server's answer (\"own rule\": `VerifyURL` answers 0 once the\n"
      "gate is open, else 5907). A *token lock* (`ZQGPKI`, `PXGPKI`) is a named\n"
      "mutex of the desktop user, taken around each of the method's short steps on\n"
      "the token (never while it waits for the PIN or for its content worker): the\n"
      "user's programs take turns on the token. It is a lock file in the user's IPC\n"
      "folder; when that folder is not a private folder of the user, the method\n"
      "answers 5001. A token login is the session's that made it with the right PIN:\n"
      "while a page's sign session (`GPKI_SignInit` ... `GPKI_SignFinal`) holds it,\n"
      "another page's method that needs the token's private key or a login answers\n"
      "9066 at once (the token is busy; try again once the other page signed), and a\n"
      "sign session left unused for 60 seconds ends, logged out. A login is its\n"
      "token's (the module and the slot): a token whose session shows a login that no\n"
      "page's call made answers 9066 as well, with or without the PIN.\n\n"
      "A GPKI PIN that a page gives (`sOptPIN`, `bstrPIN`, `bPIN`, `OldPIN`,\n"
      "`strPinCode`, and `strPIN` of `GPKI_GetAttributeCert`) reaches the card only\n"
      "while no try of the person's can be lost to it: while the token reports no\n"
      "wrong PIN since its last right one (and the component saw none there, for a\n"
      "token that reports nothing), or, for a kept site (README, \"Sites that\n"
      "answered\"), while the token is not at its final try. A card that tells\n"
      "nothing of its tries (the one behind `GPKI_GetAttributeCert`'s reader\n"
      "library) gets no page's PIN after a wrong one, for a kept site neither: the\n"
      "next try may be its last. Otherwise the method\n"
      "asks the person in the PIN window, which names the site, as for an empty PIN,\n"
      "and tries what the person types (without a display: 5001, and no try spent).\n"
      "So a site that is not kept costs the card at most one try, and no page its\n"
      "last. A site whose PIN the token took (given by its page or typed by the\n"
      "person) is kept for the GPKI component from then on; a wrong PIN counts\n"
      "nothing against it. The `GPKI_XMLSignTemplate` forms ask at their start: when\n"
      "another page's wrong PIN came before their content worker asked for the\n"
      "signature, they answer 5001 without trying the PIN (send the call again).\n"
      "Inside the page's own sign session its one-shot private-key methods\n"
      "(`GPKI_SignData`, `GPKI_PureSign`, the decryptions, the `GPKI_XMLSignTemplate`\n"
      "forms) use that session's login: they ask for no PIN and try none given.\n\n"
      "A request that opens a session (no `SessionId`, or one the service does not\n"
      "know) may be answered 61020 instead: every place of the service holds a\n"
      "session in use that may not give way (README, \"Sessions\"). No session ended\n"
      "and the method did not run; the page may send the request again later. A\n"
      "request naming a session whose call still runs waits for it; beyond a few\n"
      "of its site's waiting, or with a body beyond what requests in flight may\n"
      "hold, it is answered 61020 as well, and so is a call whose session gave\n"
      "way while the call waited for its component (README, \"What waits for\n"
      "what\"): the method did not run.\n\n"
      "A method that shows a dialog (a PIN pad or password box, a confirmation, the\n"
      "certificate choice, the reader choice, a verification code, the prompt to\n"
      "remove and re-insert the card) answers 5001 at once, and shows nothing, when\n"
      "a dialog of the page's site is shown or waits its turn already: a site has\n"
      "at most one (README, \"Which site asks\"). It answers 5001 as well when it\n"
      "waited for its turn for a dialog's life while the dialog before it did not\n"
      "end, and without a display to show the dialog.\n\n"
      "The service answers a few functions itself, each with a `result` as well:\n"
      "`Echo` answers `0` (with `ServerVersion` and `LibVersion`), and\n"
      "`LumacrestRelease`, which releases the page's session and its component,\n"
      "answers `0`, also when that session was gone already. The value methods\n"
      "`setLumacrestValue` and `getLumacrestValue` (README, \"For integrators\") work\n"
      "on a session the page opened: sent without a `SessionId`, or with one that\n"
      "names no session of the page, they answer 61005 and open no session (open\n"
      "one with `Echo` first).\n\n"
      "## Text values and exact bytes\n\n"
      "The service decodes a few escapes of a JSON string by replacing, one after\n"
      "another over the whole text, `\\r`, `\\n`, `\\t`, `\\u000f`, `\\u000e` and `\\u001b`\n"
      "by their characters and then `\\\"` by a quote. No other escape is decoded, and a\n"
      "backslash does not escape a backslash: `\\\\` stays two backslashes unless the second\n"
      "one begins one of the escapes above, which is then decoded. So the text\n"
      "`C:\\temp\\new`, which `JSON.stringify` sends as `\"C:\\\\temp\\\\new\"`, arrives as\n"
      "`C:\\`, a tab, `emp\\`, a line break, `ew`, and `\\u8f49` stays six characters. Send texts as UTF-8\n"
      "without escapes, and any text that may hold a backslash (paths, memos) or exact\n"
      "bytes in base64:\n\n"
      "- bytes: the signing methods' flag `0x2` (see their flag bits): `sData` is base64\n"
      "  and its decoded bytes are signed, any bytes;\n"
      "- UTF-8 text: for any key `k`, the companion key `k_LumacrestBase64Flag` set to\n"
      "  `true`: the value of `k` is base64 (`+`, `/`, `=` may be sent as `%%2B`, `%%2F`,\n"
      "  `%%3D`) of UTF-8 text, which the method gets up to its first zero byte; bytes\n"
      "  that are no UTF-8 arrive as U+FFFD (for bytes use flag `0x2`);\n"
      "- `k_LumacrestFlag` set to `true` turns every `*` of the value of `k` into a\n"
      "  backslash, and `k_LumacrestSlashFlag` every `==LumacrestSlash==` into a backslash.\n\n");
  for (const Table& t : kTables) {
    printTable(t);
    if (t.component == Component::Gpki) printXml();
    if (t.component == Component::WebAtm) {
      printTacMethods();
      printGetTac();
      printGenTac();
    }
  }
  if (argc == 1) {
    std::fputs(g_out.c_str(), stdout);
    return 0;
  }
  // Written beside the file and renamed over it: never half a reference.
  const std::string temp = std::string(argv[1]) + ".new";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << g_out;
    if (!file.flush()) {
      std::fprintf(stderr, "brix-method-reference: cannot write %s\n", temp.c_str());
      return 1;
    }
  }
  if (std::rename(temp.c_str(), argv[1]) != 0) {
    std::fprintf(stderr, "brix-method-reference: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
