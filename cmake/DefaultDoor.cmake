# vantel_check_default_door(VALUE): stops configuring unless VALUE is an absolute address with a
# host (and at most a path), so that the rules built with it never meet an address they cannot
# parse. Also runs as a script: cmake -DVANTEL_DEFAULT_DOOR=VALUE -P DefaultDoor.cmake
function(vantel_check_default_door value)
  set(allowed "-A-Za-z0-9._~!$&'()*+,=")
  if(NOT value MATCHES
     "^[A-Za-z][A-Za-z0-9+.-]*://([${allowed}]|%[0-9A-Fa-f][0-9A-Fa-f])+(:[0-9]+)?(/[${allowed}:@/]*)?$")
    message(FATAL_ERROR "VANTEL_DEFAULT_DOOR is \"${value}\", which is not an absolute address "
                        "with a host, such as https://console.example")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  vantel_check_default_door("${VANTEL_DEFAULT_DOOR}")
endif()
