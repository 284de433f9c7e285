// Soft-card extensions: the device records what it was handed so the
// tests can check the engine's preparation.
#include "SoftSkfState.h"

#include <cstring>
#include <string>

using namespace softskf;

namespace {

// Skips index separators, then takes the text up to the next one or the end. In "a|b||d|e", index
// 1 gives "b" and index 2 an empty string; a missing field also reads as empty.
std::string Field(const std::string& state, int index)
{
    size_t start = 0;
    for (int i = 0; i < index; ++i) {
        start = state.find('|', start);
        if (start == std::string::npos) return std::string();
        ++start;
    }
    size_t end = state.find('|', start);
    return state.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Rewrites all five fields, so a caller passes the ones it does not change back in through Field.
// Those copies are made before the assignment replaces the string they were read from.
void SetFields(CState& st, const std::string& work, const std::string& log, const std::string& level,
               const std::string& cls, const std::string& lib)
{
    st.m_vendorState = work + "|" + log + "|" + level + "|" + cls + "|" + lib;
}

}  // namespace

extern "C" {

ULONG SKFE_Initialize(const char* szWorkDir)
{
    SOFTSKF_ENTER(st, "SKFE_Initialize");
    if (!szWorkDir) return SAR_INVALIDPARAMERR;
    const std::string& s = st.m_vendorState;
    SetFields(st, szWorkDir, Field(s, 1), Field(s, 2), Field(s, 3), Field(s, 4));
    return SAR_OK;
}

ULONG SKFE_SetLogPara(LogPara_Tag* pLogPara)
{
    SOFTSKF_ENTER(st, "SKFE_SetLogPara");
    if (!pLogPara) return SAR_INVALIDPARAMERR;
    // strnlen stops at the array's end, so a path that fills it without a terminating null is
    // still read within bounds.
    std::string path(pLogPara->LogPath, strnlen(pLogPara->LogPath, sizeof(pLogPara->LogPath)));
    const std::string& s = st.m_vendorState;
    SetFields(st, Field(s, 0), path, std::to_string(pLogPara->LogLevel), Field(s, 3), Field(s, 4));
    return SAR_OK;
}

// Accepts exactly one parameter record and replaces the last two fields, keeping the work
// directory and log settings.
ULONG SKFE_SetDevicePara(int nCount, ConfigParameter_TAG** ppParams)
{
    SOFTSKF_ENTER(st, "SKFE_SetDevicePara");
    if (nCount != 1 || !ppParams || !ppParams[0]) return SAR_INVALIDPARAMERR;
    const ConfigParameter_TAG* p = ppParams[0];
    std::string cls(p->DevClass, strnlen(p->DevClass, sizeof(p->DevClass)));
    std::string lib(p->LibPath, strnlen(p->LibPath, sizeof(p->LibPath)));
    const std::string& s = st.m_vendorState;
    SetFields(st, Field(s, 0), Field(s, 1), Field(s, 2), cls, lib);
    return SAR_OK;
}

}  // extern "C"
