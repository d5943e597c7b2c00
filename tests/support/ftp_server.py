"""A real FTP server for the tests: pyftpdlib on one loopback address.

Run under /usr/bin/python3 (Debian's python3-pyftpdlib). It serves until its
deadline passes, then exits by itself, so a test that dies leaves nothing
behind for long.
"""

import argparse
import ipaddress
import logging
import os
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", required=True)
    p.add_argument("--port", type=int, default=21)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--home", required=True)
    p.add_argument("--anonymous-home")
    p.add_argument("--refuse-epsv", type=int, choices=[0, 500, 502], default=0)
    p.add_argument("--command-log", help="file that receives every command line")
    p.add_argument("--deadline", type=float, default=60.0, help="seconds until it exits")
    args = p.parse_args()

    # Nothing but the loopback range, whatever a caller passes.
    if not ipaddress.ip_address(args.host).is_loopback:
        sys.exit("ftp_server.py: %s is not a loopback address" % args.host)

    logging.basicConfig(level=logging.WARNING)

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.home, perm="elr")
    if args.anonymous_home:
        authorizer.add_anonymous(args.anonymous_home, perm="elr")

    log = open(args.command_log, "a", buffering=1) if args.command_log else None

    class Handler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            if log:
                log.write(line + "\n")
            super().pre_process_command(line, cmd, arg)

        def ftp_EPSV(self, line):
            if args.refuse_epsv:
                self.respond("%d EPSV not understood." % args.refuse_epsv)
                return
            super().ftp_EPSV(line)

    Handler.authorizer = authorizer
    Handler.banner = "test box ready."
    # A refused login answers at once; the tests have no use for the brake.
    Handler.auth_failed_timeout = 0
    server = FTPServer((args.host, args.port), Handler)

    timer = threading.Timer(args.deadline, lambda: os._exit(0))
    timer.daemon = True
    timer.start()
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()
