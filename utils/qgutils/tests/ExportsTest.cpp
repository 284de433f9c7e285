// The libraries export their interface and nothing of their own beyond it.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>
#include "qg_testing/TestPaths.h"

namespace {

// Lists the symbols a shared library defines for others, as demangled names. The result is empty
// when nm can't be started or prints nothing, and CheckExports treats that as a failure. A set is
// used because a constructor can appear as two symbols with the same demangled name, which then
// count once.
std::set<std::string> DefinedDynamicSymbols(const std::string& lib)
{
    std::set<std::string> names;
    FILE* p = popen(("nm -D --defined-only -C " + lib).c_str(), "r");
    if (p == nullptr) return names;
    char line[1024];
    while (fgets(line, sizeof(line), p) != nullptr) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        // A line has the form "address type name", such as "0000000000001139 T TU_Calloc(unsigned
        // int, unsigned int)". The name is everything after the second space, because demangled
        // names contain spaces themselves. A line with fewer than two spaces is skipped.
        size_t a = s.find(' ');
        size_t b = a == std::string::npos ? a : s.find(' ', a + 1);
        if (b != std::string::npos) names.insert(s.substr(b + 1));
    }
    pclose(p);
    return names;
}

bool StartsWith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool StartsWithAny(const std::string& s, const std::vector<std::string>& prefixes)
{
    for (const auto& p : prefixes) {
        if (StartsWith(s, p)) return true;
    }
    return false;
}

// Toolchain artefacts: sanitizer markers, and libstdc++ template instances
// unless they are made over one of the library's own types.
bool ToolchainSymbol(const std::string& s, const std::vector<std::string>& ownTypes)
{
    if (StartsWithAny(s, {"__odr_asan", "__asan", "__tsan", "__ubsan", "_init", "_fini"})) return true;
    // Function template instances are demangled with their return type in front, hence "void
    // std::" beside "std::". Names outside these prefixes are never excused as library code.
    if (!StartsWithAny(s, {"std::", "void std::", "typeinfo for std::", "typeinfo name for std::", "vtable for std::"})) {
        return false;
    }
    for (const auto& own : ownTypes) {
        // An instance such as std::vector<CWaiter> comes from the library's own code, so it has to
        // be listed like any other export. The search is for plain text anywhere in the name.
        if (s.find(own) != std::string::npos) return false;
    }
    return true;
}

// Compares in both directions: each expected name must be exported, and each exported name must be
// expected, belong to a polymorphic class or come from the toolchain. Either a lost function or a
// helper that became visible therefore fails the test, with the library and the symbol in the
// message.
void CheckExports(const std::string& lib, const std::vector<std::string>& expected,
                  const std::vector<std::string>& polymorphic, const std::vector<std::string>& ownTypes = {})
{
    const std::set<std::string> found = DefinedDynamicSymbols(lib);
    // Without this stop an unreadable library would be reported as one missing symbol after the
    // other.
    ASSERT_FALSE(found.empty()) << lib;
    std::set<std::string> allowed(expected.begin(), expected.end());
    // A class with virtual functions brings these three symbols along. They are allowed but not
    // demanded, since only the names in expected are checked for presence.
    for (const auto& c : polymorphic) {
        allowed.insert("typeinfo for " + c);
        allowed.insert("typeinfo name for " + c);
        allowed.insert("vtable for " + c);
    }
    for (const auto& name : expected) EXPECT_EQ(found.count(name), 1u) << lib << " lacks " << name;
    for (const auto& name : found) {
        EXPECT_TRUE(allowed.count(name) != 0 || ToolchainSymbol(name, ownTypes))
            << lib << " exports " << name;
    }
}

TEST(Exports, Qgutils)
{
    // Names must be spelled exactly as nm -C prints them: "char const*" for const char*, "unsigned
    // int" for unsigned, typedefs resolved, and no return type for ordinary functions. Variables
    // such as g_aBase64Tab have no parameter list. A new or changed public function needs its
    // entry here, and a changed parameter type counts as one name lost and another one added.
    const std::vector<std::string> expected = {
        // locks, waiters, signals, gate, sleeps
        "qg_lock::qg_lock()", "qg_lock::~qg_lock()", "qg_lock::Name(char const*)", "qg_lock::Named() const",
        "CMyMutex::CMyMutex()", "CMyMutex::~CMyMutex()", "CMyMutex::Lock()", "CMyMutex::UnLock()",
        "CMyMutex::TryLock()", "qg_criticalsection::qg_criticalsection()", "qg_criticalsection::Lock()",
        "qg_criticalsection::UnLock()", "qg_criticalsection::TryLock()", "CWaiter::CWaiter()", "CWaiter::~CWaiter()",
        "CWaiter::wait(unsigned long, unsigned long)", "CWaiter::waitEx(unsigned long, unsigned long)",
        "CWaiter::wake()", "CWaiter::resetEvent()", "CWaiter::getmonotonictimeout(timespec*, long, long)",
        "CWaiter::gettimeout(timespec*, long, long)", "CSignal::CSignal()", "CSignal::CSignal(int, int, int, int)",
        "CSignal::~CSignal()", "CSignal::TurnOn()", "CSignal::TurnOff()", "CSignal::Wait(int)",
        "TvnEvent::TvnEvent()", "TvnEvent::BeginGet()", "TvnEvent::EndGet()", "TvnEvent::BeginSet()",
        "TvnEvent::EndSet()", "TvnEvent::TryGet()", "TvnEvent::TrySet()", "Sleep(unsigned int)", "MsgSound(int, int)",
        // log writers and text helpers
        "SetLogFile(char const*)", "SetLogFileSize(unsigned long)", "WriteLog(char const*, ...)",
        "CHandleLog::CHandleLog()", "CHandleLog::~CHandleLog()", "CHandleLog::CreateThread()",
        "CHandleLog::WriteLog(char const*)", "CHandleLog::EndThread()", "g_pCHandleLog", "CreateWriteLogThrd()",
        "EndWriteLogThrd()", "HexDump(char const*, int)", "DataDump(char const*, int, int)",
        "TU_LogSysError(int, char*, unsigned int, unsigned int, char const*, ...)", "TU_Malloc(unsigned int)",
        "TU_Calloc(unsigned int, unsigned int)", "TU_FreeMem(void*)", "TU_GetErrStr(int)",
        "TU_ReplaceStr(char const*, char const*, char const*)", "TU_GetSelfProcessFileName(char*, unsigned int)",
        "StrLower(char*)", "StrUper(char*)", "SetTime(long)",
        // sockets and frames
        "ConnectHost(int*, char const*, unsigned short, int)", "ConnectServer(char const*, unsigned short, int)",
        "TU_ConnectServer(int*, char const*, unsigned short, unsigned int const*, int)",
        "SocketCreateTm(char const*, unsigned short, unsigned int const*, int)",
        "SocketCreate(char const*, unsigned short, unsigned int const*)", "SocketGetFd(int)",
        "ListenPort(int, int, char const*, int)", "ListenPort_IPV6(int, int, char const*, int)",
        "RecvTm(int, void*, int, int)", "SendTm(int, void const*, int, int)", "RecvN(int, void*, int, int)",
        "SendN(int, void const*, int, int)", "TU_WriteDataTm(int, void const*, unsigned int, int)",
        "TU_ReadNDataTm(int, void*, int, int)", "TU_ReadLimitDataTm(int, void*, int, int*, int)",
        "TU_ReadLargeDataTm(int, void**, int*, int)", "TU_WriteData(int, void const*, unsigned int)",
        "TU_ReadNData(int, void*, int)", "TU_ReadLimitData(int, void*, int, int*)",
        "TU_ReadLargeData(int, void**, int*)", "CheckConn(int, int)", "SetLinger(int, int, int)", "SocketClose(int)",
        "TU_GetRealAddr(char const*)", "TU_CheckIp(char const*, bool)", "GetNetCardIP(int, unsigned int*)",
        "Tvninet_pton(int, char const*, void*)", "Tvninet_ntop(int, void const*, char*, int)", "TU_GetNetErrno()",
        "GetNetError()",
        // folders, settings, Base64
        "QGConfig::m_pSelf", "QGConfig::Instance()", "GetCfgDirPath()", "GetModuleDirPath()", "GetLogDirPath()",
        "GetLibraryDirPath()", "SetCfgDirPath(char const*)", "SetModuleDirPath(char const*)",
        "SetLogDirPath(char const*)", "SetLibraryDirPath(char const*)", "KeepSetDirPaths(bool)",
        "IsKeepSetDirPaths()",
        "SetSkfEngineConfInfo(_st_qg_skfmodule_conf*)", "GetSkfEngineConfInfo(_st_qg_skfmodule_conf*)",
        "SetScmInitInfo(_SCMInitInfo*)", "GetScmInitInfo(_SCMInitInfo*)", "EnableCustomECC(bool)",
        "IsEnableCustomECC()", "GetVerString()", "g_aBase64Tab", "EncodeBase64(char const*, int, char*, int, int*)",
        "DecodeBase64(char const*, int, char*, int, int*)", "Base64EncodeBufferSize(int)",
        "Base64DecodeBufferSize(int)", "CharPos(char*, char)", "chkBase64Char(char)",
    };
    // For these classes the vtable and type information may be exported. A class left out, such as
    // TvnEvent, makes the test fail as soon as it gets an exported vtable.
    const std::vector<std::string> polymorphic = {"qg_lock", "CMyMutex", "qg_criticalsection",
                                                  "CWaiter", "CSignal",  "CHandleLog"};
    std::vector<std::string> ownTypes = polymorphic;
    // These types have no vtable entry to allow, but standard templates made over them still count
    // as the library's own symbols.
    ownTypes.insert(ownTypes.end(), {"TvnEvent", "QGConfig", "_st_qg_skfmodule_conf", "_SCMInitInfo"});
    CheckExports(QGUTILS_LIB, expected, polymorphic, ownTypes);
}

TEST(Exports, Terminfo)
{
    // The bare names match only symbols printed without parameters, as for functions with C
    // linkage. With no own types given, all names that begin with one of the std prefixes are
    // accepted.
    CheckExports(TERMINFO_LIB, {"TerminalID", "GenTerminailID"}, {});
}

}  // namespace
