// The root service's command codes, as the desktop program sends them. The
// windows name a request by these and never by a number of their own.
#ifndef SERVICECOMMANDS_H
#define SERVICECOMMANDS_H

namespace ServiceCmd {
enum Code {
    GET_CONFIG = 1,
    // The configuration saved, and the settings centre's changes applied.
    SAVE_CONFIG = 3,
    RESTART_SERVICE = 6,
    // The program's exit, told to the service without waiting for its answer.
    EXIT = 9,
    GET_AD_ADDR = 11,
    DESKTOP_LIST = 14,
    // Asks the service to push every gateway's state to the notification port
    // (one datagram: a long list is refused; the program asks by the status
    // action instead).
    QUERY_STATUS = 17,
    TRAFFIC = 18,
    WORK_INFO = 21,
    GET_KEY_USER = 25,
    // A JSON body whose "action" (or "Action") names what is asked.
    JSON_ACTION = 99,
    SMS = 104,
};
}  // namespace ServiceCmd

#endif
