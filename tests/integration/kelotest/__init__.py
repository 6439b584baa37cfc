"""Helpers for the integration tests of the installed kelo tree.

The tests run as root under pytest; everything they exercise runs as real,
unprivileged test users against a staged installation with the set-user-id
bit, never from the source or build tree (which a test user may not even be
able to traverse).

Modules:
  stage     the staged installation (paths, kelo.conf, plugin installation)
  users     real users and groups, created and removed per test
  run       running programs as a test user, on pipes or on a fresh pty
  tmuxctl   a private tmux server per test for screen-level tests
  policy    control and call log of the recording test policy plugin
  iolog     control and chunk log of the recording test I/O plugins
  locales   a system locale compiled for the tests when the machine lacks it
"""
