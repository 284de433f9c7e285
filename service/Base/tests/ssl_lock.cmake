# OpenSSL thread locking.
qg_add_gtest(qgsvc_ssl_lock_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SslThreadLockTest.cpp
    LIBS qgsvc_base qg_testing
    LABELS threads)
