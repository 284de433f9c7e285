# Base utilities, error texts and the URL parser.
qg_add_gtest(qgsvc_util_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/UtilTest.cpp
    LIBS qgsvc_base qg_testing)
qg_add_gtest(qgsvc_parse_domain_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ParseDomainTest.cpp
    LIBS qgsvc_base qg_testing
    NAMESPACE net)
qg_add_gtest(qgsvc_url_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/UrlTest.cpp
    LIBS qgsvc_base)
