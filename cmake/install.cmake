# What `cmake --install` puts in place for a system-wide install, and the Debian package
# made from it by CPack (`cpack -G DEB` in the build folder). Only the application and its
# desktop files: the setup program keeps to its per-user install, and tests, benchmarks and
# the harness stay in the build.
include(GNUInstallDirs)

# The desktop id names the desktop entry, the icon and the AppStream component alike.
set(KELVANE_APP_ID app.kelvane.Podcasts)
set(KELVANE_RELEASE_DATE "2026-12-19" CACHE STRING "date of the release, for the AppStream metainfo")
set(KELVANE_PACKAGE_MAINTAINER "Kelvane <packages@kelvane.app>" CACHE STRING
    "maintainer named in the Debian package")
set(KELVANE_APP_NAME kelvane-podcasts)

install(TARGETS kelvane-podcasts RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(desktop ${CMAKE_BINARY_DIR}/packaging/${KELVANE_APP_ID}.desktop)
set(metainfo ${CMAKE_BINARY_DIR}/packaging/${KELVANE_APP_ID}.metainfo.xml)
configure_file(${CMAKE_SOURCE_DIR}/packaging/app.kelvane.Podcasts.desktop.in ${desktop} @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/app.kelvane.Podcasts.metainfo.xml.in ${metainfo} @ONLY)
install(FILES ${desktop} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${metainfo} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The icon: the logo drawing as is, and rendered at the theme's usual fixed sizes (menus,
# docks and switchers ask for these before they scale anything). librsvg draws the SVG;
# without it ImageMagick scales the 256-pixel PNG.
set(logo_svg ${CMAKE_SOURCE_DIR}/app/ui/logo.svg)
set(logo_png ${CMAKE_SOURCE_DIR}/app/ui/logo.png)
set(icon_theme ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES ${logo_svg} DESTINATION ${icon_theme}/scalable/apps RENAME ${KELVANE_APP_ID}.svg)
find_program(KELVANE_RSVG_CONVERT rsvg-convert)
find_program(KELVANE_CONVERT convert)
set(icons)
foreach(size 16 22 24 32 48 64 128 256)
  set(out ${CMAKE_BINARY_DIR}/packaging/icons/${size}x${size}/${KELVANE_APP_ID}.png)
  if(KELVANE_RSVG_CONVERT)
    set(render ${KELVANE_RSVG_CONVERT} -w ${size} -h ${size} -o ${out} ${logo_svg})
    set(source ${logo_svg})
  elseif(KELVANE_CONVERT)
    set(render ${KELVANE_CONVERT} ${logo_png} -background none -resize ${size}x${size} PNG32:${out})
    set(source ${logo_png})
  else()
    message(WARNING "neither rsvg-convert nor ImageMagick's convert found: only the scalable icon is installed")
    break()
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/icons/${size}x${size}
    COMMAND ${render}
    DEPENDS ${source}
    VERBATIM)
  install(FILES ${out} DESTINATION ${icon_theme}/${size}x${size}/apps)
  list(APPEND icons ${out})
endforeach()
add_custom_target(kelvane-icons ALL DEPENDS ${icons})

# The Debian package. Library dependencies come from dpkg-shlibdeps, except what the program
# loads at run time: WebKitGTK and GTK (the window; the minimum versions are those the
# symbols it calls came with), and GStreamer's plugins, through which WebKitGTK plays audio:
# MP3 needs -good, AAC (common in podcasts) the libav plugin.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KELVANE_APP_NAME})
set(CPACK_PACKAGE_VERSION ${KELVANE_RELEASE})
set(CPACK_PACKAGE_VENDOR Kelvane)
set(CPACK_PACKAGE_CONTACT ${KELVANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "podcast player with synced listening progress")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Kelvane Podcasts searches the podcast directory, follows RSS feeds, downloads"
  "and plays episodes with a queue, speed, chapters and silence reduction, and"
  "imports and exports subscriptions as OPML. Paired with the Android application,"
  "it exchanges listening progress and the library with the user's other devices,"
  "encrypted from end to end.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${KELVANE_WEB_URL})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libwebkit2gtk-4.1-0 (>= 2.29.2), libgtk-3-0 (>= 3.21.4), gstreamer1.0-plugins-base, gstreamer1.0-plugins-good")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-libav")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
