# Compiled-in locations. The defaults are the installed system's; a test
# build moves the whole tree with CMAKE_INSTALL_PREFIX and KELO_LOCALSTATEDIR
# so that it can be installed and run beside a real installation.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr/local CACHE PATH "Installation prefix" FORCE)
endif()
set(KELO_LOCALSTATEDIR /var CACHE PATH "Root of the log and state directories")

set(KELO_BINDIR ${CMAKE_INSTALL_PREFIX}/bin)
set(KELO_SBINDIR ${CMAKE_INSTALL_PREFIX}/sbin)
set(KELO_SYSCONFDIR ${CMAKE_INSTALL_PREFIX}/etc)
set(KELO_LIBEXECDIR ${CMAKE_INSTALL_PREFIX}/libexec)
set(KELO_LOCALEDIR ${CMAKE_INSTALL_PREFIX}/share/locale)
set(KELO_MANDIR ${CMAKE_INSTALL_PREFIX}/share/man)
set(KELO_IOLOGDIR ${KELO_LOCALSTATEDIR}/log/kelo-io)
set(KELO_VARDIR ${KELO_LOCALSTATEDIR}/lib/kelo)
