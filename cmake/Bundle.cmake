# vantel_bundle(<bundle folder>)
#
# Assembles the relocatable application bundle, laid out as on macOS:
#   Contents/Info.plist                       from resources/Info.plist.in and the VANTEL_BUNDLE_* keys
#   Contents/MacOS/hx-vantel                  the executable (written there by its target)
#   Contents/Resources/helper/vantel_helper.py
#   Contents/Resources/error-page/            the application's own error page
#   Contents/Frameworks/                      the web-process extension (written there by its target)
# The target `bundle` (part of ALL) completes it. `cmake --install` copies it to
# <prefix>/lib/hx-vantel/; LinuxDesktop.cmake adds the rest of an installed application.

# Escapes the XML special characters of a property-list string value.
function(vantel_xml_escape out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(vantel_bundle bundle)
  # Keys with an empty value are left out, so the application sees them as absent.
  set(keys "")
  foreach(pair
      "CFBundleName=VANTEL_BUNDLE_NAME"
      "VantelDoor=VANTEL_BUNDLE_DOOR"
      "VantelToolsClientId=VANTEL_BUNDLE_CLIENT_ID"
      "VantelMcpName=VANTEL_BUNDLE_MCP_NAME"
      "CFBundleShortVersionString=VANTEL_BUNDLE_VERSION"
      "CFBundleVersion=VANTEL_BUNDLE_BUILD"
      "VantelCommit=VANTEL_BUNDLE_COMMIT")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 key)
    list(GET pair 1 variable)
    if(NOT "${${variable}}" STREQUAL "")
      vantel_xml_escape(value "${${variable}}")
      string(APPEND keys "\t<key>${key}</key>\n\t<string>${value}</string>\n")
    endif()
  endforeach()
  if(NOT "${VANTEL_BUNDLE_SCHEME}" STREQUAL "")
    vantel_xml_escape(scheme "${VANTEL_BUNDLE_SCHEME}")
    string(APPEND keys
      "\t<key>CFBundleURLTypes</key>\n"
      "\t<array>\n"
      "\t\t<dict>\n"
      "\t\t\t<key>CFBundleURLSchemes</key>\n"
      "\t\t\t<array>\n"
      "\t\t\t\t<string>${scheme}</string>\n"
      "\t\t\t</array>\n"
      "\t\t</dict>\n"
      "\t</array>\n")
  endif()
  set(VANTEL_PLIST_KEYS "${keys}")
  configure_file("${PROJECT_SOURCE_DIR}/resources/Info.plist.in" "${bundle}/Contents/Info.plist" @ONLY)

  set(helper "${PROJECT_SOURCE_DIR}/resources/helper/vantel_helper.py")
  set(commands COMMAND "${CMAKE_COMMAND}" -E make_directory "${bundle}/Contents/Resources"
                                                             "${bundle}/Contents/Frameworks")
  if(EXISTS "${helper}")
    list(APPEND commands
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${bundle}/Contents/Resources/helper"
      COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${helper}" "${bundle}/Contents/Resources/helper/")
  endif()
  # The application's own error page (HTML and its style sheet).
  list(APPEND commands
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${bundle}/Contents/Resources/error-page"
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${PROJECT_SOURCE_DIR}/resources/error-page/error.html"
            "${PROJECT_SOURCE_DIR}/resources/error-page/error.css" "${bundle}/Contents/Resources/error-page/")
  add_custom_target(bundle ALL ${commands}
    COMMENT "Assembling ${bundle}"
    VERBATIM)
  foreach(part hx-vantel webext)
    if(TARGET ${part})
      add_dependencies(bundle ${part})
    endif()
  endforeach()

  install(DIRECTORY "${bundle}" DESTINATION lib/hx-vantel USE_SOURCE_PERMISSIONS)
endfunction()
