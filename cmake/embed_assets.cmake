cmake_minimum_required(VERSION 3.25)
# cmake -DDIST=<directory> -DOUT=<file.cpp> -P embed_assets.cmake
# Writes a C++ source that embeds every file under DIST with .incbin and lists
# them with their MIME types. Each file's SHA-256 is part of the source text,
# so a changed file always changes the source (and no compiler cache can hand
# back an object with the old bytes).

if(NOT IS_DIRECTORY "${DIST}")
  message(FATAL_ERROR "no page to embed: ${DIST} does not exist")
endif()
file(GLOB_RECURSE _files RELATIVE "${DIST}" "${DIST}/*")
list(SORT _files)
if(NOT "index.html" IN_LIST _files)
  message(FATAL_ERROR "no index.html in ${DIST}")
endif()

function(_mime_type path out)
  string(REGEX MATCH "\\.[^./]+$" ext "${path}")
  string(TOLOWER "${ext}" ext)
  set(types
      .html "text/html; charset=utf-8" .htm "text/html; charset=utf-8"
      .js "text/javascript; charset=utf-8" .mjs "text/javascript; charset=utf-8"
      .css "text/css; charset=utf-8" .json "application/json" .map "application/json"
      .svg "image/svg+xml" .png "image/png" .jpg "image/jpeg" .jpeg "image/jpeg" .gif "image/gif"
      .webp "image/webp" .ico "image/x-icon" .avif "image/avif"
      .woff2 "font/woff2" .woff "font/woff" .ttf "font/ttf" .otf "font/otf" .eot "application/vnd.ms-fontobject"
      .txt "text/plain; charset=utf-8" .wasm "application/wasm")
  list(FIND types "${ext}" i)
  if(i GREATER_EQUAL 0)
    math(EXPR i "${i} + 1")
    list(GET types ${i} type)
  else()
    set(type "application/octet-stream")
  endif()
  set(${out} "${type}" PARENT_SCOPE)
endfunction()

function(_cxx_string text out)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

set(_blobs "")
set(_entries "")
set(_index 0)
foreach(_f IN LISTS _files)
  set(_abs "${DIST}/${_f}")
  file(SIZE "${_abs}" _size)
  file(SHA256 "${_abs}" _hash)
  _mime_type("${_f}" _type)
  _cxx_string("${_f}" _path_literal)
  _cxx_string("${_type}" _type_literal)
  # The assembler reads the path inside a quoted string too.
  string(REPLACE "\\" "\\\\\\\\" _asm_path "${_abs}")
  string(REPLACE "\"" "\\\\\\\"" _asm_path "${_asm_path}")
  set(_sym "tarvine_embedded_asset_${_index}")
  string(APPEND _blobs
    "// ${_f} sha256 ${_hash}\n"
    "__asm__(\".section .rodata\\n.balign 16\\n.global ${_sym}\\n.hidden ${_sym}\\n${_sym}:\\n"
    ".incbin \\\"${_asm_path}\\\"\\n.byte 0\\n.previous\\n\");\n"
    "extern \"C\" const char ${_sym}[];\n")
  string(APPEND _entries "    {${_path_literal}, ${_type_literal}, std::string_view(${_sym}, ${_size})},\n")
  math(EXPR _index "${_index} + 1")
endforeach()

set(_text "// Generated from ${DIST}; do not edit.
#include \"frontend_assets.hpp\"

#include <string_view>

${_blobs}
namespace frontend_assets {

namespace {
const shell::Asset kAssets[] = {
${_entries}};
}  // namespace

shell::AssetTable all() { return kAssets; }

}  // namespace frontend_assets
")

# Rewritten only when different, so an unchanged page does not recompile.
if(EXISTS "${OUT}")
  file(READ "${OUT}" _old)
  if(_old STREQUAL _text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${_text}")
