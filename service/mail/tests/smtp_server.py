#!/usr/bin/python3
"""A real SMTP relay for tests and benchmarks: STARTTLS and AUTH are required, every accepted
message is saved with its raw bytes.

Usage (Debian's python3-aiosmtpd: run it with /usr/bin/python3, not a python from PATH that
cannot see Debian's modules):

    /usr/bin/python3 smtp_server.py --cert server.pem --key server.key \
        --user USER --password PASSWORD --maildir OUT [--port 0] [--no-tls]

    --port 0 (the default) picks a free loopback port. Once listening, the server prints one
    line "READY <port>" on standard output (flushed); read it before connecting.
    Each accepted message becomes OUT/<n>.eml (n = 000001, 000002, … in order of acceptance),
    written under a temporary name and renamed, so a file that exists is complete. The envelope
    goes beside it as OUT/<n>.json: {"mail_from": ..., "rcpt_tos": [...], "peer_port": n} (the
    client's port: messages that share it came over one connection). The file exists
    before the server answers 250 to the end of DATA, so a client that got its 250 needs no
    wait.
    Recipients whose local part starts with "refuse-permanent" are refused with 550, those
    starting with "refuse-temporary" with 451 (for failure tests); "bounce-recipient" and
    "refuse-policy" are accepted at RCPT and refused at the end of DATA, the first with a reply
    that names the address, the second with a policy reply; "hang" never gets an answer to
    RCPT. --refuse-mail-from REPLY answers every MAIL FROM with REPLY.
    --no-tls offers no STARTTLS at all (a client that requires it must then give up).
    --no-save accepts messages without writing them (benchmarks of the client alone).
    --verbose logs every SMTP session to standard error.
    Stops on SIGTERM or SIGINT.

Make a test certificate with make_test_pki.sh (same folder). The client must trust the CA it
writes (ca.pem); the server certificate is for 127.0.0.1 and localhost.
"""

import argparse
import asyncio
import json
import logging
import os
import signal
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

# aiosmtpd 1.4 logs a warning about its own use of a deprecated attribute at every login, and
# a traceback for every client that gives up during the TLS handshake (which some tests do on
# purpose); --verbose shows them.
logging.basicConfig(level=logging.CRITICAL)
warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")


class Handler:
    def __init__(self, maildir, save, refuse_mail_from=None):
        self.maildir = maildir
        self.save = save
        self.refuse_mail_from = refuse_mail_from
        self.count = 0

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if self.refuse_mail_from:
            return self.refuse_mail_from
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = address.split("@", 1)[0]
        if local.startswith("refuse-permanent"):
            return "550 5.1.1 Mailbox unavailable"
        if local.startswith("refuse-temporary"):
            return "451 4.3.0 Try again later"
        if local.startswith("hang"):
            await asyncio.sleep(3600)
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        for rcpt in envelope.rcpt_tos:
            local = rcpt.split("@", 1)[0]
            if local.startswith("bounce-recipient"):
                return "550 5.5.0 <%s>: user unknown in virtual mailbox table" % rcpt
            if local.startswith("refuse-policy"):
                return "554 5.7.1 Message rejected: sending quota exceeded"
        self.count += 1
        if self.save:
            name = os.path.join(self.maildir, "%06d" % self.count)
            with open(name + ".json.tmp", "w") as f:
                json.dump({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                           "peer_port": session.peer[1]}, f)
            os.rename(name + ".json.tmp", name + ".json")
            with open(name + ".eml.tmp", "wb") as f:
                f.write(envelope.original_content)
            os.rename(name + ".eml.tmp", name + ".eml")
        return "250 2.0.0 Message accepted for delivery"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--maildir", required=True)
    parser.add_argument("--no-tls", action="store_true")
    parser.add_argument("--no-save", action="store_true")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--refuse-mail-from")
    args = parser.parse_args()
    if args.verbose:
        logging.getLogger().setLevel(logging.DEBUG)

    os.makedirs(args.maildir, exist_ok=True)
    context = None
    if not args.no_tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    user = args.user.encode()
    password = args.password.encode()

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user
              and auth_data.password == password)
        # handled=False: aiosmtpd then answers 535 itself on a refusal.
        return AuthResult(success=ok, handled=False)

    handler = Handler(args.maildir, not args.no_save, args.refuse_mail_from)

    def factory():
        return SMTP(handler, hostname="velmo-test-relay", decode_data=False,
                    enable_SMTPUTF8=True, tls_context=context, require_starttls=context is not None,
                    authenticator=authenticate, auth_required=True,
                    auth_require_tls=context is not None)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", args.port))
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, loop.stop)
    print("READY %d" % server.sockets[0].getsockname()[1], flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()
        loop.run_until_complete(server.wait_closed())
    return 0


if __name__ == "__main__":
    sys.exit(main())
