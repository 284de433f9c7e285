#include "UIUpdatePacket.h"

#include "UpdateInstall.h"

#include <TvnLog.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

const char kUpdateStars[] = "**************************************************************";

}  // namespace

int CUIUpdatePacket::DealUIRequest(const unsigned char* data, int len)
{
    if (data == nullptr || len <= 0) return -1;
    const std::string path(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), len));
    std::string copy;
    if (update::StagePackage(path.c_str(), &copy) != 0) return -1;
    std::string script;
    if (update::CheckPackage(copy) != 0 || update::WriteScript(update::ScriptText(copy), &script) != 0 ||
        update::StartScript(script) != 0) {
        unlink(copy.c_str());
        unlink(update::NotePath(copy).c_str());
        return -1;
    }
    TvnWriteLog(V4LOG_INFO, "%s", kUpdateStars);
    TvnWriteLog(V4LOG_INFO, "QuillGate is Update...");
    TvnWriteLog(V4LOG_INFO, "%s", kUpdateStars);
    return 0;
}
