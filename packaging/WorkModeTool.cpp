// qg_workmode: shows or sets the terminal's saved work mode, keyed by this
// terminal's identifier as the service reads it. The service takes a new
// mode at its next start.
//   qg_workmode                      prints the saved mode
//   qg_workmode normal|isolation     saves that mode
//   qg_workmode normal --if-missing  saves it only when no work-mode file exists
#include <ModeHelper.h>
#include <TermInfo.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace {

// The service passes the identifier in a zeroed buffer of this size.
const unsigned long kKeySize = 256;

int Usage()
{
    fprintf(stderr, "usage: qg_workmode [normal|isolation [--if-missing]]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    char key[kKeySize];
    memset(key, 0, sizeof(key));
    if (TerminalID(key) != 0) {
        fprintf(stderr, "qg_workmode: no terminal identifier\n");
        return 1;
    }
    if (argc == 1) {
        int mode = WM_GetWorkMode(key, kKeySize);
        const char* names[] = {"normal", "enhanced", "isolation"};
        if (mode < QG_WM_NORMAL || mode > QG_WM_ISOLATION) {
            printf("no valid work-mode file (%d): the service starts in isolation\n", mode);
            return 1;
        }
        printf("%s\n", names[mode]);
        return 0;
    }
    int mode = -1;
    if (strcmp(argv[1], "normal") == 0) mode = QG_WM_NORMAL;
    if (strcmp(argv[1], "isolation") == 0) mode = QG_WM_ISOLATION;
    bool ifMissing = argc == 3 && strcmp(argv[2], "--if-missing") == 0;
    if (mode < 0 || argc > 3 || (argc == 3 && !ifMissing)) return Usage();
    struct stat st {};
    if (ifMissing && lstat(QG_WORK_MODE_FILE, &st) == 0) return 0;
    if (WM_ChgAndSaveMode(mode, key, kKeySize) != 0) {
        fprintf(stderr, "qg_workmode: %s cannot be written\n", QG_WORK_MODE_FILE);
        return 1;
    }
    printf("work mode saved: %s\n", argv[1]);
    return 0;
}
