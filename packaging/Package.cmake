# Where `cmake --install` puts the program, and the Debian package that
# `cpack -G DEB` makes of it in any build dir (`make package` does so from a
# Release build in build-package/; the package test from its own build dir).
#
#   /usr/bin/quenvar-netcheck                                  the command: the
#                                  command line, which starts the window
#   /usr/libexec/quenvar-netcheck/quenvar-netcheck-window      the window
#   /usr/libexec/quenvar-netcheck/quenvar-netcheck-icmp        the helper that
#                                  alone gets cap_net_raw, in the postinst
#   /usr/share/applications, icons/hicolor, metainfo           the menu entry
#   /usr/share/doc/quenvar-netcheck/{copyright,changelog.gz}
#   /usr/share/man/man1/quenvar-netcheck.1.gz
#   /usr/share/man/zh_CN/man1/quenvar-netcheck.1.gz           its Chinese edition
#   /lib/systemd/system/quenvar-netcheck-monitor.service       the monitor as a service,
#                                  off until the administrator enables it
#   /etc/quenvar-netcheck/monitor-targets                      its targets (a conffile)
#
# Nothing is shipped without the window.
if(NOT QUENVAR_CONSOLE)
  return()
endif()

set(QV_PACKAGING ${CMAKE_CURRENT_LIST_DIR})
set(QV_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
set(QV_APP_ID com.quenvar.netcheck)
set(QV_MAINTAINER "Quenvar Network Check Developers <netcheck@quenvar.com>")

# Every folder the installation makes is 0755, whatever the umask; files are
# 0644 and executables 0755 by the install rules' defaults.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The installed program runs only the helper at the path icmp/CMakeLists.txt
# gives it: both follow the same install directories.
install(TARGETS quenvar-netcheck RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS quenvar-netcheck-window quenvar-netcheck-icmp RUNTIME DESTINATION ${QUENVAR_LIBEXEC_DIR})

install(FILES ${QV_PACKAGING}/${QV_APP_ID}.desktop DESTINATION share/applications)
# The monitor's service and its targets: Debian 12 keeps a package's units
# under /lib, and configuration under /etc whatever the prefix.
install(FILES ${QV_PACKAGING}/quenvar-netcheck-monitor.service DESTINATION /lib/systemd/system)
install(FILES ${QV_PACKAGING}/monitor-targets DESTINATION /etc/quenvar-netcheck)
file(WRITE ${QV_PACKAGING_OUT}/conffiles "/etc/quenvar-netcheck/monitor-targets\n")
install(FILES ${QV_PACKAGING}/${QV_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${QV_PACKAGING}/quenvar-netcheck.svg DESTINATION share/icons/hicolor/scalable/apps)
# Rendered from the SVG with `rsvg-convert -w 48 -h 48`, for menus that draw
# no SVG.
install(FILES ${QV_PACKAGING}/quenvar-netcheck-48.png DESTINATION share/icons/hicolor/48x48/apps
        RENAME quenvar-netcheck.png)

# The copyright file in Debian's machine-readable form, its license text
# taken from LICENSE so that the two never differ: the text from its
# permission notice on, each line indented by one space, blank lines as " .".
file(STRINGS ${CMAKE_SOURCE_DIR}/LICENSE qv_license_lines)
set(QV_LICENSE_TEXT "")
set(qv_in_text FALSE)
foreach(qv_line IN LISTS qv_license_lines)
  if(qv_line MATCHES "^Permission is hereby granted")
    set(qv_in_text TRUE)
  endif()
  if(NOT qv_in_text)
    continue()
  endif()
  if(qv_line STREQUAL "")
    string(APPEND QV_LICENSE_TEXT " .\n")
  else()
    string(APPEND QV_LICENSE_TEXT " ${qv_line}\n")
  endif()
endforeach()
string(REGEX REPLACE "\n$" "" QV_LICENSE_TEXT "${QV_LICENSE_TEXT}")
configure_file(${QV_PACKAGING}/copyright.in ${QV_PACKAGING_OUT}/copyright @ONLY)

# Debian wants the changelog and the manual page compressed with gzip -9 and
# without the name and time stamp that gzip would store, so the same text
# gives the same bytes. Made at configure time, so installing needs no build
# step of its own.
function(qv_gzip source target)
  execute_process(COMMAND gzip -9n -c ${source} OUTPUT_FILE ${target} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${source}")
  endif()
endfunction()
qv_gzip(${QV_PACKAGING}/changelog ${QV_PACKAGING_OUT}/changelog.gz)
qv_gzip(${QV_PACKAGING}/quenvar-netcheck.1 ${QV_PACKAGING_OUT}/quenvar-netcheck.1.gz)
# The Chinese edition, found by man under a Chinese locale.
file(MAKE_DIRECTORY ${QV_PACKAGING_OUT}/zh_CN)
qv_gzip(${QV_PACKAGING}/quenvar-netcheck.zh_CN.1 ${QV_PACKAGING_OUT}/zh_CN/quenvar-netcheck.1.gz)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${QV_PACKAGING}/changelog ${QV_PACKAGING}/quenvar-netcheck.1 ${QV_PACKAGING}/quenvar-netcheck.zh_CN.1
             ${QV_PACKAGING}/copyright.in ${CMAKE_SOURCE_DIR}/LICENSE)
install(FILES ${QV_PACKAGING_OUT}/copyright ${QV_PACKAGING_OUT}/changelog.gz
        DESTINATION share/doc/quenvar-netcheck)
# What a site needs beside the monitor: Prometheus's scrape configuration
# and alerting rules, and the dashboard.
install(FILES ${PROJECT_SOURCE_DIR}/docs/prometheus/prometheus.yml ${PROJECT_SOURCE_DIR}/docs/prometheus/quenvar-rules.yml
              ${PROJECT_SOURCE_DIR}/docs/grafana/quenvar-netcheck-dashboard.json
        DESTINATION share/doc/quenvar-netcheck/examples)
install(FILES ${QV_PACKAGING_OUT}/quenvar-netcheck.1.gz DESTINATION share/man/man1)
install(FILES ${QV_PACKAGING_OUT}/zh_CN/quenvar-netcheck.1.gz DESTINATION share/man/zh_CN/man1)

# The newest changelog entry names the version being packaged.
file(STRINGS ${QV_PACKAGING}/changelog qv_changelog_top LIMIT_COUNT 1)
if(NOT qv_changelog_top MATCHES "^quenvar-netcheck \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/changelog has no entry for version ${PROJECT_VERSION} on top: "
                  "add one before making a package")
endif()

# The Debian package. Its version has no Debian revision: we are the program's
# own makers, so it is a native package and its changelog is changelog.gz.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenvar-netcheck)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quenvar")
set(CPACK_PACKAGE_CONTACT "${QV_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ping a host and survey the latency to the Quenvar regions")
# The long description, one string per line as it stands in the control file.
string(JOIN "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Quenvar 本地网络侦测 checks the network path from this machine to the"
  "servers of the Quenvar cloud product. It pings a host continuously, one"
  "line per reply or time-out, with statistics every 50 pings and the run's"
  "text in log files under the user's documents folder, or surveys the"
  "latency of the product's ten regional endpoints with one click. The"
  "interface is Chinese. Its command line (quenvar-netcheck ping HOST,"
  "quenvar-netcheck survey) does the same in a terminal, without a display."
  ""
  "The program itself holds no privilege: a small helper that alone carries"
  "the capability cap_net_raw sends its pings and passes back only their"
  "answers, and where the system allows ICMP datagram sockets no privilege is"
  "needed at all.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Qt 6 and the C++ runtime as dpkg-shlibdeps finds them in the binaries; the
# CJK font the window's texts need; Qt's own Chinese texts (its menus and
# buttons), which Qt only recommends; setcap for the postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser for the monitor's system user, made by the postinst.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-wqy-microhei, qt6-translations-l10n, libcap2-bin, adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${QV_PACKAGING}/postinst ${QV_PACKAGING_OUT}/conffiles)
# Maintainer scripts 0755, the other control files 0644, whatever the
# checkout's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
include(CPack)
