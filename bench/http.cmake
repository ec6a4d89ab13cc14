# Provider HTTP layer against a bare curl handle, both on one loopback connection.
if(TARGET qm_test_support)
  add_executable(http_bench ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp)
  target_link_libraries(http_bench PRIVATE qm_test_support)
endif()

# Peak memory of provider operations whose replies are near the size cap.
if(TARGET qm_test_support)
  add_executable(reply_memory_bench ${CMAKE_CURRENT_LIST_DIR}/reply_memory_bench.cpp)
  target_link_libraries(reply_memory_bench PRIVATE qm_test_support)
endif()
