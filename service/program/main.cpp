// BrixLumacrest: the local HTTPS signing service. The command line is empty
// or the attempt number with which the tray monitor started the program.
#include <string>

#include "service/Lumacrest.h"

int main(int argc, char** argv) {
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  return brix::service::WinMain(commandLine.c_str());
}
