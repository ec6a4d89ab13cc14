# The IPC bridge's round-trip benchmark (needs the desktop shell).
# Run: xvfb-run -a dbus-run-session -- bench/bridge_bench [calls]
if(TARGET quillmetric_shell)
  add_executable(bridge_bench ${CMAKE_CURRENT_LIST_DIR}/bridge_bench.cpp)
  target_include_directories(bridge_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/shell)
  target_link_libraries(bridge_bench PRIVATE quillmetric_shell)
endif()
