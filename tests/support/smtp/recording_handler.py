"""An SMTP handler for the tests of the station's mail transports.

Run as:  python3 -m aiosmtpd -n -l 127.0.0.1:PORT -c recording_handler.RecordingHandler FOLDER

Every message the server accepts is kept in FOLDER/messages as NNNN.eml (the
bytes as they arrived) and NNNN.envelope (the envelope sender on the first
line, then one recipient per line, then "login: USER" when the client logged
in). Both files appear at once, before the client hears "250".

A test makes the server refuse by writing a reply into FOLDER/reply-mail,
FOLDER/reply-rcpt or FOLDER/reply-data (for example "550 5.1.1 no such
user"); that stage then answers with it until the file is removed. When
FOLDER/password exists, AUTH PLAIN accepts only the password it holds.

AUTH XOAUTH2 takes the access tokens listed in FOLDER/tokens, one per line (no
file: none), and appends each attempt to FOLDER/xoauth2.log as the decoded
initial response, repr()-quoted, then "accepted" or "refused". When
FOLDER/introspect holds the URL of a token-introspection endpoint (RFC 7662),
it also takes every token that endpoint calls active for the user logging in.
"""

import binascii
import json
import os
import re
import urllib.parse
import urllib.request
from base64 import b64decode, b64encode
from pathlib import Path

from aiosmtpd.smtp import AuthResult


class RecordingHandler:
    def __init__(self, folder):
        self.folder = Path(folder)
        self.messages = self.folder / "messages"
        self.messages.mkdir(parents=True, exist_ok=True)
        # A server started again on the same folder goes on counting, so what
        # arrived before it stopped is kept.
        self.count = len(list(self.messages.glob("*.eml")))

    @classmethod
    def from_cli(cls, parser, *args):
        if len(args) != 1:
            parser.error("RecordingHandler takes one argument: the folder to keep messages in")
        return cls(args[0])

    def _reply(self, stage):
        try:
            text = (self.folder / f"reply-{stage}").read_text().strip()
        except FileNotFoundError:
            return None
        return text or None

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        reply = self._reply("mail")
        if reply:
            return reply
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        reply = self._reply("rcpt")
        if reply:
            return reply
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        reply = self._reply("data")
        if reply:
            return reply
        self.count += 1
        name = f"{self.count:04d}"
        lines = [envelope.mail_from or "", *envelope.rcpt_tos]
        if session.login_data:
            lines.append("login: " + session.login_data.decode("utf-8", "replace"))
        # The envelope goes last under its final name: a reader that sees it
        # finds the message complete beside it.
        (self.messages / f"{name}.eml.tmp").write_bytes(envelope.original_content)
        os.replace(self.messages / f"{name}.eml.tmp", self.messages / f"{name}.eml")
        (self.messages / f"{name}.envelope.tmp").write_text("\n".join(lines) + "\n")
        os.replace(self.messages / f"{name}.envelope.tmp", self.messages / f"{name}.envelope")
        return "250 OK"

    async def auth_PLAIN(self, server, args):
        response = await _initial_response(server, args)
        if response is None:
            return AuthResult(success=False, handled=False)
        parts = response.split(b"\x00")
        if len(parts) != 3:
            return AuthResult(success=False, handled=False)
        _, login, password = parts
        expected = self.folder / "password"
        if expected.exists() and expected.read_bytes().strip() != password:
            return AuthResult(success=False, handled=False)
        return AuthResult(success=True, auth_data=_Login(login))


    async def auth_XOAUTH2(self, server, args):
        response = await _initial_response(server, args)
        if response is None:
            return AuthResult(success=False, handled=False)
        match = re.fullmatch(rb"user=([^\x01]*)\x01auth=Bearer ([^\x01]*)\x01\x01", response)
        try:
            listed = (self.folder / "tokens").read_text().split()
        except FileNotFoundError:
            listed = []
        accepted = bool(match) and (match.group(2).decode() in listed or
                                    self._introspected(match.group(1), match.group(2)))
        with open(self.folder / "xoauth2.log", "a") as log:
            log.write(f"{response!r} {'accepted' if accepted else 'refused'}\n")
        if not accepted:
            # The error goes as a challenge; the client's empty answer ends it.
            error = b'{"status":"401","schemes":"bearer","scope":"mail"}'
            await server.challenge_auth(b64encode(error).decode(), encode_to_b64=False)
            return AuthResult(success=False, handled=False)
        return AuthResult(success=True, auth_data=_Login(match.group(1)))


    def _introspected(self, user, token):
        try:
            url = (self.folder / "introspect").read_text().strip()
        except FileNotFoundError:
            return False
        form = urllib.parse.urlencode({"token": token.decode()}).encode()
        with urllib.request.urlopen(url, data=form, timeout=10) as answer:
            about = json.load(answer)
        return about.get("active") is True and about.get("username") == user.decode()


async def _initial_response(server, args):
    """The client's first response, given with AUTH or asked for; None when it is not one."""
    if len(args) == 1:
        response = await server.challenge_auth("")
        return response if isinstance(response, bytes) else None
    try:
        return b64decode(args[1].encode(), validate=True)
    except (binascii.Error, ValueError):
        return None


class _Login:
    def __init__(self, login):
        self.login = login
