// Shows the use of the command client library: the logged-in user, a
// signature and token over a fixed text, and whether a user is logged in.
#include "tauthctrl.h"

#include <cstdio>
#include <cstring>

int main()
{
    static TAC_UserInfo user;
    static TAC_SignValAndToken sign;
    memset(&user, 0, sizeof(user));
    memset(&sign, 0, sizeof(sign));

    TAC_Init();
    GetUserInfo(&user);
    printf("\n");
    printf("user id: %s\n", user.szUserID);
    printf("user name:  %s\n", user.szUserName);
    printf("cert user id: %s\n", user.szCertUserID);
    printf("cert user name:  %s\n", user.szCertUserName);

    GetSignAndToken("asfsadfsadfsadfasfsadf", &sign);
    printf("\n");
    printf("user id: %s\n", sign.szSignValAndToken);

    printf("is logined:%d\n\n", IsLogined());
    return 0;
}
