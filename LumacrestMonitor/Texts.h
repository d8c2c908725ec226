#pragma once
// The texts the user sees, one set per language, and the language choice.
#include <string>
#include <string_view>

namespace brix::monitor {

struct TextSet {
  const char* running;
  const char* stopped;
  const char* restarted;
  const char* menuStart;
  const char* menuStop;
  const char* menuRestart;
  const char* menuLanguage;
  const char* language1;
  const char* language2;
  const char* language4;
  const char* language8;
  const char* systemHint;
  const char* about;
  const char* screenshots;
  const char* debugOff;
  const char* debugOn;
  const char* quit;
  const char* switchedTo;
  const char* versionLabel;
  const char* screenshotBalloon;  // with "==FileName=="
  const char* aboutLong;          // before the rights line
};

// The set of a language (1, 2, 4 or 8); null for any other value.
const TextSet* textSet(int language);

// The language for a Windows-style locale name ("Chinese (Simplified)_China",
// "Japanese_Japan", ...): 8, 1, 2 or 4; 2 for anything else.
int languageFromLocaleName(std::string_view name);
// The user's locale name in that style, from the language environment.
std::string userLocaleName();
// languageFromLocaleName(userLocaleName()), logged.
int detectLanguage();

// The name of a language (1, 2, 4, 8) in the set `texts`.
const char* languageName(const TextSet& texts, int language);

inline constexpr const char* kProductName = "BrixLumacrest";
inline constexpr const char* kServerVersion = "1.0.22.0804";
inline constexpr const char* kMonitorVersion = "1.0.20.0309";
inline constexpr const char* kPublisher = "Brix Lumacrest Team";
inline constexpr const char* kRightsLine = "Copyright (C) =Publisher=. All rights reserved.";
inline constexpr const char* kAboutCaption = "BrixLumacrest Monitor";

}  // namespace brix::monitor
