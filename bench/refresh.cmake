# The refresh engine against fake services with set latencies, and the overview rows against a
# bare read of the same store rows.
if(TARGET qm_test_support)
  add_executable(refresh_bench ${CMAKE_CURRENT_LIST_DIR}/refresh_bench.cpp)
  target_link_libraries(refresh_bench PRIVATE qm_test_support)
  add_executable(overview_bench ${CMAKE_CURRENT_LIST_DIR}/overview_bench.cpp)
  target_link_libraries(overview_bench PRIVATE qm_test_support)
endif()
