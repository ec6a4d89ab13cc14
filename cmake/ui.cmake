# The web front end and its embedded asset table.
#
# QM_BUILD_UI=ON: scripts/npm-modules.sh (`npm ci` once per change of the lock file, shared
# with the set-up script) and `npm run build` write ui/dist.
# QM_BUILD_UI=OFF: an existing ui/dist is used as it is; without one, a small placeholder
# page stands in so that everything else still builds.
# tools/gen_assets then turns the folder into the library `quillmetric_assets`.

set(QM_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(QM_UI_STAMPS ${CMAKE_BINARY_DIR}/ui)
set(QM_ASSETS_GENERATED ${CMAKE_BINARY_DIR}/generated/assets_table.cpp)
set(QM_WINDOW_ICON ${CMAKE_SOURCE_DIR}/icons/16x16.png)  # the 16 x 16 default window icon

if(QM_BUILD_UI)
  find_program(QM_NPM npm REQUIRED)
  # Ninja creates the folders of a command's outputs by itself; Make and other generators do not.
  file(MAKE_DIRECTORY ${QM_UI_STAMPS})
  set(QM_ASSET_DIR ${QM_UI_DIR}/dist)
  file(GLOB_RECURSE QM_UI_SOURCES CONFIGURE_DEPENDS ${QM_UI_DIR}/src/* ${QM_UI_DIR}/public/*)
  find_program(QM_BASH bash REQUIRED)
  add_custom_command(
    OUTPUT ${QM_UI_STAMPS}/npm-ci.stamp
    COMMAND ${QM_BASH} ${CMAKE_SOURCE_DIR}/scripts/npm-modules.sh ${QM_UI_DIR}
    COMMAND ${CMAKE_COMMAND} -E touch ${QM_UI_STAMPS}/npm-ci.stamp
    DEPENDS ${QM_UI_DIR}/package.json ${QM_UI_DIR}/package-lock.json ${CMAKE_SOURCE_DIR}/scripts/npm-modules.sh
    WORKING_DIRECTORY ${QM_UI_DIR}
    COMMENT "Installing the front end's npm modules"
    VERBATIM)
  add_custom_command(
    OUTPUT ${QM_UI_STAMPS}/build.stamp
    COMMAND ${QM_NPM} run build --silent
    COMMAND ${CMAKE_COMMAND} -E touch ${QM_UI_STAMPS}/build.stamp
    DEPENDS ${QM_UI_STAMPS}/npm-ci.stamp ${QM_UI_SOURCES} ${QM_UI_DIR}/index.html
            ${QM_UI_DIR}/vite.config.ts ${QM_UI_DIR}/tsconfig.json
    WORKING_DIRECTORY ${QM_UI_DIR}
    COMMENT "Building the front end"
    VERBATIM)
  set(QM_ASSET_INPUTS ${QM_UI_STAMPS}/build.stamp)
elseif(EXISTS ${QM_UI_DIR}/dist/index.html)
  set(QM_ASSET_DIR ${QM_UI_DIR}/dist)
  file(GLOB_RECURSE QM_ASSET_INPUTS CONFIGURE_DEPENDS ${QM_ASSET_DIR}/*)
else()
  set(QM_ASSET_DIR ${CMAKE_BINARY_DIR}/ui-placeholder)
  file(WRITE ${QM_ASSET_DIR}/index.html
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"UTF-8\" /><title>Quillmetric</title></head>"
    "<body><div id=\"root\">The front end was not built.</div></body></html>\n")
  set(QM_ASSET_INPUTS ${QM_ASSET_DIR}/index.html)
endif()

add_executable(qm_gen_assets ${CMAKE_SOURCE_DIR}/tools/gen_assets.cpp)
target_link_libraries(qm_gen_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

add_custom_command(
  OUTPUT ${QM_ASSETS_GENERATED}
  COMMAND qm_gen_assets ${QM_ASSET_DIR} ${QM_ASSETS_GENERATED} --icon ${QM_WINDOW_ICON}
  DEPENDS qm_gen_assets ${QM_ASSET_INPUTS} ${QM_WINDOW_ICON}
  COMMENT "Embedding the front end"
  VERBATIM)

add_library(quillmetric_assets STATIC ${CMAKE_SOURCE_DIR}/src/assets/resolver.cpp ${QM_ASSETS_GENERATED})
target_include_directories(quillmetric_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(quillmetric_assets PUBLIC PkgConfig::BROTLI)
# Tests compare the served bytes with the folder the table was built from.
set(QM_ASSET_DIR ${QM_ASSET_DIR} CACHE INTERNAL "The front-end folder embedded into the program")
