# vantel_warnings(target): the project's warning set, as errors when VANTEL_WERROR is on.
function(vantel_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
      -Woverloaded-virtual -Wimplicit-fallthrough -Wformat=2>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>
    # g++ 12 reports false -Wrestrict overlaps inside std::string at -O2 and above (GCC bug 105329).
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
  if(VANTEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
