/*
 * Turns a failed device login's code into the user's text, quoting the remaining tries only when
 * above zero.
 */
#include "DeviceLoginMessage.h"

#include <cstdio>

std::string DeviceLoginText(int rc, int retries)
{
    if (rc == 134 && retries > 0) {
        char text[128];
        snprintf(text, sizeof(text), "登录pin码不正确，剩余尝试次数%d次！", retries);
        return text;
    }
    if (rc == 134) return "登录pin码不正确！";
    if (rc == 135) return "设备被锁定！";
    if (rc == -1 || rc == 103) return "打开设备失败，请确认是否插入安全设备！";
    return "登录安全模块出现未知错误！";
}
