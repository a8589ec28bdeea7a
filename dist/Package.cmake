# The Debian package, built by scripts/package with `cpack -G DEB`.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavrel)
set(CPACK_PACKAGE_VENDOR "Kavrel")
set(CPACK_PACKAGE_CONTACT "Kavrel maintainers <maintainers@kavrel.invalid>"
    CACHE STRING "Maintainer of the Debian package, as \"Name <address>\"")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay for TCP byte streams with a traffic log")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${CMAKE_CURRENT_SOURCE_DIR}/debian/description)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window cannot open without a Qt platform plug-in, which the Qt libraries only
# recommend. The window and the log are Japanese: the dialog layout is measured in the IPA
# fonts (Gothic for the controls, Mincho for the log), Qt's own texts come from its
# translations, and the system's error texts from the C library's Japanese messages
# (libc-l10n), read through the ja_JP.UTF-8 locale: locales-all has it built, locales
# builds it once the administrator enables it (see docs/language.md); without it those texts
# stay English.
if(KAVREL_WINDOW)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "qt6-qpa-plugins, qt6-translations-l10n, fonts-ipafont-gothic, fonts-ipafont-mincho, libc-l10n, locales | locales-all")
endif()

# Files that only the package carries: the copyright notice, the Debian changelog and the
# lintian overrides, added to the staging folder before the package is made.
set(CPACK_KAVREL_DEBIAN_DIR ${CMAKE_CURRENT_SOURCE_DIR}/debian)
set(CPACK_KAVREL_GZIP ${KAVREL_GZIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/DebianFiles.cmake)

include(CPack)
