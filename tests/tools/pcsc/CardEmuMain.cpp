// webatm_card_emu [PORT] [SERIAL] [PIN]: puts the financial card model (PIN
// 123456 unless given, TACs keyed with WebAtmCard::kTacKey; reset by vpcd's
// power cycles as a card is) into vpcd's reader on PORT
// (35963, "Virtual PCD 00 00", by default) and keeps it there until SIGINT
// or SIGTERM, logging every command APDU. For manual runs beside a pcscd
// that has the vpcd driver. WEBATM_CARD_CHALLENGE_BYTES=N makes GET
// CHALLENGE answer N bytes (with 90 00) in place of 8, as a faulty card;
// WEBATM_CARD_TAC_SW=XXXX makes the TAC command answer that status word
// alone.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/tools/pcsc/VirtualCard.h"
#include "tests/tools/pcsc/WebAtmCard.h"

namespace {

constexpr const char kUsage[] =
    "Usage: webatm_card_emu [PORT] [SERIAL] [PIN]\n"
    "Puts the financial card model into vpcd's reader on PORT (35963: \"Virtual PCD 00 00\";\n"
    "35964: \"Virtual PCD 00 01\") until SIGINT or SIGTERM, printing every command APDU.\n"
    "SERIAL: 16 characters (0000000000000001); PIN: 6 to 12 digits (123456).\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  char* end = nullptr;
  const long wanted = argc > 1 ? std::strtol(argv[1], &end, 10) : brix::test::VirtualCard::kReader0Port;
  if (argc > 4 || (argc > 1 && (*end != '\0' || wanted <= 0 || wanted > 65535))) {
    if (argc > 4) {
      std::fprintf(stderr, "webatm_card_emu: an extra argument '%s'\n", argv[4]);
    } else {
      std::fprintf(stderr, "webatm_card_emu: not a port or option: '%s'\n", argv[1]);
    }
    std::fputs(kUsage, stderr);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(wanted);
  const std::string serial = argc > 2 ? argv[2] : "0000000000000001";
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  brix::test::VirtualCard card(port, serial);
  brix::test::WebAtmCard model(argc > 3 ? argv[3] : "123456");
  brix::test::Bytes serialBytes(serial.begin(), serial.end());
  serialBytes.resize(16, ' ');
  model.setSerial(serialBytes);
  const char* challengeBytes = std::getenv("WEBATM_CARD_CHALLENGE_BYTES");
  const int challengeLength = challengeBytes != nullptr ? std::atoi(challengeBytes) : -1;
  const char* tacStatus = std::getenv("WEBATM_CARD_TAC_SW");
  const long tacSw = tacStatus != nullptr ? std::strtol(tacStatus, nullptr, 16) : -1;
  // The model's reset on every insertion and power cycle, as a card's.
  card.setResetHandler(model.resetHandler());
  card.setHandler([answer = model.handler(), challengeLength, tacSw](const brix::test::Bytes& command) {
    std::printf("C-APDU");
    for (unsigned char b : command) std::printf(" %02X", b);
    std::printf("\n");
    std::fflush(stdout);
    if (challengeLength >= 0 && command.size() > 1 && command[1] == 0x86) {
      brix::test::Bytes random(static_cast<std::size_t>(challengeLength), 0x5A);
      random.insert(random.end(), {0x90, 0x00});
      return random;
    }
    if (tacSw >= 0 && command.size() > 1 && command[1] == 0xE2) {
      return brix::test::Bytes{static_cast<unsigned char>(tacSw >> 8), static_cast<unsigned char>(tacSw)};
    }
    return answer(command);
  });
  if (!card.insert()) {
    std::fprintf(stderr, "webatm_card_emu: nothing listens on port %u\n", port);
    return 1;
  }
  std::printf("card %s inserted on port %u\n", serial.c_str(), port);
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  card.remove();
  return 0;
}
