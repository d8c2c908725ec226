#pragma once
// What the remove/re-insert prompt shows, per component: its string table,
// the dialog template and the string ids of each language. The signing
// component's set is ZQDetectGpkiTexts(); another component passes its own.
#include <cstdint>
#include <span>

enum ZQDetectLanguage : int {
  ZQDETECT_TRADITIONAL_CHINESE = 1,
  ZQDETECT_ENGLISH = 2,
  ZQDETECT_SIMPLIFIED_CHINESE = 3,
  ZQDETECT_JAPANESE = 4,
};

// Picture ids of the prompt.
enum : int {
  ZQDETECT_PICTURE_INSERT = 29990,
  ZQDETECT_PICTURE_REMOVE = 29991,
  ZQDETECT_PICTURE_CANCEL_CHINESE = 29992,
  ZQDETECT_PICTURE_CANCEL_ENGLISH = 29993,
};

struct ZQDetectString {
  int id;
  const char16_t* text;
};

// The ids of one language. Pairs are {first column (flag 0x10000 set),
// second column (clear)}. templateId 0: the language has no template.
struct ZQDetectLanguageTexts {
  int language;
  int templateId;
  int tokenRemove[2];
  int tokenInsert[2];
  int cardRemove[2];
  int cardInsert[2];
  int messagePrefix;  // shown before the device name after success
  int messageAlone;   // shown when there is no name
  int waitText;
};

struct ZQDetectTexts {
  std::span<const ZQDetectString> strings;
  std::span<const ZQDetectLanguageTexts> languages;

  const ZQDetectLanguageTexts* language(int language) const;
  // The text of `id`, or an empty text.
  const char16_t* text(int id) const;
};

const ZQDetectTexts& ZQDetectGpkiTexts();
