"""Fixtures of the integration tests: the staged installation, real users,
programs run as those users on pipes, ptys and inside tmux, and the
recording test plugins.  See kelotest/ for the pieces.
"""

from kelotest.fixtures import *  # noqa: F401,F403
