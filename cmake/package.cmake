# The Debian package (cmake --build <dir> --target package): the install
# layout under /usr, with node beside the client as a link to Debian's node
# instead of a copy.
set(QM_PACKAGE_MAINTAINER "tesk <packages@quillmoth.example>" CACHE STRING "Debian package maintainer: name <email>")
set(QM_PACKAGE_HOMEPAGE "https://quillmoth.example" CACHE STRING "Homepage field of the Debian package")
set(QM_PACKAGE_SECTION "education" CACHE STRING "Debian section of the package")
set(QM_PACKAGE_SUMMARY "QEL 桌面客户端:内嵌启动 Qelmora,账号引导 + 托盘管理" CACHE STRING
    "One-line description of the Debian package")
# The first Node.js lines with module.register, which tsx needs under --import.
set(QM_PACKAGE_NODE_DEPENDS "nodejs (>= 18.19)" CACHE STRING "Dependency on the node the harness runs with")

# One version for the client and the package: the client's package
# information, the project version and the changelog's latest entry.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/core/settings.h qm_version_line REGEX "kVersion = \"")
string(REGEX REPLACE ".*kVersion = \"([^\"]*)\".*" "\\1" qm_client_version "${qm_version_line}")
file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/debian/changelog qm_changelog_head LIMIT_COUNT 1)
string(REGEX REPLACE "^[^ ]+ \\(([^)]*)\\).*" "\\1" qm_changelog_version "${qm_changelog_head}")
if(NOT qm_client_version STREQUAL PROJECT_VERSION OR NOT qm_changelog_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "version ${PROJECT_VERSION} of the project, ${qm_client_version} of the client "
                      "and ${qm_changelog_version} of cmake/debian/changelog must agree")
endif()

# Debian wants the changelog and the manual page compressed with -9n, so the
# package is the same from one build to the next.
set(qm_doc_dir ${CMAKE_BINARY_DIR}/package)
add_custom_command(OUTPUT ${qm_doc_dir}/changelog.gz ${qm_doc_dir}/quillmoth.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${qm_doc_dir}
  COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/cmake/debian/changelog > ${qm_doc_dir}/changelog.gz
  COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/cmake/debian/quillmoth.1 > ${qm_doc_dir}/quillmoth.1.gz
  DEPENDS cmake/debian/changelog cmake/debian/quillmoth.1
  COMMENT "Compressing the changelog and the manual page")
add_custom_target(qm_package_docs ALL DEPENDS ${qm_doc_dir}/changelog.gz ${qm_doc_dir}/quillmoth.1.gz)
install(FILES ${qm_doc_dir}/quillmoth.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES cmake/debian/copyright ${qm_doc_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The link to node, relative as Debian wants links inside /usr.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
file(RELATIVE_PATH qm_node_target ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/quillmoth /usr/bin/node)
file(MAKE_DIRECTORY ${qm_doc_dir}/link)
file(CREATE_LINK ${qm_node_target} ${qm_doc_dir}/link/node SYMBOLIC)
install(FILES ${qm_doc_dir}/link/node DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quillmoth
  COMPONENT node_link EXCLUDE_FROM_ALL)

# Every component but the copy of node, in one package.
get_cmake_property(CPACK_COMPONENTS_ALL COMPONENTS)
list(REMOVE_ITEM CPACK_COMPONENTS_ALL node_copy)
list(APPEND CPACK_COMPONENTS_ALL node_link)
list(REMOVE_DUPLICATES CPACK_COMPONENTS_ALL)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmoth)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR tesk)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME quillmoth)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QM_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION ${QM_PACKAGE_SECTION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QM_PACKAGE_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${QM_PACKAGE_SUMMARY}
Quillmoth is the desktop client of a children's learning service: a child
builds small web projects together with an AI agent, the QEL harness. The
client signs the child in (activation code, or class roster and PIN),
installs the harness's runtime data package, runs the harness with Node.js
and shows its web interface, keeps the credits left in the tray and moves
the child's works to and from the account service.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What runs beside the shared libraries: node for the harness, xdg-open for
# links, and WebKit's sandbox.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${QM_PACKAGE_NODE_DEPENDS}, xdg-utils, bubblewrap, xdg-dbus-proxy")
include(CPack)
