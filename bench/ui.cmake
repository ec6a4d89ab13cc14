# The front end's benchmark (bench/ui/ui_bench.mjs, run by hand) needs a bare WebKitGTK window
# to compare the real one with, and a probe that sees when a window first draws its page.
find_package(PkgConfig)
if(PkgConfig_FOUND)
  pkg_check_modules(QM_BENCH_WEBKIT IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  pkg_check_modules(QM_BENCH_X11 IMPORTED_TARGET x11)
endif()
if(QM_BENCH_WEBKIT_FOUND AND QM_BENCH_X11_FOUND)
  add_executable(bare_webview ${CMAKE_CURRENT_LIST_DIR}/ui/bare_webview.cpp)
  target_link_libraries(bare_webview PRIVATE PkgConfig::QM_BENCH_WEBKIT)
  add_executable(first_paint_probe ${CMAKE_CURRENT_LIST_DIR}/ui/first_paint_probe.cpp)
  target_link_libraries(first_paint_probe PRIVATE PkgConfig::QM_BENCH_X11)
endif()
