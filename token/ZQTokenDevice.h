#pragma once
// Known token and reader models: which device class to watch and which
// hardware id in a device path marks the model.
#include <span>

#include "platform/ole/OleTypes.h"

struct ZQTokenDevice {
  char tokenName[256];
  brix::ole::GUID interfaceClass;
  char hardwareId[18];  // "vid_072f&pid_90cc", lower case
  char cspName[100];
  char bus[10];         // "USB", "HID" or "USBSTOR"
};

// The signing component's table (42 rows).
std::span<const ZQTokenDevice> ZQTokenDeviceTable();
