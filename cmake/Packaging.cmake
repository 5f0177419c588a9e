# What `cmake --install` puts where, and the Debian package that `cpack -G DEB` makes of
# it (scripts/package builds a Release tree and runs cpack there).
#
#   /usr/bin/ostrand                                 stripped by CPack
#   /usr/lib/systemd/system/ostrand.service          packaging/ostrand.service
#   /etc/ostrand/ostrand.env                         conffile, 0640: may hold tokens
#   /usr/share/doc/ostrand/                          README, deploy guide, OpenAPI, nginx examples,
#                                                    copyright (machine-readable), changelog.Debian.gz
#   /usr/share/man/man1/ostrand.1.gz
#   /usr/share/lintian/overrides/ostrand             the overrides, each with its reason
#
# Dependencies come from dpkg-shlibdeps, run over the binary.

set(OSTRAND_PACKAGE_MAINTAINER "ostrand maintainers <maintainers@users.noreply.c-seed-f4c8d9db.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(OSTRAND_DEB_RELEASE 1)
set(OSTRAND_DEB_VERSION "${PROJECT_VERSION}-${OSTRAND_DEB_RELEASE}")

# `cmake --install` and cpack take what is built; they do not build it first, so cpack
# can run over a tree whose tests are running (the package test does).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(pkg ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(gen ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${gen})

# Compressed as Debian wants them: gzip -9, no name or time stamp in the header.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OSTRAND_PACKAGE_MAINTAINER}")
configure_file(${pkg}/changelog.Debian.in ${gen}/changelog.Debian @ONLY)
foreach(pair "changelog.Debian|${gen}/changelog.Debian" "ostrand.1|${pkg}/ostrand.1")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 source)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${gen}/${name}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()

install(TARGETS ostrand RUNTIME DESTINATION bin)
install(FILES ${pkg}/ostrand.service DESTINATION lib/systemd/system)
install(FILES ${pkg}/ostrand.env DESTINATION /etc/ostrand
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES README.md docs/deploy.md docs/openapi.yaml ${pkg}/copyright ${gen}/changelog.Debian.gz
        DESTINATION share/doc/ostrand)
install(FILES docs/nginx/ostrand-proxy.conf docs/nginx/ostrand-site.conf
        DESTINATION share/doc/ostrand/examples/nginx)
install(FILES ${gen}/ostrand.1.gz DESTINATION share/man/man1)
install(FILES ${pkg}/lintian-overrides DESTINATION share/lintian/overrides RENAME ostrand)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrand)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ostrand maintainers")
set(CPACK_PACKAGE_CONTACT "${OSTRAND_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP/JSON front for a Nostr Wallet Connect Lightning wallet")
set(CPACK_PACKAGE_DESCRIPTION
    "ostrand holds one Nostr Wallet Connect (NIP-47) wallet connection and turns
each HTTP request into one NIP-47 request to the wallet: info, balance,
invoices, transactions and payments as JSON. It passes the wallet's payment
notifications on to server-sent-event clients and an optional signed webhook.
The package runs it as a sandboxed systemd service.")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${OSTRAND_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg}/conffiles ${pkg}/postinst ${pkg}/prerm ${pkg}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
include(CPack)
