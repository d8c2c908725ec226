#pragma once
// Which objects of the process hold a connection to the card in a reader,
// for which site, and when each last used it. The card is the person's: a
// page holds it only while it uses it. A connection of a site that is not
// kept for the component, with no card step for kIdleMs, gives way to
// another site's ConnectCard; a kept site's connection never gives way, nor
// does one made for no page (the component used in-process by its host), nor
// one whose call runs now.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace brix::webatm {

class CardHolder {
 public:
  // Gives the connection up unless a call of the holder runs now (false
  // then); the holder's next card call answers as a card taken away. Called
  // under the holders' lock: it must not call CardHolders.
  virtual bool giveWayIfIdle() = 0;

 protected:
  ~CardHolder() = default;
};

class CardHolders {
 public:
  static constexpr std::int64_t kIdleMs = 30'000;

  static CardHolders& process();

  // `holder` holds a connection to `reader` for the page of `site` ("": for
  // no page), used now.
  void held(CardHolder& holder, const std::string& reader, const std::string& site, std::int64_t nowMs);
  // A card step of the holder.
  void used(CardHolder& holder, std::int64_t nowMs);
  // The holder's connection is gone; once this returns, nothing here
  // touches the holder.
  void released(CardHolder& holder);
  // Before a ConnectCard of `site` to `reader`: the connections there that
  // give way to it are given up. `kept` tells whether a site is kept.
  template <typename Kept>
  void makeWayFor(const CardHolder& taker, const std::string& reader, const std::string& site, std::int64_t nowMs,
                  Kept kept) {
    if (site.empty()) return;
    std::lock_guard lock(lock_);
    for (auto it = holds_.begin(); it != holds_.end();) {
      const Hold& h = it->second;
      const bool givesWay = it->first != &taker && h.reader == reader && !h.site.empty() && h.site != site &&
                            nowMs - h.lastUseMs >= kIdleMs && !kept(h.site);
      if (givesWay && it->first->giveWayIfIdle()) {
        it = holds_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  struct Hold {
    std::string reader;
    std::string site;
    std::int64_t lastUseMs = 0;
  };
  std::mutex lock_;
  std::map<CardHolder*, Hold> holds_;
};

}  // namespace brix::webatm
