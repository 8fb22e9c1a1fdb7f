# The Windows installer: `cmake --build <Windows build> --target msi` makes
# varno-imza-<version>-x64.msi beside varno-imza.exe (scripts/windows/make-msi.sh, from
# packaging/windows/varno-imza.wxs). The version is the project's, as in the Debian package.
find_program(VARNO_WIXL wixl)
if(NOT VARNO_WIXL)
  message(STATUS "No wixl: the msi target is not available (scripts/install-deps.sh installs it)")
  return()
endif()
set(VARNO_MSI ${CMAKE_BINARY_DIR}/varno-imza-${PROJECT_VERSION}-x64.msi)
add_custom_command(
  OUTPUT ${VARNO_MSI}
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/windows/make-msi.sh ${VARNO_MSI} $<TARGET_FILE:varno-imza>
          ${CMAKE_BINARY_DIR}/resource/hsm-service.jar ${VARNO_ARTWORK_DIR}/varno-imza.ico ${PROJECT_VERSION}
  DEPENDS varno-imza hsm-service-jar ${CMAKE_SOURCE_DIR}/packaging/windows/varno-imza.wxs
          ${CMAKE_SOURCE_DIR}/scripts/windows/make-msi.sh ${VARNO_ARTWORK_DIR}/varno-imza.ico
  COMMENT "Building the Windows installer ${VARNO_MSI}"
  VERBATIM)
add_custom_target(msi DEPENDS ${VARNO_MSI})
