# CPack pre-build script: adds the files that Debian asks of every package to the staging
# folder, where `cmake --install` does not put them.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}" "${root}/share/lintian/overrides")
file(COPY_FILE "${CPACK_KAVREL_DEBIAN_DIR}/copyright" "${doc}/copyright")
file(COPY_FILE "${CPACK_KAVREL_DEBIAN_DIR}/lintian-overrides"
     "${root}/share/lintian/overrides/${CPACK_PACKAGE_NAME}")
execute_process(
  COMMAND "${CPACK_KAVREL_GZIP}" -9 -n -c "${CPACK_KAVREL_DEBIAN_DIR}/changelog"
  OUTPUT_FILE "${doc}/changelog.Debian.gz"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot compress the Debian changelog: ${status}")
endif()
file(CHMOD "${doc}/copyright" "${doc}/changelog.Debian.gz"
     "${root}/share/lintian/overrides/${CPACK_PACKAGE_NAME}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
