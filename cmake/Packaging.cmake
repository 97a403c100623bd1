# The installed layout and the Debian package.
#
#   bin/kestova-companion, bin/kestova-companion-headless
#   share/kestova/                the production bundle (Info.json, Resources/)
#   share/applications/<id>.desktop, share/metainfo/<id>.metainfo.xml
#   share/icons/hicolor/{scalable,NxN}/apps/<id>.{svg,png}
#   share/man/man1/, share/doc/kestova-companion/
#
# The executables find the bundle relative to themselves, so the same tree works
# under any prefix; the package installs it under /usr.

set(KESTOVA_APPLICATION_ID "app.kestova.Companion")
set(KESTOVA_PACKAGE_NAME "kestova-companion")
set(KESTOVA_EMBEDDED_WEB_SHELL_DIR "" CACHE PATH
    "A built web shell (Kestova.app: Info.json and its executable) to embed in the installed bundle")

string(TIMESTAMP KESTOVA_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP KESTOVA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(KESTOVA_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)

# The production bundle: its own Info.json, the shared resources less anything
# that only serves development.
configure_file(packaging/bundle/Info.json.in ${KESTOVA_PACKAGING_OUT}/bundle/Info.json @ONLY)
install(FILES ${KESTOVA_PACKAGING_OUT}/bundle/Info.json DESTINATION share/kestova)
install(DIRECTORY bundle/Resources/ DESTINATION share/kestova/Resources
        PATTERN ".keep" EXCLUDE
        PATTERN "Kestova.app" EXCLUDE)
# The embedded web shell: a built one when given, else the browser web shell
# (the web app in a Chromium-family app window), so the installed app always
# has one.
if(KESTOVA_EMBEDDED_WEB_SHELL_DIR)
  install(DIRECTORY ${KESTOVA_EMBEDDED_WEB_SHELL_DIR}/ DESTINATION share/kestova/Resources/Kestova.app
          USE_SOURCE_PERMISSIONS)
else()
  install(FILES webshell/browser-shell/Info.json DESTINATION share/kestova/Resources/Kestova.app)
  install(PROGRAMS webshell/browser-shell/kestova-web-shell DESTINATION share/kestova/Resources/Kestova.app)
endif()

# Desktop integration: the launcher entry (with the tray menu's commands as
# actions, for desktops without a tray) and the software centres' metadata.
set(KESTOVA_DESKTOP_ENTRY ${PROJECT_SOURCE_DIR}/app/desktop/${KESTOVA_APPLICATION_ID}.desktop)
install(FILES ${KESTOVA_DESKTOP_ENTRY} DESTINATION share/applications)
configure_file(packaging/${KESTOVA_APPLICATION_ID}.metainfo.xml.in
               ${KESTOVA_PACKAGING_OUT}/${KESTOVA_APPLICATION_ID}.metainfo.xml @ONLY)
install(FILES ${KESTOVA_PACKAGING_OUT}/${KESTOVA_APPLICATION_ID}.metainfo.xml DESTINATION share/metainfo)

# Icons: the logo on a square canvas (icon themes want square icons), as
# scalable SVG and as PNGs for the desktops that want them.
set(KESTOVA_LOGO ${PROJECT_SOURCE_DIR}/bundle/Resources/KestovaLogo.svg)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KESTOVA_LOGO})
file(READ ${KESTOVA_LOGO} logo)
if(NOT logo MATCHES "<svg[^>]* width=\"([0-9.]+)\" height=\"([0-9.]+)\" viewBox=\"0 0 [0-9.]+ [0-9.]+\"")
  message(FATAL_ERROR "KestovaLogo.svg: expected width, height and a viewBox from 0 0 on its root element")
endif()
set(logo_width ${CMAKE_MATCH_1})
set(logo_height ${CMAKE_MATCH_2})
set(logo_side ${logo_width})
if(logo_height GREATER logo_width)
  set(logo_side ${logo_height})
endif()
math(EXPR logo_left "(${logo_width} - ${logo_side}) / 2")
math(EXPR logo_top "(${logo_height} - ${logo_side}) / 2")
string(REGEX REPLACE "width=\"[0-9.]+\" height=\"[0-9.]+\" viewBox=\"[^\"]*\""
       "width=\"${logo_side}\" height=\"${logo_side}\" viewBox=\"${logo_left} ${logo_top} ${logo_side} ${logo_side}\""
       app_icon "${logo}")
set(KESTOVA_APP_ICON ${KESTOVA_PACKAGING_OUT}/icons/scalable/${KESTOVA_APPLICATION_ID}.svg)
file(WRITE ${KESTOVA_APP_ICON} "${app_icon}")
install(FILES ${KESTOVA_APP_ICON} DESTINATION share/icons/hicolor/scalable/apps)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(KESTOVA_ICON_PNGS)
foreach(size 16 22 24 32 48 64 128 256 512)
  set(png ${KESTOVA_PACKAGING_OUT}/icons/${size}x${size}/${KESTOVA_APPLICATION_ID}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTOVA_PACKAGING_OUT}/icons/${size}x${size}
    COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${KESTOVA_APP_ICON}
    DEPENDS ${KESTOVA_APP_ICON}
    VERBATIM)
  list(APPEND KESTOVA_ICON_PNGS ${png})
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()

# Manual page and the package's documentation (compressed as Debian wants them).
find_program(GZIP_PROGRAM gzip REQUIRED)
set(KESTOVA_MAN_PAGE ${KESTOVA_PACKAGING_OUT}/kestova-companion.1.gz)
add_custom_command(OUTPUT ${KESTOVA_MAN_PAGE}
  COMMAND ${GZIP_PROGRAM} -9n -c ${PROJECT_SOURCE_DIR}/packaging/kestova-companion.1 > ${KESTOVA_MAN_PAGE}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/kestova-companion.1
  VERBATIM)
file(WRITE ${KESTOVA_PACKAGING_OUT}/kestova-companion-headless.1 ".so man1/kestova-companion.1\n")
set(KESTOVA_HEADLESS_MAN_PAGE ${KESTOVA_PACKAGING_OUT}/kestova-companion-headless.1.gz)
add_custom_command(OUTPUT ${KESTOVA_HEADLESS_MAN_PAGE}
  COMMAND ${GZIP_PROGRAM} -9n -c ${KESTOVA_PACKAGING_OUT}/kestova-companion-headless.1 > ${KESTOVA_HEADLESS_MAN_PAGE}
  VERBATIM)
configure_file(packaging/changelog.in ${KESTOVA_PACKAGING_OUT}/changelog @ONLY)
set(KESTOVA_CHANGELOG ${KESTOVA_PACKAGING_OUT}/changelog.gz)
add_custom_command(OUTPUT ${KESTOVA_CHANGELOG}
  COMMAND ${GZIP_PROGRAM} -9n -c ${KESTOVA_PACKAGING_OUT}/changelog > ${KESTOVA_CHANGELOG}
  DEPENDS ${KESTOVA_PACKAGING_OUT}/changelog
  VERBATIM)
add_custom_target(kestova_packaging_files ALL
  DEPENDS ${KESTOVA_ICON_PNGS} ${KESTOVA_MAN_PAGE} ${KESTOVA_HEADLESS_MAN_PAGE} ${KESTOVA_CHANGELOG})
install(FILES ${KESTOVA_MAN_PAGE} ${KESTOVA_HEADLESS_MAN_PAGE} DESTINATION share/man/man1)
install(FILES packaging/copyright ${KESTOVA_CHANGELOG} DESTINATION share/doc/${KESTOVA_PACKAGE_NAME})

# The Debian package (scripts/package builds and checks it).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KESTOVA_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kestova")
set(CPACK_PACKAGE_CONTACT "Kestova <support@kestova.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "companion that streams session audio to the Kestova web app")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Kestova Companion captures the microphone and the computer's audio output
 (the other party's voice in a telehealth call), mixes them into one 16 kHz
 mono stream and serves it to the Kestova clinical-notes web app on this
 computer, over a local WebSocket behind pairing, short-lived tokens and a
 locally trusted certificate. It lives in the system tray and starts at login.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kestova <support@kestova.app>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kestova.com/")
# The libraries come from dpkg-shlibdeps (libpulse0, libsoxr0, Qt...; the
# echo canceller's library is linked in). Built on Debian
# 12, it names Qt, OpenSSL and libcurl as Debian 12 does (libqt6core6, libssl3,
# libcurl4); Debian 13's 64-bit-time packages (libqt6core6t64, ...) provide
# those names with their versions, so the one package installs on both.
# libqt6svg6 comes in this way too, as the desktop shell links Qt's SVG library.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Tools the companion runs: openssl makes the localhost certificate, certutil
# trusts it in the browsers' certificate databases.
# Qt draws the tray icon and the windows' logo from the bundle's SVG files
# through its SVG icon engine plugin: in libqt6svg6 up to Qt 6.7 (Debian 12),
# in qt6-svg-plugins since (Debian 13), which nothing else pulls in.
# tests/package/control-check checks the lot: each package named once, the
# SVG plugins there, no name Debian 12 lacks.
# libcurl4 is loaded when a request runs rather than linked, so
# dpkg-shlibdeps cannot see it; 7.85 brought the protocol lists by name.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssl, libnss3-tools, libcurl4 (>= 7.85.0), qt6-svg-plugins | libqt6svg6 (<< 6.7.2-5~)")
# Qt needs its Wayland plugin on Wayland desktops (it falls back to XWayland
# without it); GNOME shows tray icons only with the AppIndicator extension.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-shell-extension-appindicator, pavucontrol")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
