/*
 * Holds the fixed table of known token and reader models and hands it out as a read-only span.
 * Each row pairs a model name with the device interface class to watch, a lower-case vid/pid
 * fragment of a device path, a provider name and a bus. A hardware id can appear in several rows
 * under different names, classes or providers, so matching on the id alone can give more than one
 * row.
 */
#include "token/ZQTokenDevice.h"

#include "platform/device/DeviceEnum.h"

namespace {

namespace dev = brix::device;
// Short aliases for the brix::device class GUIDs keep each table row on one line; U is the USB
// device class, H HID, R smart-card reader, D disk.
constexpr brix::ole::GUID U = dev::kClassUsbDevice;
constexpr brix::ole::GUID H = dev::kClassHid;
constexpr brix::ole::GUID R = dev::kClassSmartCardReader;
constexpr brix::ole::GUID D = dev::kClassDisk;
constexpr brix::ole::GUID K1 = dev::kClassVendorK1;
constexpr brix::ole::GUID K2 = dev::kClassVendorK2;
constexpr brix::ole::GUID E = dev::kClassVendorE;

// Each hardware id must fit the 18-char field with its NUL: 17 chars at most, as in
// "vid_072f&pid_90cc". The "vid_0529" rows carry only a vendor part and no pid. Bus strings must
// fit 10 chars, and "USBSTOR" does.
const ZQTokenDevice kTokens[] = {
    {"iKey2000", K1, "vid_04b9&pid_1200", "DataKey RSA CSP", "USB"},
    {"iKey2000", K2, "vid_04b9&pid_1200", "DataKey RSA CSP", "USB"},
    {"iKey2032", K1, "vid_04b9&pid_1202", "DataKey RSA CSP", "USB"},
    {"iKey2032", K2, "vid_04b9&pid_1202", "DataKey RSA CSP", "USB"},
    {"iKey2032", K1, "vid_04b9&pid_1202", "eToken Base Cryptographic Provider", "USB"},
    {"iKey2032", K2, "vid_04b9&pid_1202", "eToken Base Cryptographic Provider", "USB"},
    {"eToken", U, "vid_0529", "eToken Base Cryptographic Provider", "USB"},
    {"eToken", H, "vid_0529", "eToken Base Cryptographic Provider", "HID"},
    {"eToken5200", H, "vid_0529&pid_3002", "eToken Base Cryptographic Provider", "HID"},
    {"eToken5200", U, "vid_0529&pid_3002", "eToken Base Cryptographic Provider", "USB"},
    {"eToken5200", U, "vid_0529&pid_0600", "eToken Base Cryptographic Provider", "USB"},
    {"eToken5110", H, "vid_0529&pid_0620", "eToken Base Cryptographic Provider", "HID"},
    {"eToken5110", U, "vid_0529&pid_3002", "eToken Base Cryptographic Provider", "USB"},
    {"eToken5110", R, "vid_0529&pid_0620", "eToken Base Cryptographic Provider", "USB"},
    {"ACS USB", R, "vid_072f&pid_0001", "TWCA CSP V1", "USB"},
    {"ACS ACR38U", R, "vid_072f&pid_9000", "TWCA CSP V1", "USB"},
    {"ACS USB", R, "vid_072f&pid_90cc", "TWCA CSP V1", "USB"},
    {"ACS USB", R, "vid_072f&pid_b100", "TWCA CSP V1", "USB"},
    {"TWCA ACR", R, "vid_072f&pid_0001", "TWCA", "USB"},
    {"TWCA ACR", R, "vid_072f&pid_9000", "TWCA", "USB"},
    {"ACR38T-D1", R, "vid_072f&pid_90cc", "SKB CSP V1", "USB"},
    {"ACR39T-A1", R, "vid_072f&pid_b100", "SKB CSP V1", "USB"},
    {"ACR38T-D1", R, "vid_072f&pid_90cc", "TWCA CSP V1", "USB"},
    {"ACR39T-A1", R, "vid_072f&pid_b100", "TWCA CSP V1", "USB"},
    {"ACS USB", R, "vid_072f&pid_90cc", "TWCA CSP V1", "USB"},
    {"e-gate", R, "vid_08e6&pid_3438", "Schlumberger Cryptographic Service Provider", "USB"},
    {"e-gate", R, "vid_08e6&pid_3438", "Microsoft Base Smart Card Crypto Provider", "USB"},
    {"K50", R, "vid_08e6&pid_3438", "K50 for COSMOS BANK Cryptographic Service Provider", "USB"},
    {"K50", R, "vid_08e6&pid_3438", "K50 for KGI BANK Cryptographic Service Provider", "USB"},
    {"K50", R, "vid_08e6&pid_3437", "K50 for KGI BANK Cryptographic Service Provider", "USB"},
    {"K1100", U, "vid_08e6&pid_3440", "K1100", "USB"},
    {"e-gate", E, "vid_0973&pid_0001", "Schlumberger Cryptographic Service Provider", "USB"},
    {"e-gate", R, "vid_0973&pid_0001", "Schlumberger Cryptographic Service Provider", "USB"},
    {"TWCA e-gate", E, "vid_0973&pid_0001", "Schlumberger Cryptographic Service Provider", "USB"},
    {"TWCA e-gate", R, "vid_0973&pid_0001", "Schlumberger Cryptographic Service Provider", "USB"},
    {"StarKey", U, "vid_096e&pid_a001", "SafeSign Standard Cryptographic Service Provider", "USB"},
    {"ezSign", H, "vid_0b0c&pid_105e", "Todos Cryptographic Service Provider", "HID"},
    {"ezSign", U, "vid_0b0c&pid_107e", "Todos Cryptographic Service Provider", "USB"},
    {"A-Key", D, "vid_10de&pid_1880", "Vintrefelder-Tavo", "USBSTOR"},
    {"A-Key", U, "vid_10de&pid_1880", "Vintrefelder-Tavo", "USBSTOR"},
    {"S-Key64", H, "vid_5448&pid_0003", "DigiWave Cryptographic Service Provider", "USB"},
    {"S-KeyAuto", U, "vid_5448&pid_0004", "DigiWave Cryptographic Service Provider", "USB"},
};
// Holds the row count to the header's documented 42, so adding or removing a row means changing
// both.
static_assert(std::size(kTokens) == 42);

}  // namespace

// The span views static storage and stays valid for the whole program.
std::span<const ZQTokenDevice> ZQTokenDeviceTable() { return kTokens; }
