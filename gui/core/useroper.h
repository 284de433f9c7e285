// The desktop program's logged-in and logged-out flags.
#ifndef USEROPER_H
#define USEROPER_H

class UserOper {
public:
    static UserOper* instance();
    void setUserLogin();
    void setUserLogout();
    bool isUserLogin() const { return m_login; }
    bool isUserLogout() const { return m_logout; }

private:
    UserOper() = default;
    // Both flags start false, so until the first setter call neither isUserLogin() nor
    // isUserLogout() reports true.
    bool m_login = false;
    bool m_logout = false;
};

#endif
