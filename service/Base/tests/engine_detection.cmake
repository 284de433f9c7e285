# SKF-module auto-detection over the real key chain.
qgsvc_skf_chain_test(qgsvc_engine_detection_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/EngineDetectionTest.cpp
    LIBS qgsvc_base qg_testing
    NAMESPACE mount)
