#!/usr/bin/python3
"""Reads one raw message as an independent mail reader would and prints what it finds as JSON.

Usage: /usr/bin/python3 inspect_message.py MESSAGE.eml DKIM_PUBLIC.pem SELECTOR DOMAIN

The DKIM check uses python3-dkim with a DNS answer built from the public key: the TXT record
"v=DKIM1; k=rsa; p=<key>" at SELECTOR._domainkey.DOMAIN (any other name has no record).
"""

import base64
import email
import email.policy
import json
import sys

import dkim


def main():
    path, public_pem, selector, domain = sys.argv[1:5]
    raw = open(path, "rb").read()
    der = b"".join(line.strip() for line in open(public_pem, "rb")
                   if not line.startswith(b"-----"))
    record = b"v=DKIM1; k=rsa; p=" + base64.b64encode(base64.b64decode(der))
    wanted = ("%s._domainkey.%s." % (selector, domain)).encode()

    def dnsfunc(name, timeout=5):
        return record if name in (wanted, wanted.rstrip(b".")) else None

    verified = dkim.verify(raw, dnsfunc=dnsfunc)
    message = email.message_from_bytes(raw, policy=email.policy.default)
    signature = message.get("DKIM-Signature", "")
    tags = {}
    for part in str(signature).replace("\r", "").replace("\n", "").replace("\t", "").split(";"):
        if "=" in part:
            key, value = part.split("=", 1)
            tags[key.strip()] = value.strip().replace(" ", "")
    body = message.get_payload(decode=True) if not message.is_multipart() else None
    print(json.dumps({
        "dkim": bool(verified),
        "dkim_tags": tags,
        "multipart": message.is_multipart(),
        "content_type": message.get_content_type(),
        "charset": message.get_content_charset(),
        "subject": str(message["Subject"]),
        "from": str(message["From"]),
        "reply_to": str(message["Reply-To"]),
        "to": str(message["To"]),
        "cc": message.get("Cc"),
        "message_id": message.get("Message-ID"),
        "date": message.get("Date"),
        "raw_headers": raw.split(b"\r\n\r\n", 1)[0].decode("ascii", "replace"),
        "body_base64": base64.b64encode(body).decode() if body is not None else None,
    }, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
