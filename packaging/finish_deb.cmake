# Run by cpack after the install step and before the .deb is made: what a
# Debian package needs beyond a plain install. The manual pages are
# compressed, and the copyright file and CHANGELOG.md, as a compressed
# Debian changelog, are put under usr/share/doc/trcvert.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
set(doc "${root}/usr/share/doc/trcvert")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_TRCVERT_SOURCE_DIR}/packaging/copyright" "${doc}/copyright")
execute_process(
  COMMAND sh "${CPACK_TRCVERT_SOURCE_DIR}/packaging/debian_changelog.sh"
          "${CPACK_TRCVERT_SOURCE_DIR}/CHANGELOG.md" "${CPACK_PACKAGE_CONTACT}"
  OUTPUT_FILE "${doc}/changelog" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "making the Debian changelog failed")
endif()
set(man "${root}/usr/share/man/man1")
foreach(plain "${man}/trcvert.1" "${man}/trcvert-chunks.1" "${doc}/changelog")
  execute_process(COMMAND gzip -9nf "${plain}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${plain} failed")
  endif()
endforeach()
file(CHMOD "${doc}/copyright" "${doc}/changelog.gz"
     "${man}/trcvert.1.gz" "${man}/trcvert-chunks.1.gz"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
