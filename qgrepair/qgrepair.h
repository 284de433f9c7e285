// QGRepairTool ("qgtool"): the administrators' console tool. It edits the
// main configuration file, shows and switches the work mode and sends JSON
// actions to the root service over its loopback command socket.
#ifndef QGREPAIR_QGREPAIR_H
#define QGREPAIR_QGREPAIR_H

#include <cstddef>
#include <string>

// Result of a command line the tool cannot use.
const int QG_PARAM_ERROR = -180;
// Reply bodies are copied whole (up to 16383 bytes) by the command library,
// so every reply buffer has the library's full size.
const size_t QG_REPLY_ROOM = 16384;
// The status of every gateway: the service answers up to 16 MiB.
const size_t QG_STATUS_REPLY_ROOM = (16u << 20) + 1;

// Command line (qgrepair.cpp).
void TC_ShowHelp();
int RestartService();
void QGSM_HexPrint(const unsigned char* bytes, size_t length);
int EnableMaintenanceMode();
int TC_EableNetInterface();
int TC_IsVnicInstall();
int HandleCmd(int component);
const char* qg_getcfgdir();
// Lower-case hex of the bytes; empty for no data or more than 255 bytes.
std::string qg_bintohex(const unsigned char* data, size_t length);

// Overwrites a text that held a secret.
void WipeText(std::string& text);

// Tells the user of a configuration file the service kept aside (the
// "configSetAside" member of its reply text), if there is one.
void PrintConfigSetAside(const char* reply);

// Option parser (qgconfig.cpp).
int qg_command(int argc, char** argv);
int ParseProtocol(const char* name);
const char* StrAuthProtoCol(int protocol);
const char* StrServerStatus(int status);

// Sends one JSON action; reply is QG_REPLY_ROOM bytes, cleared first and
// always NUL-ended. The service's status, 99 when unreachable.
int SendAction(const std::string& request, char* reply);
// "Operation failed! err %d\n" or "Operation success!\n".
void PrintShortResult(int status);

// Work mode (qgsetmode.cpp).
const char* StrWorkMode(int mode);
int StrToWorkMode(const char* name);
int GetHDiskUUID(char* buffer, size_t length);
// The mode the service works in by the saved file (a missing or damaged
// file is isolation), read as the service reads it.
int WorkModeInForce();
int ShowQuillGateWorkMode(char* text, size_t length);
int UpdateQuillGateMode(const char* name);
int ResetQuillGateMode(int mode);
int getworkmode();

// Keep-alive release (qgverify.cpp).
std::string generate_sn();
int DisableSvcKeepAlive();

#endif
