# vantel_warnings(target): the project's warning set, as errors when VANTEL_WERROR is on.
function(vantel_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
      -Woverloaded-virtual -Wimplicit-fallthrough -Wformat=2>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
  if(VANTEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
