/*
 * Builds the component's remove-and-insert prompt configuration and installs it as the component's
 * detect config. The device table copies the common token-device table first and appends this
 * component's three extra reader rows after it. It is built once, on first use. The texts pair a
 * table of message ids and strings with one row per language, and each language row names template
 * 30010. installReplugPrompt, called from the module's load hook in Module.cpp, hands the table
 * and texts to brix::token::setComponentDetectConfig, and the shared prompt uses them from then
 * on.
 */
#include "webatm_component/ReplugPrompt.h"

#include <algorithm>
#include <array>

#include "platform/device/DeviceEnum.h"

namespace brix::webatm {
namespace {

constexpr brix::ole::GUID R = brix::device::kClassSmartCardReader;

// The reader models this component knows beyond the signing component's.
const ZQTokenDevice kMoreReaders[] = {
    {"ACS ACR38T-RKS", R, "vid_072f&pid_90cc", "TWCA CSP V1", "USB"},
    {"ACS ACR38T-RKS", R, "vid_072f&pid_90cc", "TWCA CSP V3", "USB"},
    {"ACR38T-A1", R, "vid_072f&pid_90cc", "TWCA CSP V1", "USB"},
};

// The array size must hold every common row plus the three extra rows; any row left unfilled stays
// value-initialised.
constexpr std::size_t kRows = 45;

const std::array<ZQTokenDevice, kRows>& table() {
  // As a function-local static, the table is copied once, on the first call, so the span that
  // webAtmTokenDevices returns stays valid for the whole process.
  static const std::array<ZQTokenDevice, kRows> rows = [] {
    std::array<ZQTokenDevice, kRows> out{};
    const std::span<const ZQTokenDevice> common = ZQTokenDeviceTable();
    auto end = std::copy(common.begin(), common.end(), out.begin());
    // The extra rows start exactly where the copy of the common table ended.
    std::copy(std::begin(kMoreReaders), std::end(kMoreReaders), end);
    return out;
  }();
  return rows;
}

// 30158-30166 (the message after success and the wait text) are not in
// this component's table: the message shows an empty prefix, the wait
// dialog only its countdown.
const ZQDetectString kStrings[] = {
    {30146, u"請先將放行之憑證拔出後，重新插入。 "},
    {30149, u"請插入放行之憑證。"},
    {30147, u"抜き出して設置を下さい "},
    {30150, u"挿入して設置を下さい"},
    {30148, u"Please draw out your token first."},
    {30151, u"Please insert your token."},
    {30152, u"請先將ATM卡片拔出後，重新插入。 "},
    {30155, u"請插入ATM卡片。"},
    {30153, u"あなたが挿入し直し、ATMカードの後に引き出すために必要がある。"},
    {30156, u"ATMカードを挿入してください。"},
    {30154, u"Please draw out your ATM Card first and insert again."},
    {30157, u"Please insert your ATM Card."},
    {30173, u"请先将所有放行之凭证拔出后，重新插入。"},
    {30174, u"请插入放行之凭证。"},
    {30175, u"请先将所有放行之凭证拔出后，重新插入。"},
    {30176, u"请插入ATM卡片。"},
    {30177, u"請先將ATM卡片拔出後，重新插入。"},
    {30181, u"請插入ATM卡片。"},
    {30178, u"Please draw out your ATM Card first."},
    {30182, u"Please insert your ATM Card."},
    {30179, u"あなたが挿入し直し、ATMカードの後に引き出すために必要がある。"},
    {30183, u"ATMカードを挿入してください"},
    {30180, u"请先将所有放行之凭证拔出后，重新插入。"},
    {30184, u"请插入ATM卡片。"},
    {30185, u"請先將ATM卡片拔出後，重新插入。"},
    {30189, u"請插入ATM卡片。"},
    {30186, u"Please draw out your ATM Card first and insert again."},
    {30190, u"Please insert your ATM Card."},
    {30187, u"あなたが挿入し直し、ATMカードの後に引き出すために必要がある。"},
    {30191, u"ATMカードを挿入してください"},
    {30188, u"请先将放行之凭证拔出后，重新插入。"},
    {30192, u"请插入放行之凭证。"},
};

// One template, 30010, for every language, Japanese included.
const ZQDetectLanguageTexts kLanguages[] = {
    {ZQDETECT_TRADITIONAL_CHINESE, 30010, {30146, 30152}, {30149, 30155}, {30177, 30185}, {30181, 30189}, 30158, 30161, 30164},
    {ZQDETECT_ENGLISH, 30010, {30148, 30154}, {30151, 30157}, {30178, 30186}, {30182, 30190}, 30160, 30163, 30166},
    {ZQDETECT_SIMPLIFIED_CHINESE, 30010, {30173, 30175}, {30174, 30176}, {30180, 30188}, {30184, 30192}, 30159, 30162, 30165},
    {ZQDETECT_JAPANESE, 30010, {30147, 30153}, {30150, 30156}, {30179, 30187}, {30183, 30191}, 30160, 30163, 30166},
};

// The language rows refer to strings only by id, so an id named in kLanguages resolves only if
// kStrings lists it.
const ZQDetectTexts kTexts{kStrings, kLanguages};

}  // namespace

std::span<const ZQTokenDevice> webAtmTokenDevices() { return table(); }

const ZQDetectTexts& webAtmDetectTexts() { return kTexts; }

// The config holds the 45-row span and a pointer to kTexts, and both have static lifetime, so it
// can be kept after this call returns.
brix::token::DetectConfig webAtmDetectConfig() { return {webAtmTokenDevices(), &kTexts}; }

// This runs from the library's constructor hook before any object method, so transaction methods
// that prompt always find these tables in place.
void installReplugPrompt() { brix::token::setComponentDetectConfig(webAtmDetectConfig()); }

}  // namespace brix::webatm
