qg_add_gtest(qgsvc_engine_selection_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/EngineSelectionTest.cpp
    LIBS qgsvc_base qg_testing)
