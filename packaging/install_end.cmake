# Run last by every install into a prefix: writes the build directory's
# uninstall.cmake, which removes the files this install put there and the
# directories it made (once they are empty), deepest first. It is written
# here rather than read from install_manifest.txt, which every later
# install overwrites, cpack's with the package's paths among them.
if("$ENV{DESTDIR}" STREQUAL "")
  set(files ${trcvert_earlier_files} ${CMAKE_INSTALL_MANIFEST_FILES})
  list(REMOVE_DUPLICATES files)
  list(SORT trcvert_made_dirs)
  list(REVERSE trcvert_made_dirs)
  file(READ "${trcvert_source_dir}/packaging/uninstall_files.cmake" removal)
  file(WRITE "${trcvert_uninstall_script}"
       "# Made by the install into ${CMAKE_INSTALL_PREFIX}; run: cmake -P uninstall.cmake\n"
       "set(uninstall_prefix [==[${CMAKE_INSTALL_PREFIX}]==])\n"
       "set(uninstall_files [==[${files}]==])\n"
       "set(uninstall_dirs [==[${trcvert_made_dirs}]==])\n"
       "${removal}")
endif()
