// Entry of the tool, its usage text and the functions bound to no option.
#include "qgrepair.h"

#include <CJsonObject.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char kToolName[] = "qgtool";
const size_t kHexRoom = 512;
const size_t kWorkModeTextRoom = 256;

void UsageLine(const char* first, const char* text)
{
    printf("%-10s %-10s %-100s\n", first, kToolName, text);
}

// The empty first column indents the line by 11 characters, level with the tool name in UsageLine;
// mark is ">" for a command and empty for a description.
void ExampleLine(const char* mark, const char* text)
{
    printf("%-10s %-2s%-100s\n", "", mark, text);
}

// An example: its command lines, then the description lines and a "\n".
void Example(std::initializer_list<const char*> commands, std::initializer_list<const char*> description)
{
    for (const char* c : commands) ExampleLine(">", c);
    for (const char* d : description) ExampleLine("", d);
    printf("\n");
}

}  // namespace

void TC_ShowHelp()
{
    printf("\n");
    printf("%s:quillgate manager toolset\n", kToolName);
    printf("\n");
    UsageLine("Usage:", "[-server [-add server-id protocol server-ip server-port] [-del server-id] [-list] ]");
    UsageLine("", "[-login server-id|server-name [-passwd user-name user-passwd|-] [-pin pin-code|-]]");
    UsageLine("", "[-logout server-id]");
    UsageLine("", "[-credential server-id [-passwd user-name user-passwd|-] [-pin pin-code|-] ]");
    UsageLine("", "[-applycert server-id country province city organize depart name email");
    UsageLine("", "[-makep10 [-pin pincode|-] [-out filename] [-subj country province city organize depart name email] ");
    UsageLine("", "[-importcert [-pin pincode|-] [-zip filename] [-sigcert filename -enccert filename  -enckey filename "
                  "[-rootcert filename] ] ");
    UsageLine("", "[-s mode]");
    printf("\n");
    printf("A password or PIN given as \"-\" is read from standard input (not echoed at a terminal),\n");
    printf("so it never appears in the process list: use this form, e.g. in scripts.\n");
    printf("\n");
    printf("Example:\n");
    printf("\n");
    Example({"qgtool -server -add gw-1 SSL 192.168.10.1 443"},
            {"\t\t新增加ID号为 gw-1 的SSL安全网关，网关ID号建议使用英文名称,请确保每个安全网关的ID号唯一性",
             "\t\tqgtool 现目前支持的协议有[SSL、IPSEC、UAS、CERT-MANAGER]"});
    Example({"qgtool -login gw-1 -passwd testuser1 -"}, {"\t\t登录安全网关 gw-1,采用口令登录,口令从标准输入读取"});
    Example({"qgtool -login gw-1 -pin -"}, {"\t\t登录安全网关 gw-1,采用USBKEY 智能密码钥匙登录,PIN码从标准输入读取"});
    Example({"qgtool -credential gw-1 -passwd testuser1 -"},
            {"\t\t设置用户默认的用户名和口令，用于服务在启动后，自动登录安全网关"});
    Example({"qgtool -logout gw-1"}, {"\t\t退出登录"});
    Example({"qgtool -server -del gw-1 "}, {"\t\t删除ID号为 gw-1 的安全网关"});
    Example({"qgtool -server -list"}, {"\t\t查看所有安全网关当前的状态"});
    // Several commands in one call are steps to run in this order: the gateway is added, logged in
    // to, then asked for a certificate.
    Example({"qgtool -server -add cm-id CERT-MANAGER 192.168.10.2 15353", "qgtool -login cm-id -pin -",
             "qgtool -applycert cm-id CN SC CD Velmar Dev Zhang3 zhang3@example.com"},
            {"\t\t向 移动证书管理系统 在线申请证书"});
    Example({"qgtool -makep10 -pin - -out my.p10 -subj CN SC CD Velmar Dev Zhang3 zhang3@example.com",
             "qgtool -importcert -pin - -zip cert.zip"},
            {"\t\t离线产生P10文件，发证后导入证书"});
    Example({"qgtool -autorun true"}, {"\t\t设置开机启动"});
    Example({"qgtool -autorun false"}, {"\t\t取消开机启动"});
    printf("\n");
}

// Any nonzero status from SendAction, such as 99 for an unreachable service, is reported and
// returned as -1.
int RestartService()
{
    // SendAction is given no size, so the buffer must have the full QG_REPLY_ROOM.
    std::vector<char> reply(QG_REPLY_ROOM, '\0');
    if (SendAction(R"({"action":"UIRestartSVC"})", reply.data()) != 0) {
        printf("action meet error,errcode  %d!\n", -1);
        return -1;
    }
    printf("action do finished!\n");
    return 0;
}

void QGSM_HexPrint(const unsigned char* bytes, size_t length)
{
    printf("\nMD msg :");
    // Each half byte is printed separately to keep leading zeros: 0x0a gives "0a", where a single
    // %x would give "a".
    for (size_t i = 0; i < length; ++i) printf("%x%x", bytes[i] >> 4, bytes[i] & 0x0f);
    printf("\n");
}

int EnableMaintenanceMode()
{
    return 1;
}

int TC_EableNetInterface()
{
    return 0;
}

int TC_IsVnicInstall()
{
    return 0;
}

int HandleCmd(int)
{
    return 0;
}

const char* qg_getcfgdir()
{
    // The ending slash is required: ConfFilePath appends the file name directly.
    return "/opt/velmar/etc/";
}

std::string qg_bintohex(const unsigned char* data, size_t length)
{
    // The limit counts two characters a byte and a final NUL: 255 bytes need 511 and pass, 256
    // need 513 and give an empty text.
    if (data == nullptr || length == 0 || 2 * length + 1 > kHexRoom) return std::string();
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0f];
    }
    return text;
}

void WipeText(std::string& text)
{
    // explicit_bzero is not removed by the optimiser, as a plain memset before a free may be. The
    // length stays the same, and copies made earlier are not reached.
    if (!text.empty()) explicit_bzero(&text[0], text.size());
}

void PrintConfigSetAside(const char* reply)
{
    neb::CJsonObject body;
    neb::CJsonObject notice;
    std::string path;
    std::string reason;
    // The null test must come before Parse. Without a path there is nothing to point the user to,
    // so nothing is printed; the reason is optional.
    if (reply == nullptr || !body.Parse(reply) || !body.Get("configSetAside", notice) || !notice.Get("path", path))
        return;
    notice.Get("reason", reason);
    // The reason lands in mid-sentence, so it has to read as a predicate, such as "was damaged".
    printf("Note: the configuration file %s, so the service started from the defaults; the file was kept as %s\n",
           reason.c_str(), path.c_str());
}

namespace {

// Options whose failure scripts must see in the exit status.
bool FailureIsAnError(const char* option)
{
    // Matches the whole option text; -server is absent because main judges it by its second word.
    for (const char* o : {"-login", "-logout", "-credential", "-m"}) {
        if (strcmp(option, o) == 0) return true;
    }
    return false;
}

}  // namespace

// Sorts out help first, then the options handled here, and passes everything else to qg_command.
// Failures come out as exit status 1, never as the raw code: a status keeps only 8 bits, so -180
// would show up as 76.
int main(int argc, char** argv)
{
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        TC_ShowHelp();
        return 0;
    }
    // A parameter error is a failure for scripts too.
    if (argc < 3) {
        printf("Invalid parameter!\n");
        TC_ShowHelp();
        return 1;
    }
    // From here on argv[2] exists, which the tests below rely on.
    if (strcmp(argv[1], "-s") == 0) {
        if (strcmp(argv[2], "mode") != 0) {
            printf("Invalid parameter!\n");
            return 1;
        }
        char text[kWorkModeTextRoom] = {0};
        ShowQuillGateWorkMode(text, sizeof(text));
        return 0;
    }
    if (strcmp(argv[1], "-m") == 0) return UpdateQuillGateMode(argv[2]) == 0 ? 0 : 1;
    if (strcmp(argv[1], "-p") == 0) {
        HandleCmd(static_cast<int>(strtol(argv[2], nullptr, 10)));
        return 0;
    }
    int rc = qg_command(argc, argv);
    // Tested before the option rules, so a bad command line exits with 1 even for options whose
    // other failures do not.
    if (rc == QG_PARAM_ERROR) {
        printf("Ivliad Parameter\n");
        return 1;
    }
    // A gateway edit that was refused or did not hold, and a login, logout or
    // saved credential that did not happen, are errors for scripts too.
    bool serverEdit = strcmp(argv[1], "-server") == 0 && (strcmp(argv[2], "-add") == 0 || strcmp(argv[2], "-del") == 0);
    if (serverEdit) return rc != 0 ? 1 : 0;
    // What remains, such as -server -list, exits with 0 even when rc is not 0; an option has to be
    // in FailureIsAnError to change that.
    return FailureIsAnError(argv[1]) && rc != 0 ? 1 : 0;
}
