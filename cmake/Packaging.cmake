# Install rules and the Debian package (`cmake --build build --target package`).
#
# The agent finds its helper in "resource" beside its own executable (through /proc/self/exe, which
# resolves symbolic links), so both live in one private folder and /usr/bin holds a link to it.
# Files are named relative to the install prefix, /usr in the package; only the autostart entry
# has a fixed place.

set(VARNO_PRIVATE_DIR lib/varno-imza)
set(VARNO_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging/linux)
set(VARNO_PACKAGING_BUILD_DIR ${CMAKE_BINARY_DIR}/packaging)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(VARNO_DATA_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The card host lives beside the agent, which starts it from its own folder.
install(TARGETS varno-imza varno-imza-card-host RUNTIME DESTINATION ${VARNO_PRIVATE_DIR})
# Relocations resolved at start and then read-only (Debian's hardening for programs).
target_link_options(varno-imza PRIVATE LINKER:-z,relro LINKER:-z,now)
target_link_options(varno-imza-card-host PRIVATE LINKER:-z,relro LINKER:-z,now)
install(FILES ${CMAKE_BINARY_DIR}/resource/hsm-service.jar DESTINATION ${VARNO_PRIVATE_DIR}/resource
        PERMISSIONS ${VARNO_DATA_PERMISSIONS})
# The helper's class-data-sharing archives are tied to the jar's path and the runtime, so the package
# ships the lists of classes they hold and postinst makes the archives there (prerm removes them again).
install(FILES ${HELPER_CLASS_LIST} ${HELPER_PDF_CLASS_LIST} DESTINATION ${VARNO_PRIVATE_DIR}/resource PERMISSIONS ${VARNO_DATA_PERMISSIONS}
        OPTIONAL)

file(MAKE_DIRECTORY ${VARNO_PACKAGING_BUILD_DIR})
file(CREATE_LINK ../${VARNO_PRIVATE_DIR}/varno-imza ${VARNO_PACKAGING_BUILD_DIR}/varno-imza SYMBOLIC)
install(FILES ${VARNO_PACKAGING_BUILD_DIR}/varno-imza DESTINATION bin)

install(FILES ${VARNO_PACKAGING_DIR}/varno-imza.desktop DESTINATION share/applications
        PERMISSIONS ${VARNO_DATA_PERMISSIONS})
# The handler of varno-imza: links, by which a page starts the agent: its own entry, so that the menu
# and autostart entries keep their plain command (a second copy started from them reports the port in
# use), while the link's fixed command marks the copy and never carries the URL.
install(FILES ${VARNO_PACKAGING_DIR}/varno-imza-link.desktop DESTINATION share/applications
        PERMISSIONS ${VARNO_DATA_PERMISSIONS})
install(FILES ${VARNO_PACKAGING_DIR}/varno-imza-autostart.desktop DESTINATION /etc/xdg/autostart
        RENAME varno-imza.desktop PERMISSIONS ${VARNO_DATA_PERMISSIONS})

# The same drawings as the window and tray icon (cmake/Artwork.cmake draws them for the build).
foreach(size 16 32 48 64 128)
  install(FILES ${CMAKE_BINARY_DIR}/artwork/icon-${size}.png DESTINATION share/icons/hicolor/${size}x${size}/apps
          RENAME varno-imza.png PERMISSIONS ${VARNO_DATA_PERMISSIONS})
endforeach()

# Manual page and changelog compressed without a time stamp (-n), so that rebuilds are identical.
find_program(VARNO_GZIP gzip REQUIRED)
set(VARNO_COMPRESSED ${VARNO_PACKAGING_BUILD_DIR}/varno-imza.1.gz ${VARNO_PACKAGING_BUILD_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${VARNO_COMPRESSED}
  COMMAND ${VARNO_GZIP} -9n -c ${VARNO_PACKAGING_DIR}/varno-imza.1 > ${VARNO_PACKAGING_BUILD_DIR}/varno-imza.1.gz
  COMMAND ${VARNO_GZIP} -9n -c ${VARNO_PACKAGING_DIR}/changelog > ${VARNO_PACKAGING_BUILD_DIR}/changelog.gz
  DEPENDS ${VARNO_PACKAGING_DIR}/varno-imza.1 ${VARNO_PACKAGING_DIR}/changelog
  COMMENT "Compressing the manual page and the changelog")
add_custom_target(varno-packaging-files ALL DEPENDS ${VARNO_COMPRESSED})
install(FILES ${VARNO_PACKAGING_BUILD_DIR}/varno-imza.1.gz DESTINATION share/man/man1
        PERMISSIONS ${VARNO_DATA_PERMISSIONS})
install(FILES ${VARNO_PACKAGING_BUILD_DIR}/changelog.gz ${VARNO_PACKAGING_DIR}/copyright
        DESTINATION share/doc/varno-imza PERMISSIONS ${VARNO_DATA_PERMISSIONS})

install(FILES ${VARNO_PACKAGING_DIR}/lintian-overrides DESTINATION share/lintian/overrides RENAME varno-imza
        PERMISSIONS ${VARNO_DATA_PERMISSIONS})

set(VARNO_PACKAGE_MAINTAINER "Varno İmza maintainers <maintainers@varno-imza.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varno-imza)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT ${VARNO_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VARNO_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Java signing helper needs Java 8 or later; no card module is shipped: the card's vendor
# provides it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "default-jre-headless | java8-runtime-headless")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VARNO_PACKAGING_DIR}/conffiles ${VARNO_PACKAGING_DIR}/postinst
                                      ${VARNO_PACKAGING_DIR}/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "smart-card signing agent for web pages")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Varno İmza runs in the background of a desktop session, with a small window
showing an activity log and a tray icon. Web pages in the user's browser call
its local HTTP service on 127.0.0.1:14100 to list the certificates on a smart
card, have an XML-DSig SignedInfo signed by the card, sign, counter-sign or
validate XML and PDF documents, and show a certificate.
.
The card is reached through its vendor's PKCS#11 module, which is not part of
this package. The agent starts with every desktop session.")
include(CPack)
