# vantel_linux_desktop(<bundle folder>)
#
# What makes the bundle an installed desktop application on Linux, and the Debian package:
#   <prefix>/lib/hx-vantel/<bundle>            the bundle (installed by vantel_bundle)
#   <prefix>/bin/hx-vantel                     a relative symbolic link to the bundle's executable
#   share/applications/<id>.desktop            registers the URL scheme
#   share/icons/hicolor/{scalable,NxN}/apps/<id>.{svg,png}
#   share/metainfo/<id>.metainfo.xml           AppStream
#   share/man/man1/hx-vantel.1.gz
#   share/doc/hx-vantel/{copyright,changelog.gz}
#   etc/hx-vantel/bundle.conf                  the organisation's configuration (/etc for the prefix
#                                              /usr), a conffile of the package
# The icons are rendered from resources/linux/icon.svg into the build folder; the bundle carries
# a few sizes too (Contents/Resources/icons), so windows have their icon when run from the build.
# `cpack -G DEB` in the build folder makes HX-Vantel-<version>-<arch>.deb (full stops and other
# signs of the version as hyphens), a name the update list takes as it is.

set(VANTEL_ICON_SIZES 16 22 24 32 48 64 128 256 512)

# The application id, derived as the GTK backend derives it at run time from the bundle's
# CFBundleName and first URL scheme (PlistBundle::applicationId); the package test checks that
# the two agree.
function(vantel_application_id out name scheme)
  string(TOLOWER "${scheme}" scheme)
  string(LENGTH "${scheme}" length)
  if(NOT scheme MATCHES "^hxvantel(-[a-z0-9]+)?$" OR length GREATER 29)
    set(scheme hxvantel)
  endif()
  string(REPLACE "-" "_" scheme "${scheme}")
  string(REGEX REPLACE "[^A-Za-z0-9_-]" "" element "${name}")
  if(element STREQUAL "")
    set(element HXVantel)
  elseif(element MATCHES "^[0-9]")
    set(element "_${element}")
  endif()
  set(${out} "example.vantel.${scheme}.${element}" PARENT_SCOPE)
endfunction()

function(vantel_linux_desktop bundle)
  find_program(VANTEL_RSVG_CONVERT rsvg-convert REQUIRED)
  vantel_application_id(id "${VANTEL_BUNDLE_NAME}" "${VANTEL_BUNDLE_SCHEME}")
  set(VANTEL_APP_ID "${id}" PARENT_SCOPE)
  get_filename_component(bundleName "${bundle}" NAME)

  set(out "${PROJECT_BINARY_DIR}/linux")
  set(svg "${PROJECT_SOURCE_DIR}/resources/linux/icon.svg")
  set(pngs "")
  set(commands "")
  foreach(size ${VANTEL_ICON_SIZES})
    set(png "${out}/icons/hicolor/${size}x${size}/apps/${id}.png")
    list(APPEND pngs "${png}")
    list(APPEND commands
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${out}/icons/hicolor/${size}x${size}/apps"
      COMMAND "${VANTEL_RSVG_CONVERT}" -w ${size} -h ${size} -o "${png}" "${svg}")
  endforeach()
  set(bundleIcons "${bundle}/Contents/Resources/icons")
  list(APPEND commands COMMAND "${CMAKE_COMMAND}" -E make_directory "${bundleIcons}")
  foreach(size 16 32 48 64 128 256)
    list(APPEND pngs "${bundleIcons}/${size}.png")
    list(APPEND commands COMMAND "${CMAKE_COMMAND}" -E copy_if_different
         "${out}/icons/hicolor/${size}x${size}/apps/${id}.png" "${bundleIcons}/${size}.png")
  endforeach()
  add_custom_command(OUTPUT ${pngs} ${commands} DEPENDS "${svg}" COMMENT "Rendering the icon" VERBATIM)

  string(TIMESTAMP date "%Y-%m-%d" UTC)
  string(TIMESTAMP stamp "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(VANTEL_DESKTOP_NAME "${VANTEL_BUNDLE_NAME}")
  set(VANTEL_DESKTOP_SCHEME "${VANTEL_BUNDLE_SCHEME}")
  if(VANTEL_DESKTOP_SCHEME STREQUAL "")
    set(VANTEL_DESKTOP_SCHEME hxvantel)
  endif()
  set(VANTEL_RELEASE_DATE "${date}")
  # The project's page; its screenshots/hx-vantel.png is resources/linux/screenshot.png.
  set(VANTEL_HOMEPAGE "https://console.vantel.example")
  set(VANTEL_APP_ID "${id}")
  configure_file("${PROJECT_SOURCE_DIR}/resources/linux/metainfo.xml.in" "${out}/${id}.metainfo.xml" @ONLY)
  configure_file("${PROJECT_SOURCE_DIR}/resources/linux/hx-vantel.1.in" "${out}/hx-vantel.1" @ONLY)
  set(manGz "${out}/hx-vantel.1.gz")
  set(changelogGz "${out}/changelog.gz")
  file(WRITE "${out}/changelog"
    "hx-vantel (${VANTEL_BUNDLE_VERSION}) stable; urgency=medium\n\n"
    "  * Release ${VANTEL_BUNDLE_VERSION}.\n\n"
    " -- HX Vantel maintainers <maintainers@vantel.example>  ${stamp}\n")
  add_custom_command(OUTPUT "${manGz}" "${changelogGz}"
    COMMAND gzip -9nkf "${out}/hx-vantel.1"
    COMMAND gzip -9nkf "${out}/changelog"
    DEPENDS "${out}/hx-vantel.1" "${out}/changelog"
    COMMENT "Compressing the manual page" VERBATIM)
  add_custom_target(linux_desktop ALL DEPENDS ${pngs} "${manGz}" "${changelogGz}")
  add_dependencies(bundle linux_desktop)

  foreach(size ${VANTEL_ICON_SIZES})
    install(FILES "${out}/icons/hicolor/${size}x${size}/apps/${id}.png"
            DESTINATION share/icons/hicolor/${size}x${size}/apps)
  endforeach()
  install(FILES "${svg}" DESTINATION share/icons/hicolor/scalable/apps RENAME "${id}.svg")
  install(FILES "${out}/${id}.metainfo.xml" DESTINATION share/metainfo)
  install(FILES "${manGz}" DESTINATION share/man/man1)
  install(FILES "${changelogGz}" "${PROJECT_SOURCE_DIR}/resources/linux/copyright" DESTINATION share/doc/hx-vantel)

  # The desktop entry and the link name the installed executable, so they are written at install
  # time, when the prefix is known.
  set(template "${PROJECT_SOURCE_DIR}/resources/linux/desktop.in")
  install(CODE "
    set(VANTEL_DESKTOP_NAME [==[${VANTEL_DESKTOP_NAME}]==])
    set(VANTEL_DESKTOP_SCHEME [==[${VANTEL_DESKTOP_SCHEME}]==])
    set(VANTEL_APP_ID [==[${id}]==])
    set(executable \"\${CMAKE_INSTALL_PREFIX}/bin/hx-vantel\")
    # A quoted Exec argument escapes \\\\, \\\", \\` and \\$ with a backslash; the entry's string
    # syntax then doubles every backslash.
    foreach(special \"\\\\\" \"\\\"\" \"`\" \"\\$\")
      string(REPLACE \"\${special}\" \"\\\\\${special}\" executable \"\${executable}\")
    endforeach()
    string(REPLACE \"\\\\\" \"\\\\\\\\\" executable \"\${executable}\")
    set(VANTEL_DESKTOP_EXEC \"\\\"\${executable}\\\"\")
    set(entry \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/\${VANTEL_APP_ID}.desktop\")
    message(STATUS \"Installing: \${entry}\")
    configure_file([==[${template}]==] \"\${entry}\" @ONLY)
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/hx-vantel\")
    message(STATUS \"Installing: \${link}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(REMOVE \"\${link}\")
    file(CREATE_LINK [==[../lib/hx-vantel/${bundleName}/Contents/MacOS/hx-vantel]==] \"\${link}\" SYMBOLIC)
    # The organisation's configuration lies where the application looks for it: /etc for the
    # prefix /usr, <prefix>/etc otherwise. An administrator's copy is never replaced.
    # file(INSTALL) puts DESTDIR in front itself.
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(etc \"/etc/hx-vantel\")
    else()
      set(etc \"\${CMAKE_INSTALL_PREFIX}/etc/hx-vantel\")
    endif()
    if(NOT EXISTS \"\$ENV{DESTDIR}\${etc}/bundle.conf\" OR NOT \"\$ENV{DESTDIR}\" STREQUAL \"\")
      file(INSTALL [==[${PROJECT_SOURCE_DIR}/resources/linux/bundle.conf]==] DESTINATION \"\${etc}\"
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    # Installed programs carry no debugging symbols (install(DIRECTORY) does not strip them).
    set(contents \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/hx-vantel/${bundleName}/Contents\")
    if(NOT [==[${CMAKE_STRIP}]==] STREQUAL \"\")
      execute_process(COMMAND [==[${CMAKE_STRIP}]==] --strip-unneeded --remove-section=.comment
                              --remove-section=.note \"\${contents}/MacOS/hx-vantel\"
                              \"\${contents}/Frameworks/libvantel-webext.so\" COMMAND_ERROR_IS_FATAL ANY)
    endif()
  ")

  # The Debian package.
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME hx-vantel)
  set(CPACK_PACKAGE_VERSION "${VANTEL_BUNDLE_VERSION}")
  set(CPACK_PACKAGE_VENDOR "HX Vantel")
  set(CPACK_PACKAGE_CONTACT "HX Vantel maintainers <maintainers@vantel.example>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Vantel console in a window of its own")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "HX Vantel shows the Vantel web console in a desktop window and connects it\n to a local helper program that reads the repositories the console works on.")
  # Installed with DESTDIR and the prefix /usr, so the desktop entry names /usr/bin/hx-vantel,
  # not the staging folder.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
  string(REGEX REPLACE "[^A-Za-z0-9]" "-" fileVersion "${VANTEL_BUNDLE_VERSION}")
  set(CPACK_DEBIAN_FILE_NAME "HX-Vantel-${fileVersion}-${VANTEL_DEBIAN_ARCH}.deb")
  # dpkg keeps an administrator's changes to the configuration across upgrades and reinstalls.
  file(WRITE "${out}/conffiles" "/etc/hx-vantel/bundle.conf\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${out}/conffiles")
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The helper runs under python3; the web-process extension is loaded by the engine, which
  # dpkg-shlibdeps finds through the executable. The engine's web-process sandbox needs
  # bubblewrap and xdg-dbus-proxy at the paths WebKitGTK was built with (Debian's packages).
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, bubblewrap, xdg-dbus-proxy")
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VANTEL_HOMEPAGE}")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  include(CPack)
endfunction()
