# cmake -DCLANG=<clang> -DEMBED_SCRIPT=<embed_assets.cmake> -DWORK=<dir> -P embedded_page.cmake
# The page is embedded with inline assembly, whose form depends on the object
# format. Generates the data file for a small page (a file name with quotes
# in it too) and assembles it for Mach-O and ELF targets with clang, which
# needs no SDK for that: each must assemble, and every symbol the C side
# refers to must be the one the assembly defines (Mach-O prefixes C names
# with an underscore, ELF does not).
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/dist/assets")
file(WRITE "${WORK}/dist/index.html" "<!doctype html><title>page</title>")
file(WRITE "${WORK}/dist/assets/a \"quoted\" name.js" "console.log(1)")
file(WRITE "${WORK}/dist/assets/app.css" "body{}")

execute_process(COMMAND ${CMAKE_COMMAND} -DDIST=${WORK}/dist -DOUT=${WORK}/table.cpp -DOUT_DATA=${WORK}/data.c
                        -P ${EMBED_SCRIPT}
                RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "embed_assets.cmake failed: ${errors}")
endif()

file(STRINGS "${WORK}/data.c" embeds REGEX "^TARVINE_EMBED\\(")
list(LENGTH embeds count)
if(NOT count EQUAL 3)
  message(FATAL_ERROR "expected 3 embedded files, the data file has ${count}")
endif()
set(probe "#include \"${WORK}/data.c\"\n")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(APPEND probe "extern const char tarvine_embedded_asset_${i}[];\n"
                      "const char* tarvine_probe_${i}(void) { return tarvine_embedded_asset_${i}; }\n")
endforeach()
file(WRITE "${WORK}/probe.c" "${probe}")

set(failures "")
foreach(target arm64-apple-macos11 x86_64-apple-macos11 x86_64-linux-gnu aarch64-linux-gnu)
  execute_process(COMMAND ${CLANG} --target=${target} -c ${WORK}/probe.c -o ${WORK}/probe-${target}.o
                  RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    string(APPEND failures "${target}: does not assemble:\n${errors}\n")
    continue()
  endif()
  execute_process(COMMAND ${CLANG} --target=${target} -S ${WORK}/probe.c -o ${WORK}/probe-${target}.s
                  RESULT_VARIABLE result ERROR_VARIABLE errors)
  file(READ "${WORK}/probe-${target}.s" assembly)
  # Brackets (ARM addressing) and semicolons would split CMake's lists.
  string(REGEX REPLACE "[][;]" " " assembly "${assembly}")
  foreach(i RANGE ${last})
    string(REGEX MATCHALL "[_A-Za-z0-9]*tarvine_embedded_asset_${i}[^_A-Za-z0-9]" uses "${assembly}")
    set(spellings "")
    foreach(use ${uses})
      string(REGEX REPLACE ".$" "" use "${use}")
      list(APPEND spellings "${use}")
    endforeach()
    list(REMOVE_DUPLICATES spellings)
    list(LENGTH spellings kinds)
    if(NOT kinds EQUAL 1)
      string(APPEND failures "${target}: asset ${i} is named differently where it is defined and where it is used: ${spellings}\n")
    elseif(NOT assembly MATCHES "\n${spellings}:")
      string(APPEND failures "${target}: asset ${i} (${spellings}) is used but never defined\n")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "the embedded page assembles for Mach-O and ELF, under the names C gives its symbols")
