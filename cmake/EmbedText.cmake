# vantel_embed_text(<target> <input> <header> <name>)
#
# Compiles a text file into <target>: at build time <input> becomes the generated header
# <build>/generated/<header>, which defines `vantel::embedded::<name>` as a
# std::string_view of the file's bytes. The header lives in the build folder only and is
# regenerated whenever the input changes; <target> gets <build>/generated as a private
# include directory, so sources include it as "<header>".
#
# The same file doubles as the script that writes the header (cmake -P, with
# VANTEL_EMBED_INPUT, VANTEL_EMBED_OUTPUT and VANTEL_EMBED_NAME set).

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${VANTEL_EMBED_INPUT}" bytes HEX)
  string(LENGTH "${bytes}" hexLength)
  math(EXPR size "${hexLength} / 2")
  # Bytes as character literals, sixteen to a line.
  string(REPEAT "[0-9a-f]" 32 sixteenBytes)
  string(REGEX REPLACE "(${sixteenBytes})" "\\1\n    " bytes "${bytes}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
  get_filename_component(inputName "${VANTEL_EMBED_INPUT}" NAME)
  file(WRITE "${VANTEL_EMBED_OUTPUT}.tmp"
"// Generated from ${inputName} at build time; edit that file instead.
#pragma once

#include <string_view>

namespace vantel::embedded {

inline constexpr char ${VANTEL_EMBED_NAME}Bytes[] = {
    ${bytes}'\\0'};

inline constexpr std::string_view ${VANTEL_EMBED_NAME}{${VANTEL_EMBED_NAME}Bytes, ${size}};

} // namespace vantel::embedded
")
  # Replace the header only when its text changed, so dependants are not rebuilt needlessly.
  file(COPY_FILE "${VANTEL_EMBED_OUTPUT}.tmp" "${VANTEL_EMBED_OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${VANTEL_EMBED_OUTPUT}.tmp")
  return()
endif()

set(VANTEL_EMBED_TEXT_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(vantel_embed_text target input header name)
  get_filename_component(input "${input}" ABSOLUTE)
  set(output "${CMAKE_BINARY_DIR}/generated/${header}")
  get_filename_component(outputDir "${output}" DIRECTORY)
  file(MAKE_DIRECTORY "${outputDir}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}"
      "-DVANTEL_EMBED_INPUT=${input}"
      "-DVANTEL_EMBED_OUTPUT=${output}"
      "-DVANTEL_EMBED_NAME=${name}"
      -P "${VANTEL_EMBED_TEXT_SCRIPT}"
    DEPENDS "${input}" "${VANTEL_EMBED_TEXT_SCRIPT}"
    COMMENT "Embedding ${header}"
    VERBATIM)
  # A custom command's rule only reaches targets of its own directory; a small target of its
  # own lets a target defined elsewhere (core) depend on the header too.
  string(MAKE_C_IDENTIFIER "embed_${header}" embedTarget)
  add_custom_target(${embedTarget} DEPENDS "${output}")
  add_dependencies(${target} ${embedTarget})
  target_include_directories(${target} PRIVATE "${CMAKE_BINARY_DIR}/generated")
endfunction()
