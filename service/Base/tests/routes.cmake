qg_add_gtest(qgsvc_route_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/RouteTest.cpp
    LIBS qgsvc_base qg_testing
    NAMESPACE net)
