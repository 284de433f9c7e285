// qg_command: every option of the tool but the work-mode ones.
#include "qgconfigfile.h"
#include "qgrepair.h"
#include "qguserfiles.h"

#include <CJsonObject.hpp>
#include <ModeHelper.h>
#include <tauthctrl.h>

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

const int kSubjectWords = 7;
const int kMakeP10MinWords = 8;
const int kNoCredentials = -6;

// A password or PIN read from standard input is at most this long.
const size_t kSecretLineMax = 1024;

// One line of standard input, without its line end, not echoed when it is a
// terminal. Empty when there is none or it is longer than kSecretLineMax.
std::string ReadSecretLine(const char* prompt)
{
    termios saved {};
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        fprintf(stderr, "%s: ", prompt);
        fflush(stderr);
    }
    std::string line;
    line.reserve(kSecretLineMax + 1);  // no copy of a part left behind by a reallocation
    bool tooLong = false;
    char c = 0;
    for (;;) {
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        if (line.size() >= kSecretLineMax) {
            tooLong = true;
            continue;  // the rest of the line is read and dropped
        }
        line += c;
    }
    c = 0;
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        fprintf(stderr, "\n");
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (tooLong) {
        WipeText(line);
        line.clear();
    }
    return line;
}

// Copies a secret out of the argument vector and blanks it there: other
// users can read a process's command line. "-" reads it from standard input
// instead, so it never stands there. False when standard input gave none.
bool TakeSecret(char* arg, const char* prompt, std::string& secret)
{
    WipeText(secret);
    if (strcmp(arg, "-") == 0) {
        secret = ReadSecretLine(prompt);
        return !secret.empty();
    }
    secret = arg;
    explicit_bzero(arg, secret.size());
    return true;
}

// Sends and forgets the request text, which may carry a secret.
int SendSecretAction(std::string& request, char* reply)
{
    int status = SendAction(request, reply);
    WipeText(request);
    return status;
}

std::string ReplyText(const char* reply, const char* key)
{
    neb::CJsonObject body;
    std::string text;
    if (body.Parse(reply)) body.Get(key, text);
    return text;
}

// A text of the reply's "data" object, where the service puts what an
// action returns.
std::string ReplyDataText(const char* reply, const char* key)
{
    neb::CJsonObject body;
    neb::CJsonObject data;
    std::string text;
    if (body.Parse(reply) && body.Get("data", data)) data.Get(key, text);
    return text;
}

// The reply's "errInfo"; the command library keeps a failed reply's text
// for GetErrInfo instead of copying the body.
std::string ErrInfo(const char* reply)
{
    std::string text = ReplyText(reply, "errInfo");
    if (text.empty() && reply[0] == '\0') {
        char buf[TAC_ERROR_TEXT_SIZE] = {0};
        GetErrInfo(buf, sizeof(buf));
        text = buf;
    }
    return text;
}

void PrintLongResult(int status, const char* reply)
{
    if (status != 0)
        printf("Operation failed! err %d:%s\n", status, ErrInfo(reply).c_str());
    else
        printf("Operation success!\n");
}

// The gateway list as an edit found and left the file.
struct ListEdit {
    std::vector<std::string> ids;  // of the list as written
    std::string original;
    bool existed = false;
    std::string written;
};

// Adds or removes the gateway and saves; the editor, and with it the lock,
// is gone before the service is asked to reload (its own save takes the lock).
int EditServerList(bool add, char** values, ListEdit* edit)
{
    CConfigFile conf;
    int rc = conf.LoadJsonConfFile();
    AuthServerInfo server;
    server.vpn_id = values[0];
    server.vpn_name = server.vpn_id;
    if (rc == 0 && add) {
        server.nProtocol = ParseProtocol(values[1]);
        server.addr.szHost = values[2];
        server.addr.port = values[3];
        rc = conf.AddServer(server);
    } else if (rc == 0) {
        conf.DelServer(server);
    }
    if (rc == 0) rc = conf.SaveJsonConfFile();
    if (rc == 0) {
        edit->ids = conf.ServerIds();
        edit->original = conf.LoadedText();
        edit->existed = conf.LoadedExisted();
        edit->written = conf.SavedText();
    }
    return rc;
}

// The command library's codes for an exchange that did not complete (no
// connection, a send or receive that failed): -2001 to -2005.
bool ExchangeFailed(int status)
{
    return status <= -2001 && status >= -2005;
}

// The service's answer to the reload: its code (the reply's "errCode" when
// the exchange itself went through) and its reason.
int ReloadOutcome(int status, const char* reply, std::string* reason)
{
    neb::CJsonObject body;
    int code = status;
    if (status == 0 && body.Parse(reply) && body.Get("errCode", code) && code == 0) return 0;
    *reason = ErrInfo(reply);
    return code;
}

// The reload may rewrite the file (the service drops a list whose hash it
// finds changed): the edit holds only when the reloaded file keeps the list.
int CheckListKept(const std::vector<std::string>& saved)
{
    CConfigFile conf;
    int rc = conf.LoadJsonConfFile();
    if (rc == 0 && conf.ServerIds() != saved) rc = QG_CONF_LIST_LOST;
    if (rc == QG_CONF_LIST_LOST)
        printf("Operation failed! err %d:the gateway list read back after the service's reload is not the one "
               "written\n",
               rc);
    else if (rc != 0)
        PrintShortResult(rc);
    return rc;
}

// "-server -add|-del": the file is edited, then the service reloads it.
int ServerEdit(bool add, int count, char** values, char* reply)
{
    if (count < (add ? 4 : 1)) return QG_PARAM_ERROR;
    // The service reads a missing or damaged work-mode file as isolation,
    // checks "configFileHash" at the reload and would clear the whole list.
    if (WorkModeInForce() == QG_WM_ISOLATION) {
        printf("Operation failed! err %d:the terminal works in the isolation mode (a missing or damaged work-mode "
               "file counts as isolation): the gateway list is left as it is\n",
               QG_CONF_ISOLATED);
        return QG_CONF_ISOLATED;
    }
    if (add && strlen(values[0]) == 0) return QG_PARAM_ERROR;
    ListEdit edit;
    int rc = EditServerList(add, values, &edit);
    if (rc == QG_CONF_NAME_IN_USE) {
        printf("Operation failed! err %d:a gateway named %s exists already\n", rc, values[0]);
        return rc;
    }
    if (rc != 0) {
        PrintShortResult(rc);
        return rc;
    }
    int status = SendAction(R"({"Action":"TAC_UI_RELOAD_CONF"})", reply);
    std::string reason;
    status = ReloadOutcome(status, reply, &reason);
    if (status == 0) {
        rc = CheckListKept(edit.ids);
        if (rc == 0) PrintShortResult(0);
        return rc;
    }
    // A reload the service refused (a gateway logged in) leaves the file as
    // it was, or the next reload or start would take what was refused. When
    // the exchange itself failed, the service may not run (it reads the file
    // at its start) or may have taken the edit: the file keeps it.
    int undone = 0;
    if (!ExchangeFailed(status)) {
        CConfigFile undo;
        undone = undo.Restore(edit.written, edit.original, edit.existed);
    }
    printf("Operation failed! err %d%s%s", status, reason.empty() ? "" : ":", reason.c_str());
    if (undone != 0) printf(" (the file changed meanwhile and keeps the edit, err %d)", undone);
    printf("\n");
    return status;
}

// Each configured gateway's ID and name; none when the file cannot be read.
std::vector<std::pair<std::string, std::string>> ConfiguredNames()
{
    CConfigFile conf;
    if (conf.LoadJsonConfFile() != 0) return {};
    return conf.ServerNames();
}

int ServerList()
{
    // Every gateway in one reply: far longer than one frame with many.
    std::vector<char> reply(QG_STATUS_REPLY_ROOM, 0);
    int status = JsonActionDealSized(R"({"Action":"TAC_UI_QUERY_STATUS"})", reply.data(), (int)reply.size());
    if (status != 0) {
        PrintShortResult(status);
        return status;
    }
    neb::CJsonObject body;
    neb::CJsonObject data;
    neb::CJsonObject list;
    body.Parse(reply.data());
    if (!body.Get("data", data) || !data.Get("svrlist", list)) list.Clear();
    // By ID: the table may list tens of thousands of gateways.
    std::unordered_map<std::string, std::string> names;
    for (auto& named : ConfiguredNames()) names.emplace(std::move(named.first), std::move(named.second));
    printf("%-40s %-30s %-30s%-100s\n", "ID", "Name", "GatewayAddr", "Status");
    printf("\n");
    // Each entry taken from the front: reaching entry i walks i entries.
    for (int left = list.GetArraySize(); left > 0; --left) {
        neb::CJsonObject entry;
        std::string id;
        std::string addr;
        int state = -1;
        list.Get(0, entry);
        list.Delete(0);
        entry.Get("svrid", id);
        entry.Get("svr_addr", addr);
        entry.Get("svr_status", state);
        const auto named = names.find(id);
        const char* name = named == names.end() ? "" : named->second.c_str();
        printf("%-40s %-30s %-30s%-100s\n", id.c_str(), name, addr.c_str(), StrServerStatus(state));
    }
    printf("\n");
    PrintConfigSetAside(reply.data());
    return status;
}

// "-login" and "-credential": id, then "-passwd user secret" or "-pin secret".
struct SLoginWords {
    int authType = 0;
    std::string user;
    std::string secret;
    ~SLoginWords() { WipeText(secret); }
};

int ReadLoginWords(int count, char** values, SLoginWords& words)
{
    if (count < 3) return QG_PARAM_ERROR;
    if (strcmp(values[1], "-passwd") == 0) {
        if (count < 4) return QG_PARAM_ERROR;
        words.authType = PWD_TYPE;
        words.user = values[2];
        if (!TakeSecret(values[3], "Password", words.secret)) return QG_PARAM_ERROR;
    } else if (strcmp(values[1], "-pin") == 0) {
        words.authType = CERT_TYPE;
        if (!TakeSecret(values[2], "PIN", words.secret)) return QG_PARAM_ERROR;
    } else {
        // No method named: the password method with nothing filled in.
        words.authType = PWD_TYPE;
    }
    return 0;
}

// A gateway named by several gateways' IDs or names.
const int kAmbiguousGateway = -12;

// The gateway's ID for a word that is its ID or its name. A word no
// configured gateway answers to goes to the service as it is.
int GatewayIdOf(const std::string& word, std::string* id)
{
    std::vector<std::pair<std::string, std::string>> matches;
    for (const auto& named : ConfiguredNames()) {
        if (named.first == word || named.second == word) matches.push_back(named);
    }
    if (matches.size() <= 1) {
        *id = matches.empty() ? word : matches[0].first;
        return 0;
    }
    printf("Operation failed! err %d:the name %s is given to several gateways, name one by its ID:", kAmbiguousGateway,
           word.c_str());
    for (size_t i = 0; i < matches.size(); ++i)
        printf("%s %s (%s)", i == 0 ? "" : ",", matches[i].first.c_str(), matches[i].second.c_str());
    printf("\n");
    return kAmbiguousGateway;
}

int Login(int count, char** values, char* reply)
{
    SLoginWords words;
    if (ReadLoginWords(count, values, words) != 0) return QG_PARAM_ERROR;
    std::string id;
    int rc = GatewayIdOf(values[0], &id);
    if (rc != 0) return rc;
    neb::CJsonObject request;
    request.Add("Action", std::string("TAC_UI_LOGIN"));
    request.Add("SvrId", id);
    request.Add("UserName", words.user);
    request.Add("PassWord", words.secret);
    request.Add("PinCode", words.secret);
    request.Add("AuthType", words.authType);
    std::string text = request.ToString();
    int status = SendSecretAction(text, reply);
    PrintLongResult(status, reply);
    return status;
}

int Credential(int count, char** values)
{
    SLoginWords words;
    if (ReadLoginWords(count, values, words) != 0) return QG_PARAM_ERROR;
    UserCredential credential;
    credential.nAuthType = words.authType;
    credential.szUid = values[0];
    credential.szUserName = words.user;
    (words.authType == CERT_TYPE ? credential.szPinCode : credential.szPassword) = words.secret;
    CConfigFile conf;
    int rc = conf.LoadJsonConfFile();
    if (rc == 0) {
        conf.UpdateCredential(credential);
        rc = conf.SaveJsonConfFile();
    }
    if (rc != 0) PrintShortResult(rc);
    return rc;
}

const char* const kSubjectKeys[kSubjectWords] = {"Country", "Province", "City", "Organize",
                                                  "Depart",  "Common",   "Email"};

neb::CJsonObject Subject(char** words)
{
    neb::CJsonObject subj;
    // Command-line order: country province city organize depart name email.
    const int jsonOrder[kSubjectWords] = {0, 1, 2, 3, 5, 4, 6};
    for (int k : jsonOrder) subj.Add(kSubjectKeys[k], std::string(words != nullptr ? words[k] : ""));
    return subj;
}

std::string DateText(int yearsAhead)
{
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char text[32];
    snprintf(text, sizeof(text), "%04d-%02d-%02d", t.tm_year + 1900 + yearsAhead, t.tm_mon + 1, t.tm_mday);
    return text;
}

int ApplyCert(int count, char** values, char* reply)
{
    if (count < 8) return QG_PARAM_ERROR;
    SCmCredentials cm;
    if (ReadCmCredentials(cm) != 0) {
        PrintShortResult(kNoCredentials);
        return kNoCredentials;
    }
    neb::CJsonObject config;
    config.Add("Action", std::string("TAC_SERVER_CONFIG"));
    config.Add("svrID", std::string(values[0]));
    config.Add("App-ID", cm.appId);
    config.Add("User-ID", cm.userId);
    config.Add("App-Secret", cm.appSecret);
    std::string text = config.ToString();
    int status = SendSecretAction(text, reply);
    if (status != 0) {
        PrintShortResult(status);
        return status;
    }
    neb::CJsonObject params;
    params.Add("notAfter", DateText(2));
    params.Add("notBefore", DateText(0));
    params.Add("token", std::string());
    params.Add("p10", Subject(values + 1));
    neb::CJsonObject request;
    request.Add("Action", std::string("CMS_REQUEST_CERT"));
    request.Add("svrID", std::string(values[0]));
    request.Add("params", params);
    memset(reply, 0, QG_REPLY_ROOM);
    status = SendAction(request.ToString(), reply);
    PrintShortResult(status);
    return status;
}

// "-makep10": the service answers with the request, which is written to
// the "-out" file as the invoking user.
int MakeP10(int count, char** values, char* reply)
{
    if (count < kMakeP10MinWords) return QG_PARAM_ERROR;
    std::string pin;
    std::string out;
    char** subject = nullptr;
    for (int i = 0; i < count; ++i) {
        bool pinWord = strcmp(values[i], "-pin") == 0;
        bool outWord = strcmp(values[i], "-out") == 0;
        if (pinWord || outWord) {
            if (i + 1 >= count) return QG_PARAM_ERROR;
            ++i;
            if (pinWord) {
                if (!TakeSecret(values[i], "PIN", pin)) return QG_PARAM_ERROR;
            } else {
                out = values[i];
            }
        } else if (strcmp(values[i], "-subj") == 0) {
            if (count - i - 1 < kSubjectWords) return QG_PARAM_ERROR;
            subject = values + i + 1;
            i += kSubjectWords;
        }
    }
    neb::CJsonObject params;
    params.Add("subj", Subject(subject));
    params.Add("pinCode", pin);
    WipeText(pin);
    neb::CJsonObject request;
    request.Add("action", std::string("UIMakeP10"));
    request.Add("params", params);
    std::string text = request.ToString();
    int status = SendSecretAction(text, reply);
    if (status == 0 && !out.empty()) {
        std::string p10 = ReplyDataText(reply, "p10");
        if (p10.empty() || WriteUserFile(out, p10) != 0) status = QG_USER_FILE_FAILED;
    }
    PrintShortResult(status);
    return status;
}

// "-importcert": the files are read here and their contents sent.
int ImportCert(int count, char** values, char* reply)
{
    struct SItem {
        const char* option;
        const char* key;
        bool content;
        std::string value;
    } items[] = {{"-zip", "certZipFile", false, {}},   {"-sigcert", "sigCert", true, {}},
                 {"-enccert", "encCert", true, {}},     {"-rootcert", "rootCert", true, {}},
                 {"-enckey", "encKey", true, {}},       {"-pin", "pinCode", false, {}}};
    for (int i = 0; i < count; ++i) {
        for (SItem& item : items) {
            if (strcmp(values[i], item.option) != 0) continue;
            if (i + 1 >= count) return QG_PARAM_ERROR;
            ++i;
            if (strcmp(item.option, "-pin") != 0) {
                item.value = values[i];
            } else if (!TakeSecret(values[i], "PIN", item.value)) {
                return QG_PARAM_ERROR;
            }
            break;
        }
    }
    neb::CJsonObject request;
    request.Add("action", std::string("UIImportCert"));
    int status = 0;
    for (SItem& item : items) {
        std::string value;
        if (item.content && !item.value.empty()) status = ReadUserFileBase64(item.value, value);
        else if (!item.content) value = item.value;
        if (status != 0) break;
        request.Add(item.key, value);
        WipeText(value);
        WipeText(item.value);
    }
    if (status == 0) {
        std::string text = request.ToString();
        status = SendSecretAction(text, reply);
    }
    for (SItem& item : items) WipeText(item.value);
    PrintShortResult(status);
    return status;
}

int AutoRun(int count, char** values)
{
    if (count < 1) return QG_PARAM_ERROR;
    bool on = strcmp(values[0], "true") == 0;
    if (!on && strcmp(values[0], "false") != 0) return 0;
    CConfigFile conf;
    int rc = conf.LoadJsonConfFile();
    if (rc == 0) rc = conf.UpdateAutoRunFlag(on);
    if (rc != 0) PrintShortResult(rc);
    return rc;
}

}  // namespace

void PrintShortResult(int status)
{
    if (status != 0)
        printf("Operation failed! err %d\n", status);
    else
        printf("Operation success!\n");
}

int SendAction(const std::string& request, char* reply)
{
    memset(reply, 0, QG_REPLY_ROOM);
    int status = JsonActionDeal(request.c_str(), reply);
    reply[QG_REPLY_ROOM - 1] = '\0';
    return status;
}

int ParseProtocol(const char* name)
{
    const char* const names[] = {"SSL", "IPSEC", "UAS", "CERT-MANAGER"};
    for (int i = 0; i < 4; ++i)
        if (strcmp(name, names[i]) == 0) return i + 1;
    return 0;
}

const char* StrAuthProtoCol(int protocol)
{
    const char* const names[] = {"SSL", "IPSEC", "UAS", "CERT_MANAGER"};
    return protocol >= 1 && protocol <= 4 ? names[protocol - 1] : "PROTOCOL_UNKNOWN";
}

const char* StrServerStatus(int status)
{
    const char* const names[] = {"Idle", "Authed", "Authing"};
    return status >= 0 && status <= 2 ? names[status] : "UnknownStatus";
}

int qg_command(int argc, char** argv)
{
    if (argc < 2) return QG_PARAM_ERROR;
    std::vector<char> reply(QG_REPLY_ROOM, '\0');
    const char* option = argv[1];
    int count = argc - 2;
    char** values = argv + 2;
    if (strcmp(option, "-server") == 0) {
        if (count < 1) return 0;
        const char* what = values[0];
        if (strcmp(what, "-add") == 0 || strcmp(what, "-del") == 0)
            return ServerEdit(what[1] == 'a', count - 1, values + 1, reply.data());
        if (strcmp(what, "-list") == 0) return ServerList();
        return 0;
    }
    if (strcmp(option, "-login") == 0) return Login(count, values, reply.data());
    if (strcmp(option, "-logout") == 0) {
        if (count < 1) return QG_PARAM_ERROR;
        neb::CJsonObject request;
        request.Add("Action", std::string("TAC_UI_LOGOUT"));
        request.Add("SvrId", std::string(values[0]));
        int status = SendAction(request.ToString(), reply.data());
        PrintShortResult(status);
        return status;
    }
    if (strcmp(option, "-credential") == 0) return Credential(count, values);
    if (strcmp(option, "-applycert") == 0) return ApplyCert(count, values, reply.data());
    if (strcmp(option, "-makep10") == 0) return MakeP10(count, values, reply.data());
    if (strcmp(option, "-importcert") == 0) return ImportCert(count, values, reply.data());
    if (strcmp(option, "-autorun") == 0) return AutoRun(count, values);
    return 0;
}
