/*
 * Holds the signing component's prompt texts: UTF-16 strings keyed by numeric id and, per
 * language, the dialog template and the ids of each message, tied together by spans in kGpki.
 * language and text are linear scans over those spans, so entry order does not matter. An unknown
 * language gives null and an unknown text id an empty string.
 */
#include "token/ZQDetectTexts.h"

namespace {

// Ids are not sorted, and text returns the first entry with a matching id, so a repeated id would
// hide the later entry. Several ids carry identical text, such as 30146 and 30152.
const ZQDetectString kStrings[] = {
    {30146, u"請將您的卡片拔出，再重新插入讀卡機。"},
    {30149, u"請將卡片插入讀卡機。"},
    {30148, u"Please draw out your token first."},
    {30151, u"Please insert your token."},
    {30152, u"請將您的卡片拔出，再重新插入讀卡機。"},
    {30155, u"請將卡片插入讀卡機。"},
    {30154, u"Please draw out your token first and insert again."},
    {30157, u"Please insert your token."},
    {30173, u"请先将所有放行之凭证拔出后，重新插入。"},
    {30174, u"请插入放行之凭证。"},
    {30175, u"请先将所有放行之凭证拔出后，重新插入。"},
    {30176, u"请插入放行之凭证。"},
    {30177, u"請先將放行之憑證拔出後，重新插入。"},
    {30181, u"請插入放行之憑證。"},
    {30178, u"Please draw out your card first."},
    {30182, u"Please insert your card."},
    {30180, u"请先将所有放行之凭证拔出后，重新插入。"},
    {30184, u"请插入放行之凭证。"},
    {30185, u"請將您的卡片拔出，再重新插入讀卡機。"},
    {30189, u"請將卡片插入讀卡機。"},
    {30186, u"Please draw out your token first and insert again."},
    {30190, u"Please insert your token."},
    {30188, u"请先将放行之凭证拔出后，重新插入。"},
    {30192, u"请插入放行之凭证。"},
    {30158, u"請再次確認是否插上"},
    {30161, u"請再次確認是否插上卡片或載具"},
    {30159, u"请再次确认是否插上"},
    {30162, u"请再次确认是否插上卡片或载具"},
    {30160, u"Please confirm your "},
    {30163, u"Please confirm your device is inserted."},
    {30164, u"載具偵測中，請稍候..."},
    {30165, u"载具侦测中，请稍候..."},
    {30166, u"Detecting, wait please. "},
};

// Template 30012 is not among the dialog resources, so a Japanese prompt
// falls back to English before any of its ids is used.
const ZQDetectLanguageTexts kLanguages[] = {
    {ZQDETECT_TRADITIONAL_CHINESE, 30010, {30146, 30152}, {30149, 30155}, {30177, 30185}, {30181, 30189}, 30158, 30161, 30164},
    {ZQDETECT_ENGLISH, 30011, {30148, 30154}, {30151, 30157}, {30178, 30186}, {30182, 30190}, 30160, 30163, 30166},
    {ZQDETECT_SIMPLIFIED_CHINESE, 30013, {30173, 30175}, {30174, 30176}, {30180, 30188}, {30184, 30192}, 30159, 30162, 30165},
    {ZQDETECT_JAPANESE, 30012, {30148, 30154}, {30151, 30157}, {30178, 30186}, {30182, 30190}, 30160, 30163, 30166},
};

// Spans over static arrays, so the reference ZQDetectGpkiTexts returns stays valid for the whole
// program.
const ZQDetectTexts kGpki{kStrings, kLanguages};

}  // namespace

// Returns the first row whose language equals id, or null, which the caller must check before
// reading a row.
const ZQDetectLanguageTexts* ZQDetectTexts::language(int id) const {
  for (const ZQDetectLanguageTexts& l : languages)
    if (l.language == id) return &l;
  return nullptr;
}

// Never returns null: a missing id yields an empty string, which a caller can draw without a
// check.
const char16_t* ZQDetectTexts::text(int id) const {
  for (const ZQDetectString& s : strings)
    if (s.id == id) return s.text;
  return u"";
}

const ZQDetectTexts& ZQDetectGpkiTexts() { return kGpki; }
