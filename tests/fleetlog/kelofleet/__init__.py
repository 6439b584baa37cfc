"""Fixtures for the fleet tests: hosts in network namespaces on a bridge of
their own, each with rsyslog and the staged kelo; a central host with
rsyslog and PostgreSQL; a CA and certificates for them. Everything is made
by the fixture and removed by it, also when a test fails; traffic goes only
to addresses inside these namespaces (10.78.0.0/16) or to Unix sockets.
"""
