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

# vantel_check_packaged_door(VALUE): stops configuring when VALUE is set but is a door the
# application would refuse at start-up (it takes only the bare origin of an https server), with
# the reason; the address is shown with its scheme, host and path only. Also runs as a script:
# cmake -DVANTEL_BUNDLE_DOOR=VALUE -P DefaultDoor.cmake
function(vantel_check_packaged_door value)
  string(STRIP "${value}" value)
  if(value STREQUAL "")
    return()
  endif()
  set(allowed "-A-Za-z0-9._~!$&'()*+,=")
  set(reason "")
  set(shown "${value}")
  if(NOT value MATCHES "^([A-Za-z][A-Za-z0-9+.-]*):(.*)$")
    set(reason "it is not an address")
  else()
    string(TOLOWER "${CMAKE_MATCH_1}" scheme)
    set(rest "${CMAKE_MATCH_2}")
    # What the log would show: no user, query or fragment.
    string(REGEX REPLACE "[?#].*$" "" shown "${value}")
    string(REGEX REPLACE "^([^:]*://)[^/@]*@" "\\1" shown "${shown}")
    if(NOT scheme STREQUAL "https")
      set(reason "its scheme is not https")
    elseif(NOT rest MATCHES "^//([^/?#]*)([^?#]*)(\\?[^#]*)?(#.*)?$")
      set(reason "it has no host")
    else()
      set(authority "${CMAKE_MATCH_1}")
      set(path "${CMAKE_MATCH_2}")
      set(query "${CMAKE_MATCH_3}")
      set(fragment "${CMAKE_MATCH_4}")
      if(authority MATCHES "@")
        set(reason "it names a user")
      elseif(authority STREQUAL "" OR authority MATCHES "^:")
        set(reason "it has no host")
      elseif(NOT authority MATCHES "^([${allowed}]|%[0-9A-Fa-f][0-9A-Fa-f])+(:[0-9]*)?$")
        set(reason "it is not an address")
      elseif(NOT (path STREQUAL "" OR path STREQUAL "/"))
        set(reason "it has a path")
      elseif(NOT query STREQUAL "")
        set(reason "it has a query")
      elseif(NOT fragment STREQUAL "")
        set(reason "it has a fragment")
      endif()
    endif()
  endif()
  if(NOT reason STREQUAL "")
    # Indented lines are printed as they are, so the reason stays on one line.
    message(FATAL_ERROR " VANTEL_BUNDLE_DOOR is \"${shown}\", which the application would refuse: ${reason}.\n"
                        " A packaged door is an https address with nothing after its host, such as\n"
                        " https://console.example.com")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(DEFINED VANTEL_DEFAULT_DOOR)
    vantel_check_default_door("${VANTEL_DEFAULT_DOOR}")
  endif()
  if(DEFINED VANTEL_BUNDLE_DOOR)
    vantel_check_packaged_door("${VANTEL_BUNDLE_DOOR}")
  endif()
endif()
