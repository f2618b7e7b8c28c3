# The page's files, compiled into the executable as the library
# tarvine_frontend_assets (function frontend_assets::all()).
#
# With frontend/package.json present the page is built by Vite (after
# scripts/install-deps.sh has installed its packages) into this build tree, so
# several build trees never write the same output directory. Without a front
# end a small fallback page is embedded, so the launcher still builds.

set(_frontend_dir ${PROJECT_SOURCE_DIR}/frontend)
set(_assets_source ${TARVINE_GENERATED_DIR}/frontend_assets.cpp)
set(_assets_data ${TARVINE_GENERATED_DIR}/frontend_assets_data.c)

file(WRITE ${TARVINE_GENERATED_DIR}/frontend_assets.hpp.in
"// Generated: the embedded page's files.
#pragma once

#include \"shell/assets.hpp\"

namespace frontend_assets {
shell::AssetTable all();
}  // namespace frontend_assets
")
configure_file(${TARVINE_GENERATED_DIR}/frontend_assets.hpp.in ${TARVINE_GENERATED_DIR}/frontend_assets.hpp COPYONLY)

if(EXISTS ${_frontend_dir}/package.json)
  find_program(NPM_PROGRAM npm REQUIRED)
  set(_dist_dir ${CMAKE_BINARY_DIR}/frontend-dist)
  set(_dist_stamp ${CMAKE_BINARY_DIR}/frontend-dist.stamp)
  file(GLOB_RECURSE _frontend_inputs CONFIGURE_DEPENDS
       ${_frontend_dir}/src/* ${_frontend_dir}/public/*)
  list(FILTER _frontend_inputs EXCLUDE REGEX "\\.test\\.js$")
  foreach(_f index.html package.json package-lock.json vite.config.js vite.config.mjs svelte.config.js)
    if(EXISTS ${_frontend_dir}/${_f})
      list(APPEND _frontend_inputs ${_frontend_dir}/${_f})
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${_dist_stamp}
    COMMAND ${NPM_PROGRAM} run build --silent -- --outDir ${_dist_dir} --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${_dist_stamp}
    WORKING_DIRECTORY ${_frontend_dir}
    DEPENDS ${_frontend_inputs}
    COMMENT "Building the page"
    VERBATIM)
else()
  set(_dist_dir ${PROJECT_SOURCE_DIR}/cmake/fallback_page)
  set(_dist_stamp ${_dist_dir}/index.html)
endif()

add_custom_command(
  OUTPUT ${_assets_source} ${_assets_data}
  COMMAND ${CMAKE_COMMAND} -DDIST=${_dist_dir} -DOUT=${_assets_source} -DOUT_DATA=${_assets_data}
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_assets.cmake
  DEPENDS ${_dist_stamp} ${PROJECT_SOURCE_DIR}/cmake/embed_assets.cmake
  COMMENT "Embedding the page"
  VERBATIM)

add_library(tarvine_frontend_assets STATIC ${_assets_source} ${_assets_data})
target_include_directories(tarvine_frontend_assets PUBLIC ${PROJECT_SOURCE_DIR}/src ${TARVINE_GENERATED_DIR})
