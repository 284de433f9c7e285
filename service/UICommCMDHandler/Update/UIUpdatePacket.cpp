/*
 * Takes the body as a package path ending at its first NUL or at len, opens the package and passes
 * it to the installer, whose result is returned.
 */
#include "UIUpdatePacket.h"

#include "UpdateInstall.h"
#include "UpdateInstallWorker.h"

#include <cstring>
#include <string>

int CUIUpdatePacket::DealUIRequest(const unsigned char* data, int len)
{
    if (data == nullptr || len <= 0) return -1;
    const std::string path(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), len));
    update::HandedPackage package;
    if (update::OpenPackage(path.c_str(), &package) != 0) return -1;
    return update::StartInstall(package);
}
