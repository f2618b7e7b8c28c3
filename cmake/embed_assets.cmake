cmake_minimum_required(VERSION 3.25)
# cmake -DDIST=<directory> -DOUT=<file.cpp> -DOUT_DATA=<file.c> -P embed_assets.cmake
# Writes a C source (OUT_DATA) that embeds every file under DIST with .incbin,
# and a C++ source (OUT) that lists them with their MIME types. Each file's
# SHA-256 is part of the source text, so a changed file always changes the
# source (and no compiler cache can hand back an object with the old bytes).
#
# The assembly differs by object format, and the compiler decides which one
# it writes: ELF wants `.section .rodata` and `.hidden NAME`; Mach-O wants a
# segment and section (`__TEXT,__const`), `.private_extern`, and a leading
# underscore on every C name. The data file is plain C with no includes, so
# it can be assembled for a Mac anywhere a clang is at hand
# (tests/portability checks exactly that).

if(NOT OUT_DATA)
  message(FATAL_ERROR "embed_assets.cmake needs OUT_DATA, the C file that holds the bytes")
endif()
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
set(_declarations "")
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
    "TARVINE_EMBED(${_sym}, \"${_asm_path}\")\n")
  string(APPEND _declarations "extern \"C\" const char ${_sym}[];\n")
  string(APPEND _entries "    {${_path_literal}, ${_type_literal}, std::string_view(${_sym}, ${_size})},\n")
  math(EXPR _index "${_index} + 1")
endforeach()

set(_data "/* Generated from ${DIST}; do not edit. */
/* Each file, then a 0 byte, 16-byte aligned, read-only, seen only inside the program. */
#if defined(__APPLE__)
#define TARVINE_EMBED(name, path)                                                      \\
    __asm__(\".pushsection __TEXT,__const\\n.p2align 4\\n.globl _\" #name \"\\n\"          \\
            \".private_extern _\" #name \"\\n_\" #name \":\\n.incbin \\\"\" path \"\\\"\\n\" \\
            \".byte 0\\n.popsection\\n\");
#else
#define TARVINE_EMBED(name, path)                                                     \\
    __asm__(\".pushsection .rodata\\n.p2align 4\\n.globl \" #name \"\\n.hidden \" #name \"\\n\" \\
            #name \":\\n.incbin \\\"\" path \"\\\"\\n.byte 0\\n.popsection\\n\");
#endif

${_blobs}")

set(_text "// Generated from ${DIST}; do not edit.
#include \"frontend_assets.hpp\"

#include <string_view>

${_declarations}
namespace frontend_assets {

namespace {
const shell::Asset kAssets[] = {
${_entries}};
}  // namespace

shell::AssetTable all() { return kAssets; }

}  // namespace frontend_assets
")

# Rewritten only when different, so an unchanged page does not recompile.
function(_write_if_changed path text)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()
_write_if_changed("${OUT_DATA}" "${_data}")
_write_if_changed("${OUT}" "${_text}")
