#include "EngineSettings.h"

#include <QGConfig.h>

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

}  // namespace

CSkfEngineSettings::~CSkfEngineSettings()
{
    OPENSSL_cleanse(&m_softCardAdminPin[0], m_softCardAdminPin.size());
    OPENSSL_cleanse(&m_softCardUserPin[0], m_softCardUserPin.size());
    OPENSSL_cleanse(&m_softCardDevAuthKey[0], m_softCardDevAuthKey.size());
}

std::string RootCertPath()
{
    return std::string(GetCfgDirPath()) + SKF_ENGINE_ROOT_CERT_FILE;
}

bool CSkfEngineSettings::Load()
{
    std::string reason;
    int fd = OpenTrustedFile(std::string(GetCfgDirPath()) + SKF_ENGINE_SETTINGS_FILE, &reason);
    if (fd < 0) return false;
    std::string text;
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0 && text.size() < 65536) text.append(buf, static_cast<size_t>(n));
    close(fd);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string key = Trim(line.substr(0, eq));
        std::string value = Trim(line.substr(eq + 1));
        if (key == "SkfLibraryDir")
            m_libraryDirs.push_back(value);
        else if (key == "SoftCardAdminPin")
            m_softCardAdminPin = value;
        else if (key == "SoftCardUserPin")
            m_softCardUserPin = value;
        else if (key == "SoftCardDevAuthKey" && value.size() == 16)
            m_softCardDevAuthKey = value;
        OPENSSL_cleanse(&line[0], line.size());
        OPENSSL_cleanse(&value[0], value.size());
    }
    OPENSSL_cleanse(&text[0], text.size());
    return true;
}
