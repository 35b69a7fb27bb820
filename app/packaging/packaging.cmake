# What an installation holds besides the programs: man pages, the desktop
# entry, icons, the AppStream metainfo and the polkit policy; and the Debian
# package that scripts/package.sh builds from it with CPack.
include(GNUInstallDirs)

set(TARVO_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

# tarvo-bench and the device emulator go with the programs (tarvo and
# tarvo-sim install themselves).
foreach(program tarvo-bench tarvo-usb-emu)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Man pages, compressed as Debian ships them (gzip -n: no name or time inside,
# so the package is the same from one build to the next).
# Every page in docs/man; the device emulator's only with the emulator.
file(GLOB TARVO_MAN_PAGES RELATIVE ${PROJECT_SOURCE_DIR}/docs/man CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/docs/man/*.[1-8])
if(NOT TARGET tarvo-usb-emu)
  list(REMOVE_ITEM TARVO_MAN_PAGES tarvo-usb-emu.1)
endif()
set(TARVO_MAN_OUTPUTS)
foreach(page ${TARVO_MAN_PAGES})
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${page})
  set(output ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing the man page ${page}"
    VERBATIM)
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  list(APPEND TARVO_MAN_OUTPUTS ${output})
endforeach()
add_custom_target(tarvo_man_pages ALL DEPENDS ${TARVO_MAN_OUTPUTS})

# The desktop entry, the icons and the metainfo: tarvo's, so only with it.
if(TARGET tarvo)
  install(FILES ${TARVO_PACKAGING_DIR}/org.halvern.tarvo.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${TARVO_PACKAGING_DIR}/org.halvern.tarvo.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  foreach(pixels 16 32 48)
    install(FILES ${PROJECT_SOURCE_DIR}/res/icon_128_${pixels}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${pixels}x${pixels}/apps
            RENAME tarvo.png)
  endforeach()
  foreach(pixels 64 128 256)
    install(FILES ${TARVO_PACKAGING_DIR}/icons/tarvo-${pixels}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${pixels}x${pixels}/apps
            RENAME tarvo.png)
  endforeach()
  install(FILES ${TARVO_PACKAGING_DIR}/icons/tarvo.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

  # polkit reads actions from its own folder only, whatever the prefix.
  set(TARVO_POLKIT_ACTIONS_DIR /usr/share/polkit-1/actions CACHE PATH
      "Where the polkit action of tarvo is installed")
  # The policy names the program's path, and pkexec finds the action only when
  # that path is the one it runs; so the policy is written when installing,
  # from the prefix of that installation (cmake --install --prefix P, CPack's
  # /usr), not from the one given when configuring.
  install(CODE "
    set(tarvo_policy_template \"${TARVO_PACKAGING_DIR}/org.halvern.tarvo.policy.in\")
    set(tarvo_policy_out \"${CMAKE_BINARY_DIR}/policy/org.halvern.tarvo.policy\")
    set(tarvo_bindir \"${CMAKE_INSTALL_BINDIR}\")
    set(tarvo_actions_dir \"${TARVO_POLKIT_ACTIONS_DIR}\")
  ")
  install(CODE [[
    if(IS_ABSOLUTE "${tarvo_bindir}")
      set(TARVO_INSTALLED_PATH "${tarvo_bindir}/tarvo")
    else()
      set(TARVO_INSTALLED_PATH "${CMAKE_INSTALL_PREFIX}/${tarvo_bindir}/tarvo")
    endif()
    cmake_path(NORMAL_PATH TARVO_INSTALLED_PATH)
    configure_file("${tarvo_policy_template}" "${tarvo_policy_out}" @ONLY)
    file(INSTALL DESTINATION "${tarvo_actions_dir}" TYPE FILE FILES "${tarvo_policy_out}")
  ]])
endif()

# The Debian package: scripts/package.sh runs cpack in a build made for it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvo)
set(CPACK_PACKAGE_VENDOR Halvern)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Halvern Format Utility: formats Halvern external USB hard disks")
set(CPACK_PACKAGE_DESCRIPTION
    "Lists Halvern's external USB hard disks, shows their volumes and formats a volume or the whole disk as NTFS (with mkntfs) or as FAT32 (written by its own engine, for volumes up to 2 TiB with 512-byte sectors). tarvo-sim runs the same window on a simulated machine; tarvo-bench measures the format engines.")
set(TARVO_PACKAGE_MAINTAINER "Halvern Format Utility developers <tarvo@halvern.invalid>" CACHE STRING
    "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT ${TARVO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from dpkg-shlibdeps; the tools the programs run are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ntfs-3g, dosfstools, pkexec")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mtools")
# Debug information goes into a separate tarvo-dbgsym package.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
include(CPack)
