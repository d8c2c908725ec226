#pragma once
// A card in one of vpcd's virtual readers. vpcd listens on a TCP port per
// reader; connecting to it inserts the card, closing the connection removes
// it. Every message either way is a 2-byte big-endian length and a payload:
// a 1-byte payload from vpcd is a control (0 power off, 1 power on, 2 reset,
// 4 send the ATR), anything longer a command APDU to answer.
//
// The built-in card answers SELECT of its application, READ BINARY (its
// serial) and nothing else; tests replace or extend it with setHandler().
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brix::test {

using Bytes = std::vector<unsigned char>;

class VirtualCard {
 public:
  // Answers a command APDU with the whole response APDU (data and status word).
  using Handler = std::function<Bytes(const Bytes& command)>;
  // Told of each reset of the card: its insertion, and vpcd's power off,
  // power on and reset. A card model clears what a card loses then.
  using ResetHandler = std::function<void()>;

  static constexpr std::uint16_t kReader0Port = 35963;  // "Virtual PCD 00 00"
  static constexpr std::uint16_t kReader1Port = 35964;  // "Virtual PCD 00 01"
  static const Bytes kApplicationId;                    // A0 00 00 01 72 95 00 01

  explicit VirtualCard(std::uint16_t port = kReader0Port, std::string serial = "0000000000000001");
  ~VirtualCard();
  VirtualCard(const VirtualCard&) = delete;
  VirtualCard& operator=(const VirtualCard&) = delete;

  // Connects to vpcd (waiting up to `deadline` for it to listen). False when it never did.
  bool insert(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Closes the connection: vpcd sees the card go.
  void remove();
  // Removes the card and inserts one with another serial.
  bool reinsertAs(const std::string& serial);

  void setHandler(Handler handler);
  void setResetHandler(ResetHandler handler);
  // The next command is answered with this status word alone.
  void injectStatus(std::uint16_t statusWord);
  // The next command closes the connection instead of being answered.
  void dropConnectionOnNext();

  // Every command APDU received, in order.
  std::vector<Bytes> commands() const;
  std::string serial() const;
  bool inserted() const { return socket_.load() >= 0; }
  // The built-in card's answer to a command.
  Bytes defaultAnswer(const Bytes& command) const;

 private:
  void serve(int fd);
  Bytes answer(const Bytes& command, bool* drop);
  void reset();

  std::uint16_t port_;
  mutable std::mutex mutex_;
  std::string serial_;
  Handler handler_;
  ResetHandler resetHandler_;
  std::optional<std::uint16_t> injected_;
  bool dropNext_ = false;
  bool selected_ = false;
  std::vector<Bytes> commands_;
  std::atomic<int> socket_{-1};
  std::thread thread_;
};

}  // namespace brix::test
