# Compiles a folder of web pages into the binary as a PageSet (app/service/pages.h).
#
# The placeholders "@KELVANE_WEB_URL@" and "@KELVANE_PLATFORM_NAME@" in .html files become the
# KELVANE_WEB_URL and KELVANE_PLATFORM_NAME settings.
# As a module: kelvane_embed_pages(<target> <function> <folder>) adds a generated source to
# <target> defining `kelvane::PageSet <function>()` over every .html, .css, .js, .png and
# .svg file below <folder>. Adding or removing a file re-runs the configuration.
# As a script (cmake -P): writes that source; called by the build step.

macro(kelvane_page_patterns out)
  set(${out} *.html *.css *.js *.png *.svg)
endmacro()

if(NOT CMAKE_SCRIPT_MODE_FILE)
  function(kelvane_embed_pages target function folder)
    set(KELVANE_EMBED_SCRIPT ${CMAKE_CURRENT_FUNCTION_LIST_FILE})
    kelvane_page_patterns(KELVANE_PAGE_PATTERNS)
    set(globs)
    foreach(p ${KELVANE_PAGE_PATTERNS})
      list(APPEND globs ${folder}/${p})
    endforeach()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${globs})
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${function}_pages.cpp)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DFUNCTION=${function} -DOUTPUT=${out}
              -DWEB_URL=${KELVANE_WEB_URL} -DPLATFORM_NAME=${KELVANE_PLATFORM_NAME} -P ${KELVANE_EMBED_SCRIPT}
      DEPENDS ${files} ${KELVANE_EMBED_SCRIPT}
      COMMENT "Embedding the pages of ${folder}"
      VERBATIM)
    # The named step lets a target of another folder depend on the generated file.
    add_custom_target(${function}_embed DEPENDS ${out})
    add_dependencies(${target} ${function}_embed)
    target_sources(${target} PRIVATE ${out})
  endfunction()
  return()
endif()

kelvane_page_patterns(KELVANE_PAGE_PATTERNS)
set(globs)
foreach(p ${KELVANE_PAGE_PATTERNS})
  list(APPEND globs ${FOLDER}/${p})
endforeach()
file(GLOB_RECURSE files RELATIVE ${FOLDER} ${globs})
list(SORT files)
set(arrays "")
set(table "")
set(i 0)
foreach(name ${files})
  set(source ${FOLDER}/${name})
  # The pages name the maker's web address and the platform through placeholders that the
  # build settings fill.
  if(DEFINED WEB_URL AND name MATCHES "[.]html$")
    file(READ ${source} text)
    string(REPLACE "@KELVANE_WEB_URL@" "${WEB_URL}" text "${text}")
    string(REPLACE "@KELVANE_PLATFORM_NAME@" "${PLATFORM_NAME}" text "${text}")
    set(source ${OUTPUT}.page)
    file(WRITE ${source} "${text}")
  endif()
  file(READ ${source} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing zero keeps empty files legal C++; it is not part of the data.
  string(APPEND arrays "const unsigned char file${i}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${name}\", {reinterpret_cast<const char*>(file${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
if(i EQUAL 0)
  set(body "  return {};\n")
else()
  set(body "  static const PageFile files[] = {\n${table}  };\n  return files;\n")
endif()
file(WRITE ${OUTPUT}.new
  "// Generated from ${FOLDER} by embed_pages.cmake; do not edit.\n"
  "#include \"app/service/pages.h\"\n\nnamespace kelvane {\nnamespace {\n${arrays}}  // namespace\n\n"
  "PageSet ${FUNCTION}() {\n${body}}\n\n}  // namespace kelvane\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new ${OUTPUT}.page)
