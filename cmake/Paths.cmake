# Compiled-in locations, all of them: what the programs open, where the
# build installs it, and what the manual pages and completions say.
#
# KELO_LAYOUT picks one of two trees:
#   local    the source build: everything under CMAKE_INSTALL_PREFIX
#            (/usr/local), its configuration in PREFIX/etc;
#   package  a distribution package, which may not use /usr/local: the
#            programs under /usr, the configuration under /etc.
# Both keep the state (session logs, time stamps) under KELO_LOCALSTATEDIR
# (/var) and the PAM service file in /etc/pam.d, the only place PAM reads.
# A test build moves the local tree with CMAKE_INSTALL_PREFIX and
# KELO_LOCALSTATEDIR so that it can be installed and run beside a real
# installation.
set(KELO_LAYOUT local CACHE STRING "Installed tree: local (/usr/local) or package (/usr, /etc)")
set_property(CACHE KELO_LAYOUT PROPERTY STRINGS local package)
if(KELO_LAYOUT STREQUAL "package")
  set(kelo_default_prefix /usr)
elseif(KELO_LAYOUT STREQUAL "local")
  set(kelo_default_prefix /usr/local)
else()
  message(FATAL_ERROR "KELO_LAYOUT must be local or package, not \"${KELO_LAYOUT}\"")
endif()
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX ${kelo_default_prefix} CACHE PATH "Installation prefix" FORCE)
endif()
if(KELO_LAYOUT STREQUAL "package" AND NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "KELO_LAYOUT=package installs under /usr, not ${CMAKE_INSTALL_PREFIX}: "
                      "configure a new build folder")
endif()
set(KELO_LOCALSTATEDIR /var CACHE PATH "Root of the log and state directories")

set(KELO_BINDIR ${CMAKE_INSTALL_PREFIX}/bin)
set(KELO_SBINDIR ${CMAKE_INSTALL_PREFIX}/sbin)
if(KELO_LAYOUT STREQUAL "package")
  set(KELO_SYSCONFDIR /etc)
else()
  set(KELO_SYSCONFDIR ${CMAKE_INSTALL_PREFIX}/etc)
endif()
# The plugins and the preloaded library of the execution ban. A package
# keeps them in a directory of its own below /usr/libexec, as the FHS has
# packages do; the source build in PREFIX/libexec itself.
if(KELO_LAYOUT STREQUAL "package")
  set(KELO_LIBEXECDIR ${CMAKE_INSTALL_PREFIX}/libexec/kelo)
else()
  set(KELO_LIBEXECDIR ${CMAKE_INSTALL_PREFIX}/libexec)
endif()
set(KELO_DATADIR ${CMAKE_INSTALL_PREFIX}/share)
set(KELO_LOCALEDIR ${KELO_DATADIR}/locale)
set(KELO_MANDIR ${KELO_DATADIR}/man)
set(KELO_BASH_COMPLETIONDIR ${KELO_DATADIR}/bash-completion/completions)
set(KELO_ZSH_COMPLETIONDIR ${KELO_DATADIR}/zsh/vendor-completions)
set(KELO_IOLOGDIR ${KELO_LOCALSTATEDIR}/log/kelo-io)
set(KELO_VARDIR ${KELO_LOCALSTATEDIR}/lib/kelo)
# Lock files of vikelo, one a policy file, in a directory root alone may
# enter (made when missing; /var/run is /run on the systems it targets).
set(KELO_VIKELO_LOCKDIR ${KELO_LOCALSTATEDIR}/run/vikelo)
# The local syslog daemon's stream socket for events ("log_socket"): a
# run-time path, the same for every tree, which the shipped
# rsyslog-client.conf creates.
set(KELO_EVENT_SOCKET /run/kelo/events.sock CACHE PATH "Default of the Defaults option log_socket")
set(KELO_FLEETDIR ${KELO_DATADIR}/kelo/fleet)

# The PAM service, and so the file under /etc/pam.d, this build uses. The
# installed system's is "kelo"; a build staged under another prefix gets a
# name of its own, so that test runs on one machine never share (or
# rewrite) each other's service file.
if(KELO_LAYOUT STREQUAL "package" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(kelo_pam_default "kelo")
else()
  string(REPLACE "/" "-" kelo_pam_default "kelo${CMAKE_INSTALL_PREFIX}")
endif()
set(KELO_PAM_SERVICE "${kelo_pam_default}" CACHE STRING "PAM service name of kelo")
set(KELO_PAMDIR /etc/pam.d CACHE PATH "Directory of the PAM service files")
