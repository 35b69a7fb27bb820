# What an installation holds besides the programs: man pages, the desktop
# entry and its start-up script, icons, the AppStream metainfo, the polkit
# policy, the copyright and changelog; and the Debian packages that
# scripts/package.sh builds from it with CPack.
#
# Two install components, one Debian package each:
#   tarvo        tarvo, tarvo-pkexec, tarvo-sim and everything the desktop
#                needs (the package a user installs)
#   tools        tarvo-bench and tarvo-usb-emu, the developers' tools
#                (the package tarvo-tools)
include(GNUInstallDirs)

set(TARVO_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

# tarvo-bench and the device emulator go with the tools (tarvo and tarvo-sim
# install themselves).
foreach(program tarvo-bench tarvo-usb-emu)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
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
if(NOT TARGET tarvo)
  list(REMOVE_ITEM TARVO_MAN_PAGES tarvo.8 tarvo-pkexec.1)
endif()
set(TARVO_TOOLS_MAN_PAGES tarvo-bench.1 tarvo-usb-emu.1)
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
  if(page IN_LIST TARVO_TOOLS_MAN_PAGES)
    set(component tools)
  else()
    set(component tarvo)
  endif()
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  list(APPEND TARVO_MAN_OUTPUTS ${output})
endforeach()
add_custom_target(tarvo_man_pages ALL DEPENDS ${TARVO_MAN_OUTPUTS})

# Each package's copyright (machine-readable) and changelog, in
# share/doc/<package>. The changelog is gzipped without name or time (gzip -n).
set(TARVO_PACKAGE_MAINTAINER "Halvern Format Utility developers <tarvo@halvern.invalid>" CACHE STRING
    "The Maintainer field of the Debian packages")
configure_file(${TARVO_PACKAGING_DIR}/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.gz
  COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/doc/changelog > ${CMAKE_BINARY_DIR}/doc/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(tarvo_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog.gz)
set(TARVO_DOC_COMPONENTS)
if(TARGET tarvo)
  list(APPEND TARVO_DOC_COMPONENTS "tarvo:tarvo")
endif()
if(TARGET tarvo-bench OR TARGET tarvo-usb-emu)
  list(APPEND TARVO_DOC_COMPONENTS "tools:tarvo-tools")
endif()
foreach(pair ${TARVO_DOC_COMPONENTS})
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${TARVO_PACKAGING_DIR}/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

# The desktop entry, the icons and the metainfo: tarvo's, so only with it.
# tarvo-pkexec, which the desktop entry runs, beside tarvo.
if(TARGET tarvo)
  install(PROGRAMS ${TARVO_PACKAGING_DIR}/tarvo-pkexec DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT tarvo)
  install(FILES ${TARVO_PACKAGING_DIR}/org.halvern.tarvo.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT tarvo)
  install(FILES ${TARVO_PACKAGING_DIR}/org.halvern.tarvo.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT tarvo)
  foreach(pixels 16 32 48)
    install(FILES ${PROJECT_SOURCE_DIR}/res/icon_128_${pixels}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${pixels}x${pixels}/apps
            RENAME tarvo.png COMPONENT tarvo)
  endforeach()
  foreach(pixels 64 128 256)
    install(FILES ${TARVO_PACKAGING_DIR}/icons/tarvo-${pixels}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${pixels}x${pixels}/apps
            RENAME tarvo.png COMPONENT tarvo)
  endforeach()
  install(FILES ${TARVO_PACKAGING_DIR}/icons/tarvo.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT tarvo)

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
  " COMPONENT tarvo)
  install(CODE [[
    if(IS_ABSOLUTE "${tarvo_bindir}")
      set(TARVO_INSTALLED_PATH "${tarvo_bindir}/tarvo")
    else()
      set(TARVO_INSTALLED_PATH "${CMAKE_INSTALL_PREFIX}/${tarvo_bindir}/tarvo")
    endif()
    cmake_path(NORMAL_PATH TARVO_INSTALLED_PATH)
    configure_file("${tarvo_policy_template}" "${tarvo_policy_out}" @ONLY)
    file(INSTALL DESTINATION "${tarvo_actions_dir}" TYPE FILE FILES "${tarvo_policy_out}")
  ]] COMPONENT tarvo)
endif()

# The Debian packages: scripts/package.sh runs cpack in a build made for it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvo)
set(CPACK_PACKAGE_VENDOR Halvern)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TARVO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Staged through DESTDIR, so that the install step sees the package's real
# prefix (/usr: the path the policy names) and the policy's absolute folder
# lands in the package, not on this machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL)
if(TARGET tarvo)
  list(APPEND CPACK_COMPONENTS_ALL tarvo)
endif()
if(TARGET tarvo-bench OR TARGET tarvo-usb-emu)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from dpkg-shlibdeps; the tools the programs run are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_TARVO_PACKAGE_NAME tarvo)
set(CPACK_DEBIAN_TARVO_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_TARVO_PACKAGE_DEPENDS "ntfs-3g, dosfstools, pkexec")
# The first line is the short description; the others, wrapped, the long one.
set(CPACK_DEBIAN_TARVO_DESCRIPTION [=[format Halvern external USB hard disks as NTFS or FAT32
The Halvern Format Utility lists the Halvern external hard disks attached
through USB, shows their volumes and capacities, and formats a volume or the
whole disk as NTFS (with mkntfs) or as FAT32 (written by its own engine, for
volumes up to 2 TiB with 512-byte sectors).

The desktop entry starts it through pkexec, which asks for an administrator's
password. tarvo-sim runs the same window on a simulated machine.]=])

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tarvo-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION [=[developer tools of the Halvern Format Utility
tarvo-bench measures the format engines of the Halvern Format Utility on
image files, loop devices and USB disks; tarvo-usb-emu emulates Halvern's USB
bridges for a QEMU virtual machine, for testing the utility on a real kernel.

These are tools for the utility's developers; the utility itself is in the
package tarvo.]=])

# Debug information goes into a separate -dbgsym package per package; the
# programs are stripped as it is split off (so CPack must not strip them
# before).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_STRIP_FILES OFF)
include(CPack)
