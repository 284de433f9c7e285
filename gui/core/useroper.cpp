/*
 * Keeps one process-wide pair of flags; each setter raises one and clears the other.
 */
#include "useroper.h"

UserOper* UserOper::instance()
{
    static UserOper* one = new UserOper;
    return one;
}

void UserOper::setUserLogin()
{
    m_login = true;
    m_logout = false;
}

void UserOper::setUserLogout()
{
    m_logout = true;
    m_login = false;
}
